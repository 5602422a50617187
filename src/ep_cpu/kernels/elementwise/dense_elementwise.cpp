#include "ep_cpu/kernels/elementwise/dense_elementwise.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"
#include "ep_cpu/kernels/elementwise/dense_elementwise_isa.h"
#include "ep_cpu/kernels/lanes/streaming_output.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/half.h"
#include "ir/layout.h"

namespace tarnel_ep_cpu::kernels::dense_elementwise {

using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;

namespace {

constexpr size_t kChunk = 1'024;

// lanes of `a` where mask is set, else lanes of `b`.
__m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

float clamp_one(float x, float lo, float hi) {
  const float t = lo > x ? lo : x;
  return hi < t ? hi : t;
}

// Two 4-lane steps per iteration, then single elements; the SSE forms are
// the comparisons of the scalar formula, so both give the same bits (NaN
// compares false).
void clamp_narrow(const float* x, float* y, size_t n, float lo, float hi) {
  const __m128 l = _mm_set1_ps(lo), h = _mm_set1_ps(hi);
  auto at = [&](size_t i) {
    const __m128 v = _mm_loadu_ps(x + i);
    const __m128 t = select(_mm_cmpgt_ps(l, v), l, v);
    return select(_mm_cmplt_ps(h, t), h, t);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_ps(y + i, at(i));
    _mm_storeu_ps(y + i + 4, at(i + 4));
  }
  for (; i < n; ++i) y[i] = clamp_one(x[i], lo, hi);
}

// The whole cache lines of the output through the widest body the CPU has,
// the partial lines at either end through the narrow one.
void clamp(std::span<const float> input, std::span<float> output, float lo, float hi, bool stream) {
  const size_t m = std::min(input.size(), output.size());
  const float* x = input.data();
  float* y = output.data();
  using Lines = void (*)(const float*, float*, size_t, float, float, bool);
  const Lines lines = has_isa(IsaTier::Avx512) ? avx512::clamp_lines
                      : has_isa(IsaTier::Avx2) ? avx2::clamp_lines
                                               : nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(y);
  if (lines == nullptr || at % sizeof(float) != 0) return clamp_narrow(x, y, m, lo, hi);
  const size_t head = std::min(m, (64 - at % 64) % 64 / sizeof(float));
  const size_t body = (m - head) / 16 * 16;
  clamp_narrow(x, y, head, lo, hi);
  if (body > 0) lines(x + head, y + head, body, lo, hi, stream);
  clamp_narrow(x + head + body, y + head + body, m - head - body, lo, hi);
}

struct ByteRange {
  uintptr_t start, end;
};
ByteRange range_of(const void* p, uint64_t bytes) {
  const uintptr_t s = reinterpret_cast<uintptr_t>(p);
  return {s, bytes > UINTPTR_MAX - s ? UINTPTR_MAX : s + bytes};
}

bool has_negative_stride(std::span<const uint64_t> dims, std::span<const uint64_t> strides) {
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] > 1 && static_cast<int64_t>(strides[i]) < 0) return true;
  }
  return false;
}

}  // namespace

// Relu is the clamp to [+0, +inf]: +inf < t never holds, so t passes.
void ReluOp::apply_f32_bulk(std::span<const float> input, std::span<float> output, bool stream) const {
  clamp(input, output, 0.0f, std::numeric_limits<float>::infinity(), stream);
}

void ClipOp::apply_f32_bulk(std::span<const float> input, std::span<float> output, bool stream) const {
  clamp(input, output, min_, max_, stream);
}

namespace {

// body(start, end) over [0, n): serially for short tensors, else over the
// parallel loops (the ops are a few instructions per element, so memory
// bound, and their results do not depend on the split).
template <class Body>
void split(size_t n, Body&& body) {
  elementwise::for_each_element_range(n, elementwise::RunCost::Stream, body);
}

}  // namespace

