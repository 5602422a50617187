/*
 * Runs each f32 activation over a slice with a vector or scalar body, and stores such results in
 * output tensors of several element types. A slice entry trims both spans to the shorter length,
 * picks the body from that length and the CPU, and hands body and spans to split_elements or
 * split_rows, which decide on threads. The write functions sit one level above and receive a whole
 * slice operation, which they run straight into the output, block by block through a scratch, or
 * into a staging buffer. The last two run it under serial_scope, so the thread-local serial flag
 * keeps the slice entries inside from splitting again.
 */
#include "ep_cpu/kernels/simd_activations/simd_activations.h"

#include <algorithm>
#include <limits>
#include <vector>


#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/simd_activations/activation_math.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx512.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_split.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/pools/task_pool.h"
#include "ir/fault.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::simd_activations {

namespace detail {
// One flag per thread: setting it on the caller has no effect on a pool worker, so code that moves
// work to other threads must open its serial_scope inside the task, as write_half_blocks does.
constinit thread_local bool tls_force_serial = false;
}  // namespace detail


void fault_unserved_core() { tarnel_ir::fault("core_avx512: core without a 16-lane form"); }

namespace split {

// Under the test hook the count is 1, and par_chunk_len and par_chunk_len_rows answer any count
// below 2 with no chunk length.
size_t task_runtime_workers() {
  if (task_runtime::testing::force_serial()) return 1;
  return task_runtime::global_pool().workers() + 1;
}

// The length threshold depends on the loop before: 20,000 elements stay serial by default, but may
// split when the last loop spread over the host's pool, because 20,000 lies between the two
// minimums.
bool must_stay_serial(size_t n) {
  if (force_serial() || tarnel_ep_api::host_parallel::in_task()) return true;
  return n < (tarnel_ep_api::host_parallel::last_loop_spread() ? kSpreadParallelMin : kParallelMin);
}

// Bars only the task runtime, not threading as such, so it is kept apart from must_stay_serial. A
// thread already running a pool task must not start a task-runtime loop from inside it.
bool task_runtime_barred() { return general_pool::current_thread_in_pool() || task_runtime::in_task(); }

}  // namespace split

