/*
 * Ranks each slice along an axis by integer keys and writes the K best elements with their
 * positions. Execute validates types, K and shapes, then top_k_typed walks the slices, has the
 * positions of each picked into a scratch buffer, and copies the original elements from there.
 * Picking takes one of two routes: a bounded heap when K is small against the slice, else a
 * partial sort of all entries. Dense f32 rows add an SSE2 screen in front of the heap. Both routes
 * order by key and then position, so they agree on every input.
 */
#include "ep_cpu/kernels/selection/topk.h"

#include <emmintrin.h>

#include <algorithm>
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ep_cpu/kernels/selection/selection.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Integers widen to 64 bits with their own signedness, so a uint64_t above the int64_t maximum
// still ranks above smaller values. Floating types become signed integers, which makes NaN and -0
// comparable by plain integer comparison.
template <class T>
auto rank_key(T v) {
  if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<int64_t>(v);
    } else {
      return static_cast<uint64_t>(v);
    }
  } else {
    return total_order_key(v);
  }
}

template <class Key>
struct Entry {
  Key key;
  uint64_t pos;
};

// a ranks before b.
template <class Key>
struct Before {
  bool largest;
  bool operator()(const Entry<Key>& a, const Entry<Key>& b) const {
    if (a.key != b.key) return largest ? a.key > b.key : a.key < b.key;
    // Positions are distinct, so no two entries tie. That makes the unstable standard algorithms
    // below give one possible order.
    return a.pos < b.pos;
  }
};

// Few picks from a long slice: a heap of the k best so far, its worst on top,
// so most candidates are rejected by one key comparison. Candidates arrive in
// position order, so an equal key never displaces a kept one.
template <class Key>
class BestK {
 public:
  // Needs k >= 1, since worst() reads the front element, and exactly k seeds before the first
  // offer.
  BestK(uint64_t k, bool largest) : before_{largest}, largest_(largest), k_(k) { kept_.reserve(k); }
  // The first k candidates, in position order.
  void seed(Key key, uint64_t pos) {
    kept_.push_back({key, pos});
    // The heap exists only once the k-th seed is in. Using before_ as the less-than puts the entry
    // that ranks last on top.
    if (kept_.size() == k_) std::make_heap(kept_.begin(), kept_.end(), before_);
  }
  Key worst() const { return kept_.front().key; }
  void offer(Key key, uint64_t pos) {
    if (!(largest_ ? key > worst() : key < worst())) return;
    // pop_heap moves the worst entry to the back, where the newcomer overwrites it; push_heap then
    // restores the heap for the next worst().
    std::pop_heap(kept_.begin(), kept_.end(), before_);
    kept_.back() = {key, pos};
    std::push_heap(kept_.begin(), kept_.end(), before_);
  }
  void finish(uint64_t* out) {
    // Sorting ascending under before_ puts the best entry first. It also destroys the heap, so no
    // offer may follow.
    std::sort_heap(kept_.begin(), kept_.end(), before_);
    for (size_t m = 0; m < kept_.size(); ++m) out[m] = kept_[m].pos;
  }

 private:
  Before<Key> before_;
  bool largest_;
  uint64_t k_;
  std::vector<Entry<Key>> kept_;
};

// Selects the heap route when k is at most an eighth of n: for n = 80, k = 10 takes the heap and k
// = 11 the sort.
bool few_picks(uint64_t k, uint64_t n) { return k * 8 <= n; }

// Requires k <= n and room for k positions in out. Keys are fetched through key_at, so the same
// code serves strided and dense slices.
template <class Key, class KeyAt>
void select_top_k(KeyAt key_at, uint64_t n, uint64_t k, bool largest, uint64_t* out) {
  if (k == 0) return;
  if (few_picks(k, n)) {
    BestK<Key> best(k, largest);
    for (uint64_t p = 0; p < k; ++p) best.seed(key_at(p), p);
    for (uint64_t p = k; p < n; ++p) best.offer(key_at(p), p);
    best.finish(out);
    return;
  }
  const Before<Key> before{largest};
  std::vector<Entry<Key>> all(n);
  for (uint64_t p = 0; p < n; ++p) all[p] = {key_at(p), p};
  // Moves the k best entries, unordered, into the first k places so that only those need sorting.
  // With k == n there is nothing to partition off.
  if (k < n) std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(k - 1), all.end(), before);
  std::sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), before);
  for (uint64_t m = 0; m < k; ++m) out[m] = all[m].pos;
}

