/*
 * Implements the function tables through which the host allocates device memory and synchronises
 * with the device, all of them backed by one provider interface. Each object derives from a host
 * table struct and fills in its function pointers; a callback casts the table pointer back to the
 * object and reaches the provider through its EpRef. An allocation goes from the provider into the
 * allocator's record map, and leaves it either by a free from the host or by the one-time
 * teardown. Streams create notifications that reach the same provider, and both wait by calling
 * its sync.
 */
#include "ep_plugin/device.h"

#include <cstdio>

#include "ep_plugin/status.h"
#include "ep_plugin/text.h"
#include "ir/env_vars.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::device {

using tarnel_ir::cat;

// A shared reference is copied, so the notification keeps the provider alive by itself. An owned
// or borrowed one yields only a bare pointer, so such a notification must not be used once the
// provider's owner is gone. A null owned provider gives a null borrowed pointer, which with_ep
// reports as kEpPointerIsNull.
EpRef EpRef::for_notification() const {
  if (kind_ == Kind::Shared) return shared(shared_);
  return borrowed(kind_ == Kind::Owned ? owned_.get() : borrowed_);
}

// ---- Allocator -------------------------------------------------------------------

DeviceAllocator::DeviceAllocator(EpRef e, const ort::OrtMemoryInfo* info)
    : ort::OrtAllocator{}, ep(std::move(e)), memory_info(info) {
  version = ort::kRequestedApiVersion;
  Alloc = device_alloc;
  Free = device_free;
  Info = device_info;
  Reserve = device_reserve;
}