namespace {

using split::ceil_div;
using split::split_elements;
using split::split_rows;
using tarnel_ep_api::TensorMut;

// Never wraps: c is at most max(len, the chunk floors) and len is an array
// length.
size_t round_up_granule(size_t c) { return (c + kChunkGranule - 1) / kChunkGranule * kChunkGranule; }

// The product is tested by division before it is formed, so an overflow gives nullopt instead of a
// small wrapped length. row_len must be non-zero, or the division itself is undefined.
std::optional<size_t> rows_to_len(size_t rows_per_chunk, size_t row_len) {
  if (rows_per_chunk > std::numeric_limits<size_t>::max() / row_len) return std::nullopt;
  return rows_per_chunk * row_len;
}

// The CPU is queried once, on the first call, and the answer kept for the life of the process.
bool vector_path(size_t n) {
  static const bool avx2 = has_isa(IsaTier::Avx2);
  return n >= kVectorMin && avx2;
}

// Governs the scalar body only: No keeps it on the calling thread at every length, while the
// vector body may split in both cases.
enum class ScalarSplit : bool { No, Yes };

using VectorBody = void (*)(const float*, size_t, float*);

// The 16-lane body where the CPU has AVX-512, else the 8-lane one: they give
// the same bits, the wider one twice the lanes per instruction.
VectorBody widest(VectorBody narrow, VectorBody wide) {
  // The choice rests on the CPU alone. slice_entry calls the chosen body only after vector_path
  // accepts the length, so short slices still take the scalar body on an AVX-512 machine.
  static const bool avx512 = has_isa(IsaTier::Avx512);
  return avx512 ? wide : narrow;
}

// The entry of an operation without bias. vec(ptr, n, out) is the 8-lane
// kernel, sca(input, output) the scalar body.
template <class Vec, class Sca>
void slice_entry(SrcF32 input, DstF32 output, ScalarSplit scalar_split, const Vec& vec, const Sca& sca) {
  // Elements of a longer output past n are never handed to a body and keep their values.
  const size_t n = std::min(input.size(), output.size());
  input = input.first(n);
  output = output.first(n);
  // Decided on the whole slice before any split, so all chunks run the same body. Deciding per
  // chunk could give a short last chunk the scalar body, whose last bits may differ.
  if (vector_path(n)) {
    return split_elements(input, output, [&](SrcF32 i, DstF32 o) { vec(i.data(), i.size(), o.data()); });
  }
  if (scalar_split == ScalarSplit::No) return sca(input, output);
  split_elements(input, output, sca);
}

// The entry of an operation with parameters: both bodies get the same ones.
template <auto Vec, auto Sca, class... P>
void param_entry(SrcF32 input, DstF32 output, ScalarSplit scalar_split, P... params) {
  // Vec and Sca are template arguments, so the lambdas capture nothing but the parameter values
  // and both bodies see identical ones.
  slice_entry(
      input, output, scalar_split, [=](const float* i, size_t n, float* o) { Vec(i, n, o, params...); },
      [=](SrcF32 i, DstF32 o) { Sca(i, o, params...); });
}

using BiasKernel = void (*)(const float*, size_t, const float*, size_t, float*, size_t);
using BiasScalar = void (*)(SrcF32, SrcF32, size_t, DstF32);

// Chunks must begin at a row start: both lambdas pair the first element of their chunk with
// bias[0], and a cut inside a row would shift every pairing after it. That is why this goes
// through split_rows and not split_elements.
void bias_entry(SrcF32 input, DstF32 output, SrcF32 bias, size_t row_len, BiasKernel vec, BiasScalar sca) {
  const size_t n = std::min(input.size(), output.size());
  input = input.first(n);
  output = output.first(n);
  if (!vector_path(n)) {
    return split_rows(input, output, row_len, [&](SrcF32 i, DstF32 o) { sca(i, bias, row_len, o); });
  }
  split_rows(input, output, row_len, [&](SrcF32 i, DstF32 o) {
    // The kernel reads up to row_len bias values per row without checking the length of the bias,
    // so it gets the whole chunk only when the bias covers a full row.
    if (bias.size() >= row_len) return vec(i.data(), i.size(), bias.data(), row_len, o.data(), o.size());
    // A bias shorter than the row: like the scalar body, each row ends where
    // the bias does, and nothing is read past the bias.
    for (size_t start = 0; start < i.size(); start += row_len) {
      // With a bias of 3, rows of 5 and 12 elements, the rows at 0, 5 and 10 process 3, 3 and 2
      // elements, and elements 3, 4, 8 and 9 of the output stay untouched. Each row goes to the
      // kernel as a call of its own with len as row length. An empty bias gives len 0, which is
      // skipped because the kernel faults on a zero row length.
      const size_t len = std::min(bias.size(), i.size() - start);
      if (len > 0) vec(i.data() + start, len, bias.data(), len, o.data() + start, len);
    }
  });
}

// Blocks of kHalfBlock values, the last one taking a tail shorter than
// kBlockTail. Large inputs spread the blocks over threads, one scratch per
// task; every block sees the same values either way. `widen`, when given,
// fills the f32 input of a block from a half-precision source instead.
template <class Narrow, class Half, class Widen = std::nullptr_t>
void write_half_blocks(size_t n, const float* input, SliceOpRef operation, Half* dst, Narrow narrow,
                       Widen widen = nullptr) {
  constexpr bool widening = !std::is_same_v<Widen, std::nullptr_t>;
  // A tail under 32 joins the block before it, since a slice entry would run it through the scalar
  // body and change its last bits. So 8,223 elements make one block, and 8,224 make two, of 8,192
  // and 32. The test for n < kBlockTail keeps the unsigned subtraction from wrapping.
  const size_t blocks = n < kBlockTail ? 1 : (n - kBlockTail) / kHalfBlock + 1;
  const auto run = [&](size_t first, size_t last) {
    // Sized for the longest possible block, 8,223 values, or n if smaller. When widening it is
    // doubled: results go in the first half, the widened input in the second, so the operation's
    // two spans never overlap.
    std::vector<float> scratch(std::min(n, kHalfScratch) * (widening ? 2 : 1), 0.0f);
    // Opened inside the task because the flag belongs to the thread that runs it, which may not be
    // the caller.
    serial_scope([&] {
      for (size_t b = first; b < last; ++b) {
        const size_t start = b * kHalfBlock;
        const size_t end = b + 1 == blocks ? n : start + kHalfBlock;
        const size_t len = end - start;
        SrcF32 in;
        if constexpr (widening) {
          // The offset is the same min(n, kHalfScratch) that sized the scratch; the two must
          // change together.
          widen(start, len, scratch.data() + std::min(n, kHalfScratch));
          in = SrcF32(scratch.data() + std::min(n, kHalfScratch), len);
        } else {
          in = SrcF32(input + start, len);
        }
        operation(in, DstF32(scratch.data(), len));
        narrow(scratch.data(), len, dst + start);
      }
    });
  };
  // One block gains nothing from a loop over tasks, and a barred thread runs all blocks itself.
  if (blocks < 2 || split::must_stay_serial(n) || split::task_runtime_barred()) return run(0, blocks);
  task_runtime::for_each_range_pool_first(blocks, 1, run);
}

// The end is clamped to the highest address, so a range can't wrap round and seem to miss an
// overlap.
dtype::AddressRange range_of(SrcF32 values) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(values.data());
  const uintptr_t max = std::numeric_limits<uintptr_t>::max();
  const size_t bytes = values.size_bytes();
  return {start, bytes > max - start ? max : start + bytes};
}

}  // namespace

