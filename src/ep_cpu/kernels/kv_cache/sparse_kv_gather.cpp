/*
 * Copies fixed-size records out of a rank-4 cache, one for each entry of an index tensor, into a
 * dense rank-5 result. A node passes through here up to three times: the claim check looks at
 * attributes, element types and static shapes, the factory repeats the attribute rules and tests
 * the output shape when both input shapes are known, and the kernel checks everything again on
 * real tensors. The kernel flattens strided inputs into row-major vectors before gathering, so the
 * gather loop works with plain offsets. Sizes and offsets go through overflow-checked helpers
 * before they reach memory. Failures travel as error results, and the output is written only after
 * the whole gather has succeeded.
 */
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"

namespace tarnel_ep_cpu::kernels::sparse_kv_gather {

using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

// Caps byte sizes at 2^63 - 1, so a size also fits a signed 64-bit value. With 4-byte elements the
// largest accepted count is 2^61 - 1, because 2^61 elements would need exactly 2^63 bytes.
constexpr uint64_t kMaxBytes = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::string dims_text(std::span<const uint64_t> dims) { return list_text(dims); }

// Element values of a validated view in row-major order, whatever its strides.
template <class Stored, class Out>
Result<std::vector<Out>> read_walk(const TensorView& view, std::string_view name) {
  // The view is validated before its dims and strides are used, since the reads below do no bounds
  // checks of their own.
  TARNEL_TRY(view.validate());
  const uint64_t count = TARNEL_TRY(checked_layout(view.dims, sizeof(Stored), name));
  std::vector<Out> out;
  // Reserving the full count inside try_alloc turns a refused allocation into an error. The
  // push_back calls below then stay within that capacity and never allocate.
  if (!tarnel_ir::try_alloc([&] { out.reserve(static_cast<size_t>(count)); }))
    return std::unexpected(error(cat("failed to allocate ", count, " elements for ", name)));
  // An empty view returns before its data pointer is touched.
  if (count == 0) return out;
  const Stored* base = view.typed<Stored>();
  if (view.is_contiguous()) {
    for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<Out>(base[i]));
    return out;
  }
  // Strided views are walked with one counter per axis. For dims [2, 3] and strides [1, 2] the
  // offsets read are 0, 2, 4, 1, 3, 5, which is row-major order of the logical shape rather than
  // memory order.
  auto index = TARNEL_TRY(fallible_filled<uint64_t>(view.rank(), "strided read index", 0));
  for (uint64_t n = 0; n < count; ++n) {
    uint64_t offset = 0;
    // Strides count elements, not bytes, because the sum indexes a typed pointer.
    for (size_t d = 0; d < index.size(); ++d) offset += index[d] * view.strides[d];
    out.push_back(static_cast<Out>(base[offset]));
    // Advances the counters like an odometer: the last axis moves fastest, and an axis that
    // reaches its extent returns to 0 and carries into the one before it. After [0, 2] in dims [2,
    // 3] comes [1, 0].
    for (size_t d = index.size(); d-- > 0;) {
      if (++index[d] < view.dims[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace

EpError error(std::string_view message) { return EpError::execution(cat("SparseKvGather: ", message)); }

Result<std::array<uint64_t, 4>> shape4(std::string_view name, std::span<const uint64_t> dims) {
  if (dims.size() != 4) return std::unexpected(error(cat(name, " must be rank 4, got shape ", dims_text(dims))));
  return std::array<uint64_t, 4>{dims[0], dims[1], dims[2], dims[3]};
}

Result<void> require_dtype(std::string_view name, DataType dtype) {
  if (dtype != DataType::Float32) {
    return std::unexpected(error(cat(name, " must have dtype ", DataType::Float32, ", got ", dtype)));
  }
  return {};
}

Result<void> require_index_dtype(std::string_view name, DataType dtype) {
  if (dtype != DataType::Int32 && dtype != DataType::Int64) {
    return std::unexpected(error(cat(name, " must have dtype Int32 or Int64, got ", dtype)));
  }
  return {};
}

Result<uint64_t> checked_product(std::span<const uint64_t> dims, std::string_view label) {
  uint64_t n = 1;
  for (uint64_t d : dims) {
    // The builtin stores the wrapped product in n even when it reports overflow, so n is only
    // returned if no step overflowed. The test runs after each factor: [2^32, 2^32] already fails,
    // since 2^64 does not fit.
    if (__builtin_mul_overflow(n, d, &n)) {
      return std::unexpected(error(cat(label, " overflow for shape ", dims_text(dims))));
    }
  }
  return n;
}

Result<uint64_t> checked_layout(std::span<const uint64_t> dims, uint64_t elem_bytes, std::string_view name) {
  const uint64_t count = TARNEL_TRY(checked_product(dims, cat(name, " element count")));
  uint64_t bytes = 0;
  // The comparison with kMaxBytes runs only if the multiplication did not wrap; a wrapped value
  // could look small and pass. The byte total serves this check alone, and callers get the element
  // count.
  if (__builtin_mul_overflow(count, elem_bytes, &bytes) || bytes > kMaxBytes) {
    return std::unexpected(
        error(cat(name, " byte count overflow or exceeds isize::MAX for shape ", dims_text(dims))));
  }
  return count;
}

Result<std::vector<float>> read_dense_f32(const TensorView& view, std::string_view name) {
  TARNEL_TRY(require_dtype(name, view.dtype));
  return read_walk<float, float>(view, name);
}

Result<std::vector<int64_t>> read_dense_indices(const TensorView& view, std::string_view name) {
  TARNEL_TRY(require_index_dtype(name, view.dtype));
  // Int32 values are widened with their sign kept, so callers handle a single type and can still
  // detect negative entries.
  if (view.dtype == DataType::Int32) return read_walk<int32_t, int64_t>(view, name);
  return read_walk<int64_t, int64_t>(view, name);
}

Result<uint64_t> checked_flat3(std::array<uint64_t, 3> x, uint64_t d1, uint64_t d2) {
  uint64_t o = 0;
  // Each step feeds the next, and the chain stops at the first overflow. With d1 = 2 and d2 = 8, x
  // = {1, 0, 3} gives (1 * 2 + 0) * 8 + 3 = 19. The extent of the first axis is not needed, so the
  // caller must have bounded x[0] itself.
  if (__builtin_mul_overflow(x[0], d1, &o) || __builtin_add_overflow(o, x[1], &o) ||
      __builtin_mul_overflow(o, d2, &o) || __builtin_add_overflow(o, x[2], &o)) {
    return std::unexpected(error("cache record offset overflow"));
  }
  return o;
}

Result<uint64_t> checked_flat4(std::array<uint64_t, 4> x, std::array<uint64_t, 4> d) {
  uint64_t o = x[0];
  // Starts at axis 1 because d[0] plays no part in a row-major offset. For d = {2, 2, 3, 4} and x
  // = {1, 0, 2, 3}, o goes 1, 2, 8, 35.
  for (size_t i = 1; i < 4; ++i) {
    if (__builtin_mul_overflow(o, d[i], &o) || __builtin_add_overflow(o, x[i], &o)) {
      return std::unexpected(error("indices offset overflow"));
    }
  }
  return o;
}

Result<std::array<uint64_t, 5>> infer_output_shape(std::span<const uint64_t> cache, std::span<const uint64_t> indices) {
  const auto c = TARNEL_TRY(shape4("cache", cache));
  const auto i = TARNEL_TRY(shape4("indices", indices));
  if (c[0] != i[0] || c[1] != i[1]) {
    return std::unexpected(error(cat("cache and indices batch/group dimensions must match, got [", c[0], ", ", c[1],
                                     "] and [", i[0], ", ", i[1], "]")));
  }
  // The cache length T drops out, replaced by the query and slot axes. Cache [2, 4, 128, 64] with
  // indices [2, 4, 16, 8] gives [2, 4, 16, 8, 64].
  const std::array<uint64_t, 5> out = {c[0], c[1], i[2], i[3], c[3]};
  // The element size 4 is that of Float32, the only output type. A shape whose bytes cannot be
  // represented is refused here, before anything is allocated.
  TARNEL_TRY(checked_layout(out, 4, "selected"));
  return out;
}

Result<std::vector<float>> gather_f32(std::span<const float> cache, std::array<uint64_t, 4> cache_dims,
                                      std::span<const int64_t> indices, std::array<uint64_t, 4> index_dims,
                                      std::optional<std::span<const uint64_t>> valid_lengths) {
  const auto [B, G, T, R] = cache_dims;
  const auto [B2, G2, Q, K] = index_dims;
  if (B != B2 || G != G2) {
    return std::unexpected(error(cat("cache and indices batch/group dimensions must match, got [", B, ",", G,
                                     "] and [", B2, ",", G2, "]")));
  }
  // The spans carry no shape, so their sizes are compared with the products of the given extents.
  // The unchecked reads and the memcpy below rely on this match.
  const uint64_t cache_count = TARNEL_TRY(checked_product(cache_dims, "cache element count"));
  const uint64_t index_count = TARNEL_TRY(checked_product(index_dims, "indices element count"));
  if (cache.size() != cache_count) {
    return std::unexpected(error(cat("cache contains ", cache.size(), " elements, expected ", cache_count)));
  }
  if (indices.size() != index_count) {
    return std::unexpected(error(cat("indices contains ", indices.size(), " elements, expected ", index_count)));
  }
  if (valid_lengths) {
    if (valid_lengths->size() != B) {
      return std::unexpected(error(cat("valid_lengths must contain ", B, " entries, got ", valid_lengths->size())));
    }
    for (size_t b = 0; b < B; ++b) {
      // A length equal to T is allowed and means the whole batch is valid. Anything larger would
      // let an index reach past the batch's own records.
      if ((*valid_lengths)[b] > T) {
        return std::unexpected(error(cat("valid_lengths[", b, "]=", (*valid_lengths)[b], " exceeds cache length ", T)));
      }
    }
  }
  const std::array<uint64_t, 5> out_dims = {B, G, Q, K, R};
  const uint64_t count = TARNEL_TRY(checked_layout(out_dims, 4, "selected"));
  TARNEL_TRY(checked_product(index_dims, "selected record count"));
  auto values = TARNEL_TRY(fallible_filled<float>(count, "selected values", 0.0f));
  for (uint64_t b = 0; b < B; ++b) {
    // The limit is exclusive: with L = 5 the indices 0 to 4 are accepted, and with L = 0 every
    // index of the batch is refused.
    const uint64_t L = valid_lengths ? (*valid_lengths)[b] : T;
    for (uint64_t g = 0; g < G; ++g) {
      for (uint64_t q = 0; q < Q; ++q) {
        for (uint64_t k = 0; k < K; ++k) {
          // This offset has two uses: it locates the index entry, and it is also the number of the
          // destination record, because the output's first four axes are those of the indices.
          const uint64_t pos = TARNEL_TRY(checked_flat4({b, g, q, k}, index_dims));
          const int64_t i = indices[pos];
          const std::string at = cat("[batch=", b, ", group=", g, ", query=", q, ", index=", k, "]");
          // The sign is tested before the unsigned cast, so -1 is reported as negative. Once cast
          // it would be 2^64 - 1 and end up in the range message instead.
          if (i < 0) return std::unexpected(error(cat("negative index ", i, " at ", at)));
          if (static_cast<uint64_t>(i) >= L) {
            return std::unexpected(error(cat("index ", i, " at ", at, " is out of range for valid length ", L)));
          }
          const uint64_t record = TARNEL_TRY(checked_flat3({b, g, static_cast<uint64_t>(i)}, G, T));
          uint64_t src = 0, dst = 0, src_end = 0, dst_end = 0;
          // Record numbers become float offsets by scaling with R. Record 19 with R = 4 covers
          // floats 76 to 79. The two end values exist only to prove that offset plus length does
          // not wrap.
          if (__builtin_mul_overflow(record, R, &src)) return std::unexpected(error("cache source offset overflow"));
          if (__builtin_mul_overflow(pos, R, &dst)) return std::unexpected(error("selected destination offset overflow"));
          if (__builtin_add_overflow(src, R, &src_end)) return std::unexpected(error("cache source end overflow"));
          if (__builtin_add_overflow(dst, R, &dst_end)) return std::unexpected(error("selected destination end overflow"));
          // With R = 0 both buffers are empty and their data pointers may be null, which memcpy
          // does not permit even for zero bytes. The indices have still been checked by then.
          if (R) std::memcpy(values.data() + dst, cache.data() + src, R * sizeof(float));
        }
      }
    }
  }
  return values;
}

// Types and shapes are settled before any tensor data is read. Since the write to output 0 comes
// last, a bad index or length leaves that output untouched.
Result<void> SparseKvGatherKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.size() < 2 || inputs.size() > 3) {
    return std::unexpected(error(cat("expected 2..=3 inputs, got ", inputs.size())));
  }
  if (outputs.empty()) return std::unexpected(error("expected at least 1 output(s), got 0"));
  TARNEL_TRY(require_dtype("cache", inputs[0].dtype));
  TARNEL_TRY(require_index_dtype("indices", inputs[1].dtype));
  TARNEL_TRY(require_dtype("selected", outputs[0].dtype));
  const auto cache_dims = TARNEL_TRY(shape4("cache", inputs[0].dims));
  const auto index_dims = TARNEL_TRY(shape4("indices", inputs[1].dims));
  const auto out_dims = TARNEL_TRY(infer_output_shape(inputs[0].dims, inputs[1].dims));
  // The comparison covers rank as well as extents, so an output with a missing or additional axis
  // is refused too.
  if (!std::ranges::equal(outputs[0].dims, out_dims)) {
    return std::unexpected(error(cat("selected must have shape ", list_text(std::span<const uint64_t>(out_dims)),
                                     ", got ", dims_text(outputs[0].dims))));
  }
  // Both inputs are copied whole, so time and memory grow with the full cache and not just with
  // the records selected.
  const auto cache = TARNEL_TRY(read_dense_f32(inputs[0], "cache"));
  const auto indices = TARNEL_TRY(read_dense_indices(inputs[1], "indices"));
  std::optional<std::vector<uint64_t>> lengths;
  // A third input with a null data pointer counts as omitted, and each batch may then use all T
  // positions.
  if (inputs.size() == 3 && inputs[2].data != nullptr) {
    const TensorView& v = inputs[2];
    // Rank is tested first, so dims[0] is read only when it exists.
    if (v.rank() != 1 || v.dims[0] != cache_dims[0]) {
      return std::unexpected(error(cat("valid_lengths must have shape [", cache_dims[0], "], got ", dims_text(v.dims))));
    }
    const auto raw = TARNEL_TRY(read_dense_indices(v, "valid_lengths"));
    lengths.emplace();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] < 0) return std::unexpected(error(cat("valid_lengths[", i, "] must be non-negative")));
      // The value is known to be non-negative here, so the cast keeps it. gather_f32 repeats the
      // upper bound because it can also be called directly with its own lengths.
      if (static_cast<uint64_t>(raw[i]) > cache_dims[2]) {
        return std::unexpected(error(cat("valid_lengths[", i, "]=", raw[i], " exceeds cache length ", cache_dims[2])));
      }
      lengths->push_back(static_cast<uint64_t>(raw[i]));
    }
  }
  std::optional<std::span<const uint64_t>> valid;
  // The span borrows from `lengths`, which must therefore stay alive and unchanged until
  // gather_f32 returns.
  if (lengths) valid = std::span<const uint64_t>(*lengths);
  const auto values = TARNEL_TRY(gather_f32(cache, cache_dims, indices, index_dims, valid));
  return write_dense_f32(outputs[0], values);
}

