// The blocked prefill route of the attention core.
#include "ep_cpu/kernels/attention/sdpa_blocked.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/attention/head_major.h"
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

// C[M, N] (row stride N) = A[M, K] (rows read where they lie) x B[K, N] with
// B laid out as 16-column panels, panel p holding B[k, 16p ..] at
// (p * K + k) * 16, slots past N zero: on the calling thread, through the
// GEMM engine's column tasks, which read each K block of a panel as a strip
// in place. Keys and values are laid out so once per KV head instead of
// being packed again for every block of query rows.
void product_panels(const float* a, const float* panels, float* c, size_t M, size_t K, size_t N) {
  namespace xs = matmul::x86_sgemm;
  const std::span<const float> rows(a, M * K);
  for (size_t first = 0; first < N; first += kTaskCols) {
    auto strips = [&](float*, size_t col, size_t, size_t kb, size_t) {
      return xs::StripSource{panels + (col / kLanes * K + kb) * kLanes, K * kLanes};
    };
    xs::column_task(xs::RowsOfA{rows}, c, M, K, N, first, std::min(N - first, kTaskCols), strips);
  }
}

// Panels of B = K^T for one KV head's keys [T, D]: panel p holds keys 16p
// .. 16p + 15 side by side for every d.
void key_panels(const float* keys, size_t T, size_t D, float* dst) {
  for (size_t p = 0; p * kLanes < T; ++p) {
    const size_t ncols = std::min(kLanes, T - p * kLanes);
    for (size_t kb = 0; kb < D; kb += matmul::x86_sgemm::kKBlock) {
      const size_t kc = std::min(D - kb, matmul::x86_sgemm::kKBlock);
      matmul::x86_sgemm::avx2::pack_nt_strip(keys, D, p * kLanes, kb, kc, ncols, dst + (p * D + kb) * kLanes);
    }
  }
}

// Panels of B = V for one KV head's values [T, Dv]: panel p holds columns
// 16p .. 16p + 15 of every value row.
void value_panels(const float* values, size_t T, size_t Dv, float* dst) {
  for (size_t p = 0; p * kLanes < Dv; ++p) {
    const size_t c0 = p * kLanes, ncols = std::min(kLanes, Dv - c0);
    float* panel = dst + p * T * kLanes;
    for (size_t t = 0; t < T; ++t) {
      const float* src = values + t * Dv + c0;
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

void sdpa_f32_blocked(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                      std::span<float> out) {
  if (in.kv_heads == 0 || in.heads / in.kv_heads == 0) {
    tarnel_ir::fault(tarnel_ir::cat("attention core: kv_heads ", in.kv_heads, " does not divide heads ", in.heads));
  }
  const uint64_t group = in.heads / in.kv_heads;
  const uint64_t B = in.batch, N = in.heads, G = in.kv_heads, S = in.q_len, T = in.kv_len;
  const uint64_t D = in.head_size, Dv = in.v_head_size;
  require(in.q.size() >= B * N * S * D, "query rows");
  require(in.k.size() >= B * G * T * D, "key rows");
  require(in.v.size() >= B * G * T * Dv, "value rows");
  require(out.size() == B * N * S * Dv, "output");
  const float score_scale = opt.scale_on_inputs ? std::sqrt(opt.scale) * std::sqrt(opt.scale) : opt.scale;
  const uint64_t block = std::clamp<uint64_t>(kBlockScores / T, 1, kBlockRows);
  const uint64_t blocks = (S + block - 1) / block;

  // Keys and values laid out once per KV head as the products' right
  // operands. The second product multiplies every value by its weight, and
  // a weight of 0 times an infinite or NaN value is NaN where the rows skip
  // the key: a head's keys with a non-finite value are left out of its value
  // panels (their slots zeroed) and added to each row whose weight for them
  // is not 0 after the product.
  const uint64_t key_len = (T + kLanes - 1) / kLanes * kLanes * D;
  const uint64_t value_len = (Dv + kLanes - 1) / kLanes * kLanes * T;
  std::vector<float> kp = attention_operands::take_floats(B * G * key_len);
  std::vector<float> vp = attention_operands::take_floats(B * G * value_len);
  const attention_operands::RecycleOnExit recycled{&kp, &vp};
  std::vector<std::vector<uint64_t>> odd_keys(B * G);
  const RowKernels& kernels = row_kernels();
  task_runtime::for_each_range(B * G, 1, [&](size_t first, size_t last) {
    for (size_t plane = first; plane < last; ++plane) {
      key_panels(in.k.data() + plane * T * D, T, D, kp.data() + plane * key_len);
      const float* src = in.v.data() + plane * T * Dv;
      float* dst = vp.data() + plane * value_len;
      value_panels(src, T, Dv, dst);
      if (kernels.all_finite(src, T * Dv)) continue;
      for (uint64_t t = 0; t < T; ++t) {
        const float* row = src + t * Dv;
        if (std::all_of(row, row + Dv, [](float x) { return std::isfinite(x); })) continue;
        odd_keys[plane].push_back(t);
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
      const uint64_t rows = std::min(block, S - s0), g = h / group;
      const uint64_t q_row = (b * N + h) * S + s0;
      const std::span<float> sc = scores.first(rows * T);
      product_panels(in.q.data() + q_row * D, kp.data() + (b * G + g) * key_len, sc.data(), rows, D, T);
      for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t s = s0 + r;
        const std::span<float> row = sc.subspan(r * T, T);
        kernels.scale(row.data(), T, score_scale);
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
        // The softmax library's vector row, whose sum runs in lanes; a row
        // with no score above -infinity keeps the core's answer.
        if (kernels.max_ignoring_nan(row.data(), T) <= -std::numeric_limits<float>::infinity()) {
          softmax_row(kernels, row);
        } else {
          softmax::softmax_rows_serial_native(row, T);
        }
      }
      product_panels(sc.data(), vp.data() + (b * G + g) * value_len, out.data() + q_row * Dv, rows, T, Dv);
      for (const uint64_t t : odd_keys[b * G + g]) {
        const float* value = in.v.data() + ((b * G + g) * T + t) * Dv;
        for (uint64_t r = 0; r < rows; ++r) {
          const float w = sc[r * T + t];
          if (w == 0.0f) continue;
          float* o = out.data() + (q_row + r) * Dv;
          for (uint64_t d = 0; d < Dv; ++d) o[d] += w * value[d];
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
