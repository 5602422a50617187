/*
 * Keeps expanded f32 copies of constant packed weights so that repeated use need not decode them
 * again. A weight view is first turned into a key that carries a generation number and a content
 * hash, with the packed bytes read just on a sub-key miss. Given that key, the cache returns a
 * stored matrix, joins an expansion already in progress, or runs one itself with the lock released
 * and stores the result if the byte budget allows. Identity and cache each guard their state with
 * their own mutex and poison flag.
 */
#include "ep_cpu/kernels/block_quant/dense_weight_cache.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "ir/env_vars.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

namespace {

constexpr const char* kIdentityPoisoned = "BlockQuantized weight identity lock poisoned";
constexpr const char* kCachePoisoned = "BlockQuantized dense cache lock poisoned";

// A lock that poisons its state when a fault unwinds through it while held,
// and refuses (with a fault) to hand out poisoned state.
class PoisonLock {
 public:
  // Records the number of exceptions in flight, so a lock taken while another exception is already
  // unwinding does not poison the state by itself. On the refusal path the constructor throws, so
  // the destructor does not run.
  PoisonLock(std::mutex& mu, bool& poisoned, const char* message)
      : lock_(mu), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {
    if (poisoned_) {
      lock_.unlock();
      tarnel_ir::fault(message);
    }
  }
  ~PoisonLock() {
    // An error returned as a Result leaves the flag alone, and so does an exception that passes
    // while the mutex is released, which owns_lock() detects.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool& poisoned_;
  int exceptions_;
};

size_t mix(size_t h, uint64_t v) { return h ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }

// Two null lists are equal, a null and a non-null one are not. The pointer test spares the element
// compare for keys that share their generation's lists.
bool same_list(const SharedDims& a, const SharedDims& b) { return a == b || (a && b && *a == *b); }

bool same_list(const SharedDims& a, std::span<const uint64_t> b) { return a && std::ranges::equal(*a, b); }

}  // namespace

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // XOR before multiply is the 1a order; the product wraps modulo 2^64. Empty input returns the
  // starting value.
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

Result<DenseWeightSource> DenseWeightSource::from_tensor(const TensorView& view) {
  using Kind = tarnel_ep_api::TensorBacking::Kind;
  DenseWeightSource s;
  s.byte_size = view.byte_size();
  switch (view.backing.kind) {
    case Kind::Host:
      s.kind = DenseWeightSource::Kind::Host;
      s.word0 = reinterpret_cast<uintptr_t>(view.data);
      s.offset = view.byte_offset;
      return s;
    case Kind::ExternalPacked:
      s.kind = DenseWeightSource::Kind::ExternalPacked;
      if (__builtin_add_overflow(view.backing.packed_base_offset, view.byte_offset, &s.offset)) {
        return std::unexpected(error("external packed weight byte offset overflow"));
      }
      s.word0 = view.backing.packed_id;
      s.word1 = view.backing.packed_tag;
      return s;
    case Kind::ProviderSealed:
      break;
  }
  return std::unexpected(error("provider-sealed device weights cannot be admitted by the CPU kernel"));
}

bool DenseWeightTensorMetadata::matches(const TensorView& view, BlockFormat f, const DenseWeightSource& s) const {
  return view.dtype == dtype && f == format && same_list(dims, view.dims) && same_list(strides, view.strides) &&
         view.byte_size() == byte_size && s == source;
}

bool DenseWeightCacheKey::operator==(const DenseWeightCacheKey& o) const {
  return generation == o.generation && dtype == o.dtype && format == o.format && k == o.k && n == o.n &&
         projection == o.projection && expert == o.expert && same_list(dims, o.dims) &&
         same_list(strides, o.strides) && packed_bytes == o.packed_bytes && content_hash == o.content_hash &&
         source == o.source;
}

size_t DenseWeightCacheKey::hash() const {
  size_t h = content_hash;
  // The mixed fields are a subset of those operator== compares, so equal keys hash alike. Keys
  // that differ only in dims, strides, projection or expert collide here and are told apart by
  // operator==.
  for (uint64_t v : {generation, k, n, packed_bytes, source.word0, source.offset, uint64_t{format.code}}) h = mix(h, v);
  return h;
}

size_t DenseWeightIdentityState::SubKeyHash::operator()(const DenseWeightSubKey& s) const noexcept {
  size_t h = mix(s.projection, s.k);
  h = mix(h, s.n);
  return s.expert ? mix(h, *s.expert + 1) : h;
}

Result<ResolvedKey> DenseWeightIdentity::resolve_with(const TensorView& view, BlockFormat format,
                                                      const DenseWeightSubKey& sub,
                                                      const std::function<Result<PackedBytes>()>& read) {
  const DenseWeightSource source = TARNEL_TRY(DenseWeightSource::from_tensor(view));
  // read() runs under this lock, so it must not call back into the same identity: std::mutex is
  // not recursive. An exception out of read() poisons the identity, an error result does not.
  PoisonLock guard(mu_, poisoned_, kIdentityPoisoned);
  DenseWeightIdentityState& st = state_;
  if (!st.metadata || !st.metadata->matches(view, format, source)) {
    if (st.generation == std::numeric_limits<uint64_t>::max()) {
      return std::unexpected(error("constant packed weight identity generation overflow"));
    }
    // Views A, B, A get generations 1, 2, 3, so the second A does not reuse the first one's keys.
    // Each identity counts for itself: two that meet the same weight first both reach 1 and can
    // build equal keys.
    ++st.generation;
    st.metadata = DenseWeightTensorMetadata{
        source,
        std::make_shared<const std::vector<uint64_t>>(view.dims.begin(), view.dims.end()),
        std::make_shared<const std::vector<uint64_t>>(view.strides.begin(), view.strides.end()),
        view.byte_size(),
        format,
        view.dtype,
    };
    // Keys left from the previous generation would satisfy the lookup below and name the former
    // weight's dense copy.
    st.keys.clear();
  }
  if (auto it = st.keys.find(sub); it != st.keys.end()) return ResolvedKey{std::nullopt, it->second};

  // If this fails, the metadata stays recorded but no sub-key is added, so the next call with the
  // same view reads again under the same generation.
  PackedBytes bytes = TARNEL_TRY(read());
  const DenseWeightTensorMetadata& m = *st.metadata;
  auto key = std::make_shared<const DenseWeightCacheKey>(DenseWeightCacheKey{
      st.generation, m.dtype, m.format, sub.k, sub.n, sub.projection, sub.expert, m.dims, m.strides,
      bytes.span().size(), fnv1a64(bytes.span()), source});
  st.keys.insert_or_assign(sub, key);
  return ResolvedKey{std::move(bytes), std::move(key)};
}

Result<ResolvedKey> DenseWeightIdentity::resolve(const TensorView& view, BlockFormat format, uint64_t k, uint64_t n) {
  return resolve_with(view, format, DenseWeightSubKey{0, std::nullopt, k, n},
                      [&] { return packed_tensor_bytes(view); });
}

uint64_t DenseWeightIdentity::generation() const {
  std::lock_guard lock(mu_);
  return state_.generation;
}

uint64_t DenseWeightCache::budget() const { return budget_override_ ? *budget_override_ : dense_weight_cache_bytes(); }

Result<CacheLookup> DenseWeightCache::get_or_insert_with(const SharedKey& key,
                                                         const std::function<Result<DenseMatrix>()>& expand) {
  PoisonLock guard(mu_, poisoned_, kCachePoisoned);
  std::unique_lock<std::mutex>& lock = guard.lock();
  for (;;) {
    const uint64_t tick = ++clock_;
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.tick = tick;
      return CacheLookup{it->second.weight, CacheOutcome::Hit};
    }
    auto p = pending_.find(key);
    if (p == pending_.end()) break;
    // Holds its own reference because settle() erases the map entry before the waiter wakes, which
    // leaves p dangling.
    const std::shared_ptr<Pending> other = p->second;
    expanded_.wait(lock, [&] { return other->done; });
    // Taken from the Pending, not from entries_, so waiters get the weight even when the budget
    // kept it out of the cache.
    if (other->weight) return CacheLookup{other->weight, CacheOutcome::Hit};
    // That expansion failed: try again here.
  }

