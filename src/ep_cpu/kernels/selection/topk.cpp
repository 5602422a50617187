#include "ep_cpu/kernels/selection/topk.h"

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
    return a.pos < b.pos;
  }
};

}  // namespace

template <class Key>
void top_k_positions(const Key* keys, uint64_t n, uint64_t stride, uint64_t k, bool largest, uint64_t* out) {
  if (k == 0) return;
  const Before<Key> before{largest};
  std::vector<Entry<Key>> kept;
  // Few picks from a long slice: a heap of the k best so far, its worst on
  // top, rejects most candidates with one key comparison. Candidates arrive
  // in position order, so an equal key never displaces a kept one.
  if (k * 8 <= n) {
    kept.reserve(k);
    for (uint64_t p = 0; p < k; ++p) kept.push_back({keys[p * stride], p});
    std::make_heap(kept.begin(), kept.end(), before);
    for (uint64_t p = k; p < n; ++p) {
      const Key key = keys[p * stride];
      const Key worst = kept.front().key;
      if (largest ? key > worst : key < worst) {
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.back() = {key, p};
        std::push_heap(kept.begin(), kept.end(), before);
      }
    }
    std::sort_heap(kept.begin(), kept.end(), before);
  } else {
    kept.resize(n);
    for (uint64_t p = 0; p < n; ++p) kept[p] = {keys[p * stride], p};
    if (k < n) std::nth_element(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(k - 1), kept.end(), before);
    std::sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(k), before);
  }
  for (uint64_t m = 0; m < k; ++m) out[m] = kept[m].pos;
}

#define TARNEL_TOP_K(Key) \
  template void top_k_positions<Key>(const Key*, uint64_t, uint64_t, uint64_t, bool, uint64_t*);
TARNEL_TOP_K(int32_t)
TARNEL_TOP_K(int64_t)
TARNEL_TOP_K(uint64_t)
#undef TARNEL_TOP_K

namespace {

template <class T>
Result<void> top_k_typed(const TensorView& x, const TensorMut& values_out, const TensorMut& indices_out, uint64_t axis,
                         uint64_t k, bool largest) {
  std::vector<T> copy;
  const T* data = nullptr;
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
  if (!values.empty()) {
    using Key = decltype(rank_key(T{}));
    std::vector<Key> keys(n * inner);
    std::vector<uint64_t> picked(k);
    for (uint64_t o = 0; o < outer; ++o) {
      const T* block = data + o * n * inner;
      for (uint64_t e = 0; e < n * inner; ++e) keys[e] = rank_key(block[e]);
      for (uint64_t i = 0; i < inner; ++i) {
        top_k_positions<Key>(keys.data() + i, n, inner, k, largest, picked.data());
        for (uint64_t m = 0; m < k; ++m) {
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
  return std::make_unique<TopKKernel>(indexing::int_attr(node, "axis").value_or(-1),
                                      indexing::int_attr(node, "largest").value_or(1) != 0);
}

}  // namespace tarnel_ep_cpu::kernels::selection
