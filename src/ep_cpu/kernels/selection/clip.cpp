#include "ep_cpu/kernels/selection/clip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/dense_elementwise.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ep_cpu/kernels/lanes/streaming_output.h"
#include "ep_cpu/kernels/selection/clip_isa.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::fail;
using tarnel_ir::bf16;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::f16;

namespace {

constexpr const char* kMinMax = "Clip: min must not exceed max";

bool given(std::span<const TensorView> inputs, size_t i) { return i < inputs.size() && inputs[i].data != nullptr; }

template <class T>
Result<T> scalar_typed(const char* label, const TensorView& view) {
  const std::vector<T> v = TARNEL_TRY(dtype::read_strided<T>(view));
  if (v.size() != 1) return fail(cat(label, " must be a scalar"));
  return v[0];
}

// Round to nearest; from the midpoint between the largest f32 and 2^128 on,
// that is infinity (the largest f32 has an odd significand, so the tie goes
// up). The cast itself is defined only inside the range.
float f64_to_f32(double d) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? kInf : -kInf;
  return static_cast<float>(d);
}

template <class T>
auto ordered(T v) {
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    return v.to_f32();
  } else {
    return v;
  }
}

// One clamping pass, dst may be src. x < lo ? lo : x, then hi < t ? hi : t
// (under IEEE comparison a NaN element stays and a NaN bound never applies),
// as selects over 16-byte vectors, so that data-dependent outcomes cost no
// mispredicted branches; the half types compare their widened values.
template <class T, bool Lo, bool Hi>
void clamp_run(const T* src, T* dst, uint64_t n, T lo, T hi) {
  uint64_t i = 0;
  if constexpr (!std::is_same_v<T, f16> && !std::is_same_v<T, bf16>) {
    typedef T V __attribute__((vector_size(16)));
    constexpr uint64_t kLanes = 16 / sizeof(T);
    const V l = V{} + lo, h = V{} + hi;
    for (; i + kLanes <= n; i += kLanes) {
      V v;
      std::memcpy(&v, src + i, sizeof(V));
      if constexpr (Lo) v = v < l ? l : v;
      if constexpr (Hi) v = h < v ? h : v;
      std::memcpy(dst + i, &v, sizeof(V));
    }
  }
  const auto l = ordered(lo), h = ordered(hi);
  for (; i < n; ++i) {
    T v = src[i];
    if constexpr (Lo) v = ordered(v) < l ? lo : v;
    if constexpr (Hi) v = h < ordered(v) ? hi : v;
    dst[i] = v;
  }
}

using I32Lines = void (*)(const int32_t*, int32_t*, size_t, int32_t, int32_t, bool);

I32Lines i32_lines() {
  if (has_isa(IsaTier::Avx512)) return avx512::clamp_i32_lines;
  if (has_isa(IsaTier::Avx2)) return avx2::clamp_i32_lines;
  return nullptr;
}

// The Int32 clamp through the widest tier's lines: a head up to y's next
// cache line and the short tail by the scalar rule. An absent bound is the
// type's extreme, which max and min pass every element by.
void clamp_i32(I32Lines lines, const int32_t* x, int32_t* y, uint64_t n, std::optional<int32_t> lo,
               std::optional<int32_t> hi, bool stream) {
  const int32_t l = lo.value_or(std::numeric_limits<int32_t>::min());
  const int32_t h = hi.value_or(std::numeric_limits<int32_t>::max());
  const uintptr_t at = reinterpret_cast<uintptr_t>(y);
  if (at % sizeof(int32_t) != 0) return clamp_run<int32_t, true, true>(x, y, n, l, h);
  const uint64_t head = std::min<uint64_t>(n, (64 - at % 64) % 64 / sizeof(int32_t));
  const uint64_t body = (n - head) / 16 * 16;
  clamp_run<int32_t, true, true>(x, y, head, l, h);
  if (body > 0) lines(x + head, y + head, body, l, h, stream);
  clamp_run<int32_t, true, true>(x + head + body, y + head + body, n - head - body, l, h);
}

}  // namespace

