// The attention core: the SIMD rows (serial or split over the task runtime)
// and the scalar path that also captures scores.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::sdpa {

namespace {

// Below this many multiply-adds a call stays on the calling thread; each task
// takes at least kTaskWork of them, in whole rows.
constexpr uint64_t kParallelWork = 4194304;
constexpr uint64_t kTaskWork = 65536;

uint64_t group_of(const SdpaInputs& in) {
  if (in.kv_heads == 0) tarnel_ir::fault("attention core: kv_heads is 0");
  const uint64_t group = in.heads / in.kv_heads;
  if (group == 0) tarnel_ir::fault(tarnel_ir::cat("attention core: kv_heads ", in.kv_heads, " exceeds heads ", in.heads));
  return group;
}

// First key the causal boundary hides for query position s (kv_len when none).
uint64_t causal_limit(const SdpaOptions& opt, uint64_t s, uint64_t kv_len) {
  if (!opt.causal) return kv_len;
  const int64_t last = static_cast<int64_t>(s) + opt.causal_offset;  // last visible key
  if (last < 0) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(last) + 1, kv_len);
}

}  // namespace

// Softmax of the row in place, two passes over the stored scores. A row with
// no score above -infinity has no weights: zeros, or NaN throughout when a
// NaN score is among them, so that a NaN row reads the same on every path.
void softmax_row(const RowKernels& k, std::span<float> scores) {
  const float m = k.max_ignoring_nan(scores.data(), scores.size());
  if (m <= -std::numeric_limits<float>::infinity()) {
    const float fill = any_nan(scores) ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
    std::fill(scores.begin(), scores.end(), fill);
    return;
  }
  k.exp_shifted(scores.data(), scores.size(), m);
  float sum = 0.0f;
  for (float w : scores) sum += w;
  const float inv = 1.0f / sum;
  for (float& w : scores) w *= inv;
}

void AttnBias::add_row(uint64_t batch, uint64_t head, uint64_t query, std::span<float> scores) const {
  for (size_t t = 0; t < scores.size(); ++t) scores[t] += at(batch, head, query, t);
}

void KeyMask::add_row(uint64_t batch, uint64_t query, std::span<float> scores) const {
  for (size_t t = 0; t < scores.size(); ++t) scores[t] += at(batch, query, t);
}

namespace detail {

std::vector<float>& row_scores_slot() {
  thread_local std::vector<float> slot;
  return slot;
}

void release_row_scores(std::vector<float>& scores) {
  if (scores.capacity() <= kKeptRowScores) row_scores_slot() = std::move(scores);
}

}  // namespace detail

void sdpa_simd_row(uint64_t row, const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias,
                   const KeyMask& mask, float score_scale, uint64_t group, std::vector<float>& scores,
                   std::span<float> out_row) {
  const RowKernels& k = row_kernels();
  const uint64_t D = in.head_size, Dv = in.v_head_size, T = in.kv_len;
  const uint64_t b = row / (in.heads * in.q_len), h = (row / in.q_len) % in.heads, s = row % in.q_len;
  const uint64_t g = h / group;
  scores.resize(T);
  const uint64_t kv_block = (b * in.kv_heads + g) * T;
  require(in.q.size() >= (row + 1) * D, "query row");
  require(in.k.size() >= (kv_block + T) * D, "key rows");
  require(in.v.size() >= (kv_block + T) * Dv, "value rows");

  const std::span<float> sc(scores.data(), T);
  // Keys past the causal boundary take the fill whatever their score, so
  // their scores are never computed.
  const uint64_t limit = causal_limit(opt, s, T);
  const std::span<float> shown = sc.first(limit);
  k.dot_rows(in.q.data() + row * D, in.k.data() + kv_block * D, D, limit, score_scale, shown.data());
  if (opt.softcap) {
    const float c = *opt.softcap;
    for (float& x : shown) x = std::tanh(x / c) * c;
  }
  bias.add_row(b, h, s, shown);
  mask.add_row(b, s, shown);
  std::fill(sc.begin() + static_cast<ptrdiff_t>(limit), sc.end(), opt.causal_fill);
  softmax_row(k, sc);

  std::fill(out_row.begin(), out_row.end(), 0.0f);
  const uint64_t width = std::min<uint64_t>(Dv, out_row.size());
  k.accumulate_rows(out_row.data(), width, in.v.data() + kv_block * Dv, Dv, sc.data(), T);
}

