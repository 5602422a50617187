// The blocked prefill route of the attention core.
#include "ep_cpu/kernels/attention/sdpa_blocked.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/attention/head_major.h"
#include "ep_cpu/kernels/attention/sdpa_isa.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/kernels/softmax/softmax_rows.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::sdpa {

namespace {

// Query rows per block (a multiple of the engine's 12-row register tile), and
// the most scores one block keeps (256 KiB).
constexpr uint64_t kBlockRows = 72;
constexpr uint64_t kBlockScores = 65536;
// Below this many query rows per head the row path reads keys no more often.
constexpr uint64_t kMinQueryRows = 8;

// A growable f32 buffer whose contents are never initialised: every user
// writes what it reads.
class RawBuffer {
 public:
  std::span<float> take(size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<float[]>(n);
      capacity_ = n;
    }
    return {data_.get(), n};
  }
  size_t capacity() const { return capacity_; }
  void release() {
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<float[]> data_;
  size_t capacity_ = 0;
};

// A block's scores, kept by each thread between calls.
struct BlockScratch {
  RawBuffer scores;
};
BlockScratch& block_scratch() {
  thread_local BlockScratch s;
  return s;
}
// Buffers above this many floats (4 MiB) are not kept.
constexpr size_t kKeptFloats = size_t{1} << 20;

// Marks the thread's kept scratch as in use for one task's run of blocks.
class ScratchUse {
 public:
  ScratchUse() : kept(!busy()) { busy() = true; }
  ~ScratchUse() {
    if (!kept) return;
    busy() = false;
    if (block_scratch().scores.capacity() > kKeptFloats) block_scratch().scores.release();
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;
  const bool kept;

 private:
  static bool& busy() {
    thread_local bool b = false;
    return b;
  }
};

// Columns a product task sweeps at once (the engine's widest task).
constexpr size_t kTaskCols = matmul::x86_sgemm::kMaxTaskStrips * matmul::x86_sgemm::kStripCols;
constexpr size_t kLanes = matmul::x86_sgemm::kStripCols;

// C[M, N] (row stride ldc) = A[M, K] (rows read where they lie, lda apart) x B[K, N] with
// B laid out as 16-column panels, panel p holding B[k, 16p ..] at
// (p * K + k) * 16, slots past N zero: on the calling thread, through the
// GEMM engine's column tasks, which read each K block of a panel as a strip
// in place. Keys and values are laid out so once per KV head instead of
// being packed again for every block of query rows.
void product_panels(const float* a, size_t lda, const float* panels, float* c, size_t ldc, size_t M, size_t K,
                    size_t N) {
  namespace xs = matmul::x86_sgemm;
  const std::span<const float> rows(a, (M - 1) * lda + K);
  for (size_t first = 0; first < N; first += kTaskCols) {
    auto strips = [&](float*, size_t col, size_t, size_t kb, size_t) {
      return xs::StripSource{panels + (col / kLanes * K + kb) * kLanes, K * kLanes};
    };
    xs::column_task(xs::RowsOfA{rows, lda, ldc}, c, M, K, N, first, std::min(N - first, kTaskCols), strips);
  }
}

// C[M, N] (row stride ldc) = A[M, K] x B[K, N], both read where they lie
// (rows lda and ldb apart), tile by tile in the engine's K blocks: the bits
// of product_panels on B's panels, without laying B out. The value rows
// are the right operand as they are.
void product_direct(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t M,
                    size_t K, size_t N) {
  namespace xs = matmul::x86_sgemm;
  const bool wide = xs::use_avx512_strips();
  const size_t tile_rows = wide ? 2 * xs::kPanelRows : xs::kPanelRows;
  const size_t tile_cols = wide ? 2 * kLanes : kLanes;
  const auto tile = wide ? xs::avx512::direct_12x32 : xs::avx2::direct_6x16;
  for (size_t kb = 0; kb < K; kb += xs::kKBlock) {
    const size_t kc = std::min(K - kb, xs::kKBlock);
    for (size_t i = 0; i < M; i += tile_rows) {
      for (size_t j = 0; j < N; j += tile_cols) {
        tile(a + i * lda + kb, lda, b + kb * ldb + j, ldb, c + i * ldc + j, ldc, kc, std::min(tile_rows, M - i),
             std::min(tile_cols, N - j), kb == 0);
      }
    }
  }
}

// Panels of B = K^T for one KV head's keys [T, D] (rows ld apart): panel p
// holds keys 16p .. 16p + 15 side by side for every d.
void key_panels(const float* keys, size_t ld, size_t T, size_t D, float* dst) {
  // The 8-row transposes of the engine's packer took 3% of a 512-token call.
  static const bool wide = has_isa(IsaTier::Avx512);
  if (wide) return avx512::key_panels(keys, ld, T, D, dst);
  for (size_t p = 0; p * kLanes < T; ++p) {
    const size_t ncols = std::min(kLanes, T - p * kLanes);
    for (size_t kb = 0; kb < D; kb += matmul::x86_sgemm::kKBlock) {
      const size_t kc = std::min(D - kb, matmul::x86_sgemm::kKBlock);
      matmul::x86_sgemm::avx2::pack_nt_strip(keys, ld, p * kLanes, kb, kc, ncols, dst + (p * D + kb) * kLanes);
    }
  }
}

// Panels of B = V for one KV head's values [T, Dv] (rows ld apart): panel p
// holds columns 16p .. 16p + 15 of every value row.
void value_panels(const float* values, size_t ld, size_t T, size_t Dv, float* dst) {
  for (size_t p = 0; p * kLanes < Dv; ++p) {
    const size_t c0 = p * kLanes, ncols = std::min(kLanes, Dv - c0);
    float* panel = dst + p * T * kLanes;
    for (size_t t = 0; t < T; ++t) {
      const float* src = values + t * ld + c0;
      float* row = panel + t * kLanes;
      if (ncols == kLanes) {
        std::memcpy(row, src, kLanes * sizeof(float));
      } else {
        std::copy(src, src + ncols, row);
        std::fill(row + ncols, row + kLanes, 0.0f);
      }
    }
  }
}

}  // namespace

bool blocked_route_serves(const SdpaInputs& in, const QkCapture& capture) {
  // The products run on the vector engine: a GEMM backend forced to the
  // portable one keeps attention on the core's rows as well.
  return CpuBackend::auto_detect() == CpuBackend::Simd && capture.stage == kCaptureNone && in.q_len >= kMinQueryRows && in.kv_len > 0 && in.head_size > 0 &&
         in.v_head_size > 0;
}

OperandLayouts head_major_layouts(const SdpaInputs& in) {
  const uint64_t N = in.heads, G = in.kv_heads, S = in.q_len, T = in.kv_len, D = in.head_size;
  const uint64_t Dv = in.v_head_size;
  return {{N * S * D, S * D, D}, {G * T * D, T * D, D}, {G * T * Dv, T * Dv, Dv}, {N * S * Dv, S * Dv, Dv}};
}

RowLayout token_major(uint64_t seq, uint64_t head_size, uint64_t stride) {
  return {seq * stride, head_size, stride};
}

void sdpa_f32_blocked(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                      std::span<float> out) {
  sdpa_f32_blocked(in, head_major_layouts(in), opt, bias, mask, out);
}

namespace {

// The values one layout reaches: the end of its last row.
uint64_t reach(const RowLayout& l, uint64_t batch, uint64_t planes, uint64_t len, uint64_t width) {
  return (batch - 1) * l.batch + (planes - 1) * l.head + (len - 1) * l.row + width;
}

// Rows a block finishes before the softmax takes them together (the vector
// softmax runs four rows side by side).
constexpr uint64_t kSoftmaxRows = softmax::kScaledRows;

}  // namespace

void sdpa_f32_blocked(const SdpaInputs& in, const OperandLayouts& layouts, const SdpaOptions& opt,
                      const AttnBias& bias, const KeyMask& mask, std::span<float> out) {
  if (in.kv_heads == 0 || in.heads / in.kv_heads == 0) {
    tarnel_ir::fault(tarnel_ir::cat("attention core: kv_heads ", in.kv_heads, " does not divide heads ", in.heads));
  }
  const uint64_t group = in.heads / in.kv_heads;
  const uint64_t B = in.batch, N = in.heads, G = in.kv_heads, S = in.q_len, T = in.kv_len;
  const uint64_t D = in.head_size, Dv = in.v_head_size;
  if (B == 0 || N == 0 || S == 0 || T == 0 || D == 0 || Dv == 0) return;
  const RowLayout &lq = layouts.q, &lk = layouts.k, &lv = layouts.v, &lo = layouts.out;
  require(in.q.size() >= reach(lq, B, N, S, D), "query rows");
  require(in.k.size() >= reach(lk, B, G, T, D), "key rows");
  require(in.v.size() >= reach(lv, B, G, T, Dv), "value rows");
  require(out.size() >= reach(lo, B, N, S, Dv), "output");
  const float score_scale = opt.scale_on_inputs ? std::sqrt(opt.scale) * std::sqrt(opt.scale) : opt.scale;
  const uint64_t block = std::clamp<uint64_t>(kBlockScores / T, 1, kBlockRows);
  const uint64_t blocks = (S + block - 1) / block;
  // Whether a score may change after its scaling (else the scaling pass
  // finds each row's maximum).
  const bool later_terms = opt.softcap || opt.causal || !bias.is_identity() || !mask.is_identity();

  // Keys laid out once per KV head as the first product's right operand;
  // the second reads the value rows where they lie. It multiplies every
  // value by its weight, and a weight of 0 times an infinite or NaN value is
  // NaN where the rows skip the key: a head with a non-finite value has its
  // values laid out as panels instead, those keys left out (their slots
  // zeroed) and added to each row whose weight for them is not 0 after the
  // product.
  const uint64_t key_len = (T + kLanes - 1) / kLanes * kLanes * D;
  const uint64_t value_len = (Dv + kLanes - 1) / kLanes * kLanes * T;
  std::vector<float> kp = attention_operands::take_floats(B * G * key_len);
  const attention_operands::RecycleOnExit recycled{&kp};
  // Value panels of the heads with a non-finite value only.
  std::vector<std::vector<float>> value_panel(B * G);
  std::vector<std::vector<uint64_t>> odd_keys(B * G);
  const RowKernels& kernels = row_kernels();
  auto value_row = [&](uint64_t plane, uint64_t t) { return in.v.data() + lv.at(plane / G, plane % G, t); };
  task_runtime::for_each_range(B * G, 1, [&](size_t first, size_t last) {
    for (size_t plane = first; plane < last; ++plane) {
      key_panels(in.k.data() + lk.at(plane / G, plane % G, 0), lk.row, T, D, kp.data() + plane * key_len);
      const float* src = value_row(plane, 0);
      if (lv.row == Dv && kernels.all_finite(src, T * Dv)) continue;
      for (uint64_t t = 0; t < T; ++t) {
        if (!kernels.all_finite(value_row(plane, t), Dv)) odd_keys[plane].push_back(t);
      }
      if (odd_keys[plane].empty()) continue;
      value_panel[plane].resize(value_len);
      float* dst = value_panel[plane].data();
      value_panels(src, lv.row, T, Dv, dst);
      for (const uint64_t t : odd_keys[plane]) {
        for (uint64_t d = 0; d < Dv; ++d) dst[(d / kLanes * T + t) * kLanes + d % kLanes] = 0.0f;
      }
    }
  });

  task_runtime::for_each_range(B * N * blocks, 1, [&](size_t first, size_t last) {
    // A thread that runs another call's block meanwhile (nested in a wait)
    // takes fresh buffers instead of the kept ones.
    BlockScratch fresh;
    ScratchUse use;
    BlockScratch& scratch = use.kept ? block_scratch() : fresh;
    const std::span<float> scores = scratch.scores.take(block * T);
    for (size_t item = first; item < last; ++item) {
      const uint64_t b = item / (N * blocks), h = (item / blocks) % N, s0 = (item % blocks) * block;
      const uint64_t rows = std::min(block, S - s0), g = h / group, plane = b * G + g;
      const std::span<float> sc = scores.first(rows * T);
      product_panels(in.q.data() + lq.at(b, h, s0), lq.row, kp.data() + plane * key_len, sc.data(), T, rows, D,
                     T);
      for (uint64_t r0 = 0; r0 < rows; r0 += kSoftmaxRows) {
        const uint64_t count = std::min(kSoftmaxRows, rows - r0);
        // Scores that only need their scale take it inside the softmax.
        if (!later_terms && softmax::scaled_softmax_rows_native(sc.subspan(r0 * T, count * T), T, score_scale)) {
          continue;
        }
        bool some_row_empty = false;
        for (uint64_t r = r0; r < r0 + count; ++r) {
          const uint64_t s = s0 + r;
          const std::span<float> row = sc.subspan(r * T, T);
          float top = kernels.scale_max(row.data(), T, score_scale);
          if (opt.softcap) {
            const float c = *opt.softcap;
            for (float& x : row) x = std::tanh(x / c) * c;
          }
          bias.add_row(b, h, s, row);
          mask.add_row(b, s, row);
          if (opt.causal) {
            const int64_t last_key = static_cast<int64_t>(s) + opt.causal_offset;
            const uint64_t limit = last_key < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(last_key) + 1, T);
            std::fill(row.begin() + static_cast<ptrdiff_t>(limit), row.end(), opt.causal_fill);
          }
          if (later_terms) top = kernels.max_ignoring_nan(row.data(), T);
          some_row_empty = some_row_empty || top <= kNegInf;
        }
        // The softmax library's vector rows, whose sums run in lanes, a few
        // rows side by side (each row's bits are those it has alone); a row
        // with no score above -infinity keeps the core's answer.
        const std::span<float> group_rows = sc.subspan(r0 * T, count * T);
        if (!some_row_empty) {
          softmax::softmax_rows_serial_native(group_rows, T);
          continue;
        }
        for (uint64_t r = 0; r < count; ++r) {
          const std::span<float> row = group_rows.subspan(r * T, T);
          if (kernels.max_ignoring_nan(row.data(), T) <= kNegInf) {
            softmax_row(kernels, row);
          } else {
            softmax::softmax_rows_serial_native(row, T);
          }
        }
      }
      float* o = out.data() + lo.at(b, h, s0);
      if (odd_keys[plane].empty()) {
        product_direct(sc.data(), T, value_row(plane, 0), lv.row, o, lo.row, rows, T, Dv);
      } else {
        product_panels(sc.data(), T, value_panel[plane].data(), o, lo.row, rows, T, Dv);
      }
      for (const uint64_t t : odd_keys[plane]) {
        const float* value = value_row(plane, t);
        for (uint64_t r = 0; r < rows; ++r) {
          const float w = sc[r * T + t];
          if (w == 0.0f) continue;
          float* orow = o + r * lo.row;
          for (uint64_t d = 0; d < Dv; ++d) orow[d] += w * value[d];
        }
      }
    }
  });
}

void sdpa_f32_prefill(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                      std::span<float> out, const QkCapture& capture) {
  if (blocked_route_serves(in, capture)) {
    sdpa_f32_blocked(in, opt, bias, mask, out);
  } else {
    sdpa_f32(in, opt, bias, mask, out, capture);
  }
}

}  // namespace tarnel_ep_cpu::kernels::sdpa
