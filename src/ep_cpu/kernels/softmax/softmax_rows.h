// The numeric core of every softmax in the provider: softmax and log-softmax
// over the slices of a dense f32 block viewed as [outer, n, inner], and the
// scaled, masked in-place softmax of attention score rows.
//
// Contiguous rows (inner = 1) go through one row routine per row: the 8-lane
// AVX2 + FMA row (its own exponential in whole blocks of 8, expf for the last
// n mod 8 elements) on a CPU with both, else the scalar row over expf. Blocks
// of at least 16,384 scores with two rows or more are cut into chunks of whole
// rows of at most 32 KiB and run on the task runtime (or the host's pool), so
// the result of every row never depends on the split. Every unit of
// contiguous-row work is recorded in the dispatch ledger (family 5).
//
// Numeric anomalies flow into the results: a row of -inf only, or one holding
// a NaN or +inf, gives NaN everywhere. Violated preconditions (slices shorter
// than the stated shape, a zero row length given to a serial driver, a mask
// offset beyond the mask) raise a fault instead of touching memory outside the
// slices. Nothing here allocates or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::softmax {

// The optional additive mask of scale_mask_softmax_rows, borrowed for the
// call. `strides` holds one signed element stride per score dimension (0 on a
// broadcast dimension) and must have at least dims.size() entries; `dims` are
// the score extents, the last one the row length.
struct SoftmaxMask {
  std::optional<std::span<const float>> values;  // none: no mask
  std::span<const int64_t> strides;
  std::span<const uint64_t> dims;
};

// Softmax of every slice of the [outer, n, inner] block `input` into the same
// positions of `output`. inner = 1 takes the contiguous-row path (vector rows,
// parallel split); any other inner walks tiles of neighbouring slices over
// contiguous rows, each slice with the scalar row's arithmetic (expf, its sum
// in row order), large blocks split by tile, which changes no result. Nothing
// happens when outer, n or inner is 0.
void softmax_slices(std::span<const float> input, std::span<float> output, uint64_t outer, uint64_t n,
                    uint64_t inner);

// The contiguous-rows driver: `rows` rows of n elements, serial or split.
void softmax_rows(std::span<const float> input, std::span<float> output, uint64_t rows, uint64_t n);

// Softmax of `rows` dense Float16 rows of n values into `output` (which may be
// `input`, but not overlap it otherwise): chunks of rows are widened, run
// through the same row routine as softmax_rows and narrowed to nearest even,
// split over threads like softmax_rows, so the results equal widening the whole
// block, softmax_rows and narrowing.
void softmax_rows_f16(const tarnel_ir::f16* input, tarnel_ir::f16* output, uint64_t rows, uint64_t n);

// Softmax of input row r into output row r for every row both slices start
// (a short last row is still one row); n must be non-zero.
void softmax_rows_serial_out_native(std::span<const float> input, std::span<float> output, size_t n);
// The same in place.
void softmax_rows_serial_native(std::span<float> values, size_t n);
// The same on up to kScaledRows whole rows whose scores are still to be
// multiplied by `scale`: each row gets the bits of multiplying every score
// (rounded) and then softmax_rows_serial_native, without a pass that stores
// the products. Served on AVX2 + FMA CPUs for a positive finite scale when every
// row has a score above -infinity; otherwise the rows are left as they are
// and the answer is false.
inline constexpr size_t kScaledRows = 4;
bool scaled_softmax_rows_native(std::span<float> values, size_t n, float scale);

// In place: each score x of row r, column j becomes x * scale plus the mask
// term of (r, j), then every row of `cols` scores is replaced by its softmax.
// `scores` holds rows * cols values; rows or cols of 0 do nothing. With scale
// exactly 1 and no mask the scores are only normalised; with a mask the scale
// is always applied (product and sum rounded separately).
void scale_mask_softmax_rows(std::span<float> scores, uint64_t rows, uint64_t cols, const SoftmaxMask& mask,
                             float scale);

// The same from `input` into `output` (the same memory, or none of it in
// common) with each score divided by `divisor` (a true division, as a Div
// node makes) where scale_mask_softmax_rows multiplies, always; the mask is
// then added in a rounding of its own.
void divide_mask_softmax_rows(std::span<const float> input, std::span<float> output, uint64_t rows, uint64_t cols,
                              const SoftmaxMask& mask, float divisor);

// The serial body of scale_mask_softmax_rows for a run of whole rows whose
// first row has global index `first_row` (the mask row follows the global
// index). A trailing partial row is left unchanged; cols must be non-zero.
void scale_mask_softmax_serial(std::span<float> run, uint64_t first_row, uint64_t cols, const SoftmaxMask& mask,
                               float scale);

// One dispatch-ledger observation for a unit of `elements` scores.
void record_softmax_route(uint64_t elements);

// The scalar row: n elements `stride` apart, read from `in` and written to the
// same positions of `out` (which may be `in`). The maximum ignores NaNs, the
// exponentials are expf(x - max), their sum is inverted once.
void softmax_row_scalar(const float* in, float* out, size_t n, size_t stride);

// Score count above which a block of two rows or more is split over threads,
// and the largest chunk of scores one task normalises at a time.
inline constexpr uint64_t kParallelScores = 16'384;
inline constexpr uint64_t kChunkBytes = 32'768;

// Rows per chunk for rows of n scores: as many as fit into 32 KiB (at most
// `rows`), or 1 when one row is larger.
uint64_t chunk_rows(uint64_t rows, uint64_t n);

}  // namespace tarnel_ep_cpu::kernels::softmax

namespace tarnel_ep_cpu::kernels::log_softmax {

// Log-softmax of every slice of the [outer, n, inner] block:
// (x - max) - logf(sum of e^(x - max)), large blocks split by outer index or,
// when strided, by tile of slices (no result changes). Contiguous rows
// (inner = 1) on an AVX2 + FMA CPU sum the vector row's exponentials, as
// softmax_row does; other slices use expf. Nothing happens when outer, n or
// inner is 0.
void log_softmax_slices(std::span<const float> input, std::span<float> output, uint64_t outer, uint64_t n,
                        uint64_t inner);

}  // namespace tarnel_ep_cpu::kernels::log_softmax