namespace {

// The factory's attribute rules.
Result<void> check_attributes(const tarnel_ir::Node& node) {
  // An absent version passes, and so does one that does not hold an integer; only an integer other
  // than 1 is refused. The out_of_range attribute below is stricter and must be a string when
  // present.
  if (const tarnel_ir::Attribute* v = node.attr("index_layout_version"); v && v->as_int() && *v->as_int() != 1) {
    return std::unexpected(error(cat("index_layout_version must be 1, got ", *v->as_int())));
  }
  if (const tarnel_ir::Attribute* p = node.attr("out_of_range")) {
    const std::optional<std::string_view> text = p->as_str();
    if (!text) return std::unexpected(error("attribute out_of_range must be a UTF-8 string"));
    if (*text != "error") {
      return std::unexpected(error(cat("Unsupported: out_of_range='", *text, "' is unsupported; v1 requires 'error'")));
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<tarnel_ep_api::Kernel>> SparseKvGatherFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const {
  TARNEL_TRY(check_attributes(node));
  // Only fully known shapes can refute the output rule at compile time; an
  // open extent arrives as 0 and must not be taken for a real one.
  if (input_shapes.size() >= 2) {
    // An empty shape counts as unknown too, so it is left to the run-time rank check instead of
    // failing here.
    auto known = [](const std::vector<int64_t>& s) {
      return !s.empty() && std::ranges::all_of(s, [](int64_t e) { return e > 0; });
    };
    if (known(input_shapes[0]) && known(input_shapes[1])) {
      // Every extent is positive at this point, so converting to unsigned keeps its value. The
      // inferred shape is discarded; only a failure matters.
      const std::vector<uint64_t> cache(input_shapes[0].begin(), input_shapes[0].end());
      const std::vector<uint64_t> indices(input_shapes[1].begin(), input_shapes[1].end());
      TARNEL_TRY(infer_output_shape(cache, indices));
    }
  }
  return std::make_unique<SparseKvGatherKernel>();
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const DataType> dtypes) {
  // The lambda gives the checks a Result to return, so they can share the helpers, and their
  // message texts, with the factory and the kernel. Its outcome is turned into the optional string
  // at the end.
  auto reason = [&]() -> Result<void> {
    TARNEL_TRY(check_attributes(node));
    const size_t n = node.inputs.size();
    if (n < 2 || n > 3) return std::unexpected(error(cat("expected 2..=3 inputs, got ", n)));
    if (node.outputs.size() != 1) return std::unexpected(error(cat("expected 1 output, got ", node.outputs.size())));
    // The code below indexes shapes and dtypes by input position, up to entry 2, and depends on
    // both spans having one entry per input.
    if (shapes.size() != n || dtypes.size() != n) {
      return std::unexpected(error(cat("claim metadata must cover all ", n, " positional inputs")));
    }
    if (!node.inputs[0] || !node.inputs[1]) return std::unexpected(error("cache and indices are required"));
    TARNEL_TRY(require_dtype("cache", dtypes[0]));
    TARNEL_TRY(require_index_dtype("indices", dtypes[1]));
    // The optional input may be listed but left empty; its type and shape are then ignored.
    const bool lengths = n == 3 && node.inputs[2];
    if (lengths) TARNEL_TRY(require_index_dtype("valid_lengths", dtypes[2]));
    for (size_t i = 0; i < 2; ++i) {
      if (shapes[i].size() != 4) {
        return std::unexpected(error(cat(i == 0 ? "cache" : "indices", " must be rank 4, got shape ",
                                         tarnel_ir::shape_text(shapes[i]))));
      }
    }
    for (size_t axis = 0; axis < 2; ++axis) {
      const auto a = shapes[0][axis].as_static(), b = shapes[1][axis].as_static();
      // Only two static extents can contradict each other. If either is open the pair passes, and
      // execute compares the real values.
      if (a && b && *a != *b) {
        return std::unexpected(error(cat("cache and indices batch/group dimensions must match, got ",
                                         tarnel_ir::shape_text(std::span(shapes[0]).first(2)), " and ",
                                         tarnel_ir::shape_text(std::span(shapes[1]).first(2)))));
      }
    }
    if (lengths) {
      const auto& v = shapes[2];
      const auto batch = shapes[0][0].as_static();
      // v[0] is read only for rank 1. With a static batch of 2, a shape of [3] is refused, while
      // an open extent passes.
      const auto extent = v.size() == 1 ? v[0].as_static() : std::nullopt;
      if (v.size() != 1 || (batch && extent && *batch != *extent)) {
        return std::unexpected(error(cat("valid_lengths must have shape [", shapes[0][0], "], got ",
                                         tarnel_ir::shape_text(v))));
      }
    }
    return {};
  }();
  if (reason) return std::nullopt;
  return reason.error().message();
}

}  // namespace tarnel_ep_cpu::kernels::sparse_kv_gather
