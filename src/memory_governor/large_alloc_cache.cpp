/*
 * Keeps freed host blocks in shards, each with a mutex and a map from size and alignment to a
 * stack of blocks. A free first reserves its bytes in an atomic total shared by all shards and
 * then pushes the block; a later allocation with the same key pops it and releases the
 * reservation. Requests outside the cacheable range, misses and frees over budget go to the inner
 * allocator. Reserving before the push and releasing after the pop keeps the total from falling
 * below the bytes held. A block must be freed with the size and alignment it was allocated with,
 * since they form its key.
 */
#include "memory_governor/large_alloc_cache.h"

#include "ir/env_vars.h"

#include <new>
#include <random>
#include <sstream>

namespace tarnel_memory_governor {

namespace {

uint64_t random_seed() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

}  // namespace

// Affects only the choice of bucket; equality of keys still decides a match. The seed makes the
// spread differ from shard to shard.
size_t LargeAllocCache::KeyHash::operator()(const Key& k) const {
  uint64_t h = seed ^ (k.size * 0x9E3779B97F4A7C15ull);
  h ^= k.alignment + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

LargeAllocCache::Shard::Shard() : blocks(0, KeyHash{random_seed()}) {}

std::shared_ptr<LargeAllocCache> LargeAllocCache::make_default() {
  const uint64_t budget = default_budget_bytes();
  const auto floor = tarnel_ir::env::number(tarnel_ir::env::kHostAllocCacheFloorBytes);
  // The calibration, which can take around 50 ms on first use, runs only if the environment gives
  // no floor.
  return std::make_shared<LargeAllocCache>(budget, floor ? *floor : calibrated_floor_bytes());
}

LargeAllocCache::LargeAllocCache(uint64_t budget_bytes, uint64_t floor_bytes)
    : budget_bytes_(budget_bytes), floor_bytes_(floor_bytes) {}

LargeAllocCache::~LargeAllocCache() {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    // The blocks are owned by the cache while they sit here, so each one must go back to the inner
    // allocator with the size and alignment of its key.
    auto blocks = std::move(shard.blocks);
    shard.blocks.clear();
    for (auto& [key, list] : blocks) {
      for (void* block : list) {
        release_reservation(key.size);
        inner_.deallocate(block, key.size, key.alignment);
      }
    }
  }
}

bool LargeAllocCache::is_cacheable(size_t size, size_t alignment) const {
  // Both size bounds are inclusive. A power of two has no bit in common with itself minus one: 64
  // & 63 is 0, but 48 & 47 is 32, so 48 is refused.
  return budget_bytes_ != 0 && size <= kMaxBlockBytes && size >= floor_bytes_ && alignment != 0 &&
         (alignment & (alignment - 1)) == 0;
}

size_t LargeAllocCache::shard_index(size_t size, size_t alignment) {
  // Only bits 47..49 of the product matter, so any multiplier with the same
  // low 50 bits as the 64-bit golden ratio picks the same shard.
  const uint64_t mixed = (uint64_t{size} * 0x9E3779B97F4A7C15ull) >> 47;
  // The mask keeps the low three bits, so alignments of 8 or more do not influence the shard and
  // size alone decides.
  return static_cast<size_t>((mixed ^ alignment) & (kShardCount - 1));
}

void LargeAllocCache::release_reservation(uint64_t size) {
  retained_bytes_.fetch_sub(size, std::memory_order_acq_rel);
}

MemoryResult<void*> LargeAllocCache::allocate(size_t size, size_t alignment) {
  if (!is_cacheable(size, alignment)) return inner_.allocate(size, alignment);
  Shard& shard = shards_[shard_index(size, alignment)];
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.blocks.empty()) {
      auto it = shard.blocks.find(Key{size, alignment});
      // Popping the last block leaves an empty list in the map, so finding the key is not enough.
      if (it != shard.blocks.end() && !it->second.empty()) {
        block = it->second.back();
        it->second.pop_back();
      }
    }
  }
  if (block != nullptr) {
    release_reservation(size);
    hits_.fetch_add(1, std::memory_order_relaxed);
    return block;
  }
  // Counts only cacheable requests; others have already gone to the inner allocator.
  misses_.fetch_add(1, std::memory_order_relaxed);
  return inner_.allocate(size, alignment);
}

void LargeAllocCache::deallocate(void* block, size_t size, size_t alignment) {
  if (!is_cacheable(size, alignment)) {
    inner_.deallocate(block, size, alignment);
    return;
  }
  // Reserve before pushing, so concurrent frees can never together pass the
  // budget.
  uint64_t old = retained_bytes_.load(std::memory_order_acquire);
  for (;;) {
    // Saturates, since a wrapped sum would look small and slip under the budget.
    const uint64_t next = old > UINT64_MAX - size ? UINT64_MAX : old + size;
    if (next > budget_bytes_) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      inner_.deallocate(block, size, alignment);
      return;
    }
    // On failure `old` is reloaded with the current total, so the next round repeats the budget
    // check against it.
    if (retained_bytes_.compare_exchange_weak(old, next, std::memory_order_acq_rel)) break;
  }
  Shard& shard = shards_[shard_index(size, alignment)];
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    try {
      shard.blocks[Key{size, alignment}].push_back(block);
      kept = true;
    } catch (const std::bad_alloc&) {
      // No room to remember the block: give it back rather than lose it.
    }
  }
  if (kept) {
    retained_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The block was not stored, so its reservation must be undone, or the budget would stay smaller
  // for good.
  release_reservation(size);
  inner_.deallocate(block, size, alignment);
}

std::string LargeAllocCache::describe() const {
  std::ostringstream os;
  os << "LargeAllocCache { inner: " << inner_.describe() << ", shards: [";
  for (size_t i = 0; i < kShardCount; ++i) {
    const Shard& shard = shards_[i];
    // Locks one shard at a time, so under concurrent use the text is not a single snapshot of the
    // cache.
    std::lock_guard<std::mutex> lock(shard.mutex);
    os << (i ? ", " : "") << "Shard { blocks: {";
    bool first_key = true;
    for (const auto& [key, list] : shard.blocks) {
      os << (first_key ? "" : ", ") << "(" << key.size << ", " << key.alignment << "): [";
      for (size_t j = 0; j < list.size(); ++j) os << (j ? ", " : "") << list[j];
      os << "]";
      first_key = false;
    }
    os << "} }";
  }
  os << "], budget_bytes: " << budget_bytes_ << ", floor_bytes: " << floor_bytes_
     << ", retained_bytes: " << retained_bytes() << ", hits: " << hits() << ", misses: " << misses()
     << ", retained: " << retained() << ", rejected: " << rejected() << " }";
  return os.str();
}

}  // namespace tarnel_memory_governor
