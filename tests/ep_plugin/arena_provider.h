// A device for the binding's tests: an execution provider whose memory is a
// separate block of host memory (the arena) standing in for a device's. The
// provider refuses any copy whose device side lies outside the arena or whose
// host side lies inside it, and its test kernels refuse inputs that are not in
// the arena, so a binding that hands a device kernel a host pointer, or
// classifies a copy the wrong way round, fails the test.
//
// Everything the provider did is written to a shared log, and failures can be
// injected there; the log outlives providers the binding owns and destroys.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ep_api/provider.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::testing {

// The text of an execution error with message `m`.
inline std::string execution(const std::string& m) { return tarnel_ep_api::EpError::execution(m).message(); }

// A block of host memory with a first-fit allocator over it.
class DeviceArena {
 public:
  // The 64 spare bytes let base_ be rounded up to a multiple of 64, which moves it by at most 63,
  // with `bytes` still usable behind it. size_ counts the usable part only.
  explicit DeviceArena(size_t bytes = size_t{1} << 20) : block_(new std::byte[bytes + 64]), size_(bytes) {
    base_ = reinterpret_cast<std::byte*>((reinterpret_cast<uintptr_t>(block_.get()) + 63) & ~uintptr_t{63});
  }

  // Compares addresses as integers because p may belong to an unrelated object. Testing n against
  // the room left, instead of forming p + n, cannot wrap for a huge n.
  bool contains(const void* p, uint64_t n = 1) const {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base_);
    return a >= b && a - b <= size_ && n <= size_ - (a - b);
  }
  // Null when full.
  void* allocate(uint64_t n, uint64_t alignment) {
    std::lock_guard lock(mu_);
    uint64_t at = 0;
    // live_ is ordered by offset, so this visits the gaps from low to high. With blocks {0: 100,
    // 256: 64} and a request of 64 bytes at alignment 64, `at` goes 0, 100, then 128, and 128 + 64
    // <= 256 ends the search. alignment must not be zero, since it is a divisor.
    for (const auto& [offset, len] : live_) {
      at = (at + alignment - 1) / alignment * alignment;
      if (at + n <= offset) break;
      at = offset + len;
    }
    // When the loop runs off the end, `at` is the end of the last block and not yet aligned; after
    // a break this changes nothing.
    at = (at + alignment - 1) / alignment * alignment;
    if (at + n > size_) return nullptr;
    live_[at] = n;
    return base_ + at;
  }
  bool release(void* p) {
    std::lock_guard lock(mu_);
    // contains comes first so the subtraction is made only for arena addresses. Only the start of
    // a live block is accepted: a pointer into its middle, or one already released, has no entry
    // in live_ and gives false.
    return contains(p) && live_.erase(static_cast<uint64_t>(static_cast<std::byte*>(p) - base_)) == 1;
  }
  size_t live() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  std::unique_ptr<std::byte[]> block_;
  std::byte* base_;
  uint64_t size_;
  mutable std::mutex mu_;
  std::map<uint64_t, uint64_t> live_;
};

// What the providers of one test did, and what they are told to fail.
struct ArenaLog {
  std::shared_ptr<DeviceArena> arena = std::make_shared<DeviceArena>();
  // Guards ops and allocations. The counters below are atomic; the injected errors and flags are
  // read without a lock, so set them while no provider call is running.
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> allocations;  // (size, alignment) asked for
  std::vector<std::string> ops;                            // "copy_from_host 16", "sync", ...
  std::atomic<int> deallocations{0}, settles{0}, syncs{0}, fence_waits{0}, initialized{0};

  // The provider never clears these: while one is set, each call that reads it fails.
  std::optional<std::string> allocate_error, settle_error, sync_error, copy_error, upload_error, init_error;
  std::set<const void*> rejected;  // deallocations of these addresses fail
  bool fault_in_deallocate = false, fault_in_sync = false;
  std::function<void()> on_allocate;  // runs inside allocate, before the memory is taken

  void note(std::string op) {
    std::lock_guard lock(mu);
    ops.push_back(std::move(op));
  }
  std::vector<std::string> taken_ops() {
    std::lock_guard lock(mu);
    // Leaves ops empty, so the next call returns only what was noted in between.
    return std::exchange(ops, {});
  }
};

inline std::unexpected<tarnel_ep_api::EpError> arena_fail(const std::string& m) {
  return std::unexpected(tarnel_ep_api::EpError::execution(m));
}

