// Devices: where the bytes of a tensor or an allocation live.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

namespace tarnel_ir {

// Variants in this order; Custom carries a code.
struct DeviceType {
  enum Kind : uint8_t { Cpu, Cuda, Rocm, CoreMl, Mlx, WebGpu, Qnn, OpenVino, Custom };
  Kind kind = Cpu;
  uint32_t custom_code = 0;  // meaningful only for Custom

  constexpr DeviceType() = default;
  constexpr DeviceType(Kind k, uint32_t code = 0) : kind(k), custom_code(k == Custom ? code : 0) {}
  constexpr bool operator==(const DeviceType&) const = default;
  // Memory the CPU can address directly.
  constexpr bool is_host_accessible() const { return kind == Cpu || kind == Mlx; }
};

struct DeviceId {
  DeviceType device_type;
  uint32_t index = 0;
  constexpr bool operator==(const DeviceId&) const = default;
  static constexpr DeviceId cpu() { return DeviceId{DeviceType::Cpu, 0}; }
};

// "Cpu", "Custom(7)".
std::string to_string(DeviceType t);
// "DeviceId { device_type: Cpu, index: 0 }".
std::string to_string(const DeviceId& d);
std::ostream& operator<<(std::ostream& os, DeviceType t);
std::ostream& operator<<(std::ostream& os, const DeviceId& d);

}  // namespace tarnel_ir