// Members are destroyed after this body, so the provider is still reachable while the buffers go
// back. If release_tracked already ran, the call here finds the flag set and does nothing. An
// exception must not leave a destructor, as that would end the process.
DeviceAllocator::~DeviceAllocator() {
  try {
    if (auto r = release_tracked(); !r) {
      const std::string line = cat("tarnel-ep-plugin: ERROR: ", r.error(), "\n");
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  } catch (...) {
    // Nothing can be reported from a destructor beyond the line above.
  }
}

std::unique_ptr<DeviceAllocator> DeviceAllocator::new_shared(SharedProviderRef provider,
                                                             const ort::OrtMemoryInfo* info) {
  return std::make_unique<DeviceAllocator>(EpRef::shared(std::move(provider)), info);
}

// The allocator becomes the provider's sole owner: its destructor first returns the tracked
// buffers, and only then is the provider destroyed.
std::unique_ptr<DeviceAllocator> DeviceAllocator::new_owned(std::unique_ptr<ExecutionProvider> provider,
                                                            const ort::OrtMemoryInfo* info) {
  return std::make_unique<DeviceAllocator>(EpRef::owned(std::move(provider)), info);
}

// Two results are nested in each provider call: the outer one fails when the provider cannot be
// reached, the inner one when the provider itself refuses. A failed teardown is not retried,
// because the flag stays set and a later call answers count 0 with already_released true.
std::expected<DeviceAllocator::Released, std::string> DeviceAllocator::release_tracked() {
  std::map<void*, DeviceBuffer> taken;
  {
    std::lock_guard lock(mu);
    if (released) return Released{0, true};
    // Set under the same lock that empties the map, so an allocation still in progress sees the
    // flag at its second check and cannot add a record that nobody would release.
    released = true;
    // Taking the whole map out lets the provider calls below run without the mutex, and a
    // concurrent device_free of one of these addresses finds no record and returns.
    taken.swap(tracked);
  }
  const size_t count = taken.size();
  std::vector<std::string> failures;
  for (auto& [address, buffer] : taken) {
    const std::string where = address_text(address);
    try {
      auto r = ep.with_ep([&](const ExecutionProvider& p) { return p.deallocate(std::move(buffer)); });
      if (!r) {
        failures.push_back(cat("could not reach the owning EP for tracked device buffer at ", where, ": ", r.error()));
      } else if (!*r) {
        failures.push_back(cat("deallocate rejected tracked device buffer at ", where, ": ", r->error().message()));
      }
    } catch (...) {
      failures.push_back(cat("owning EP panicked while deallocating tracked device buffer at ", where));
    }
  }
  try {
    // Runs even when nothing was tracked or some deallocations failed, since earlier frees may
    // have left deferred releases behind.
    auto r = ep.with_ep([](const ExecutionProvider& p) { return p.settle_deferred_releases(); });
    if (!r) {
      failures.push_back(cat("could not reach the owning EP to settle deferred device releases: ", r.error()));
    } else if (!*r) {
      failures.push_back(cat("deferred device releases did not settle: ", r->error().message()));
    }
  } catch (...) {
    failures.push_back("owning EP panicked while settling deferred device releases");
  }
  if (failures.empty()) return Released{count, false};
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
  // The settling step counts as an operation too, so failures can exceed buffers: with 2 tracked
  // buffers and an unreachable provider, the message says 2 deallocations attempted and 3
  // operations failed.
  return std::unexpected(cat("device allocator teardown attempted ", count, " tracked deallocation(s), but ",
                             failures.size(), " lifecycle operation(s) failed: ", joined));
}

// The released flag is checked before the provider is called, to refuse early, and again
// afterwards, because the mutex is dropped during the call and a teardown may have run in between.
void* device_alloc(ort::OrtAllocator* a, size_t size) {
  if (!a) return nullptr;
  try {
    DeviceAllocator& self = *DeviceAllocator::from_table(a);
    {
      std::lock_guard lock(self.mu);
      if (self.released) return nullptr;
    }
    // A request for 0 bytes is passed on as 1, so the provider is not asked for an empty buffer.
    if (size == 0) size = 1;
    auto made = self.ep.with_ep([&](const ExecutionProvider& p) { return p.allocate(size, 16); });
    if (!made || !*made) return nullptr;
    DeviceBuffer buffer = std::move(**made);
    // Read before the buffer is moved into the map; the address is both the key and what the host
    // later passes to device_free.
    void* address = buffer.data();
    // A unique_lock, so that the late-release branch can unlock before it calls the provider
    // again.
    std::unique_lock lock(self.mu);
    if (self.released) {
      // Released while the provider was allocating: nobody will free this
      // buffer, so it goes straight back.
      lock.unlock();
      (void)self.ep.with_ep([&](const ExecutionProvider& p) {
        (void)p.deallocate(std::move(buffer));
        (void)p.settle_deferred_releases();
      });
      return nullptr;
    }
    self.tracked.insert_or_assign(address, std::move(buffer));
    return address;
  } catch (...) {
    return nullptr;
  }
}

void* device_reserve(ort::OrtAllocator* a, size_t size) { return device_alloc(a, size); }

void device_free(ort::OrtAllocator* a, void* p) {
  if (!a || !p) return;
  try {
    DeviceAllocator& self = *DeviceAllocator::from_table(a);
    std::optional<DeviceBuffer> buffer;
    {
      std::lock_guard lock(self.mu);
      auto it = self.tracked.find(p);
      if (it == self.tracked.end()) return;
      buffer.emplace(std::move(it->second));
      // The record goes before the provider gets the buffer back. Once deallocated, the address
      // may be handed out again to another thread, and erasing afterwards could remove that newer
      // record.
      self.tracked.erase(it);
    }
    // An unreachable provider leaves the buffer to be dropped here.
    (void)self.ep.with_ep([&](const ExecutionProvider& provider) { (void)provider.deallocate(std::move(*buffer)); });
  } catch (...) {
    // Free cannot report anything to the host.
  }
}

const ort::OrtMemoryInfo* device_info(const ort::OrtAllocator* a) {
  return a ? static_cast<const DeviceAllocator*>(a)->memory_info : nullptr;
}

// ---- Streams and notifications -----------------------------------------------------

DeviceSyncStream::DeviceSyncStream(EpRef e, void* handle)
    : ort::OrtSyncStreamImpl{}, ep(std::move(e)), native_handle(handle) {
  ort_version_supported = ort::kRequestedApiVersion;
  Release = stream_release;
  GetHandle = stream_get_handle;
  Flush = stream_flush;
  OnSessionRunEnd = stream_on_session_run_end;
  auto type = ep.with_ep([](const ExecutionProvider& p) { return p.device_type(); });
  // The table starts zeroed, so CreateNotification also stays null when the provider cannot be
  // reached to ask its type.
  if (type && *type != tarnel_ir::DeviceType::Cpu) CreateNotification = stream_create_notification;
}

std::unique_ptr<DeviceSyncStream> DeviceSyncStream::new_shared(SharedProviderRef provider, void* native_handle) {
  return std::make_unique<DeviceSyncStream>(EpRef::shared(std::move(provider)), native_handle);
}

DeviceNotification::DeviceNotification(EpRef e) : ort::OrtSyncNotificationImpl{}, ep(std::move(e)) {
  ort_version_supported = ort::kRequestedApiVersion;
  Release = notification_release;
  Activate = notification_activate;
  WaitOnDevice = notification_wait_on_device;
  WaitOnHost = notification_wait_on_host;
}

void stream_release(ort::OrtSyncStreamImpl* stream) {
  if (!stream) return;
  try {
    delete DeviceSyncStream::from_table(stream);
  } catch (...) {
    // Release cannot report anything to the host.
  }
}

void* stream_get_handle(ort::OrtSyncStreamImpl* stream) {
  return stream ? DeviceSyncStream::from_table(stream)->native_handle : nullptr;
}

// The host receives a raw pointer and gives it back through notification_release, which deletes
// it.
ort::OrtStatus* stream_create_notification(ort::OrtSyncStreamImpl* stream, ort::OrtSyncNotificationImpl** out) {
  return guard_callback("CreateNotification", [&]() -> ort::OrtStatus* {
    if (!stream || !out) return status::fail_status("CreateNotification: null argument");
    *out = new DeviceNotification(DeviceSyncStream::from_table(stream)->ep.for_notification());
    return nullptr;
  });
}

// With a shared provider, its mutex is held for the whole sync, so other adapters' calls to that
// provider wait until it ends.
ort::OrtStatus* stream_flush(ort::OrtSyncStreamImpl* stream) {
  return guard_callback("Flush", [&]() -> ort::OrtStatus* {
    if (!stream) return status::fail_status("Flush: null stream pointer");
    auto r = DeviceSyncStream::from_table(stream)->ep.with_ep([](const ExecutionProvider& p) { return p.sync(); });
    if (!r) return status::fail_status(cat("Flush: ", r.error()));
    if (!*r) return status::fail_status(cat("Flush: sync failed: ", r->error().message()));
    return nullptr;
  });
}

ort::OrtStatus* stream_on_session_run_end(ort::OrtSyncStreamImpl* stream) { return stream_flush(stream); }

void notification_release(ort::OrtSyncNotificationImpl* n) {
  if (!n) return;
  try {
    delete DeviceNotification::from_table(n);
  } catch (...) {
    // Release cannot report anything to the host.
  }
}

// Records nothing: the waits synchronise the whole provider and do not depend on an earlier
// activation.
ort::OrtStatus* notification_activate(ort::OrtSyncNotificationImpl* n) {
  if (!n) return status::fail_status("Activate: null notification pointer");
  return nullptr;
}

ort::OrtStatus* notification_sync(ort::OrtSyncNotificationImpl* n, std::string_view label) {
  return guard_callback(label, [&]() -> ort::OrtStatus* {
    if (!n) return status::fail_status(cat(label, ": null notification pointer"));
    auto r = DeviceNotification::from_table(n)->ep.with_ep([](const ExecutionProvider& p) { return p.sync(); });
    if (!r) return status::fail_status(cat(label, ": device sync failed: ", r.error()));
    if (!*r) return status::fail_status(cat(label, ": device sync failed: ", r->error().message()));
    return nullptr;
  });
}

// The consumer stream is ignored; the wait happens in the calling thread, exactly as for
// WaitOnHost.
ort::OrtStatus* notification_wait_on_device(ort::OrtSyncNotificationImpl* n, ort::OrtSyncStream*) {
  return notification_sync(n, "WaitOnDevice");
}

ort::OrtStatus* notification_wait_on_host(ort::OrtSyncNotificationImpl* n) { return notification_sync(n, "WaitOnHost"); }

// ---- Partial claims ---------------------------------------------------------------------

namespace {

bool claim_switch_on(const tarnel_ir::env::Variable& variable) { return tarnel_ir::env::on(variable); }

}  // namespace

// Either switch is enough, so turning the first one off does not override the second: with the
// first "0" and the second "yes" the answer is true.
bool partial_gpu_claim_enabled() {
  return claim_switch_on(tarnel_ir::env::kPartialGpuClaim) || claim_switch_on(tarnel_ir::env::kClaimMsDomain);
}

}  // namespace tarnel_ep_plugin::device
