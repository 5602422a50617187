// Sqrt, Erf and Tanh on the f32 activation library, and in double precision
// for Float64.
#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;
namespace act = simd_activations;

namespace {

// The Float64 element rule: the double-precision library functions; Erf
// gives the positive quiet NaN for any NaN, as its f32 form does.
double unary_f64(UnaryOp op, double x) {
  switch (op) {
    case UnaryOp::Sqrt: return std::sqrt(x);
    case UnaryOp::Tanh: return std::tanh(x);
    case UnaryOp::Erf:
      if (std::isnan(x)) return std::bit_cast<double>(0x7FF8000000000000ull);
      return std::erf(x);
  }
  return 0.0;
}

// y[i] = f(x[i]) for i < n over the parallel loops; x may be y itself.
void unary_f64_all(UnaryOp op, const double* x, double* y, uint64_t n) {
  const bool cheap = op == UnaryOp::Sqrt;
  auto range = [&](size_t s, size_t e) {
    if (op == UnaryOp::Sqrt) {
      // sqrtpd (baseline SSE2) is the correctly rounded root, as std::sqrt
      // is; the library call only adds errno for negatives, which nothing
      // reads, and keeps the compiler from vectorising the loop.
      size_t i = s;
      for (; i + 2 <= e; i += 2) _mm_storeu_pd(y + i, _mm_sqrt_pd(_mm_loadu_pd(x + i)));
      for (; i < e; ++i) y[i] = std::sqrt(x[i]);
      return;
    }
    for (size_t i = s; i < e; ++i) y[i] = unary_f64(op, x[i]);
  };
  for_each_element_range(n, cheap ? RunCost::Stream : RunCost::Compute, range);
}

Result<void> execute_f64(UnaryOp op, const TensorView& input, const TensorMut& output) {
  // Dense input and output of one layout, the same memory or none of it in
  // common: computed straight from the one into the other.
  if (output.dtype == DataType::Float64 && input.validate() && output.validate() && input.is_contiguous() &&
      output.is_contiguous() && input.numel() == output.numel()) {
    const ByteSpan in = byte_span(input.bytes(), 8, input.dims, input.strides);
    const ByteSpan out = byte_span(output.bytes(), 8, output.dims, output.strides);
    if (input.bytes() == output.bytes() || !in.meets(out)) {
      unary_f64_all(op, input.typed<double>(), output.typed<double>(), input.numel());
      return {};
    }
  }
  std::vector<double> values = TARNEL_TRY(dtype::read_strided<double>(input));
  unary_f64_all(op, values.data(), values.data(), values.size());
  return dtype::write_strided<double>(output, values);
}

void run_slice(UnaryOp op, act::SrcF32 in, act::DstF32 out) {
  switch (op) {
    case UnaryOp::Sqrt: act::sqrt_f32_slice(in, out); return;
    case UnaryOp::Erf: act::erf_f32_slice(in, out); return;
    case UnaryOp::Tanh: act::tanh_f32_slice(in, out); return;
  }
}

// Block b of n elements: 8,192 long, the last one taking a remainder shorter
// than 32 (so that every block of a long tensor reaches the vector bodies).
struct Blocks {
  uint64_t n, count;
  explicit Blocks(uint64_t len) : n(len) {
    count = n / act::kHalfBlock;
    if (count == 0 || n - count * act::kHalfBlock >= act::kBlockTail) ++count;
  }
  uint64_t start(uint64_t b) const { return b * act::kHalfBlock; }
  uint64_t end(uint64_t b) const { return b + 1 == count ? n : (b + 1) * act::kHalfBlock; }
};

// A contiguous half input into a contiguous output of the same half type
// (the same memory, or none of it in common): block by block, widened,
// mapped and rounded back, the blocks spread over the parallel loops. Each
// block is read whole before it is written, so in place is served. False,
// touching nothing, for any other call.
template <class H>
bool try_half_blocks(UnaryOp op, const TensorView& input, const TensorMut& output) {
  constexpr bool kBf16 = std::is_same_v<H, bf16>;
  if (!has_isa(IsaTier::Avx2)) return false;
  if (!input.validate() || !output.validate() || !input.is_contiguous() || !output.is_contiguous()) return false;
  const uint64_t n = input.numel();
  if (n == 0 || output.numel() != n) return false;
  const ByteSpan in = byte_span(input.bytes(), 2, input.dims, input.strides);
  const ByteSpan out = byte_span(output.bytes(), 2, output.dims, output.strides);
  if (input.bytes() != output.bytes() && in.meets(out)) return false;
  const H* src = input.typed<H>();
  H* dst = output.typed<H>();
  const Blocks blocks(n);
  auto run_blocks = [&](size_t first, size_t last) {
    std::vector<float> x(act::kHalfScratch), y(act::kHalfScratch);
    act::serial_scope([&] {
      for (size_t b = first; b < last; ++b) {
        const uint64_t s = blocks.start(b), len = blocks.end(b) - s;
        if constexpr (kBf16) {
          dtype::bf16x::widen_quieting(src + s, len, x.data());
        } else {
          dtype::f16c::widen(src + s, len, x.data());
        }
        run_slice(op, act::SrcF32(x.data(), len), act::DstF32(y.data(), len));
        if constexpr (kBf16) {
          dtype::bf16x::narrow(y.data(), len, dst + s);
        } else {
          dtype::f16c::narrow(y.data(), len, dst + s);
        }
      }
    });
  };
  // Sqrt is memory bound; Erf and Tanh cost tens of operations an element.
  const uint64_t parallel_min = op == UnaryOp::Sqrt ? stream_parallel_min() : kComputeParallelMin * 4;
  if (n < parallel_min) {
    run_blocks(0, blocks.count);
  } else {
    task_runtime::for_each_range_pool_first(blocks.count, 1, run_blocks);
  }
  return true;
}

}  // namespace

std::string_view unary_op_name(UnaryOp op) {
  switch (op) {
    case UnaryOp::Sqrt: return "Sqrt";
    case UnaryOp::Erf: return "Erf";
    case UnaryOp::Tanh: return "Tanh";
  }
  tarnel_ir::fault("unknown unary operation code");
}

Result<void> UnaryKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = unary_op_name(op_);
  if (inputs.size() != 1) return std::unexpected(input_count_error(name, 1, 1, inputs.size()));
  if (outputs.empty()) return std::unexpected(output_count_error(name, 0));
  const TensorView& input = inputs[0];
  const TensorMut& output = outputs[0];

  if (input.dtype == DataType::Float64) return execute_f64(op_, input, output);
  if (input.dtype == output.dtype) {
    if (input.dtype == DataType::Float16 && try_half_blocks<f16>(op_, input, output)) return {};
    if (input.dtype == DataType::BFloat16 && try_half_blocks<bf16>(op_, input, output)) return {};
  }

  const dtype::DenseF32 values = TARNEL_TRY(dtype::to_dense_f32_widen(name, input));
  const UnaryOp op = op_;
  return act::write_mapped_reading(name, output, values.span(), {},
                                   [op](act::SrcF32 in, act::DstF32 out) { run_slice(op, in, out); });
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