Result<float> read_scalar_as_f32(const TensorView& view) {
  switch (view.dtype) {
    case DataType::Float32: return scalar_typed<float>("Clip bound", view);
    case DataType::Float64: return f64_to_f32(TARNEL_TRY(scalar_typed<double>("Clip bound", view)));
    case DataType::Float16: return TARNEL_TRY(scalar_typed<f16>("Clip bound", view)).to_f32();
    case DataType::BFloat16: return TARNEL_TRY(scalar_typed<bf16>("Clip bound", view)).to_f32();
    default: break;
  }
  if (auto v = scalar_typed<int64_t>("Clip bound", view)) return static_cast<float>(*v);
  if (auto v = scalar_typed<int32_t>("Clip bound", view)) return static_cast<float>(*v);
  return fail("Clip: unsupported bound dtype for fast path");
}

Result<bool> ClipKernel::dense_route(std::span<const TensorView> inputs, const TensorMut& out) const {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float lo = given(inputs, 1) ? TARNEL_TRY(read_scalar_as_f32(inputs[1])) : min_.value_or(-kInf);
  const float hi = given(inputs, 2) ? TARNEL_TRY(read_scalar_as_f32(inputs[2])) : max_.value_or(kInf);
  if (lo > hi) return fail(kMinMax);
  const bool ran = TARNEL_TRY(dense_elementwise::try_dense_elementwise(dense_elementwise::ClipOp(lo, hi), inputs[0], out));
  if (ran) CLIP_F32_FAST_TEST_HITS.add();
  return ran;
}

template <class T>
Result<void> ClipKernel::clip_typed(std::span<const TensorView> inputs, const TensorMut& out) const {
  constexpr DataType kType = dtype::storage_dtype<T>;
  if (out.dtype != kType) return fail(cat("Clip: output dtype ", out.dtype, " must match input dtype ", kType));
  auto bound = [&](size_t i, const char* label, std::optional<float> attr) -> Result<std::optional<T>> {
    if (given(inputs, i)) {
      if (inputs[i].dtype != kType) return std::unexpected(elementwise::mixed_dtype_error("Clip", inputs[i].dtype, kType));
      return TARNEL_TRY(scalar_typed<T>(label, inputs[i]));
    }
    if (attr) return dtype::NumericElem<T>::from_f32_scalar(*attr);
    return std::nullopt;
  };
  const std::optional<T> lo = TARNEL_TRY(bound(1, "Clip min", min_));
  const std::optional<T> hi = TARNEL_TRY(bound(2, "Clip max", max_));
  if (lo && hi && ordered(*lo) > ordered(*hi)) return fail(kMinMax);
  const TensorView& x = inputs[0];
  [[maybe_unused]] I32Lines lines = nullptr;
  [[maybe_unused]] bool stream = false;
  if constexpr (std::is_same_v<T, int32_t>) {
    if (lo || hi) lines = i32_lines();
    stream = stream_output(x.numel() * sizeof(T), x.numel() * sizeof(T));
  }
  auto clamp = [&](const T* src, T* dst, uint64_t n) {
    if constexpr (std::is_same_v<T, int32_t>) {
      if (lines) return clamp_i32(lines, src, dst, n, lo, hi, stream);
    }
    const T l = lo.value_or(T{}), h = hi.value_or(T{});
    if (lo && hi) return clamp_run<T, true, true>(src, dst, n, l, h);
    if (lo) return clamp_run<T, true, false>(src, dst, n, l, h);
    if (hi) return clamp_run<T, false, true>(src, dst, n, l, h);
    if (dst != src) std::copy(src, src + n, dst);
  };
  // Dense X and Y that do not partly overlap: straight from one to the other
  // (nothing can fail once the bounds are read), no copy in between.
  if (elementwise::try_dense_map<T, T>(x, out, elementwise::RunCost::Stream, clamp)) return {};
  std::vector<T> values = TARNEL_TRY(dtype::read_strided<T>(x));
  stream = false;
  clamp(values.data(), values.data(), values.size());
  return dtype::write_strided<T>(out, values);
}

Result<void> ClipKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(indexing::check_counts("Clip", inputs.size(), 1, 3, outputs.size()));
  const DataType t = inputs[0].dtype;
  if (t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16) {
    if (TARNEL_TRY(dense_route(inputs, outputs[0]))) return {};
  }
  Result<void> result = std::unexpected(dtype::unsupported_dtype("Clip", t));
  elementwise::visit_numeric(t, [&]<class T>(T) { result = clip_typed<T>(inputs, outputs[0]); });
  return result;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ClipFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  return std::make_unique<ClipKernel>(indexing::float_attr(node, "min"), indexing::float_attr(node, "max"));
}

}  // namespace tarnel_ep_cpu::kernels::selection
