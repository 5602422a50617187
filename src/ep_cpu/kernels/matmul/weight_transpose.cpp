/*
 * Transposes row-major matrices in parallel and shares the results through mutex-guarded maps
 * keyed by source address, shape and tag. A cached request checks the shape, looks up under the
 * lock, transposes with the lock released, then locks again to insert. Shape errors fault in the
 * plain transposes, while the functions returning an optional test first and give none.
 */
#include "ep_cpu/kernels/matmul/weight_transpose.h"

#include <algorithm>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::weight_transpose {

namespace {

// The overflow test matters because a wrapped product could match: with 64-bit sizes, 2^32 x 2^32
// wraps to 0 and would pass for an empty source.
bool shape_matches(size_t len, size_t rows, size_t cols) {
  size_t n = 0;
  return !__builtin_mul_overflow(rows, cols, &n) && n == len;
}

template <class T>
std::vector<T> transpose_impl(std::span<const T> src, size_t rows, size_t cols) {
  if (!shape_matches(src.size(), rows, cols)) {
    tarnel_ir::fault(tarnel_ir::cat("transpose_row_major: source length ", src.size(), " does not match [", rows,
                                    ", ", cols, "]"));
  }
  if (src.empty()) return {};
  std::vector<T> out(src.size());
  // Output rows per chunk, giving at most one chunk per unit of width: cols = 100 at width 8 gives
  // per = 13 and 8 chunks, the last covering rows 91 to 99.
  const size_t per = std::max<size_t>(ceil_div(cols, general_width()), 1);
  const T* s = src.data();
  T* d = out.data();
  // Source rows are walked in blocks of 64 so that a block's cache lines are
  // reused across the output rows of the chunk.
  general_for(ceil_div(cols, per), [&](size_t chunk) {
    const size_t o0 = chunk * per;
    const size_t o1 = std::min(cols, o0 + per);
    for (size_t i0 = 0; i0 < rows; i0 += 64) {
      const size_t i1 = std::min(rows, i0 + 64);
      // Chunks own disjoint output rows, so the tasks write to out without locking.
      for (size_t r = o0; r < o1; ++r) {
        T* dst = d + r * rows;
        for (size_t i = i0; i < i1; ++i) dst[i] = s[i * cols + r];
      }
    }
  });
  return out;
}

}  // namespace

size_t WeightTransposeKeyHash::operator()(const WeightTransposeKey& k) const noexcept {
  // Each step mixes in shifts of the running hash, so field order counts and 2 x 3 generally
  // hashes apart from 3 x 2. A collision costs only time, since key equality decides.
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (uint64_t v : {static_cast<uint64_t>(k.source), k.rows, k.cols, static_cast<uint64_t>(k.tag)}) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  return static_cast<size_t>(h);
}

std::vector<float> transpose_row_major(std::span<const float> src, size_t rows, size_t cols) {
  return transpose_impl(src, rows, cols);
}

std::vector<uint16_t> transpose_row_major(std::span<const uint16_t> src, size_t rows, size_t cols) {
  return transpose_impl(src, rows, cols);
}

std::optional<SharedBuffer<float>> transpose_uncached(std::span<const float> src, size_t rows, size_t cols) {
  if (!shape_matches(src.size(), rows, cols)) return std::nullopt;
  return std::make_shared<const std::vector<float>>(transpose_row_major(src, rows, cols));
}

template <class T>
std::optional<Reported<T>> TransposeCache<T>::get_or_insert_transpose_reporting(std::span<const T> src, size_t rows,
                                                                                size_t cols, uint16_t tag) {
  if (!shape_matches(src.size(), rows, cols)) return std::nullopt;
  // Returned before a key is built, as an empty span's address identifies no contents.
  if (src.empty()) return Reported<T>{std::make_shared<const std::vector<T>>(), false};
  const WeightTransposeKey key{reinterpret_cast<uintptr_t>(src.data()), rows, cols, tag};
  {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) return Reported<T>{it->second, false};
  }
  // Transposed outside the lock: two threads missing the same key both work,
  // and the first to re-lock wins.
  auto fresh = std::make_shared<const std::vector<T>>(transpose_row_major(src, rows, cols));
  std::lock_guard lock(mu_);
  // try_emplace keeps an existing entry, so the loser of a race returns the winner's buffer with
  // inserted false. Its own copy, declared before the lock, is freed after the unlock.
  auto [it, inserted] = map_.try_emplace(key, fresh);
  return Reported<T>{it->second, inserted};
}

template <class T>
void TransposeCache<T>::remove(const WeightTransposeKey& key) {
  // Declared before the guard and so destroyed after it: freeing a large last reference does not
  // hold up other threads.
  SharedBuffer<T> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) {
    dropped = std::move(it->second);
    map_.erase(it);
  }
}

template <class T>
bool TransposeCache<T>::contains(const WeightTransposeKey& key) const {
  std::lock_guard lock(mu_);
  return map_.contains(key);
}

// The member templates are defined only here, so another element type needs its own instantiation.
template class TransposeCache<float>;
template class TransposeCache<uint16_t>;

TransposeCache<float>& weight_transpose_f32() {
  // Never deleted, so code running during static destruction can still use the cache.
  static TransposeCache<float>* cache = new TransposeCache<float>();  // lives until the process ends
  return *cache;
}

TransposeCache<uint16_t>& weight_transpose_f16() {
  static TransposeCache<uint16_t>* cache = new TransposeCache<uint16_t>();
  return *cache;
}

std::optional<Reported<uint16_t>> cached_transpose_half_reporting(std::span<const uint16_t> src, size_t rows,
                                                                  size_t cols, uint16_t tag) {
  // Relaxed order suffices because the flag publishes no other data. Turning it off bypasses the
  // map but leaves existing entries in place.
  if (!WEIGHT_TRANSPOSE_CACHE_ENABLED.load(std::memory_order_relaxed)) {
    if (!shape_matches(src.size(), rows, cols)) return std::nullopt;
    return Reported<uint16_t>{std::make_shared<const std::vector<uint16_t>>(transpose_row_major(src, rows, cols)),
                              false};
  }
  return weight_transpose_f16().get_or_insert_transpose_reporting(src, rows, cols, tag);
}

}  // namespace tarnel_ep_cpu::kernels::weight_transpose
