#include "ep_cpu/kernels/softmax/softmax_rows.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/softmax/softmax_avx2.h"
#include "ep_cpu/kernels/softmax/softmax_avx512.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/task_pool.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::softmax {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// `count` consecutive rows of n. The 16-lane rows give the 8-lane row's bits.
void rows_of(const float* in, float* out, size_t count, size_t n) {
  static const bool wide = has_isa(IsaTier::Avx512), narrow = has_isa(IsaTier::Avx2);
  if (wide) return avx512::softmax_rows(in, out, count, n);
  for (size_t r = 0; r < count; ++r) {
    if (narrow) {
      avx2::softmax_row(in + r * n, out + r * n, n);
    } else {
      softmax_row_scalar(in + r * n, out + r * n, n, 1);
    }
  }
}

// rows * n, or none when it does not fit in 64 bits.
std::optional<uint64_t> product(uint64_t rows, uint64_t n) {
  uint64_t p = 0;
  if (__builtin_mul_overflow(rows, n, &p)) return std::nullopt;
  return p;
}

// Whether a block goes to the parallel placement: two rows or more, enough
// scores (an overflowing count is plenty), and somebody to share them with.
bool split_worthwhile(uint64_t rows, uint64_t n) {
  if (rows < 2) return false;
  const std::optional<uint64_t> total = product(rows, n);
  if (total && *total < kParallelScores) return false;
  return task_runtime::loop_participants() >= 2;
}

// The block a call covers; faults when a slice is shorter than the shape.
size_t covered(uint64_t a, uint64_t b, uint64_t c, size_t in_len, size_t out_len) {
  const std::optional<uint64_t> ab = product(a, b);
  const std::optional<uint64_t> total = ab ? product(*ab, c) : std::nullopt;
  if (!total || *total > in_len || *total > out_len) {
    tarnel_ir::fault(tarnel_ir::cat("softmax: a block of ", a, " x ", b, " x ", c, " scores exceeds its slices (",
                                    in_len, " in, ", out_len, " out)"));
  }
  return static_cast<size_t>(*total);
}

size_t rows_in(size_t len, size_t n) { return len / n + (len % n != 0 ? 1 : 0); }

// Per-lane steps of the strided slices; the vector forms give the same bits.
void lanes_max(const float* x, float* m, size_t w) {
  static const bool narrow = has_isa(IsaTier::Avx2);
  if (narrow) return avx2::lanes_max(x, m, w);
  for (size_t i = 0; i < w; ++i) m[i] = x[i] > m[i] ? x[i] : m[i];
}

void lanes_scale(float* y, const float* f, size_t w) {
  static const bool narrow = has_isa(IsaTier::Avx2);
  if (narrow) return avx2::lanes_scale(y, f, w);
  for (size_t i = 0; i < w; ++i) y[i] *= f[i];
}

void lanes_log_out(const float* x, const float* m, const float* l, float* y, size_t w) {
  static const bool narrow = has_isa(IsaTier::Avx2);
  if (narrow) return avx2::lanes_log_out(x, m, l, y, w);
  for (size_t i = 0; i < w; ++i) y[i] = (x[i] - m[i]) - l[i];
}

// A strided tile walks w neighbouring slices side by side over contiguous
// rows, so the maximum and scale passes run on vectors and every pass reads
// whole cache lines (a slice at a time touches a line per element, three
// times); each lane keeps its own maximum and sum on the stack. Tiles are as
// wide as that allows even when their rows outgrow the caches: narrower ones
// pay the per-row steps more often and lose more than the caches give back.
constexpr size_t kTileLanes = 256;

// Each of the w slices' maximum, every row folded in from -inf.
void tile_maxima(const float* in, size_t n, size_t inner, size_t w, float* m) {
  std::fill_n(m, w, kNegInf);
  for (size_t k = 0; k < n; ++k) lanes_max(in + k * inner, m, w);
}

// softmax_row_scalar on each of the w slices that start at in[0, w), rows
// `inner` apart: every lane sums its exponentials in row order from +0.
void softmax_tile(const float* in, float* out, size_t n, size_t inner, size_t w) {
  float m[kTileLanes], s[kTileLanes];
  tile_maxima(in, n, inner, w, m);
  std::fill_n(s, w, 0.0f);
  for (size_t k = 0; k < n; ++k) {
    const float* x = in + k * inner;
    float* y = out + k * inner;
    for (size_t i = 0; i < w; ++i) {
      const float e = ::expf(x[i] - m[i]);
      y[i] = e;
      s[i] += e;
    }
  }
  for (size_t i = 0; i < w; ++i) s[i] = 1.0f / s[i];
  for (size_t k = 0; k < n; ++k) lanes_scale(out + k * inner, s, w);
}