// ---------------------------------------------------------------------------
// Chunk rules.

std::optional<size_t> par_chunk_len(size_t len, size_t workers) {
  // With 200,000 elements and 3 workers the share is 66,667, rounded up to 66,672. With 65,536
  // elements and 8 workers the share of 8,192 is lifted to the floor of 16,384, which gives four
  // chunks. At 16,384 elements the chunk would be the whole slice, so there is none.
  if (workers < 2) return std::nullopt;
  const size_t c = round_up_granule(std::max(ceil_div(len, workers), kTaskChunkFloor));
  if (c < len) return c;
  return std::nullopt;
}

// For 100,000 elements in rows of 768 and 4 workers: 131 rows, 33 per worker against a floor of
// 22, so chunks of 25,344. The length is a multiple of row_len, not of the 8-element granule.
std::optional<size_t> par_chunk_len_rows(size_t len, size_t row_len, size_t workers) {
  if (workers < 2) return std::nullopt;
  const size_t rows = ceil_div(len, row_len);
  const std::optional<size_t> c =
      rows_to_len(std::max(ceil_div(rows, workers), ceil_div(kTaskChunkFloor, row_len)), row_len);
  if (c && *c < len) return c;
  return std::nullopt;
}

// One million elements give 15,625 each over 64 chunks, rounded up to 15,632.
size_t host_chunk_len(size_t len) {
  return round_up_granule(std::max(ceil_div(len, kHostChunksTarget), kHostChunkFloor));
}

// Unlike par_chunk_len_rows this may return a length that is not below len, which the caller has
// to compare. For 100,000 elements in rows of 768 the floor of 6 rows beats the share of 3, so
// chunks hold 4,608.
std::optional<size_t> host_chunk_len_rows(size_t len, size_t row_len) {
  const size_t rows = ceil_div(len, row_len);
  return rows_to_len(std::max(ceil_div(rows, kHostChunksTarget), ceil_div(kHostChunkFloor, row_len)), row_len);
}

// ---------------------------------------------------------------------------
// Slice entries.