void dispatch_dense_f32(const ElementwiseOp& op, const TensorView& input, const TensorMut& output) {
  const size_t n = input.numel();
  const float* src = input.typed<float>();
  float* dst = output.typed<float>();
  const ByteRange ri = range_of(src, n * sizeof(float));
  const ByteRange ro = range_of(dst, n * sizeof(float));
  std::vector<float> copy;
  if (ro.start < ri.end && ri.start < ro.end) {
    copy.assign(src, src + n);
    src = copy.data();
  }
  const bool stream = stream_output(n * sizeof(float), n * sizeof(float));
  split(n, [&](size_t s, size_t e) { op.apply_f32_bulk({src + s, e - s}, {dst + s, e - s}, stream); });
}

namespace {

// Chunk by chunk through two stack buffers: widen, apply, narrow.
template <class T, class Widen, class Narrow>
void run_chunked(const ElementwiseOp& op, const T* src, T* dst, size_t n, Widen widen, Narrow narrow) {
  split(n, [&](size_t s, size_t e) {
    alignas(32) float a[kChunk];
    alignas(32) float b[kChunk];
    for (size_t g = s; g < e; g += kChunk) {
      const size_t m = std::min(kChunk, e - g);
      widen(src + g, m, a);
      op.apply_f32_bulk({a, m}, {b, m});
      narrow(b, m, dst + g);
    }
  });
}

void run_f16(const ElementwiseOp& op, const f16* src, f16* dst, size_t n) {
  if (has_isa(IsaTier::Avx2)) return run_chunked(op, src, dst, n, dtype::f16c::widen, dtype::f16c::narrow);
  for (size_t i = 0; i < n; ++i) dst[i] = f16::from_f32(op.apply_f32_scalar(src[i].to_f32()));
}

void run_bf16(const ElementwiseOp& op, const bf16* src, bf16* dst, size_t n) {
  if (has_isa(IsaTier::Avx2)) return run_chunked(op, src, dst, n, dtype::bf16x::widen_quieting, dtype::bf16x::narrow);
  std::vector<float> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = src[i].to_f32();
  const std::vector<float> b = a;
  op.apply_f32_bulk(b, a);
  for (size_t i = 0; i < n; ++i) dst[i] = bf16::from_f32(a[i]);
}

// The chunked routes read each chunk before writing it, which serves an
// output that is exactly the input's memory; an output shifted against the
// input would overwrite values not yet read, so it gets its own copy first.
template <class T, class Run>
void run_half(const TensorView& input, void* output, Run run) {
  const size_t n = input.numel();
  const T* src = input.typed<T>();
  T* dst = static_cast<T*>(output);
  const ByteRange ri = range_of(src, n * sizeof(T));
  const ByteRange ro = range_of(dst, n * sizeof(T));
  if (dst != src && ro.start < ri.end && ri.start < ro.end) {
    const std::vector<T> copy(src, src + n);
    run(copy.data(), dst, n);
    return;
  }
  run(src, dst, n);
}

}  // namespace

void dispatch_dense_f16(const ElementwiseOp& op, const TensorView& input, void* output) {
  run_half<f16>(input, output, [&](const f16* s, f16* d, size_t n) { run_f16(op, s, d, n); });
}

void dispatch_dense_bf16(const ElementwiseOp& op, const TensorView& input, void* output) {
  run_half<bf16>(input, output, [&](const bf16* s, bf16* d, size_t n) { run_bf16(op, s, d, n); });
}

Result<bool> try_dense_elementwise(const ElementwiseOp& op, const TensorView& input, const TensorMut& output) {
  if (!std::ranges::equal(input.dims, output.dims)) return false;
  if (!std::ranges::equal(input.strides, output.strides)) return false;
  if (!input.validate() || !output.validate()) return false;
  if (has_negative_stride(input.dims, input.strides)) return false;
  std::vector<int64_t> strides(input.strides.size());
  std::ranges::transform(input.strides, strides.begin(), [](uint64_t s) { return static_cast<int64_t>(s); });
  if (!tarnel_ir::is_dense(input.dims, strides)) return false;
  if (input.dtype != output.dtype) return false;
  switch (input.dtype) {
    case DataType::Float32: dispatch_dense_f32(op, input, output); return true;
    case DataType::Float16: dispatch_dense_f16(op, input, output.bytes()); return true;
    case DataType::BFloat16: dispatch_dense_bf16(op, input, output.bytes()); return true;
    default: return false;
  }
}

}  // namespace tarnel_ep_cpu::kernels::dense_elementwise
