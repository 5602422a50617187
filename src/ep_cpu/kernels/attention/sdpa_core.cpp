// The attention core: the SIMD rows (serial or split over the task runtime)
// and the scalar path that also captures scores.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_group.h"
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
  k.scale(scores.data(), scores.size(), 1.0f / sum);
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

namespace {

// Query rows of one head taken together on the head-group kernels, which
// give every row the bits of its own dot_rows and accumulate_rows: each key
// and value row is read once per block instead of once per query row. Rows
// of a causal block see different numbers of keys: each strip of rows scores
// and sums values up to its last row's boundary, and each row's fill then
// covers its own hidden keys.
constexpr uint64_t kQueryBlockRows = 16;
constexpr uint64_t kStripRows = 4;

// sums[r] += w[r * ld + t] for t < len[r], in key order for every row as
// softmax_row sums; eight rows at a time, so that their additions overlap
// instead of each waiting on the one before.
void sum_rows(const float* w, uint64_t ld, uint64_t count, const uint64_t* len, float* sums) {
  constexpr uint64_t kLanes = 8;
  uint64_t r = 0;
  for (; r + kLanes <= count; r += kLanes) {
    uint64_t common = len[r];
    for (uint64_t j = 1; j < kLanes; ++j) common = std::min(common, len[r + j]);
    float acc[kLanes];
#pragma GCC unroll 8
    for (uint64_t j = 0; j < kLanes; ++j) acc[j] = sums[r + j];
    for (uint64_t t = 0; t < common; ++t) {
#pragma GCC unroll 8
      for (uint64_t j = 0; j < kLanes; ++j) acc[j] += w[(r + j) * ld + t];
    }
    for (uint64_t j = 0; j < kLanes; ++j) {
      const float* row = w + (r + j) * ld;
      for (uint64_t t = common; t < len[r + j]; ++t) acc[j] += row[t];
      sums[r + j] = acc[j];
    }
  }
  for (; r < count; ++r) {
    const float* row = w + r * ld;
    for (uint64_t t = 0; t < len[r]; ++t) sums[r] += row[t];
  }
}

// Rows [row0, row0 + count) of one (batch, head), into `out_rows` (count x Dv).
void sdpa_simd_rows(uint64_t row0, uint64_t count, const SdpaInputs& in, const SdpaOptions& opt,
                    const AttnBias& bias, const KeyMask& mask, float score_scale, uint64_t group,
                    std::vector<float>& scores, std::span<float> out_rows) {
  const RowKernels& k = row_kernels();
  const GroupKernels& gk = group_kernels(KvType::F32);
  const uint64_t D = in.head_size, Dv = in.v_head_size, T = in.kv_len;
  const uint64_t b = row0 / (in.heads * in.q_len), h = (row0 / in.q_len) % in.heads, s0 = row0 % in.q_len;
  const uint64_t g = h / group;
  scores.resize(count * T);
  const uint64_t kv_block = (b * in.kv_heads + g) * T;
  require(s0 + count <= in.q_len, "query block");
  require(in.q.size() >= (row0 + count) * D, "query row");
  require(in.k.size() >= (kv_block + T) * D, "key rows");
  require(in.v.size() >= (kv_block + T) * Dv, "value rows");
  require(out_rows.size() >= count * Dv, "output row");

  // A causal block goes by strips of four rows (the most the head-group
  // kernels hold in registers): one reach for the whole block made its first
  // rows score keys they hide.
  const uint64_t strip = opt.causal ? kStripRows : count;
  for (uint64_t r0 = 0; r0 < count; r0 += strip) {
    const uint64_t n = std::min(strip, count - r0);
    const uint64_t reach = causal_limit(opt, s0 + r0 + n - 1, T);
    gk.scores(in.q.data() + (row0 + r0) * D, n, in.k.data() + kv_block * D, D, reach, score_scale,
              scores.data() + r0 * T, T);
  }
  // Each row's softmax_row, with the work it spends on hidden keys taken
  // apart: they share one weight, exp(fill - max), worked out once (the
  // vector exponentials give the scalar's bits), where their exponentials
  // underflow on every lane (each a microcode assist) and their zero weights
  // add nothing to the sum. A row's sum stops at its last key that can weigh.
  uint64_t summed[kQueryBlockRows];
  float sums[kQueryBlockRows];
  float last_arg = std::numeric_limits<float>::quiet_NaN(), last_weight = 0.0f;
  for (uint64_t r = 0; r < count; ++r) {
    const uint64_t s = s0 + r;
    const std::span<float> sc(scores.data() + r * T, T);
    const uint64_t limit = causal_limit(opt, s, T);
    const std::span<float> shown = sc.first(limit);
    if (opt.softcap) {
      const float c = *opt.softcap;
      for (float& x : shown) x = std::tanh(x / c) * c;
    }
    bias.add_row(b, h, s, shown);
    mask.add_row(b, s, shown);
    float m = k.max_ignoring_nan(shown.data(), limit);
    if (limit < T) m = std::max(m, opt.causal_fill);
    if (m <= kNegInf) {
      std::fill(sc.begin() + static_cast<ptrdiff_t>(limit), sc.end(), opt.causal_fill);
      softmax_row(k, sc);
      summed[r] = 0;  // finished
      sums[r] = 1.0f;
      continue;
    }
    k.exp_shifted(shown.data(), limit, m);
    // An infinite fill gives every row the same argument, and its scalar
    // exponential underflows as slowly as the vector one: once per block.
    const float arg = opt.causal_fill - m;
    if (limit < T && arg != last_arg) {
      last_arg = arg;
      last_weight = exp_f32(arg);
    }
    const float hidden = limit < T ? last_weight : 0.0f;
    std::fill(sc.begin() + static_cast<ptrdiff_t>(limit), sc.end(), hidden);
    summed[r] = hidden == 0.0f ? limit : T;
    sums[r] = 0.0f;
  }
  sum_rows(scores.data(), T, count, summed, sums);
  for (uint64_t r = 0; r < count; ++r) {
    if (summed[r] == 0) continue;
    k.scale(scores.data() + r * T, summed[r], 1.0f / sums[r]);
  }
  std::fill_n(out_rows.begin(), count * Dv, 0.0f);
  // The value sums skip weights of 0, so a strip stops at its last key that
  // can weigh; a row finished apart may be NaN throughout and goes to T.
  for (uint64_t r0 = 0; r0 < count; r0 += strip) {
    const uint64_t n = std::min(strip, count - r0);
    uint64_t reach = 0;
    for (uint64_t r = r0; r < r0 + n; ++r) reach = std::max(reach, summed[r] == 0 ? T : summed[r]);
    gk.accumulate(out_rows.data() + r0 * Dv, n, in.v.data() + kv_block * Dv, Dv, scores.data() + r0 * T, T, reach);
  }
}

}  // namespace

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
  if (Dv == 0 || rows == 0 || work == 0) {
    // No value columns, or no keys to weigh: the rows give what they give
    // alone (zeros, or NaN from a NaN fill).
    std::vector<float> scores(in.kv_len, 0.0f);
    for (uint64_t r = 0; r < rows; ++r) {
      require(out.size() >= (r + 1) * Dv, "output row");
      sdpa_simd_row(r, in, opt, bias, mask, score_scale, group, scores, out.subspan(r * Dv, Dv));
    }
    return;
  }
  const uint64_t per_head = (in.q_len + kQueryBlockRows - 1) / kQueryBlockRows;
  const uint64_t blocks = sat_mul(sat_mul(in.batch, in.heads), per_head);
  require(out.size() >= rows * Dv, "output row");
  auto run = [&](size_t first, size_t last, std::vector<float>& scores) {
    for (size_t item = first; item < last; ++item) {
      const uint64_t head_row = item / per_head * in.q_len, s0 = item % per_head * kQueryBlockRows;
      const uint64_t count = std::min(kQueryBlockRows, in.q_len - s0);
      sdpa_simd_rows(head_row + s0, count, in, opt, bias, mask, score_scale, group, scores,
                     out.subspan((head_row + s0) * Dv, count * Dv));
    }
  };
  uint64_t total = 0;
  const bool small = !__builtin_mul_overflow(rows, work, &total) && total < kParallelWork;
  if (small || blocks < 2) {
    std::vector<float> scores;
    run(0, blocks, scores);
    return;
  }
  const uint64_t block_work = sat_mul(work, std::min(kQueryBlockRows, in.q_len));
  const uint64_t min_blocks = block_work > kTaskWork ? 1 : (kTaskWork + block_work - 1) / block_work;
  task_runtime::for_each_range(blocks, min_blocks, [&](size_t first, size_t last) {
    with_row_scores([&](std::vector<float>& scores) { run(first, last, scores); });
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