void abs_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::abs_avx2, abs_scalar);
}
void neg_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::neg_avx2, neg_scalar);
}
void ceil_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::ceil_avx2, ceil_scalar);
}
void floor_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::floor_avx2, floor_scalar);
}
void round_ties_even_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::round_ties_even_avx2, round_ties_even_scalar);
}
void sqrt_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::sqrt_avx2, sqrt_scalar);
}
void reciprocal_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::reciprocal_avx2, reciprocal_scalar);
}
void sign_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::sign_avx2, sign_scalar);
}
void exp_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::exp_avx2, exp_scalar);
}
void log_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::log_avx2, log_scalar);
}
void tanh_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, widest(avx2::tanh_avx2, avx512::tanh_avx512), tanh_scalar);
}
void erf_f32_slice(SrcF32 input, DstF32 output) {
  // Recorded here and not in the body, since the body may run once per chunk. The size is that of
  // the input before slice_entry trims it.
  dispatch_ledger::record_with(dispatch_ledger::kElementwiseF32, input.size());
  slice_entry(input, output, ScalarSplit::Yes, widest(avx2::erf_avx2, avx512::erf_avx512), erf_scalar);
}
void sigmoid_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, widest(avx2::sigmoid_avx2, avx512::sigmoid_avx512), sigmoid_scalar);
}
void softsign_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::softsign_avx2, softsign_scalar);
}

// ScalarSplit::No holds for the scalar fallback alone; the AVX2 body still goes through
// split_elements.
void elu_f32_slice(SrcF32 input, DstF32 output, float alpha) {
  param_entry<avx2::elu_avx2, elu_scalar>(input, output, ScalarSplit::No, alpha);
}
void selu_f32_slice(SrcF32 input, DstF32 output, float alpha, float gamma) {
  param_entry<avx2::selu_avx2, selu_scalar>(input, output, ScalarSplit::No, alpha, gamma);
}
void celu_f32_slice(SrcF32 input, DstF32 output, float alpha) {
  param_entry<avx2::celu_avx2, celu_scalar>(input, output, ScalarSplit::Yes, alpha);
}
void leaky_relu_f32_slice(SrcF32 input, DstF32 output, float alpha) {
  param_entry<avx2::leaky_relu_avx2, leaky_relu_scalar>(input, output, ScalarSplit::No, alpha);
}
void thresholded_relu_f32_slice(SrcF32 input, DstF32 output, float alpha) {
  param_entry<avx2::thresholded_relu_avx2, thresholded_relu_scalar>(input, output, ScalarSplit::No, alpha);
}
void hard_sigmoid_f32_slice(SrcF32 input, DstF32 output, float alpha, float beta) {
  param_entry<avx2::hard_sigmoid_avx2, hard_sigmoid_scalar>(input, output, ScalarSplit::No, alpha, beta);
}
void hard_swish_f32_slice(SrcF32 input, DstF32 output, float alpha, float beta) {
  param_entry<avx2::hard_swish_avx2, hard_swish_scalar>(input, output, ScalarSplit::No, alpha, beta);
}
void mish_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::mish_avx2, mish_scalar);
}
void quick_gelu_f32_slice(SrcF32 input, DstF32 output, float alpha) {
  param_entry<avx2::quick_gelu_avx2, quick_gelu_scalar>(input, output, ScalarSplit::Yes, alpha);
}
void erf_gelu_f32_slice(SrcF32 input, DstF32 output) {
  dispatch_ledger::record_with(dispatch_ledger::kElementwiseF32, input.size());
  slice_entry(input, output, ScalarSplit::Yes, avx2::erf_gelu_avx2, erf_gelu_scalar);
}
void erf_gelu_chain_f32_slice(SrcF32 input, DstF32 output, float divisor, float add, float scale) {
  dispatch_ledger::record_with(dispatch_ledger::kElementwiseF32, input.size());
  // widest() takes only bodies without parameters, so this entry makes the same choice itself.
  static const bool wide = has_isa(IsaTier::Avx512);
  slice_entry(
      input, output, ScalarSplit::Yes,
      [=](const float* i, size_t n, float* o) {
        (wide ? avx512::erf_gelu_chain_avx512 : avx2::erf_gelu_chain_avx2)(i, n, o, divisor, add, scale);
      },
      [=](SrcF32 i, DstF32 o) { erf_gelu_chain_scalar(i, o, divisor, add, scale); });
}
void tanh_gelu_f32_slice(SrcF32 input, DstF32 output) {
  slice_entry(input, output, ScalarSplit::Yes, avx2::tanh_gelu_avx2, tanh_gelu_scalar);
}

