// What devices the factory serves and with which memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnel_ep_plugin::device {

struct DeviceSupport {
  std::vector<uint32_t> served_hardware_types;  // host numbering: CPU 0, GPU 1, NPU 2
  std::string memory_name;                      // name of the allocator memory info
  uint32_t vendor_id = 0;                       // 0 accepts any vendor
  bool stream_aware = false;
  // The provider works in host memory: the host's own CPU allocator serves
  // it and no data-transfer object is made.
  bool host_allocator = false;

  static DeviceSupport cpu() { return DeviceSupport{{0}, "Cpu", 0, false, true}; }

  bool serves(uint32_t hardware_type) const {
    return std::ranges::find(served_hardware_types, hardware_type) != served_hardware_types.end();
  }
  // The host memory device type of the allocator memory info: GPU 1, NPU 3, CPU 0.
  int memory_device_type() const {
    if (serves(1)) return 1;
    if (serves(2)) return 3;
    return 0;
  }
};

}  // namespace tarnel_ep_plugin::device