// Log-softmax of the same tile: (x - m) - logf(sum). The maximum skips NaN
// as fmaxf would; which of two equal zeros it keeps shows in no output, since
// their exponentials are both 1 and the sum of two or more has a nonzero log.
void log_softmax_tile(const float* in, float* out, size_t n, size_t inner, size_t w) {
  float m[kTileLanes], s[kTileLanes];
  tile_maxima(in, n, inner, w, m);
  std::fill_n(s, w, 0.0f);
  for (size_t k = 0; k < n; ++k) {
    const float* x = in + k * inner;
    for (size_t i = 0; i < w; ++i) s[i] += ::expf(x[i] - m[i]);
  }
  for (size_t i = 0; i < w; ++i) s[i] = ::logf(s[i]);
  for (size_t k = 0; k < n; ++k) lanes_log_out(in + k * inner, m, s, out + k * inner, w);
}

// Tiles kTileLanes wide, narrower (not below 16 lanes) when a large block
// would otherwise leave threads without a tile: [1, 128, 512] made two.
size_t tile_lanes(uint64_t outer, uint64_t n, uint64_t inner) {
  constexpr uint64_t kNarrowest = 16;
  const uint64_t w = std::min<uint64_t>(inner, kTileLanes);
  if (inner <= kNarrowest || outer * n * inner < kParallelScores) return static_cast<size_t>(w);
  const uint64_t threads = task_runtime::loop_participants();
  const uint64_t wanted = (threads + outer - 1) / outer;  // tiles per outer index
  if (wanted <= (inner + w - 1) / w) return static_cast<size_t>(w);
  const uint64_t narrow = ((inner + wanted - 1) / wanted + kNarrowest - 1) / kNarrowest * kNarrowest;
  return static_cast<size_t>(std::clamp(narrow, kNarrowest, w));
}

// tile(...) on every tile of the [outer, n, inner] block, over threads when
// the block is large; slices are independent, so the split changes no bit.
void tiles_split(const float* in, float* out, uint64_t outer, uint64_t n, uint64_t inner,
                 void (*tile)(const float*, float*, size_t, size_t, size_t)) {
  const size_t w = tile_lanes(outer, n, inner);
  const uint64_t per_outer = (inner + w - 1) / w;
  // Every value pays a library exponential (some 2.5 ns), so a task pays
  // for its wake-up at a quarter of the vector rows' share.
  constexpr uint64_t kTaskValues = kParallelScores / 4;
  const size_t min_tiles = static_cast<size_t>(kTaskValues / (n * w) + 1);
  task_runtime::for_each_range(static_cast<size_t>(outer * per_outer), min_tiles, [&](size_t first, size_t last) {
    for (size_t t = first; t < last; ++t) {
      const uint64_t o = t / per_outer, i0 = (t % per_outer) * w;
      const size_t base = static_cast<size_t>((o * n) * inner + i0);
      tile(in + base, out + base, static_cast<size_t>(n), static_cast<size_t>(inner),
           static_cast<size_t>(std::min<uint64_t>(w, inner - i0)));
    }
  });
}

}  // namespace

// body(o) for every outer index, over threads when the block is large.
template <class Body>
void slices_split(uint64_t outer, uint64_t per_outer, const Body& body) {
  const size_t min_outer = static_cast<size_t>(kParallelScores / std::max<uint64_t>(per_outer, 1) + 1);
  task_runtime::for_each_range(outer, min_outer, [&](size_t first, size_t last) {
    for (size_t o = first; o < last; ++o) body(o);
  });
}

