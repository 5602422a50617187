/*
 * Renders device types and ids as text. The stream operators go through the same to_string
 * overloads, so streamed and formatted output agree.
 */
#include "ir/device.h"

namespace tarnel_ir {

std::string to_string(DeviceType t) {
  switch (t.kind) {
    case DeviceType::Cpu: return "Cpu";
    case DeviceType::Cuda: return "Cuda";
    case DeviceType::Rocm: return "Rocm";
    case DeviceType::CoreMl: return "CoreMl";
    case DeviceType::Mlx: return "Mlx";
    case DeviceType::WebGpu: return "WebGpu";
    case DeviceType::Qnn: return "Qnn";
    case DeviceType::OpenVino: return "OpenVino";
    case DeviceType::Custom: return "Custom(" + std::to_string(t.custom_code) + ")";
  }
  // Reached only when kind holds a value outside the enumerators, since each enumerator returns
  // from the switch.
  return "Cpu";
}

std::string to_string(const DeviceId& d) {
  return "DeviceId { device_type: " + to_string(d.device_type) + ", index: " + std::to_string(d.index) + " }";
}

std::ostream& operator<<(std::ostream& os, DeviceType t) { return os << to_string(t); }
std::ostream& operator<<(std::ostream& os, const DeviceId& d) { return os << to_string(d); }

}  // namespace tarnel_ir
