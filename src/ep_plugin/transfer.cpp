/*
 * Copies tensors between host and device memory on behalf of the host, through a table of
 * callbacks that the transfer object fills in itself. Both the query and the copy classify a pair
 * of memory devices with the same helpers, so they judge a direction alike. The copy then takes
 * the byte count from the source's type and extents and hands the addresses to the provider's copy
 * operations. Failures travel inside as texts and become host statuses at the outer layer. An
 * optional trace, switched by the environment, reports each step.
 */
#include "ep_plugin/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ep_plugin/kernel_ctx.h"
#include "ep_plugin/status.h"
#include "ep_plugin/text.h"
#include "ir/env_vars.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::transfer {

using tarnel_ep_api::DeviceBuffer;
using tarnel_ep_api::ExecutionProvider;
using tarnel_ir::cat;
using tarnel_ir::DataType;

std::string_view to_string(CopyDirection d) {
  switch (d) {
    case CopyDirection::HostToDevice: return "HostToDevice";
    case CopyDirection::DeviceToHost: return "DeviceToHost";
    case CopyDirection::DeviceToSameDevice: return "DeviceToSameDevice";
    case CopyDirection::DeviceToDifferentDevice: return "DeviceToDifferentDevice";
    case CopyDirection::HostToHost: return "HostToHost";
  }
  // Reached only by a value outside the enumeration; the cases above cover the named ones.
  return "HostToHost";
}
std::ostream& operator<<(std::ostream& os, CopyDirection d) { return os << to_string(d); }

// ---- Trace --------------------------------------------------------------------------

bool TraceSwitch::enabled() {
  // A negative state means not read yet, 0 off and 1 on. Once settled, a call costs a single
  // atomic load.
  int s = state_.load(std::memory_order_acquire);
  if (s < 0) {
    // If another thread stores its value first, the exchange fails and loads that value into s, so
    // both threads return the same answer. Example: this thread reads 1, the other has already
    // stored 0, and s becomes 0.
    const int read = tarnel_ir::env::on(tarnel_ir::env::kTransferTrace) ? 1 : 0;
    // The first reader fixes the value for everyone.
    if (state_.compare_exchange_strong(s, read, std::memory_order_acq_rel)) s = read;
  }
  return s == 1;
}

void TraceSwitch::set_for_tests(std::optional<bool> value) {
  // No value stores -1 again, so the next call to enabled() goes back to the environment.
  state_.store(value ? (*value ? 1 : 0) : -1, std::memory_order_release);
}