void erf_gelu_bias_f32_slice(SrcF32 input, DstF32 output, SrcF32 bias, size_t row_len) {
  bias_entry(input, output, bias, row_len, avx2::erf_gelu_bias_avx2, erf_gelu_bias_scalar);
}
void tanh_gelu_bias_f32_slice(SrcF32 input, DstF32 output, SrcF32 bias, size_t row_len) {
  bias_entry(input, output, bias, row_len, avx2::tanh_gelu_bias_avx2, tanh_gelu_bias_scalar);
}

// ---------------------------------------------------------------------------
// Output routes.

Result<void> write_mapped_reading(std::string_view op_name, const TensorMut& output, SrcF32 input,
                                  std::span<const SrcF32> reads, SliceOpRef operation) {
  const size_t n = input.size();
  std::vector<dtype::AddressRange> read_ranges;
  read_ranges.reserve(reads.size() + 1);
  // The input comes first, followed by the further reads, so one overlap check covers everything
  // the operation may read.
  read_ranges.push_back(range_of(input));
  for (SrcF32 r : reads) read_ranges.push_back(range_of(r));

  if (dtype::output_direct_write_eligible(output, n, read_ranges)) {
    // Not wrapped in serial_scope: on this route the operation may split itself over threads.
    TARNEL_TRY(output.validate());
    if (n > 0) operation(input, DstF32(output.typed<float>(), n));
    return {};
  }

  // Further reads rule this route out because the operation sees one block at a time: a bias
  // operation would restart its bias at every block, and 8,192 need not be a multiple of the row
  // length.
  if (reads.empty() && n > 0 && output.is_contiguous() && output.numel() == n) {
    if (output.dtype == tarnel_ir::DataType::BFloat16 && has_isa(IsaTier::Avx2)) {
      TARNEL_TRY(output.validate());
      write_half_blocks(n, input.data(), operation, output.typed<tarnel_ir::bf16>(), dtype::bf16x::narrow);
      return {};
    }
    if (output.dtype == tarnel_ir::DataType::Float16 && has_isa(IsaTier::Avx2)) {
      TARNEL_TRY(output.validate());
      write_half_blocks(n, input.data(), operation, output.typed<tarnel_ir::f16>(), dtype::f16c::narrow);
      return {};
    }
  }

  std::vector<float> staged(n, 0.0f);
  // The operation finishes before the output is touched, so an output overlapping the input or a
  // read array can't change what it reads.
  serial_scope([&] { operation(input, staged); });
  return dtype::write_dense_f32_narrow(op_name, output, staged);
}

Result<bool> write_mapped_f16(const tarnel_ep_api::TensorView& input, const TensorMut& output,
                              SliceOpRef operation) {
  using tarnel_ir::DataType;
  using tarnel_ir::f16;
  // A pair of views that does not fit gives false, leaving the caller to take another route, while
  // a failed validate() below is returned as an error.
  if (input.dtype != DataType::Float16 || output.dtype != DataType::Float16 || !has_isa(IsaTier::Avx2)) return false;
  if (!input.is_contiguous() || !output.is_contiguous() || !output.device.device_type.is_host_accessible()) return false;
  const size_t n = static_cast<size_t>(input.numel());
  // An empty input also gives false, so the caller has to handle it.
  if (n == 0 || output.numel() != n) return false;
  TARNEL_TRY(input.validate());
  TARNEL_TRY(output.validate());
  const f16* src = input.typed<f16>();
  f16* dst = output.typed<f16>();
  // A block is read whole before it is written: the same tensor is fine, a
  // shifted overlap is not.
  if (src != dst && src < dst + n && dst < src + n) return false;
  // The f32 input pointer is null because the widen callback fills each block's input;
  // write_half_blocks reads that pointer only when no callback is given.
  write_half_blocks(n, nullptr, operation, dst, dtype::f16c::narrow,
                    [src](size_t start, size_t len, float* to) { dtype::f16c::widen(src + start, len, to); });
  return true;
}

}  // namespace tarnel_ep_cpu::kernels::simd_activations