namespace {

// The mask offset of the row with global index g (leading dimensions only).
int64_t mask_row_offset(const SoftmaxMask& mask, uint64_t g) {
  const size_t rank = mask.dims.size();
  int64_t offset = 0;
  for (size_t k = rank - 1; k-- > 0;) {
    const uint64_t d = mask.dims[k] == 0 ? 1 : mask.dims[k];
    offset += static_cast<int64_t>(g % d) * mask.strides[k];
    g /= d;
  }
  return offset;
}

[[noreturn]] void mask_out_of_bounds(int64_t offset, size_t len) {
  tarnel_ir::fault(tarnel_ir::cat("softmax: mask offset ", offset, " outside a mask of ", len, " values"));
}

float mask_value(std::span<const float> values, int64_t at) {
  if (at < 0 || static_cast<uint64_t>(at) >= values.size()) mask_out_of_bounds(at, values.size());
  return values[static_cast<size_t>(at)];
}

// The step before the mask: a product by a scale, or the true division a
// Div node makes (not a product by the reciprocal, which rounds otherwise).
struct Scaled {
  float scale;
  float operator()(float x) const { return x * scale; }
  bool identity() const { return scale == 1.0f; }
};
struct Divided {
  float divisor;
  float operator()(float x) const { return x / divisor; }
  bool identity() const { return false; }
};

// Scale and mask the rows of one block, read from `src` (the block itself or
// as many values elsewhere); row i of the block has global index
// first_row + i.
template <class Step>
void scale_and_mask(std::span<float> block, const float* src, uint64_t first_row, size_t cols,
                    const SoftmaxMask& mask, Step scale) {
  float* y = block.data();
  const size_t len = block.size();
  if (!mask.values) {
    if (!scale.identity()) {
      for (size_t i = 0; i < len; ++i) y[i] = scale(src[i]);
    } else if (src != y) {
      std::copy_n(src, len, y);
    }
    return;
  }
  const std::span<const float> values = *mask.values;
  const size_t rank = mask.dims.size();
  if (rank == 0) {
    const float m = mask_value(values, 0);
    for (size_t i = 0; i < len; ++i) y[i] = scale(src[i]) + m;
    return;
  }
  if (mask.strides.size() < rank) {
    tarnel_ir::fault(tarnel_ir::cat("softmax: ", mask.strides.size(), " mask strides for ", rank, " dimensions"));
  }
  const int64_t s = std::max<int64_t>(mask.strides[rank - 1], 0);
  const size_t rows = block.size() / cols;
  for (size_t r = 0; r < rows; ++r) {
    float* x = y + r * cols;
    const float* in = src + r * cols;
    const int64_t offset = mask_row_offset(mask, first_row + r);
    if (s == 0) {
      const float m = mask_value(values, offset);
      for (size_t j = 0; j < cols; ++j) x[j] = scale(in[j]) + m;
    } else if (s == 1) {
      if (offset < 0 || static_cast<uint64_t>(offset) + cols > values.size()) mask_out_of_bounds(offset, values.size());
      const float* m = values.data() + offset;
      if constexpr (std::is_same_v<Step, Divided>) {
        static const bool vector = has_isa(IsaTier::Avx2);
        if (vector) {
          avx2::divide_add(in, scale.divisor, m, x, cols);
          continue;
        }
      }
      for (size_t j = 0; j < cols; ++j) x[j] = scale(in[j]) + m[j];
    } else {
      for (size_t j = 0; j < cols; ++j) x[j] = scale(in[j]) + mask_value(values, offset + static_cast<int64_t>(j) * s);
    }
  }
}

}  // namespace

uint64_t chunk_rows(uint64_t rows, uint64_t n) {
  if (n > kChunkBytes / 4) return 1;
  return std::min(kChunkBytes / (4 * n), rows);
}

void record_softmax_route(uint64_t elements) {
  dispatch_ledger::record_with(dispatch_ledger::kSoftmaxRows, elements);
}

void softmax_row_scalar(const float* in, float* out, size_t n, size_t stride) {
  float m = kNegInf;
  for (size_t k = 0; k < n; ++k) {
    const float x = in[k * stride];
    if (x > m) m = x;
  }
  float s = 0.0f;
  for (size_t k = 0; k < n; ++k) {
    const float e = ::expf(in[k * stride] - m);
    out[k * stride] = e;
    s += e;
  }
  const float inv = 1.0f / s;
  for (size_t k = 0; k < n; ++k) out[k * stride] *= inv;
}

void softmax_rows_serial_out_native(std::span<const float> input, std::span<float> output, size_t n) {
  if (n == 0) tarnel_ir::fault("softmax: row length must be non-zero");
  const size_t rows = std::min(rows_in(input.size(), n), rows_in(output.size(), n));
  covered(rows, n, 1, input.size(), output.size());
  rows_of(input.data(), output.data(), rows, n);
}

void softmax_rows_serial_native(std::span<float> values, size_t n) {
  if (n == 0) tarnel_ir::fault("softmax: row length must be non-zero");
  const size_t rows = rows_in(values.size(), n);
  covered(rows, n, 1, values.size(), values.size());
  rows_of(values.data(), values.data(), rows, n);
}

