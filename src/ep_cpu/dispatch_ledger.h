// An opt-in, process-wide, in-memory log of kernel routing observations:
// which kernel family ran, on how large a problem, with which SIMD tier and
// with how wide a general pool. Switched on by VORQ_CPU_DISPATCH_LEDGER=1,
// decided once per process at the first recording site; when off, a site costs
// one byte load. At most 65,536 entries are kept; later ones are counted as
// dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel_ep_cpu::dispatch_ledger {

// Kernel family codes written by the recording sites.
enum Family : uint8_t { kGemmF32 = 0, kElementwiseF32 = 4, kSoftmaxRows = 5 };

struct Observation {
  const char* label = "f32";  // element-type label
  uint64_t threads = 0;       // general pool width seen by the recording thread
  uint64_t m = 0, n = 1, k = 1;
  uint8_t family = 0;
  uint8_t tier = 0;  // 0 AVX-512F, 1 AVX2+FMA, 2 anything else
  uint8_t reserved = 0;
};

inline constexpr size_t kCapacity = 65536;

namespace detail {
// 0 undecided, 1 off, 2 on.
extern std::atomic<uint8_t> recording;
}  // namespace detail

// Decides (once per process) whether recording is on; exactly "1" is on.
bool init_from_env();

// Whether a recording site should build its observation: one byte load once decided.
inline bool enabled() {
  uint8_t r = detail::recording.load(std::memory_order_relaxed);
  if (r == 1) return false;
  if (r == 2) return true;
  return init_from_env();
}

// SIMD tier of this CPU as the table codes it.
uint8_t simd_tier();

// Appends one observation (when recording is on and there is room).
void record(const Observation& o);

// A site's observation with label "f32", the current tier and the general
// pool's width: family, then the sizes (n and k default to 1).
void record_with(uint8_t family, uint64_t m, uint64_t n = 1, uint64_t k = 1);

// Reading the ledger back (tests and diagnostics).
std::vector<Observation> snapshot();
uint64_t dropped();
bool log_created();

}  // namespace tarnel_ep_cpu::dispatch_ledger
