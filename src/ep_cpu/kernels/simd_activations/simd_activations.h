// The f32 activation library: 28 slice operations shared by the activation,
// unary-math and GELU kernels and by the elementwise Sqrt, Erf and Tanh.
//
// Each `<op>_f32_slice(input, output, params...)` maps input[i] onto output[i]
// for i < min(input.size(), output.size()) (callers pass equal lengths; the
// arrays must not overlap). It picks its body and its threads by length:
//   - the 8-lane AVX2 + FMA body from 32 elements up on a CPU with both, the
//     scalar body otherwise (the two may differ in the last bits); tanh, erf,
//     sigmoid and erf_gelu_chain run a 16-lane form of the same body where
//     the CPU has AVX-512, which gives the same bits;
//   - serial below 65,536 elements, or while the thread is inside
//     serial_scope() or a host-pool task;
//   - from 65,536 elements in runs of at least 16,384 on the task runtime,
//     unless the thread runs a task of the task runtime or of the general pool
//     (the task pool's workers keep spinning between loops, where the host's
//     parallel-for wakes its threads for every loop and a loop this short
//     mostly finishes on the calling thread before they arrive);
//   - otherwise in chunks of at least 4,096 on the host's intra-op pool when
//     one is installed for this Compute call and preferred;
//   - otherwise serial.
// erf, erf_gelu and erf_gelu_chain record one dispatch-ledger observation
// per call (family kElementwiseF32, sizes n, 1, 1), also for n = 0.
// elu, selu, leaky_relu, thresholded_relu, hard_sigmoid and hard_swish run their scalar
// body serially at every length. The bias operations split only at row
// boundaries. Nothing here allocates; the entries may run on any number of
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ep_api/error.h"
#include "ep_api/tensor.h"

namespace tarnel_ep_cpu::kernels::simd_activations {

using SrcF32 = std::span<const float>;
using DstF32 = std::span<float>;
using tarnel_ep_api::Result;

// ---------------------------------------------------------------------------
// Slice operations.

void abs_f32_slice(SrcF32 input, DstF32 output);
void neg_f32_slice(SrcF32 input, DstF32 output);
void ceil_f32_slice(SrcF32 input, DstF32 output);
void floor_f32_slice(SrcF32 input, DstF32 output);
void round_ties_even_f32_slice(SrcF32 input, DstF32 output);
void sqrt_f32_slice(SrcF32 input, DstF32 output);
void reciprocal_f32_slice(SrcF32 input, DstF32 output);
void sign_f32_slice(SrcF32 input, DstF32 output);
void exp_f32_slice(SrcF32 input, DstF32 output);
void log_f32_slice(SrcF32 input, DstF32 output);
void tanh_f32_slice(SrcF32 input, DstF32 output);
void erf_f32_slice(SrcF32 input, DstF32 output);
void sigmoid_f32_slice(SrcF32 input, DstF32 output);
void softsign_f32_slice(SrcF32 input, DstF32 output);
void elu_f32_slice(SrcF32 input, DstF32 output, float alpha);
void selu_f32_slice(SrcF32 input, DstF32 output, float alpha, float gamma);
void celu_f32_slice(SrcF32 input, DstF32 output, float alpha);
void leaky_relu_f32_slice(SrcF32 input, DstF32 output, float alpha);
void thresholded_relu_f32_slice(SrcF32 input, DstF32 output, float alpha);
void hard_sigmoid_f32_slice(SrcF32 input, DstF32 output, float alpha, float beta);
// x * hard_sigmoid(x): each body gives the bits of its own hard_sigmoid times x.
void hard_swish_f32_slice(SrcF32 input, DstF32 output, float alpha, float beta);
void mish_f32_slice(SrcF32 input, DstF32 output);
void quick_gelu_f32_slice(SrcF32 input, DstF32 output, float alpha);
void erf_gelu_f32_slice(SrcF32 input, DstF32 output);
void tanh_gelu_f32_slice(SrcF32 input, DstF32 output);

// GELU of input + bias[j] for element j of every row of row_len elements (the
// last row may be short; bias holds row_len values). A row_len of 0 throws the
// fault "chunk size must be non-zero", also for an empty input.
void erf_gelu_bias_f32_slice(SrcF32 input, DstF32 output, SrcF32 bias, size_t row_len);
void tanh_gelu_bias_f32_slice(SrcF32 input, DstF32 output, SrcF32 bias, size_t row_len);

// The erf form of GELU as exporters write it, Mul(Mul(x, Add(Erf(Div(x,
// divisor)), add)), scale), in one pass: each step rounds as its own node
// does, the erf is erf_f32_slice's over the whole input (the body it picks
// by length, and its one ledger record), so the result has the bits of the
// five nodes run one after another.
void erf_gelu_chain_f32_slice(SrcF32 input, DstF32 output, float divisor, float add, float scale);

// ---------------------------------------------------------------------------
// Split thresholds and chunk rules.

inline constexpr size_t kVectorMin = 32;
inline constexpr size_t kParallelMin = 65'536;
// The same after a loop over the host's pool (last_loop_spread()): the input
// then sits in the other cores' caches, where one thread reads it at a
// fraction of its own cache's speed (text recognition, eight threads:
// HardSwish over [1, 120, 3, 160] 37.6 us serial, 3.5 us in a one-thread
// session). The elementwise kernels' kStreamParallelMin holds for the same
// reason.
inline constexpr size_t kSpreadParallelMin = 16'384;
// A slice run whole records its output as local (note_local()) from this
// many elements: a squeeze-excite scale of a few hundred values, computed on
// one thread between the pool's loop that wrote the activations and the Mul
// that reads them, would otherwise keep that Mul on one thread.
inline constexpr size_t kLocalNoteMin = 4'096;
inline constexpr size_t kHostChunksTarget = 64;
inline constexpr size_t kHostChunkFloor = 4'096;
inline constexpr size_t kTaskChunkFloor = 16'384;
inline constexpr size_t kChunkGranule = 8;
inline constexpr size_t kHalfBlock = 8'192;
inline constexpr size_t kBlockTail = 32;
inline constexpr size_t kHalfScratch = kHalfBlock + kBlockTail - 1;

// Task-runtime chunk length for `workers` participants: none for fewer than 2;
// else max(ceil(len / workers), 16,384) rounded up to a multiple of 8, when
// that is below len.
std::optional<size_t> par_chunk_len(size_t len, size_t workers);

// The same in whole rows: rows per chunk = max(ceil(rows / workers),
// ceil(16,384 / row_len)); none when workers < 2, the length overflows or is
// not below len. row_len must be non-zero.
std::optional<size_t> par_chunk_len_rows(size_t len, size_t row_len, size_t workers);

// Host-pool chunk length: max(ceil(len / 64), 4,096) rounded up to a multiple
// of 8 (the slice runs inline when this is not below len).
size_t host_chunk_len(size_t len);

// Host-pool chunk length in whole rows: max(ceil(rows / 64), ceil(4,096 /
// row_len)) rows; none on overflow. row_len must be non-zero.
std::optional<size_t> host_chunk_len_rows(size_t len, size_t row_len);

// ---------------------------------------------------------------------------
// Serial scopes.

namespace detail {
extern constinit thread_local bool tls_force_serial;
}  // namespace detail

// True while the calling thread is inside serial_scope() (or a staged or
// half-block write): every slice operation of the thread then runs serially.
inline bool force_serial() { return detail::tls_force_serial; }

// Sets the calling thread's serial flag for its lifetime and restores the
// previous value, also when unwinding.
class [[nodiscard]] SerialGuard {
 public:
  SerialGuard() : saved_(detail::tls_force_serial) { detail::tls_force_serial = true; }
  ~SerialGuard() { detail::tls_force_serial = saved_; }
  SerialGuard(const SerialGuard&) = delete;
  SerialGuard& operator=(const SerialGuard&) = delete;

