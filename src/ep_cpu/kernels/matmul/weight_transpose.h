// Transposes of row-major weight matrices, and the two process-wide caches of
// transposed constant weights that every kernel reading the same constant
// weight shares (one f32 cache, one cache of 16-bit Float16/BFloat16 bits).
//
// A cache entry is named by the source's storage address, its shape and an
// element tag; only constant weights are cached, so the address stands for
// the contents. An entry is removed only by the kernel that inserted it (see
// MatMulPrepack); buffers are immutable and reference counted, so a kernel
// that found the entry keeps its buffer alive after the eviction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnel_ep_cpu::kernels::weight_transpose {

struct WeightTransposeKey {
  uintptr_t source = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;
  // 0 in the f32 cache; in the 16-bit cache 0 for Float16, 1 for BFloat16.
  uint16_t tag = 0;
  bool operator==(const WeightTransposeKey&) const = default;
};

struct WeightTransposeKeyHash {
  size_t operator()(const WeightTransposeKey& k) const noexcept;
};

template <class T>
using SharedBuffer = std::shared_ptr<const std::vector<T>>;

// A transposed buffer and whether this call put it into the cache.
template <class T>
struct Reported {
  SharedBuffer<T> buffer;
  bool inserted = false;
};

// When false, no transposed weight is cached: every request transposes into a
// private buffer. Initially true; nothing in the library clears it.
inline std::atomic<bool> WEIGHT_TRANSPOSE_CACHE_ENABLED{true};

// out[r*rows + i] = src[i*cols + r]: the cols x rows transpose of a rows x
// cols matrix, in parallel on the general pool. src.size() != rows*cols (or
// an overflowing product) is a fault.
std::vector<float> transpose_row_major(std::span<const float> src, size_t rows, size_t cols);
std::vector<uint16_t> transpose_row_major(std::span<const uint16_t> src, size_t rows, size_t cols);

// The f32 transpose in a fresh shared buffer, never cached; none when
// rows*cols overflows or differs from src.size().
std::optional<SharedBuffer<float>> transpose_uncached(std::span<const float> src, size_t rows, size_t cols);

template <class T>
class TransposeCache {
 public:
  TransposeCache() = default;

  // The cached transpose of src (key: src's address, rows, cols, tag), made
  // outside the lock on a miss. None when rows*cols overflows or differs from
  // src.size(); an empty source gives an uncached empty buffer.
  std::optional<Reported<T>> get_or_insert_transpose_reporting(std::span<const T> src, size_t rows, size_t cols,
                                                               uint16_t tag = 0);
  // Drops the cache's reference to the entry, if present.
  void remove(const WeightTransposeKey& key);
  bool contains(const WeightTransposeKey& key) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<WeightTransposeKey, SharedBuffer<T>, WeightTransposeKeyHash> map_;
};

extern template class TransposeCache<float>;
extern template class TransposeCache<uint16_t>;

// The process-wide caches, created on first use.
TransposeCache<float>& weight_transpose_f32();
TransposeCache<uint16_t>& weight_transpose_f16();

// The 16-bit cache's entry point: as get_or_insert_transpose_reporting on
// weight_transpose_f16() with the caller's tag, or a private transpose
// reported as not inserted while WEIGHT_TRANSPOSE_CACHE_ENABLED is off.
std::optional<Reported<uint16_t>> cached_transpose_half_reporting(std::span<const uint16_t> src, size_t rows,
                                                                  size_t cols, uint16_t tag);

}  // namespace tarnel_ep_cpu::kernels::weight_transpose
