// What devices the factory serves and with which memory, and the objects
// through which a provider whose tensors live in device memory serves the
// host: its allocator, its synchronisation streams with their notifications,
// and the switch that lets such a provider claim less than a whole graph.
//
// The CPU configuration never hands any of these out: its factory uses the
// host's own allocator and is not stream-aware. They are complete all the same,
// written against the provider interface alone.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ep_api/provider.h"
#include "ep_plugin/error.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::device {

namespace ort = zendra_ort_sys;
using tarnel_ep_api::DeviceBuffer;
using tarnel_ep_api::ExecutionProvider;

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

// A provider several adapters share; every call holds its mutex.
struct SharedProvider {
  std::mutex mu;
  std::unique_ptr<ExecutionProvider> provider;
};
using SharedProviderRef = std::shared_ptr<SharedProvider>;

// The text an adapter reports when its provider cannot be reached.
inline constexpr const char* kEpPointerIsNull = "EP pointer is null";

// How an adapter reaches the provider it works for: a shared provider, one
// made for the adapter alone (destroyed with it; may be null), or a borrowed
// one (the provider of an owned stream, for that stream's notifications).
class EpRef {
 public:
  enum class Kind : uint8_t { Shared, Owned, Borrowed };

  static EpRef shared(SharedProviderRef p) { return EpRef(Kind::Shared, std::move(p), nullptr, nullptr); }
  static EpRef owned(std::unique_ptr<ExecutionProvider> p) {
    return EpRef(Kind::Owned, nullptr, std::move(p), nullptr);
  }
  static EpRef borrowed(const ExecutionProvider* p) { return EpRef(Kind::Borrowed, nullptr, nullptr, p); }

  EpRef(EpRef&&) noexcept = default;
  EpRef& operator=(EpRef&&) noexcept = default;

  Kind kind() const { return kind_; }
  // What a notification of a stream holding this reference keeps: another
  // shared reference, or a borrowed one to the same provider.
  EpRef for_notification() const;

  // Runs `f(provider)`: under the shared provider's mutex, or directly. An
  // unreachable provider gives kEpPointerIsNull and `f` does not run.
  template <class F>
  auto with_ep(F&& f) const -> PluginResult<std::invoke_result_t<F&, const ExecutionProvider&>> {
    using R = std::invoke_result_t<F&, const ExecutionProvider&>;
    auto call = [&](const ExecutionProvider& p) -> PluginResult<R> {
      if constexpr (std::is_void_v<R>) {
        f(p);
        return {};
      } else {
        return f(p);
      }
    };
    if (kind_ == Kind::Shared) {
      if (!shared_) return failure(kEpPointerIsNull);
      std::lock_guard lock(shared_->mu);
      if (!shared_->provider) return failure(kEpPointerIsNull);
      return call(*shared_->provider);
    }
    const ExecutionProvider* p = kind_ == Kind::Owned ? owned_.get() : borrowed_;
    if (!p) return failure(kEpPointerIsNull);
    return call(*p);
  }

 private:
  EpRef(Kind k, SharedProviderRef s, std::unique_ptr<ExecutionProvider> o, const ExecutionProvider* b)
      : kind_(k), shared_(std::move(s)), owned_(std::move(o)), borrowed_(b) {}
  Kind kind_;
  SharedProviderRef shared_;
  std::unique_ptr<ExecutionProvider> owned_;
  const ExecutionProvider* borrowed_ = nullptr;
};

// The host's allocator over the provider's memory. It remembers every buffer
// it hands out, so that releasing the allocator gives back what the host did
// not free; after that it hands out nothing more.
//
// Its mutex guards the records and the released flag and is never held while
// the provider is called.
struct DeviceAllocator : ort::OrtAllocator {
  EpRef ep;
  const ort::OrtMemoryInfo* memory_info;  // the host's; it keeps ownership
  std::mutex mu;
  std::map<void*, DeviceBuffer> tracked;
  bool released = false;

  DeviceAllocator(EpRef ep, const ort::OrtMemoryInfo* memory_info);
  DeviceAllocator(const DeviceAllocator&) = delete;
  DeviceAllocator& operator=(const DeviceAllocator&) = delete;
  // Releases what is still tracked; a failure is printed as
  // "tarnel-ep-plugin: ERROR: {}".
  ~DeviceAllocator();

  static std::unique_ptr<DeviceAllocator> new_shared(SharedProviderRef provider, const ort::OrtMemoryInfo* info);
  static std::unique_ptr<DeviceAllocator> new_owned(std::unique_ptr<ExecutionProvider> provider,
                                                    const ort::OrtMemoryInfo* info);
  static DeviceAllocator* from_table(ort::OrtAllocator* t) { return static_cast<DeviceAllocator*>(t); }

  struct Released {
    size_t count = 0;             // tracked buffers handed back
    bool already_released = false;
  };
  // Moves the allocator, once, to released and gives every tracked buffer
  // back to the provider, then settles the provider's deferred releases. Every
  // failed step is collected into one message.
  PluginResult<Released> release_tracked();
};

// Allocator callbacks. Alloc and Reserve give null on any failure; Free of an
// address without a record does nothing.
void* device_alloc(ort::OrtAllocator* allocator, size_t size);
void* device_reserve(ort::OrtAllocator* allocator, size_t size);
void device_free(ort::OrtAllocator* allocator, void* p);
const ort::OrtMemoryInfo* device_info(const ort::OrtAllocator* allocator);

// A synchronisation stream; Flush and OnSessionRunEnd wait for the device.
struct DeviceSyncStream : ort::OrtSyncStreamImpl {
  EpRef ep;
  void* native_handle;

  // CreateNotification stays null for a provider of device type Cpu.
  DeviceSyncStream(EpRef ep, void* native_handle);
  static std::unique_ptr<DeviceSyncStream> new_shared(SharedProviderRef provider, void* native_handle);
  static DeviceSyncStream* from_table(ort::OrtSyncStreamImpl* t) { return static_cast<DeviceSyncStream*>(t); }
};

struct DeviceNotification : ort::OrtSyncNotificationImpl {
  EpRef ep;
  explicit DeviceNotification(EpRef ep);
  static DeviceNotification* from_table(ort::OrtSyncNotificationImpl* t) {
    return static_cast<DeviceNotification*>(t);
  }
};

void stream_release(ort::OrtSyncStreamImpl* stream);
void* stream_get_handle(ort::OrtSyncStreamImpl* stream);
ort::OrtStatus* stream_create_notification(ort::OrtSyncStreamImpl* stream, ort::OrtSyncNotificationImpl** out);
ort::OrtStatus* stream_flush(ort::OrtSyncStreamImpl* stream);
ort::OrtStatus* stream_on_session_run_end(ort::OrtSyncStreamImpl* stream);

void notification_release(ort::OrtSyncNotificationImpl* n);
ort::OrtStatus* notification_activate(ort::OrtSyncNotificationImpl* n);
ort::OrtStatus* notification_wait_on_device(ort::OrtSyncNotificationImpl* n, ort::OrtSyncStream* consumer);
ort::OrtStatus* notification_wait_on_host(ort::OrtSyncNotificationImpl* n);
// Both waits: the device synchronisation, failures named by `label`.
ort::OrtStatus* notification_sync(ort::OrtSyncNotificationImpl* n, std::string_view label);

// Whether a device provider may claim less than a whole graph: read at every
// call from ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM, and when that does not switch it
// on, from ZENDRA_PLUGIN_CLAIM_MS_DOMAIN ("1", "on", "yes" or "true", blanks
// and case ignored).
bool partial_gpu_claim_enabled();

}  // namespace tarnel_ep_plugin::device