 private:
  bool saved_;
};

// Runs body() with every slice operation of this thread kept serial and gives
// its result. Nested scopes restore the outer value.
template <class F>
decltype(auto) serial_scope(F&& body) {
  SerialGuard guard;
  return std::forward<F>(body)();
}

// ---------------------------------------------------------------------------
// Writing results into an output tensor.

// A borrowed f32 slice operation: op(input, output) with equal lengths.
struct SliceOpRef {
  void (*fn)(const void* ctx, SrcF32 input, DstF32 output) = nullptr;
  const void* ctx = nullptr;

  void operator()(SrcF32 input, DstF32 output) const { fn(ctx, input, output); }
  template <class F>
  static SliceOpRef to(const F& f) {
    return SliceOpRef{[](const void* c, SrcF32 i, DstF32 o) { (*static_cast<const F*>(c))(i, o); }, &f};
  }
};

Result<void> write_mapped_reading(std::string_view op_name, const tarnel_ep_api::TensorMut& output,
                                  SrcF32 input, std::span<const SrcF32> reads, SliceOpRef operation);

// A contiguous Float16 input mapped into a contiguous Float16 output of the
// same count (the same tensor, or not overlapping it): each half block is
// widened, mapped and narrowed in turn, with the blocks and split of the half
// route, so the values equal widening the whole input and writing through
// write_mapped_reading. False (nothing written) when the views do not fit.
Result<bool> write_mapped_f16(const tarnel_ep_api::TensorView& input, const tarnel_ep_api::TensorMut& output,
                              SliceOpRef operation);

// Writes operation(input) into `output`, whose element count must be
// input.size(); `reads` lists the further arrays the operation reads (the bias
// of a bias operation), so that an output overlapping them is never written
// while they are read. `op_name` appears only in the staged route's messages.
// Routes, in order:
//   - direct: a contiguous, host-accessible Float32 output of input.size()
//     elements overlapping neither the input nor a read array is written in
//     place (after view validation);
//   - half blocks: with no further reads, a contiguous Float16 (F16C + AVX2) or
//     BFloat16 (AVX2) output of input.size() > 0 elements is filled in blocks of
//     8,192 (the last 32 to 8,223 long) through a small scratch, rounding to
//     nearest even; a large input spreads whole blocks over the task runtime;
//   - staged: anything else is computed into an f32 buffer of input.size()
//     values, then stored by dtype::write_dense_f32_narrow, whose error (element
//     type, count) is the result.
// The half-block and staged routes run each call of the operation serially.
template <class F>
Result<void> write_mapped_reading(std::string_view op_name, const tarnel_ep_api::TensorMut& output,
                                  SrcF32 input, std::span<const SrcF32> reads, const F& operation) {
  return write_mapped_reading(op_name, output, input, reads, SliceOpRef::to(operation));
}

}  // namespace tarnel_ep_cpu::kernels::simd_activations
