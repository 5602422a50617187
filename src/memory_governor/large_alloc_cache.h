// The CPU provider's host allocator: keeps freed large blocks and hands them
// out again for requests of exactly the same size and alignment, so buffers
// that are allocated and freed over and over skip the system allocator.
//
// Blocks from the floor size up to 1 GiB are kept, within a byte budget taken
// from the process's memory limit; everything else goes straight to the
// system allocator. Nothing is evicted: a block leaves the cache when a
// request of its key takes it or when the cache is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory_api/allocator.h"

namespace tarnel_memory_governor {

using tarnel_memory_api::AllocatorPlacement;
using tarnel_memory_api::DeviceAllocator;
using tarnel_memory_api::HostAllocator;
using tarnel_memory_api::MemoryResult;

class LargeAllocCache final : public DeviceAllocator {
 public:
  static constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;
  static constexpr size_t kShardCount = 8;

  // Budget from ZENDRA_HOST_ALLOC_CACHE_BYTES, the control-group limit or
  // /proc/meminfo; floor from ZENDRA_HOST_ALLOC_CACHE_FLOOR_BYTES or the
  // process's calibrated floor. Both variables are read anew on every call.
  static std::shared_ptr<LargeAllocCache> make_default();

  // A budget of 0 switches the cache off.
  LargeAllocCache(uint64_t budget_bytes, uint64_t floor_bytes);
  ~LargeAllocCache() override;
  LargeAllocCache(const LargeAllocCache&) = delete;
  LargeAllocCache& operator=(const LargeAllocCache&) = delete;

  MemoryResult<void*> allocate(size_t size, size_t alignment) override;
  void deallocate(void* block, size_t size, size_t alignment) override;
  AllocatorPlacement device() const override { return {tarnel_memory_api::kDeviceKindCpu, tarnel_memory_api::Tier::Host}; }
  bool commits_on_demand() const override { return false; }
  std::string describe() const override;

  bool is_cacheable(size_t size, size_t alignment) const;
  static size_t shard_index(size_t size, size_t alignment);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t floor_bytes() const { return floor_bytes_; }
  uint64_t retained_bytes() const { return retained_bytes_.load(std::memory_order_acquire); }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t retained() const { return retained_.load(std::memory_order_relaxed); }
  uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    uint64_t size, alignment;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const Key& k) const;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Key, std::vector<void*>, KeyHash> blocks;
    Shard();
  };

  void release_reservation(uint64_t size);

  HostAllocator inner_;
  std::array<Shard, kShardCount> shards_;
  const uint64_t budget_bytes_;
  const uint64_t floor_bytes_;
  std::atomic<uint64_t> retained_bytes_{0};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> retained_{0};
  std::atomic<uint64_t> rejected_{0};
};

// Most bytes a new cache may hold. Never fails: 2 GiB when nothing is known.
uint64_t default_budget_bytes();

// Smallest block size at which allocating, touching and freeing a block costs
// the system allocator at least 60 ns per 4 KiB page; a power of two between
// 256 KiB and 256 MiB, or 32 MiB when measuring takes longer than 50 ms.
uint64_t calibrate_floor_bytes();
// The same, measured once per process.
uint64_t calibrated_floor_bytes();

// Reads the valid limit in the file `file_name` of control-group directory
// `directory`, or nothing.
using CgroupLimitReader = std::function<std::optional<uint64_t>(const std::string& directory, std::string_view file_name)>;

// The smallest memory limit the process's control groups impose.
std::optional<uint64_t> cgroup_limit_bytes();
// The walk behind cgroup_limit_bytes over the groups of /proc/self/cgroup,
// with the reading of the limit files left to `read`.
std::optional<uint64_t> resolve_cgroup_limit(const CgroupLimitReader& read);

namespace detail {

// The same operations with the file system seen below `root`, so that other
// control-group layouts can be exercised.
std::optional<uint64_t> resolve_cgroup_limit_at(const std::filesystem::path& root, const CgroupLimitReader& read);
std::optional<uint64_t> cgroup_limit_bytes_at(const std::filesystem::path& root);
uint64_t default_budget_bytes_at(const std::filesystem::path& root);
// The valid limit held by one limit file below `root`: "max" and values
// outside 1 ..= 2^50 - 1 are no limit.
std::optional<uint64_t> read_limit_file(const std::filesystem::path& root, const std::string& directory,
                                        std::string_view file_name);

}  // namespace detail

}  // namespace tarnel_memory_governor
