// Counters of the routes Einsum kernels take, one per route (0 to 8), read and
// reset through the plug-in's telemetry exports. Updates are atomic adds;
// reads and resets plain atomic loads and stores.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::einsum {

inline constexpr size_t kRouteSlots = 9;

inline std::array<std::atomic<uint64_t>, kRouteSlots>& route_counters() {
  static std::array<std::atomic<uint64_t>, kRouteSlots> counters{};
  return counters;
}

inline void record_route(size_t slot) {
  if (slot < kRouteSlots) route_counters()[slot].fetch_add(1, std::memory_order_relaxed);
}

// The counter of `slot`, 0 for a slot outside 0..8.
inline uint64_t route_telemetry_count(size_t slot) {
  return slot < kRouteSlots ? route_counters()[slot].load(std::memory_order_relaxed) : 0;
}

inline void reset_route_telemetry() {
  for (auto& c : route_counters()) c.store(0, std::memory_order_relaxed);
}

}  // namespace tarnel_ep_cpu::kernels::einsum