// Uploads for the binding's staging, into the arena only.
class ArenaCopier : public tarnel_ep_api::HostToDeviceCopier {
 public:
  explicit ArenaCopier(std::shared_ptr<ArenaLog> log) : log_(std::move(log)) {}
  tarnel_ep_api::Result<void> upload(const void* src, uint64_t n, const tarnel_ep_api::DeviceBuffer& dst,
                                     uint64_t offset) const override {
    if (log_->upload_error) return arena_fail(*log_->upload_error);
    void* to = static_cast<std::byte*>(dst.data()) + offset;
    // The range is checked from the offset address, so an upload that starts inside the arena but
    // runs past its end is refused before any byte moves.
    if (!log_->arena->contains(to, n)) return arena_fail("upload destination is not device memory");
    if (log_->arena->contains(src)) return arena_fail("upload source is device memory");
    std::memcpy(to, src, n);
    log_->note(tarnel_ir::cat("upload ", n));
    return {};
  }

 private:
  std::shared_ptr<ArenaLog> log_;
};

// The overrides that record something do so through the shared log_, which is why they can be
// const. The four copy methods go through device_side before they touch memory, and note
// themselves only after the bytes have moved.
class ArenaProvider : public tarnel_ep_api::ExecutionProvider {
 public:
  using Kernel = tarnel_ep_api::Kernel;
  using Maker = std::function<std::unique_ptr<Kernel>()>;
  template <class T>
  using Result = tarnel_ep_api::Result<T>;
  using DeviceBuffer = tarnel_ep_api::DeviceBuffer;

  explicit ArenaProvider(std::shared_ptr<ArenaLog> log, bool with_copier = true,
                         tarnel_ir::DeviceType type = tarnel_ir::DeviceType(tarnel_ir::DeviceType::Custom, 1))
      : log_(std::move(log)), type_(type), with_copier_(with_copier) {}

  ArenaProvider& with(const std::string& op, Maker make) {
    // A second maker for the same op replaces the first. supports_op and get_kernel read this same
    // map, so an op that is claimed also has a kernel.
    makers_[op] = std::move(make);
    return *this;
  }

  std::string_view name() const override { return "arena_ep"; }
  tarnel_ir::DeviceType device_type() const override { return type_; }
  tarnel_ir::DeviceId device_id() const override { return tarnel_ir::DeviceId{type_, 0}; }
  std::shared_ptr<tarnel_ep_api::HostToDeviceCopier> host_to_device_copier() const override {
    if (!with_copier_) return nullptr;
    return std::make_shared<ArenaCopier>(log_);
  }
  Result<void> initialize(const tarnel_ep_api::ProviderOptions&) override {
    // Counted before the injected error, so a failed initialization counts too;
    // settle_deferred_releases and sync do the same.
    ++log_->initialized;
    if (log_->init_error) return std::unexpected(tarnel_ep_api::EpError::initialization(*log_->init_error));
    return {};
  }
  Result<void> shutdown() override { return {}; }
  tarnel_ep_api::ClaimDecision supports_op(const tarnel_ir::Node& node, uint64_t,
                                           std::span<const std::vector<tarnel_ir::Dim>>,
                                           std::span<const tarnel_ir::DataType>,
                                           std::span<const tarnel_ir::TensorLayout>) const override {
    if (makers_.contains(node.op_type)) return tarnel_ep_api::ClaimDecision::supported({});
    return tarnel_ep_api::ClaimDecision::unsupported("not an arena op");
  }
  Result<std::unique_ptr<Kernel>> get_kernel(const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>,
                                             uint64_t) const override {
    auto it = makers_.find(node.op_type);
    if (it == makers_.end()) return std::unexpected(tarnel_ep_api::EpError::execution("no kernel for " + node.op_type));
    return it->second();
  }