  auto mine = std::make_shared<Pending>();
  pending_.emplace(key, mine);
  // Call with the lock held, on failure as well as success: while done is false the waiters keep
  // sleeping, and a leftover pending entry would make later callers wait too.
  auto settle = [&](DenseWeight weight) {
    pending_.erase(key);
    mine->done = true;
    mine->weight = std::move(weight);
    expanded_.notify_all();
  };
  lock.unlock();
  Result<DenseMatrix> dense = [&]() -> Result<DenseMatrix> {
    try {
      return expand();
    } catch (...) {
      // The mutex is released again before the rethrow, so a throwing expand() wakes the waiters
      // to retry without poisoning the cache.
      lock.lock();
      settle(nullptr);
      lock.unlock();
      throw;
    }
  }();
  lock.lock();
  if (!dense) {
    settle(nullptr);
    return std::unexpected(std::move(dense.error()));
  }
  DenseWeight weight = std::make_shared<const DenseMatrix>(std::move(*dense));
  settle(weight);
  // A fresh tick, since other entries may have been used during the expansion; the new weight
  // starts as the most recently used.
  return finish(lock, key, std::move(weight), ++clock_);
}

Result<CacheLookup> DenseWeightCache::finish(std::unique_lock<std::mutex>&, const SharedKey& key, DenseWeight weight,
                                             uint64_t tick) {
  const uint64_t bytes = 4 * static_cast<uint64_t>(weight->size());
  const uint64_t cap = budget();
  // Decided before any eviction: with a cap of 100 bytes, a 30-value weight (120 bytes) goes back
  // to the caller and displaces nothing.
  if (cap == 0 || bytes > cap) return CacheLookup{std::move(weight), CacheOutcome::NotStored};
  uint64_t sum = 0;
  while (!entries_.empty() && (__builtin_add_overflow(total_, bytes, &sum) || sum > cap)) {
    // With a cap of 100, entries of 40 bytes (tick 3) and 50 bytes (tick 5) and 30 incoming, the
    // sum 120 is too large; tick 3 goes and 50 + 30 = 80 fits. Callers that hold an evicted weight
    // keep it alive through their shared_ptr.
    auto oldest = std::ranges::min_element(entries_, {}, [](const auto& e) { return e.second.tick; });
    if (oldest->second.bytes > total_) tarnel_ir::fault("dense cache byte accounting underflow");
    total_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
  // Computed again because the loop can end on an empty map with sum still holding the value from
  // before the last eviction.
  if (__builtin_add_overflow(total_, bytes, &sum)) {
    return std::unexpected(error("cached dense weight aggregate byte count overflow"));
  }
  total_ = sum;
  // No old entry's bytes need subtracting: the pending entry kept other callers from inserting
  // this key during the expansion.
  entries_.insert_or_assign(key, Entry{weight, bytes, tick});
  return CacheLookup{std::move(weight), CacheOutcome::Inserted};
}

uint64_t DenseWeightCache::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t DenseWeightCache::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool DenseWeightCache::contains(const DenseWeightCacheKey& key) const {
  std::lock_guard lock(mu_);
  // The map is keyed by shared_ptr but compares contents, so a temporary copy finds the entry. The
  // tick is not refreshed.
  return entries_.contains(std::make_shared<const DenseWeightCacheKey>(key));
}

std::shared_ptr<DenseWeightCache> shared_dense_weight_cache() {
  static const std::shared_ptr<DenseWeightCache> cache = std::make_shared<DenseWeightCache>();
  return cache;
}

uint64_t dense_weight_cache_bytes() {
  static const uint64_t bytes = tarnel_ir::env::number_or_fallback(tarnel_ir::env::kBlockQuantCacheBytes);
  return bytes;
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