bool scaled_softmax_rows_native(std::span<float> values, size_t n, float scale) {
  static const bool wide = has_isa(IsaTier::Avx512), narrow = has_isa(IsaTier::Avx2);
  if (n == 0 || values.size() % n != 0 || values.size() / n > kScaledRows) {
    tarnel_ir::fault(tarnel_ir::cat("softmax: ", values.size(), " scores are not up to ", kScaledRows, " rows of ", n));
  }
  if (!narrow || !(scale > 0.0f) || !std::isfinite(scale)) return false;
  if (!wide) return avx2::scaled_softmax_rows(values.data(), values.size() / n, n, scale);
  return avx512::scaled_softmax_rows(values.data(), values.size() / n, n, scale);
}

void softmax_rows(std::span<const float> input, std::span<float> output, uint64_t rows, uint64_t n) {
  if (rows == 0 || n == 0) return;
  const size_t total = covered(rows, n, 1, input.size(), output.size());
  input = input.first(total);
  output = output.first(total);
  if (!split_worthwhile(rows, n)) {
    record_softmax_route(total);
    return softmax_rows_serial_out_native(input, output, n);
  }
  const size_t chunk = static_cast<size_t>(chunk_rows(rows, n) * n);
  task_runtime::chunk_runs_mut(output, chunk, [&](size_t first_chunk, std::span<float> run) {
    record_softmax_route(run.size());
    softmax_rows_serial_out_native(input.subspan(first_chunk * chunk, run.size()), run, n);
  });
}

void softmax_rows_f16(const tarnel_ir::f16* input, tarnel_ir::f16* output, uint64_t rows, uint64_t n) {
  if (rows == 0 || n == 0) return;
  const uint64_t h = chunk_rows(rows, n);
  const uint64_t chunks = (rows + h - 1) / h;
  const size_t min_chunks = split_worthwhile(rows, n) ? 1 : static_cast<size_t>(chunks);
  task_runtime::for_each_range(static_cast<size_t>(chunks), min_chunks, [&](size_t first, size_t last) {
    std::vector<float> scratch(static_cast<size_t>(h * n));
    for (size_t c = first; c < last; ++c) {
      const size_t r0 = static_cast<size_t>(c * h), len = static_cast<size_t>(std::min<uint64_t>(h, rows - r0) * n);
      const std::span<float> block(scratch.data(), len);
      dtype::widen_f16_slice_into(std::span(input + r0 * n, len), block);
      record_softmax_route(len);
      softmax_rows_serial_native(block, static_cast<size_t>(n));
      dtype::narrow_f16_slice_into(block, std::span(output + r0 * n, len));
    }
  });
}

void softmax_slices(std::span<const float> input, std::span<float> output, uint64_t outer, uint64_t n,
                    uint64_t inner) {
  if (outer == 0 || n == 0 || inner == 0) return;
  if (inner == 1) return softmax_rows(input, output, outer, n);
  covered(outer, n, inner, input.size(), output.size());
  tiles_split(input.data(), output.data(), outer, n, inner, softmax_tile);
}