  Result<DeviceBuffer> allocate(uint64_t size, uint64_t alignment) const override {
    {
      // The inner block drops the lock before on_allocate runs, so the hook may itself call note()
      // or taken_ops(), which would otherwise deadlock on mu. The request is recorded even when
      // the allocation then fails.
      std::lock_guard lock(log_->mu);
      log_->allocations.emplace_back(size, alignment);
    }
    if (log_->on_allocate) log_->on_allocate();
    if (log_->allocate_error) return std::unexpected(tarnel_ep_api::EpError::execution(*log_->allocate_error));
    void* p = log_->arena->allocate(size, alignment);
    if (!p) return std::unexpected(tarnel_ep_api::EpError::execution("arena full"));
    return DeviceBuffer::from_raw_parts(p, device_id(), size, alignment);
  }
  Result<void> deallocate(DeviceBuffer buffer) const override {
    if (log_->fault_in_deallocate) tarnel_ir::fault("arena deallocate broke");
    // Checked before the pointer is taken out of the buffer and before the arena is touched, so a
    // rejected buffer's block stays live.
    if (log_->rejected.contains(buffer.data())) return arena_fail("buffer still in use");
    if (buffer.kind() != DeviceBuffer::Kind::Raw) return arena_fail("not a buffer of this provider");
    void* p = std::move(buffer).into_raw();
    if (!log_->arena->release(p)) return arena_fail("not a live arena allocation");
    // Reached only once the arena has given up a live block, so refused deallocations are not
    // counted.
    ++log_->deallocations;
    return {};
  }
  Result<void> settle_deferred_releases() const override {
    ++log_->settles;
    if (log_->settle_error) return arena_fail(*log_->settle_error);
    return {};
  }
  Result<void> copy(const DeviceBuffer& src, const DeviceBuffer& dst, uint64_t n) const override {
    TARNEL_TRY(device_side(src.data(), n));
    TARNEL_TRY(device_side(dst.data(), n));
    // memmove, because both sides lie in the arena and may overlap; the host copies below have one
    // side outside it and use memcpy.
    std::memmove(dst.data(), src.data(), n);
    log_->note(tarnel_ir::cat("copy ", n));
    return {};
  }
  Result<std::optional<tarnel_ep_api::DeviceFence>> copy_async(const DeviceBuffer& src, const DeviceBuffer& dst,
                                                               uint64_t n) const override {
    TARNEL_TRY(device_side(src.data(), n));
    TARNEL_TRY(device_side(dst.data(), n));
    std::memmove(dst.data(), src.data(), n);
    log_->note(tarnel_ir::cat("copy_async ", n));
    // The bytes have already moved at this point, so wait_fence has nothing to wait for and only
    // counts; no code here reads the fence's value.
    return tarnel_ep_api::DeviceFence{7};
  }
  Result<void> wait_fence(const tarnel_ep_api::DeviceFence&) const override {
    ++log_->fence_waits;
    return {};
  }
  Result<void> copy_from_host(const void* src, uint64_t n, const DeviceBuffer& dst) const override {
    TARNEL_TRY(device_side(dst.data(), n));
    // Catches a source that is also in the arena. A call with its two sides swapped has already
    // failed in device_side, as its destination is host memory.
    if (log_->arena->contains(src)) return arena_fail("copy_from_host: the source is device memory");
    std::memcpy(dst.data(), src, n);
    log_->note(tarnel_ir::cat("copy_from_host ", n));
    return {};
  }
  Result<void> copy_to_host(const DeviceBuffer& src, void* dst, uint64_t n) const override {
    TARNEL_TRY(device_side(src.data(), n));
    if (log_->arena->contains(dst)) return arena_fail("copy_to_host: the destination is device memory");
    std::memcpy(dst, src.data(), n);
    log_->note(tarnel_ir::cat("copy_to_host ", n));
    return {};
  }
  Result<void> sync() const override {
    if (log_->fault_in_sync) tarnel_ir::fault("arena sync broke");
    ++log_->syncs;
    // Noted before the injected error is looked at, so a sync that fails still shows up in ops, in
    // its place among the copies.
    log_->note("sync");
    if (log_->sync_error) return arena_fail(*log_->sync_error);
    return {};
  }

 private:
  Result<void> device_side(const void* p, uint64_t n) const {
    // Tested here so that one setting fails copy, copy_async, copy_from_host and copy_to_host
    // alike. Uploads do not pass through here and have upload_error.
    if (log_->copy_error) return arena_fail(*log_->copy_error);
    if (!log_->arena->contains(p, n)) return arena_fail("a device side of the copy is not device memory");
    return {};
  }

  std::shared_ptr<ArenaLog> log_;
  tarnel_ir::DeviceType type_;
  bool with_copier_;
  std::map<std::string, Maker> makers_;
};

}  // namespace tarnel_ep_plugin::testing
