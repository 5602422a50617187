// The data-transfer object a device provider gives the host: it tells which
// copies between host and device memory it can make and makes them through
// the provider's copy operations. With the transfer trace on it reports every
// classification and copy.
//
// The CPU configuration hands none out (its tensors never leave host memory).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ep_plugin/device.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::transfer {

namespace ort = zendra_ort_sys;
using device::DeviceSupport;
using device::EpRef;

enum class CopyDirection : uint8_t {
  HostToDevice = 0,
  DeviceToHost = 1,
  DeviceToSameDevice = 2,
  DeviceToDifferentDevice = 3,
  HostToHost = 4,
};
std::string_view to_string(CopyDirection d);
std::ostream& operator<<(std::ostream& os, CopyDirection d);

struct DeviceDataTransferFull : ort::OrtDataTransferImpl {
  EpRef ep;
  DeviceSupport support;         // the factory's, copied
  const ort::OrtApi* api;        // may be null
  const ort::OrtEpApi* ep_api;   // may be null

  DeviceDataTransferFull(EpRef ep, DeviceSupport support, const ort::OrtApi* api, const ort::OrtEpApi* ep_api);
  static std::unique_ptr<DeviceDataTransferFull> new_owned(std::unique_ptr<tarnel_ep_api::ExecutionProvider> provider,
                                                           DeviceSupport support, const ort::OrtApi* api,
                                                           const ort::OrtEpApi* ep_api);
  static DeviceDataTransferFull* from_table(ort::OrtDataTransferImpl* t) {
    return static_cast<DeviceDataTransferFull*>(t);
  }
  static const DeviceDataTransferFull* from_table(const ort::OrtDataTransferImpl* t) {
    return static_cast<const DeviceDataTransferFull*>(t);
  }
};

void transfer_full_release(ort::OrtDataTransferImpl* transfer);
bool transfer_full_can_copy(const ort::OrtDataTransferImpl* transfer, const ort::OrtMemoryDevice* src,
                            const ort::OrtMemoryDevice* dst);
ort::OrtStatus* transfer_full_copy_tensors(ort::OrtDataTransferImpl* transfer, const ort::OrtValue** src,
                                           ort::OrtValue** dst, ort::OrtSyncStream** streams, size_t count);

// ZENDRA_PLUGIN_TRANSFER_TRACE is exactly "1"; read at the first use, fixed
// for the process afterwards.
bool transfer_trace_enabled();
// With the transfer trace on: the line to standard error, and appended to
// ZENDRA_PLUGIN_TRANSFER_TRACE_FILE when that is set. Failures are ignored.
void transfer_log(std::string_view line);

// The writing both traces share: the line and a line end to standard error
// (flushed), then appended to ZENDRA_PLUGIN_TRANSFER_TRACE_FILE (read at every
// call; created with mode 0666 less the umask). Every failure is ignored.
void write_trace_line(std::string_view line);

// A trace switch over ZENDRA_PLUGIN_TRANSFER_TRACE: read once, at its first
// use. Tests may set or forget its value.
class TraceSwitch {
 public:
  bool enabled();
  void set_for_tests(std::optional<bool> value);

 private:
  std::atomic<int> state_{-1};  // -1 not read yet, 0 off, 1 on
};

namespace testing {
// Forces the transfer trace on or off; none makes the next use read the
// environment again.
void set_transfer_trace(std::optional<bool> on);
}  // namespace testing

}  // namespace tarnel_ep_plugin::transfer
