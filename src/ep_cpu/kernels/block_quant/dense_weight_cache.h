// Dense f32 copies of constant block-quantized weights, and the identity that
// names one constant weight across executions.
//
// DenseWeightIdentity (one per kernel weight input) records what the constant
// weight looked like: where its bytes live, dims, strides, byte size, format
// and element type. As long as that stays the same the weight's content is
// taken as fixed, so the bytes are read and FNV-1a hashed once per identity
// generation; any change starts a new generation. Each sub-key (projection,
// expert, K, N) of a generation maps to one DenseWeightCacheKey.
//
// DenseWeightCache maps keys to shared dense matrices under a byte budget
// (ZENDRA_CPU_BLOCK_QUANT_CACHE_BYTES, 256 MiB by default, 0 stores nothing),
// evicting the least recently used entries. The expansion of a missing weight
// runs outside the cache's lock, so other weights stay reachable meanwhile;
// callers that need the same key while it is being expanded wait for that one
// expansion and share its result. Every BlockQuantizedMatMul kernel uses the
// process-wide cache, so the budget bounds them all together and kernels over
// the same constant weight share one dense copy.
//
// The identity and cache locks are never held together. A fault thrown while
// holding either leaves it poisoned: every later use is a fault
// ("BlockQuantized weight identity lock poisoned" / "BlockQuantized dense
// cache lock poisoned").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/block_quant/block_format.h"
#include "ep_cpu/kernels/block_quant/dequantize.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using tarnel_ir::DataType;

using DenseWeight = std::shared_ptr<const DenseMatrix>;
using SharedDims = std::shared_ptr<const std::vector<uint64_t>>;

// 64-bit FNV-1a over the bytes in order.
uint64_t fnv1a64(std::span<const uint8_t> bytes);

// Where a packed weight's bytes live.
struct DenseWeightSource {
  enum class Kind : uint8_t { ExternalPacked, Host };
  Kind kind = Kind::Host;
  // ExternalPacked: the region's identity word, the absolute byte offset (the
  // region's base plus the view's offset) and the region's second word.
  // Host: the data address and the view's byte offset (word1 0).
  uint64_t word0 = 0;
  uint64_t offset = 0;
  uint64_t word1 = 0;
  uint64_t byte_size = 0;
  bool operator==(const DenseWeightSource&) const = default;

  // Fails with "external packed weight byte offset overflow" and, for a
  // provider-sealed weight, "provider-sealed device weights cannot be admitted
  // by the CPU kernel".
  static Result<DenseWeightSource> from_tensor(const TensorView& view);
};

struct DenseWeightTensorMetadata {
  DenseWeightSource source;
  SharedDims dims, strides;
  uint64_t byte_size = 0;
  BlockFormat format;
  DataType dtype = DataType::Undefined;

  // The view's element type, dims, strides, byte size and source, and the
  // format, all equal the recorded ones.
  bool matches(const TensorView& view, BlockFormat format, const DenseWeightSource& source) const;
};

// One dense matrix derived from a constant weight. BlockQuantizedMatMul uses
// projection 0 and no expert.
struct DenseWeightSubKey {
  uint8_t projection = 0;
  std::optional<uint64_t> expert;
  uint64_t k = 0, n = 0;
  bool operator==(const DenseWeightSubKey&) const = default;
};

struct DenseWeightCacheKey {
  uint64_t generation = 0;
  DataType dtype = DataType::Undefined;
  BlockFormat format;
  uint64_t k = 0, n = 0;
  uint8_t projection = 0;
  std::optional<uint64_t> expert;
  SharedDims dims, strides;
  uint64_t packed_bytes = 0;
  uint64_t content_hash = 0;
  DenseWeightSource source;

  // Every field equal; dims and strides by content.
  bool operator==(const DenseWeightCacheKey& o) const;
  size_t hash() const;
};
using SharedKey = std::shared_ptr<const DenseWeightCacheKey>;