namespace {

// The run's rows through avx512::divided_masked_softmax_rows (or the 8-lane
// row where the CPU has AVX2 alone), in the blocks of the general route (one
// ledger record each), where the mask gives every row a contiguous row of
// its own; false (nothing written) otherwise. The division, the mask and the maxima share one pass
// over the scores instead of a pass that stores the masked scores and one
// that reads them back for their maxima.
bool divided_rows_wide(std::span<float> run, const float* src, uint64_t first_row, size_t cols,
                       const SoftmaxMask& mask, float divisor, size_t block) {
  static const bool wide = has_isa(IsaTier::Avx512), narrow = has_isa(IsaTier::Avx2);
  if (!narrow || !mask.values || mask.dims.empty() || mask.strides.size() < mask.dims.size() ||
      mask.strides[mask.dims.size() - 1] != 1) {
    return false;
  }
  const std::span<const float> values = *mask.values;
  const size_t rows = run.size() / cols;
  for (size_t r = 0; r < rows; r += block) {
    const size_t h = std::min(block, rows - r);
    record_softmax_route(h * cols);
    for (size_t g = 0; g < h; g += kScaledRows) {
      const size_t count = std::min(kScaledRows, h - g);
      const float* masks[kScaledRows];
      for (size_t k = 0; k < count; ++k) {
        const int64_t offset = mask_row_offset(mask, first_row + r + g + k);
        if (offset < 0 || static_cast<uint64_t>(offset) + cols > values.size()) {
          mask_out_of_bounds(offset, values.size());
        }
        masks[k] = values.data() + offset;
      }
      const size_t at = (r + g) * cols;
      if (wide) {
        avx512::divided_masked_softmax_rows(src + at, run.data() + at, count, cols, divisor, masks);
        continue;
      }
      for (size_t k = 0; k < count; ++k) {
        avx2::divided_masked_softmax_row(src + at + k * cols, run.data() + at + k * cols, cols, divisor, masks[k]);
      }
    }
  }
  return true;
}

// `src` holds the run's scores (it may be the run itself).
template <class Step>
void step_mask_softmax_serial(std::span<float> run, const float* src, uint64_t first_row, uint64_t cols,
                              const SoftmaxMask& mask, Step scale) {
  if (cols == 0) tarnel_ir::fault("softmax: row length must be non-zero");
  if (cols > run.size()) return;
  const size_t rows = run.size() / cols;
  const size_t block = cols <= kChunkBytes / 4 ? std::min<size_t>(kChunkBytes / (4 * cols), rows) : 1;
  if constexpr (std::is_same_v<Step, Divided>) {
    if (divided_rows_wide(run, src, first_row, cols, mask, scale.divisor, block)) return;
  }
  for (size_t r = 0; r < rows; r += block) {
    const size_t h = std::min(block, rows - r);
    const std::span<float> b = run.subspan(r * cols, h * cols);
    scale_and_mask(b, src + r * cols, first_row + r, cols, mask, scale);
    record_softmax_route(b.size());
    softmax_rows_serial_native(b, cols);
  }
}

template <class Step>
void step_mask_softmax_rows(const float* src, std::span<float> scores, uint64_t rows, uint64_t cols,
                            const SoftmaxMask& mask, Step scale) {
  if (rows == 0 || cols == 0) return;
  if (!split_worthwhile(rows, cols)) return step_mask_softmax_serial(scores, src, 0, cols, mask, scale);
  const uint64_t h = chunk_rows(rows, cols);
  task_runtime::chunks_mut(scores, static_cast<size_t>(h * cols), 1, [&](size_t c, std::span<float> chunk) {
    step_mask_softmax_serial(chunk, src + c * h * cols, c * h, cols, mask, scale);
  });
}

}  // namespace

void scale_mask_softmax_serial(std::span<float> run, uint64_t first_row, uint64_t cols, const SoftmaxMask& mask,
                               float scale) {
  step_mask_softmax_serial(run, run.data(), first_row, cols, mask, Scaled{scale});
}

void scale_mask_softmax_rows(std::span<float> scores, uint64_t rows, uint64_t cols, const SoftmaxMask& mask,
                             float scale) {
  step_mask_softmax_rows(scores.data(), scores, rows, cols, mask, Scaled{scale});
}

void divide_mask_softmax_rows(std::span<const float> input, std::span<float> output, uint64_t rows, uint64_t cols,
                              const SoftmaxMask& mask, float divisor) {
  if (rows == 0 || cols == 0) return;
  covered(rows, cols, 1, input.size(), output.size());
  step_mask_softmax_rows(input.data(), output, rows, cols, mask, Divided{divisor});
}

}  // namespace tarnel_ep_cpu::kernels::softmax

namespace tarnel_ep_cpu::kernels::log_softmax {

void log_softmax_slices(std::span<const float> input, std::span<float> output, uint64_t outer, uint64_t n,
                        uint64_t inner) {
  if (outer == 0 || n == 0 || inner == 0) return;
  const uint64_t total = outer * n * inner;
  if (total / inner / n != outer || total > input.size() || total > output.size()) {
    tarnel_ir::fault(tarnel_ir::cat("log_softmax: a block of ", outer, " x ", n, " x ", inner,
                                    " values exceeds its slices (", input.size(), " in, ", output.size(), " out)"));
  }
  // Contiguous rows take the vector row, as softmax does: the strided loop
  // pays a library exponential per element.
  if (inner == 1 && has_isa(IsaTier::Avx2)) {
    static const bool wide = has_isa(IsaTier::Avx512);
    if (!wide) {
      return softmax::slices_split(outer, n, [&](uint64_t o) {
        softmax::avx2::log_softmax_row(input.data() + o * n, output.data() + o * n, n);
      });
    }
    // Groups of four rows, which the 16-lane body takes side by side.
    constexpr uint64_t kGroup = 4;
    return softmax::slices_split((outer + kGroup - 1) / kGroup, kGroup * n, [&](uint64_t g) {
      const uint64_t first = g * kGroup, count = std::min(kGroup, outer - first);
      softmax::avx512::log_softmax_rows(input.data() + first * n, output.data() + first * n, count, n);
    });
  }
  softmax::tiles_split(input.data(), output.data(), outer, n, inner, softmax::log_softmax_tile);
}

}  // namespace tarnel_ep_cpu::kernels::log_softmax