// Four total-order keys at once (SSE2, the x86-64 baseline).
__m128i keys4(const float* p) {
  // The arithmetic shift spreads the sign into a full mask, so only negative lanes get their low
  // 31 bits flipped, as in total_order_key. For -0, 0x80000000 becomes 0xFFFFFFFF, which is -1 and
  // sits just below the key 0 of +0.
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_xor_si128(b, _mm_and_si128(_mm_srai_epi32(b, 31), _mm_set1_epi32(0x7FFFFFFF)));
}

}  // namespace

template <class Key>
void top_k_positions(const Key* keys, uint64_t n, uint64_t stride, uint64_t k, bool largest, uint64_t* out) {
  select_top_k<Key>([&](uint64_t p) { return keys[p * stride]; }, n, k, largest, out);
}

#define TARNEL_TOP_K(Key) \
  template void top_k_positions<Key>(const Key*, uint64_t, uint64_t, uint64_t, bool, uint64_t*);
// These are the key types rank_key can return; the template body is in this file, so callers
// elsewhere link against these instantiations.
TARNEL_TOP_K(int32_t)
TARNEL_TOP_K(int64_t)
TARNEL_TOP_K(uint64_t)
#undef TARNEL_TOP_K

void top_k_row_f32(const float* row, uint64_t n, uint64_t k, bool largest, uint64_t* out) {
  auto key_at = [&](uint64_t p) { return total_order_key(row[p]); };
  if (k == 0 || !few_picks(k, n)) return select_top_k<int32_t>(key_at, n, k, largest, out);
  BestK<int32_t> best(k, largest);
  for (uint64_t p = 0; p < k; ++p) best.seed(key_at(p), p);
  uint64_t p = k;
  // Eight keys against the current worst at a time; only a block holding a
  // better one is looked at element by element.
  for (; p + 8 <= n; p += 8) {
    // The worst key is reloaded for each block but may improve within one. A stale bound only lets
    // extra candidates through, and offer tests each again, so nothing is lost or wrongly kept.
    const __m128i w = _mm_set1_epi32(best.worst());
    const __m128i a = keys4(row + p), b = keys4(row + p + 4);
    const __m128i hit = largest ? _mm_or_si128(_mm_cmpgt_epi32(a, w), _mm_cmpgt_epi32(b, w))
                                : _mm_or_si128(_mm_cmpgt_epi32(w, a), _mm_cmpgt_epi32(w, b));
    if (_mm_movemask_epi8(hit) == 0) continue;
    for (uint64_t j = p; j < p + 8; ++j) best.offer(key_at(j), j);
  }
  // The last n - p elements, at most seven, do not fill a block.
  for (; p < n; ++p) best.offer(key_at(p), p);
  best.finish(out);
}

