#include "ep_plugin/cached_allocator.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarnel_ep_plugin::device {

namespace {

constexpr size_t kHeader = CachedHostAllocator::kAlignment;

// Sits in the kHeader bytes before the caller's: the size asked for, and for
// a block below the cache's floor the address malloc gave.
struct Header {
  size_t size;
  void* raw;
};
static_assert(sizeof(Header) <= kHeader);

Header* header_of(void* p) { return reinterpret_cast<Header*>(static_cast<std::byte*>(p) - kHeader); }

// The small blocks a thread freed last, by the size asked for: a run frees
// its outputs and the next run asks for the same sizes again. The C
// library's own per-thread cache stops near a kilobyte; past it malloc and
// free of a one-row Gather's 16 KiB output took some 500 instructions of
// each run.
//
// Trivially destructible, so that reaching it costs one thread-local lookup
// rather than two; the first block kept registers the thread's clean-up.
class SmallBlocks {
 public:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kMinBytes = 1024;
  static constexpr size_t kMaxKeptBytes = size_t{1} << 20;  // all slots together

  // Frees every kept block, and from then on every block given, as the
  // thread ends.
  void release() {
    for (Slot& s : slots_) {
      std::free(s.raw);
      s.raw = nullptr;
    }
    kept_ = 0;
    closed_ = true;
  }

  // A kept block of exactly `size` caller bytes, or null.
  void* take(size_t size) {
    if (kept_ == 0) return nullptr;
    for (Slot& s : slots_) {
      if (s.raw == nullptr || s.size != size) continue;
      void* raw = s.raw;
      s.raw = nullptr;
      kept_ -= size;
      return raw;
    }
    return nullptr;
  }

  // Keeps the block or frees it.
  void give(size_t size, void* raw) {
    if (size < kMinBytes || size > kMaxKeptBytes || closed_) {
      std::free(raw);
      return;
    }
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
      if (s.raw == nullptr) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) slot = &slots_[next_++ % kSlots];
    if (slot->raw != nullptr) {
      kept_ -= slot->size;
      std::free(slot->raw);
      slot->raw = nullptr;
    }
    // Over the bound the oldest kept blocks go first.
    for (size_t i = 0; kept_ + size > kMaxKeptBytes && i < kSlots; ++i) {
      Slot& s = slots_[i];
      if (s.raw == nullptr) continue;
      kept_ -= s.size;
      std::free(s.raw);
      s.raw = nullptr;
    }
    *slot = Slot{size, raw};
    kept_ += size;
    if (!cleanup_registered_) register_cleanup();
  }

 private:
  struct Slot {
    size_t size = 0;
    void* raw = nullptr;
  };
  void register_cleanup();

  std::array<Slot, kSlots> slots_{};
  size_t kept_ = 0;
  size_t next_ = 0;
  bool cleanup_registered_ = false;
  bool closed_ = false;
};

constinit thread_local SmallBlocks t_small_blocks;

struct SmallBlocksCleanup {
  ~SmallBlocksCleanup() { t_small_blocks.release(); }
};

[[gnu::noinline]] void SmallBlocks::register_cleanup() {
  cleanup_registered_ = true;
  thread_local SmallBlocksCleanup cleanup;
  (void)cleanup;
}

void* aligned_start(void* raw) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + kHeader;
  return reinterpret_cast<void*>((start + kHeader - 1) / kHeader * kHeader);
}

}  // namespace

CachedHostAllocator::CachedHostAllocator(std::shared_ptr<tarnel_memory_governor::LargeAllocCache> c,
                                         const ort::OrtMemoryInfo* info)
    : ort::OrtAllocator{}, cache(std::move(c)), memory_info(info) {
  version = ort::kRequestedApiVersion;
  Alloc = cached_alloc;
  Free = cached_free;
  Info = cached_info;
  Reserve = cached_alloc;
}

void* cached_alloc(ort::OrtAllocator* a, size_t size) {
  // Room for the header, and for aligning a malloc block by hand.
  if (!a || size > std::numeric_limits<size_t>::max() - 2 * kHeader) return nullptr;
  try {
    tarnel_memory_governor::LargeAllocCache& cache = *CachedHostAllocator::from_table(a)->cache;
    if (cache.is_cacheable(size + kHeader, kHeader)) {
      auto block = cache.allocate(size + kHeader, kHeader);
      if (!block) return nullptr;
      void* p = static_cast<std::byte*>(*block) + kHeader;
      *header_of(p) = Header{size, nullptr};
      return p;
    }
    // Small blocks come and go with every node: plain malloc, aligned by hand,
    // costs a fraction of an aligned allocation.
    void* raw = t_small_blocks.take(size);
    if (!raw) raw = std::malloc(size + 2 * kHeader);
    if (!raw) return nullptr;
    void* p = aligned_start(raw);
    *header_of(p) = Header{size, raw};
    return p;
  } catch (...) {
    return nullptr;
  }
}

void cached_free(ort::OrtAllocator* a, void* p) {
  if (!a || !p) return;
  const Header h = *header_of(p);
  if (h.raw) {
    t_small_blocks.give(h.size, h.raw);
    return;
  }
  try {
    CachedHostAllocator::from_table(a)->cache->deallocate(header_of(p), h.size + kHeader, kHeader);
  } catch (...) {
    // Free cannot report anything to the host; the block is lost at worst.
  }
}

const ort::OrtMemoryInfo* cached_info(const ort::OrtAllocator* a) {
  return a ? static_cast<const CachedHostAllocator*>(a)->memory_info : nullptr;
}

}  // namespace tarnel_ep_plugin::device