void write_trace_line(std::string_view line) {
  std::string text(line);
  // The newline joins the text before writing, so line and ending go out together.
  text += '\n';
  // One write per line keeps lines of several threads whole.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // The file is an extra copy of the line: without a path, or when the open fails, stderr alone
  // has it.
  const std::optional<std::string> path = tarnel_ir::env::text(tarnel_ir::env::kTransferTraceFile);
  if (!path) return;
  // Append mode puts each write at the current end of the file, so lines from separate opens
  // follow one another instead of overwriting.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

namespace {
// One switch for the whole process, shared by the query, the log function and the test override.
TraceSwitch g_transfer_trace;
}  // namespace

bool transfer_trace_enabled() { return g_transfer_trace.enabled(); }

void transfer_log(std::string_view line) {
  if (transfer_trace_enabled()) write_trace_line(line);
}

namespace testing {
void set_transfer_trace(std::optional<bool> on) { g_transfer_trace.set_for_tests(on); }
}  // namespace testing

// ---- The object ------------------------------------------------------------------------

DeviceDataTransferFull::DeviceDataTransferFull(EpRef e, DeviceSupport s, const ort::OrtApi* a, const ort::OrtEpApi* ea)
    : ort::OrtDataTransferImpl{}, ep(std::move(e)), support(std::move(s)), api(a), ep_api(ea) {
  // The base was zeroed by its initialiser; from here the host finds the callbacks through these
  // fields. Each callback gets the base pointer back and recovers the full object with from_table.
  ort_version_supported = ort::kRequestedApiVersion;
  Release = transfer_full_release;
  CanCopy = transfer_full_can_copy;
  CopyTensors = transfer_full_copy_tensors;
}

// The object made here owns its provider, which therefore lives until the object is destroyed.
std::unique_ptr<DeviceDataTransferFull> DeviceDataTransferFull::new_owned(
    std::unique_ptr<ExecutionProvider> provider, DeviceSupport support, const ort::OrtApi* api,
    const ort::OrtEpApi* ep_api) {
  return std::make_unique<DeviceDataTransferFull>(EpRef::owned(std::move(provider)), std::move(support), api, ep_api);
}

// Deletes the object, so it must have been allocated with new, as new_owned does, and no pointer
// to it may be used afterwards. Null is ignored.
void transfer_full_release(ort::OrtDataTransferImpl* transfer) {
  if (!transfer) return;
  try {
    delete DeviceDataTransferFull::from_table(transfer);
  } catch (...) {
    // Release cannot report anything to the host.
  }
}

namespace {

// What classification needs to know about one side of a copy; type 0 is treated as host memory.
struct Endpoint {
  int type = 0;     // the host memory device type
  int64_t id = -1;  // -1 when the host offers no id query
};

Endpoint endpoint(const ort::OrtEpApi& e, const ort::OrtMemoryDevice* d) {
  Endpoint p;
  p.type = static_cast<int>(e.MemoryDevice_GetDeviceType(d));
  // The id query is optional, unlike the type query, which callers must have checked before coming
  // here.
  if (e.MemoryDevice_GetDeviceId) p.id = e.MemoryDevice_GetDeviceId(d);
  return p;
}

// Host memory is decided by type alone, so ids matter only between two devices. There, equal ids
// count only if the host can report them: without the query both are -1, and two different devices
// would look like one. In that case only identical handles mean the same device.
CopyDirection classify(const ort::OrtEpApi& e, const ort::OrtMemoryDevice* src, const ort::OrtMemoryDevice* dst,
                       const Endpoint& s, const Endpoint& d) {
  if (s.type == 0) return d.type == 0 ? CopyDirection::HostToHost : CopyDirection::HostToDevice;
  if (d.type == 0) return CopyDirection::DeviceToHost;
  if (src == dst || (e.MemoryDevice_GetDeviceId && s.id == d.id)) return CopyDirection::DeviceToSameDevice;
  return CopyDirection::DeviceToDifferentDevice;
}

// Host-to-host copies and copies between different devices are refused.
bool supported(CopyDirection d) {
  return d == CopyDirection::HostToDevice || d == CopyDirection::DeviceToHost || d == CopyDirection::DeviceToSameDevice;
}

// The bytes a tensor of these extents occupies, or the text that ends the
// call. Packed types take their packed size; String has no byte image.
std::expected<uint64_t, std::string> tensor_bytes(const ort::OrtApi& api, const ort::OrtValue* value, size_t i) {
  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  // Success without an info object is treated as a failure too; releasing a null status does
  // nothing.
  if (ort::OrtStatus* st = api.GetTensorTypeAndShape(value, &info); st || !info) {
    status::release(st);
    return failure(cat("CopyTensors: GetTensorTypeAndShape failed at index ", i));
  }
  // Declared only once info is known to be set, this guard frees it on every return below.
  struct Release {
    const ort::OrtApi& api;
    ort::OrtTensorTypeAndShapeInfo* info;
    ~Release() { api.ReleaseTensorTypeAndShapeInfo(info); }
  } release{api, info};
  ort::ONNXTensorElementDataType reported = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (ort::OrtStatus* st = api.GetTensorElementType(info, &reported)) {
    status::release(st);
    return failure(cat("CopyTensors: GetTensorElementType failed at index ", i));
  }
  size_t rank = 0;
  if (ort::OrtStatus* st = api.GetDimensionsCount(info, &rank)) {
    status::release(st);
    return failure(cat("CopyTensors: GetDimensionsCount failed at index ", i));
  }
  // The rank sizes this buffer first, because GetDimensions fills memory supplied by the caller. A
  // scalar has rank 0 and no extents.
  std::vector<int64_t> extents(rank, 0);
  if (ort::OrtStatus* st = api.GetDimensions(info, extents.data(), rank)) {
    status::release(st);
    return failure(cat("CopyTensors: GetDimensions failed at index ", i));
  }
  const std::optional<DataType> dtype = kernel_ctx::dtype_from_report(static_cast<int>(reported));
  // The type is checked before the extents because validate_dims needs a known type to work out a
  // byte length.
  if (!dtype || *dtype == DataType::String)
    return failure(cat("CopyTensors: unsupported element type ", static_cast<int>(reported), " at index ", i));
  auto dims = kernel_ctx::validate_dims(extents, *dtype, cat("CopyTensors[", i, "]"));
  if (!dims) return failure(std::move(dims.error()));
  // Types narrower than a byte share bytes between elements, so their size comes from the element
  // count and not from byte_length.
  if (tarnel_ir::is_sub_byte(*dtype)) return tarnel_ir::storage_bytes(*dtype, dims->element_count);
  return dims->byte_length;
}

// The copy of one tensor through the provider's copy operations; the device
// side is lent to the provider as a borrowed buffer.
std::expected<void, std::string> copy_one(const ExecutionProvider& p, CopyDirection dir, const void* src, void* dst,
                                          uint64_t bytes, bool has_stream, size_t i) {
  const tarnel_ir::DeviceId device = p.device_id();
  // Wraps a raw device address as a buffer of `bytes` length without taking ownership. The cast
  // drops const only because the factory takes a mutable address; it is applied to sources as
  // well.
  auto borrowed = [&](const void* address) {
    return DeviceBuffer::from_borrowed_parts(const_cast<void*>(address), device, bytes, 1);
  };
  switch (dir) {
    case CopyDirection::HostToDevice:
      if (auto r = p.copy_from_host(src, bytes, borrowed(dst)); !r)
        return failure(cat("copy_from_host failed at index ", i, ": ", r.error().message()));
      return {};
    case CopyDirection::DeviceToHost:
      if (auto r = p.copy_to_host(borrowed(src), dst, bytes); !r)
        return failure(cat("copy_to_host failed at index ", i, ": ", r.error().message()));
      return {};
    // Only DeviceToSameDevice gets this far, since copy_tensors has already refused the other two
    // directions.
    default:
      break;
  }
  // A stream matters only for copies within a device, where its presence selects copy_async over
  // copy; the host directions above ignore it.
  if (has_stream) {
    auto fence = p.copy_async(borrowed(src), borrowed(dst), bytes);
    if (!fence) return failure(cat("copy_async failed at index ", i, ": ", fence.error().message()));
    if (*fence) (void)p.wait_fence(**fence);
    return {};
  }
  if (auto r = p.copy(borrowed(src), borrowed(dst), bytes); !r)
    return failure(cat("copy failed at index ", i, ": ", r.error().message()));
  return {};
}

// Works through the pairs in order and stops at the first failure. With three tensors and a
// failure at index 1, tensor 0 has been copied and tensor 2 is not touched. A null return means
// success.
ort::OrtStatus* copy_tensors(DeviceDataTransferFull& self, const ort::OrtValue** srcs, ort::OrtValue** dsts,
                             ort::OrtSyncStream** streams, size_t count) {
  if (!srcs || !dsts) return status::fail_status("CopyTensors: null tensor array pointer");
  // An empty batch succeeds before the API tables are looked at, but null arrays are refused even
  // then.
  if (count == 0) return nullptr;
  if (!self.api) return status::fail_status("CopyTensors: null API pointer");
  if (!self.ep_api)
    return status::fail_status("CopyTensors: null EpApi pointer \xE2\x80\x94 cannot classify copy direction");
  const ort::OrtApi& api = *self.api;
  const ort::OrtEpApi& e = *self.ep_api;
  // Every host function the loop calls without a test of its own is checked here, before any
  // tensor is copied. MemoryDevice_GetDeviceId is not listed because classification can do without
  // it.
  const std::pair<bool, const char*> needed[] = {
      {e.Value_GetMemoryDevice != nullptr, "Value_GetMemoryDevice"},
      {e.MemoryDevice_GetDeviceType != nullptr, "MemoryDevice_GetDeviceType"},
      {api.GetTensorData != nullptr, "GetTensorData"},
      {api.GetTensorMutableData != nullptr, "GetTensorMutableData"},
      {api.GetTensorTypeAndShape != nullptr, "GetTensorTypeAndShape"},
      {api.GetTensorElementType != nullptr, "GetTensorElementType"},
      {api.GetDimensionsCount != nullptr, "GetDimensionsCount"},
      {api.GetDimensions != nullptr, "GetDimensions"},
      {api.ReleaseTensorTypeAndShapeInfo != nullptr, "ReleaseTensorTypeAndShapeInfo"},
  };
  for (const auto& [present, function] : needed)
    if (!present) return status::fail_status(cat("CopyTensors: ", function, " not available"));

  for (size_t i = 0; i < count; ++i) {
    const ort::OrtValue* src = srcs[i];
    ort::OrtValue* dst = dsts[i];
    if (!src || !dst) return status::fail_status(cat("CopyTensors: null tensor at index ", i));
    // The direction is settled from the memory devices before any data pointer is fetched, so an
    // unsupported pair ends the call without reaching the provider.
    const ort::OrtMemoryDevice* src_device = e.Value_GetMemoryDevice(src);
    const ort::OrtMemoryDevice* dst_device = e.Value_GetMemoryDevice(dst);
    if (!src_device)
      return status::fail_status(cat(
          "CopyTensors: source memory device is unknown at index ", i,
          "; refusing to guess host-vs-device. Copying with a wrong classification hangs in a synchronous driver "
          "memcpy rather than failing (#982)."));
    if (!dst_device)
      return status::fail_status(cat("CopyTensors: destination memory device is unknown at index ", i,
                                     "; refusing to guess host-vs-device (#982)."));
    const Endpoint s = endpoint(e, src_device), d = endpoint(e, dst_device);
    const CopyDirection dir = classify(e, src_device, dst_device, s, d);
    if (!supported(dir))
      return status::fail_status(cat("CopyTensors: unsupported copy direction ", dir, " at index ", i));

    const void* src_data = nullptr;
    // The host's own status is passed on unchanged, and with it the duty to release it.
    if (ort::OrtStatus* st = api.GetTensorData(src, &src_data)) return st;
    void* dst_data = nullptr;
    if (ort::OrtStatus* st = api.GetTensorMutableData(dst, &dst_data)) return st;
    if (!src_data) return status::fail_status(cat("CopyTensors: null src data pointer at index ", i));
    if (!dst_data) return status::fail_status(cat("CopyTensors: null dst data pointer at index ", i));

    auto bytes = tensor_bytes(api, src, i);
    if (!bytes) return status::fail_status(bytes.error());
    // The stream array may be null as a whole, or hold null for single tensors.
    const bool has_stream = streams && streams[i];
    // Tested here although transfer_log tests it again, so that the text is not built when tracing
    // is off.
    if (transfer_trace_enabled())
      transfer_log(cat("[plugin/transfer #982] i=", i, " dir=", dir, " src(type=", s.type, ",id=", s.id,
                       ",ptr=", address_text(src_data), ") dst(type=", d.type, ",id=", d.id,
                       ",ptr=", address_text(dst_data), ") byte_len=", *bytes,
                       " has_stream=", has_stream ? "true" : "false"));
    // The result has two layers: the outer one fails when with_ep could not run the copy, the
    // inner one when the copy itself reported an error. The outer must be checked first, as the
    // inner exists only if it succeeded.
    auto copied = self.ep.with_ep([&](const ExecutionProvider& p) {
      return copy_one(p, dir, src_data, dst_data, *bytes, has_stream, i);
    });
    if (!copied) return status::fail_status(cat("CopyTensors: ", copied.error()));
    if (!*copied) return status::fail_status(cat("CopyTensors: ", copied->error()));
    if (transfer_trace_enabled()) transfer_log(cat("[plugin/transfer #982] i=", i, " dir=", dir, " copy COMPLETE"));
  }
  return nullptr;
}

}  // namespace

// Answers with a plain bool, so missing arguments, a missing type query and any exception all come
// out as false.
bool transfer_full_can_copy(const ort::OrtDataTransferImpl* transfer, const ort::OrtMemoryDevice* src,
                            const ort::OrtMemoryDevice* dst) {
  try {
    if (!transfer || !src || !dst) return false;
    const DeviceDataTransferFull& self = *DeviceDataTransferFull::from_table(transfer);
    // An object whose support uses the host allocator declines every pair. The type query is
    // tested here because endpoint() calls it unchecked.
    if (self.support.host_allocator || !self.ep_api || !self.ep_api->MemoryDevice_GetDeviceType) return false;
    const ort::OrtEpApi& e = *self.ep_api;
    const Endpoint s = endpoint(e, src), d = endpoint(e, dst);
    const CopyDirection dir = classify(e, src, dst, s, d);
    const bool answer = supported(dir);
    if (transfer_trace_enabled())
      transfer_log(cat("[plugin/transfer #982] CanCopy dir=", dir, " src(type=", s.type, ",id=", s.id, ") dst(type=",
                       d.type, ",id=", d.id, ") -> supported=", answer ? "true" : "false"));
    return answer;
  } catch (...) {
    return false;
  }
}

ort::OrtStatus* transfer_full_copy_tensors(ort::OrtDataTransferImpl* transfer, const ort::OrtValue** src,
                                           ort::OrtValue** dst, ort::OrtSyncStream** streams, size_t count) {
  // The guard turns an escaping exception into a failing status, so nothing unwinds into the host.
  return guard_callback("CopyTensors", [&]() -> ort::OrtStatus* {
    if (!transfer) return status::fail_status("CopyTensors: null this_ptr");
    return copy_tensors(*DeviceDataTransferFull::from_table(transfer), src, dst, streams, count);
  });
}

}  // namespace tarnel_ep_plugin::transfer