namespace {

template <class T>
Result<void> top_k_typed(const TensorView& x, const TensorMut& values_out, const TensorMut& indices_out, uint64_t axis,
                         uint64_t k, bool largest) {
  std::vector<T> copy;
  const T* data = nullptr;
  // Dense host data is read in place; other inputs are gathered into copy, which must outlive
  // data.
  if (x.is_contiguous() && x.backing.kind == tarnel_ep_api::TensorBacking::Kind::Host &&
      x.device.device_type.is_host_accessible()) {
    TARNEL_TRY(x.validate());
    data = x.typed<T>();
  } else {
    copy = TARNEL_TRY(dtype::read_strided<T>(x));
    data = copy.data();
  }
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= x.dims[i];
  for (size_t i = axis + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
  const uint64_t n = x.dims[axis];
  std::vector<T> values(outer * k * inner);
  std::vector<int64_t> indices(values.size());
  // Empty when K or another extent is 0; no slice is then visited, and the outputs are still
  // written with zero elements.
  if (!values.empty()) {
    using Key = decltype(rank_key(T{}));
    std::vector<uint64_t> picked(k);
    for (uint64_t o = 0; o < outer; ++o) {
      const T* block = data + o * n * inner;
      for (uint64_t i = 0; i < inner; ++i) {
        if constexpr (std::is_same_v<T, float>) {
          // Only with inner == 1 are the elements of a slice adjacent, as the SIMD loads require.
          if (inner == 1) {
            top_k_row_f32(block, n, k, largest, picked.data());
          } else {
            select_top_k<Key>([&](uint64_t p) { return rank_key(block[p * inner + i]); }, n, k, largest, picked.data());
          }
        } else {
          select_top_k<Key>([&](uint64_t p) { return rank_key(block[p * inner + i]); }, n, k, largest, picked.data());
        }
        for (uint64_t m = 0; m < k; ++m) {
          // The output has extent k on the axis where the input has n. With k = 2 and inner = 4, o
          // = 1, m = 1, i = 2 lands at (1 * 2 + 1) * 4 + 2 = 14.
          const uint64_t at = (o * k + m) * inner + i;
          values[at] = block[picked[m] * inner + i];
          indices[at] = static_cast<int64_t>(picked[m]);
        }
      }
    }
  }
  TARNEL_TRY(dtype::write_strided<T>(values_out, values));
  return write_dense_bytes(indices_out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(indices.data()),
                                                                 indices.size() * sizeof(int64_t)));
}

}  // namespace

Result<void> TopKKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(indexing::check_counts("TopK", inputs.size(), 2, 2, outputs.size(), 2));
  const TensorView& x = inputs[0];
  if (outputs[1].dtype != DataType::Int64) return fail("TopK: indices output must be Int64");
  if (outputs[0].dtype != x.dtype) {
    return fail(cat("TopK: values output dtype ", outputs[0].dtype, " must match input dtype ", x.dtype));
  }
  // The empty visitor only asks whether the type is numeric. Rejecting others here means the visit
  // further down is sure to set result.
  if (!elementwise::visit_numeric(x.dtype, [](auto) {})) return std::unexpected(dtype::unsupported_dtype("TopK", x.dtype));
  const std::vector<int64_t> k_values = TARNEL_TRY(to_dense_i64(inputs[1]));
  if (k_values.size() != 1 || k_values[0] < 0) return fail("TopK: K must be a non-negative scalar");
  const uint64_t k = static_cast<uint64_t>(k_values[0]);
  const uint64_t a = TARNEL_TRY(selection::axis("TopK", axis_, x.dims.size()));
  if (k > x.dims[a]) return fail("TopK: K exceeds selected axis");
  std::vector<uint64_t> shape(x.dims.begin(), x.dims.end());
  shape[a] = k;
  if (!std::ranges::equal(outputs[0].dims, shape) || !std::ranges::equal(outputs[1].dims, shape)) {
    return fail(cat("TopK: outputs must have shape ", tarnel_ir::list_text(shape), ", got ",
                    tarnel_ir::list_text(outputs[0].dims), " and ", tarnel_ir::list_text(outputs[1].dims)));
  }
  Result<void> result;
  elementwise::visit_numeric(x.dtype, [&]<class T>(T) {
    result = top_k_typed<T>(x, outputs[0], outputs[1], a, k, largest_);
  });
  return result;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> TopKFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  // The axis is kept as given, possibly negative; execute resolves it against the rank of the
  // actual input.
  return std::make_unique<TopKKernel>(indexing::int_attr(node, "axis").value_or(-1),
                                      indexing::int_attr(node, "largest").value_or(1) != 0);
}

}  // namespace tarnel_ep_cpu::kernels::selection
