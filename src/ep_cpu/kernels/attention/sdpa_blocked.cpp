// The blocked prefill route of the attention core.
#include "ep_cpu/kernels/attention/sdpa_blocked.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "ep_cpu/backend.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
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
// Column panel width of the products (the engine's widest).
constexpr size_t kPanel = 256;
// Edge of the tiles of the value transposition.
constexpr uint64_t kTile = 16;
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

// A block's scores and packed rows, kept by each thread between calls.
struct BlockScratch {
  RawBuffer scores, packed;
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
    for (RawBuffer* b : {&block_scratch().scores, &block_scratch().packed}) {
      if (b->capacity() > kKeptFloats) b->release();
    }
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

// C[M, N] = A[M, K] x W^T (W stored [N, K]) on the calling thread, through the
// GEMM engine's packed panels; `scratch` holds the packed A.
void product_nt(std::span<const float> a, std::span<const float> w, std::span<float> c, size_t M, size_t K, size_t N,
                RawBuffer& scratch) {
  const std::span<float> packed = scratch.take(matmul::x86_sgemm::packed_a_len(M, K));
  // pack_a leaves the rows past M of the last panel alone: only they need
  // zeros.
  const size_t full = M / matmul::x86_sgemm::kPanelRows * matmul::x86_sgemm::kPanelRows * K;
  std::fill(packed.begin() + static_cast<ptrdiff_t>(full), packed.end(), 0.0f);
  matmul::x86_sgemm::pack_a(a, packed, M, K);
  for (size_t p = 0; p * kPanel < N; ++p) matmul::x86_sgemm::sgemm_simd_nt_panel(packed, w, c, M, N, K, kPanel, p);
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
  float score_scale = opt.scale;
  if (opt.scale_on_inputs) {
    const float r = std::sqrt(opt.scale);
    score_scale = r * r;
  }
  const uint64_t block = std::clamp<uint64_t>(kBlockScores / T, 1, kBlockRows);
  const uint64_t blocks = (S + block - 1) / block;

  // Values as [B, G, Dv, T], so that both products read their right operand
  // by rows. The second product multiplies every value by its weight, and a
  // weight of 0 times an infinite or NaN value is NaN where the rows skip
  // the key: a plane's keys with a non-finite value are left out of the copy
  // (their columns zeroed) and added to each row whose weight for them is not
  // 0 after the product. A plane of finite values is copied as it is.
  std::vector<float> vt(B * G * Dv * T);
  std::vector<std::vector<uint64_t>> odd_keys(B * G);
  task_runtime::for_each_range(B * G, 1, [&](size_t first, size_t last) {
    for (size_t plane = first; plane < last; ++plane) {
      const float* src = in.v.data() + plane * T * Dv;
      float* dst = vt.data() + plane * Dv * T;
      bool finite = true;
      // In tiles, so that the strided side stays within a few cache lines.
      for (uint64_t t0 = 0; t0 < T; t0 += kTile) {
        for (uint64_t d0 = 0; d0 < Dv; d0 += kTile) {
          const uint64_t t1 = std::min(T, t0 + kTile), d1 = std::min(Dv, d0 + kTile);
          for (uint64_t t = t0; t < t1; ++t) {
            for (uint64_t d = d0; d < d1; ++d) {
              const float x = src[t * Dv + d];
              finite &= std::fabs(x) <= std::numeric_limits<float>::max();
              dst[d * T + t] = x;
            }
          }
        }
      }
      if (finite) continue;
      for (uint64_t t = 0; t < T; ++t) {
        const float* row = src + t * Dv;
        if (std::all_of(row, row + Dv, [](float x) { return std::isfinite(x); })) continue;
        odd_keys[plane].push_back(t);
        for (uint64_t d = 0; d < Dv; ++d) dst[d * T + t] = 0.0f;
      }
    }
  });

  const RowKernels& kernels = row_kernels();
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
      product_nt(in.q.subspan(q_row * D, rows * D), in.k.subspan((b * G + g) * T * D, T * D), sc, rows, D, T,
                 scratch.packed);
      for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t s = s0 + r;
        const std::span<float> row = sc.subspan(r * T, T);
        for (float& x : row) x *= score_scale;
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
      product_nt(sc, std::span<const float>(vt).subspan((b * G + g) * Dv * T, Dv * T),
                 out.subspan(q_row * Dv, rows * Dv), rows, T, Dv, scratch.packed);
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