struct DenseWeightIdentityState {
  struct SubKeyHash {
    size_t operator()(const DenseWeightSubKey& s) const noexcept;
  };
  std::optional<DenseWeightTensorMetadata> metadata;
  std::unordered_map<DenseWeightSubKey, SharedKey, SubKeyHash> keys;
  uint64_t generation = 0;
};

// What resolving a key gave: the bytes read to hash them (none on a sub-key
// hit) and the key.
struct ResolvedKey {
  std::optional<PackedBytes> bytes;
  SharedKey key;
};

class DenseWeightIdentity {
 public:
  // The key of `sub` for the constant weight `view`. A view unlike the
  // recorded metadata starts a new generation ("constant packed weight
  // identity generation overflow" past the largest) and forgets the old
  // sub-keys. On a sub-key miss `read` gives the bytes to hash (its error is
  // returned). Holds the identity lock throughout, never the cache's.
  Result<ResolvedKey> resolve_with(const TensorView& view, BlockFormat format, const DenseWeightSubKey& sub,
                                   const std::function<Result<PackedBytes>()>& read);
  // BlockQuantizedMatMul's form: projection 0, no expert, the whole view.
  Result<ResolvedKey> resolve(const TensorView& view, BlockFormat format, uint64_t k, uint64_t n);

  uint64_t generation() const;

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  DenseWeightIdentityState state_;
};

enum class CacheOutcome : uint8_t { Hit, Inserted, NotStored };

struct CacheLookup {
  DenseWeight weight;
  CacheOutcome outcome = CacheOutcome::NotStored;
};

class DenseWeightCache {
 public:
  // Without an override the process-wide budget applies.
  explicit DenseWeightCache(std::optional<uint64_t> budget_override = std::nullopt)
      : budget_override_(budget_override) {}
  DenseWeightCache(const DenseWeightCache&) = delete;
  DenseWeightCache& operator=(const DenseWeightCache&) = delete;

  // The dense weight of `key`: a hit refreshes its last use; a miss calls
  // `expand` (at most once, outside the lock) and stores the result when it
  // fits the budget, evicting least recently used entries first. Concurrent
  // misses of one key share one expansion (reported as hits). An expansion
  // error is returned and stores nothing; "cached dense weight aggregate byte
  // count overflow" when the total would wrap.
  Result<CacheLookup> get_or_insert_with(const SharedKey& key, const std::function<Result<DenseMatrix>()>& expand);

  uint64_t total_bytes() const;
  size_t entry_count() const;
  bool contains(const DenseWeightCacheKey& key) const;

 private:
  struct Entry {
    DenseWeight weight;
    uint64_t bytes = 0;
    uint64_t tick = 0;
  };
  // An expansion under way; waiters share its result (null when it failed).
  struct Pending {
    bool done = false;
    DenseWeight weight;
  };
  struct KeyHash {
    size_t operator()(const SharedKey& k) const noexcept { return k->hash(); }
  };
  struct KeyEq {
    bool operator()(const SharedKey& a, const SharedKey& b) const noexcept { return *a == *b; }
  };
  uint64_t budget() const;
  Result<CacheLookup> finish(std::unique_lock<std::mutex>& lock, const SharedKey& key, DenseWeight weight,
                             uint64_t tick);

  std::optional<uint64_t> budget_override_;
  mutable std::mutex mu_;
  std::condition_variable expanded_;
  bool poisoned_ = false;
  std::unordered_map<SharedKey, Entry, KeyHash, KeyEq> entries_;
  std::unordered_map<SharedKey, std::shared_ptr<Pending>, KeyHash, KeyEq> pending_;
  uint64_t total_ = 0;
  uint64_t clock_ = 0;
};

// The cache every BlockQuantizedMatMul kernel uses unless given its own.
std::shared_ptr<DenseWeightCache> shared_dense_weight_cache();

// The process-wide budget: ZENDRA_CPU_BLOCK_QUANT_CACHE_BYTES read once
// (trimmed unsigned decimal, optional "+"), 268435456 when unset or invalid.
uint64_t dense_weight_cache_bytes();

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