void sdpa_f32_simd(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                   std::span<float> out) {
  const uint64_t group = group_of(in);
  float score_scale = opt.scale;
  if (opt.scale_on_inputs) {
    const float r = std::sqrt(opt.scale);
    score_scale = r * r;
  }
  const uint64_t Dv = in.v_head_size;
  const uint64_t rows = sat_mul(sat_mul(in.batch, in.heads), in.q_len);
  const uint64_t work = sat_mul(in.kv_len, in.head_size + in.v_head_size);
  uint64_t total = 0;
  const bool small = !__builtin_mul_overflow(rows, work, &total) && total < kParallelWork;
  if (Dv == 0 || rows < 2 || work == 0 || small) {
    std::vector<float> scores(in.kv_len, 0.0f);
    for (uint64_t r = 0; r < rows; ++r) {
      require(out.size() >= (r + 1) * Dv, "output row");
      sdpa_simd_row(r, in, opt, bias, mask, score_scale, group, scores, out.subspan(r * Dv, Dv));
    }
    return;
  }
  const uint64_t min_rows = work > kTaskWork ? 1 : (kTaskWork + work - 1) / work;
  task_runtime::chunks_mut(out, Dv, min_rows, [&](size_t r, std::span<float> out_row) {
    with_row_scores([&](std::vector<float>& scores) {
      sdpa_simd_row(r, in, opt, bias, mask, score_scale, group, scores, out_row);
    });
  });
}

void sdpa_f32_scalar(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                     std::span<float> out, const QkCapture& capture) {
  const uint64_t group = group_of(in);
  const float r = opt.scale_on_inputs ? std::sqrt(opt.scale) : 1.0f;
  const float factor = opt.scale_on_inputs ? 1.0f : opt.scale;
  if (in.batch == 0 || in.heads == 0 || in.q_len == 0) return;
  const uint64_t D = in.head_size, Dv = in.v_head_size, T = in.kv_len;
  const uint8_t stage = capture.stage;
  std::vector<float> scores(T, 0.0f);
  auto capture_row = [&](uint64_t row, uint8_t at_stage) {
    if (stage != at_stage) return;
    require(capture.scores.size() >= (row + 1) * T, "score capture");
    std::copy(scores.begin(), scores.end(), capture.scores.begin() + static_cast<ptrdiff_t>(row * T));
  };
  for (uint64_t b = 0; b < in.batch; ++b) {
    for (uint64_t h = 0; h < in.heads; ++h) {
      const uint64_t kv_block = (b * in.kv_heads + h / group) * T;
      require(in.k.size() >= (kv_block + T) * D, "key rows");
      require(in.v.size() >= (kv_block + T) * Dv, "value rows");
      const float* keys = in.k.data() + kv_block * D;
      const float* values = in.v.data() + kv_block * Dv;
      for (uint64_t s = 0; s < in.q_len; ++s) {
        const uint64_t row = (b * in.heads + h) * in.q_len + s;
        require(in.q.size() >= (row + 1) * D, "query row");
        require(out.size() >= (row + 1) * Dv, "output row");
        const float* q = in.q.data() + row * D;
        const uint64_t limit = causal_limit(opt, s, T);
        for (uint64_t t = 0; t < T; ++t) {
          float x = 0.0f;
          for (uint64_t d = 0; d < D; ++d) x += (keys[t * D + d] * r) * (q[d] * r);
          scores[t] = x * factor;
        }
        capture_row(row, kCaptureScaled);
        if (opt.softcap) {
          const float c = *opt.softcap;
          for (float& x : scores) x = std::tanh(x / c) * c;
        }
        capture_row(row, kCaptureSoftcapped);
        for (uint64_t t = 0; t < T; ++t) {
          const float x = (scores[t] + bias.at(b, h, s, t)) + mask.at(b, s, t);
          scores[t] = t >= limit ? opt.causal_fill : x;
        }
        capture_row(row, kCaptureMasked);
        softmax_row(portable_row_kernels(), scores);
        capture_row(row, kCaptureWeights);
        float* o = out.data() + row * Dv;
        for (uint64_t d = 0; d < Dv; ++d) {
          float acc = 0.0f;
          // A key of weight 0 adds nothing, even where its value is
          // infinite or NaN.
          for (uint64_t t = 0; t < T; ++t) {
            if (scores[t] != 0.0f) acc += scores[t] * values[t * Dv + d];
          }
          o[d] = acc;
        }
      }
    }
  }
}

void sdpa_f32(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
              std::span<float> out, const QkCapture& capture) {
  static const bool simd = has_isa(IsaTier::Avx2);
  if (capture.stage == kCaptureNone && simd) {
    sdpa_f32_simd(in, opt, bias, mask, out);
  } else {
    sdpa_f32_scalar(in, opt, bias, mask, out, capture);
  }
}

}  // namespace tarnel_ep_cpu::kernels::sdpa
