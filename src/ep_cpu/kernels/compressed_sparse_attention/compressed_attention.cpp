/*
 * Computes softmax attention token by token over a candidate list built afresh for each. Both
 * ratios hand attend a callback; attend checks the buffer sizes, collects the dense window rows,
 * lets the callback append the compressed rows, and passes the list to attend_token, which adds
 * into a zero-filled output. Slots below G belong to dense rows and those from G on to compressed
 * ones.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/kernels/compressed_sparse_attention/record_format.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;
namespace skv = sparse_kv_gather;

namespace {

constexpr uint64_t kWindow = 128;
// Keeping positions within the int64 range also means that P + 1 cannot wrap in the window and
// block arithmetic.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// One visible candidate of a token: its slot on the candidate axis and its
// key/value row.
struct Candidate {
  // Used for the bias lookup. It differs from the place in the list once an earlier slot is empty
  // or not visible.
  uint64_t slot;
  // Borrowed, with at least D readable floats. At ratio 4 it may point into a scratch buffer that
  // the next token overwrites, so it is good for the current token only.
  const float* row;
};

struct Names {
  std::string_view output, scores, position, candidates, denominator;
};

constexpr Names kRatio4 = {"ratio-4 attention output", "ratio-4 attention scores",
                           "ratio-4 attention query position overflow", "ratio-4 attention candidate count overflow",
                           "ratio-4 softmax denominator is invalid"};
constexpr Names kRatio128 = {"ratio-128 attention output", "attention scores", "attention query position overflow",
                             "ratio-128 candidate count overflow", "softmax denominator is invalid"};

// Appends the visible dense candidates of batch b for a query at P.
void dense_candidates(const AttentionArgs& a, uint64_t b, uint64_t P, std::vector<Candidate>& out) {
  // First position of the window, held at 0 for early queries. P = 200 gives 73, and positions 73
  // to 200 are 128 rows.
  const uint64_t floor = P + 1 > kWindow ? P + 1 - kWindow : 0;
  // Positions before d0 have no row in the buffer, so slot 0 stands for the later of the two
  // starts.
  const uint64_t L = std::max(a.d0, floor);
  for (uint64_t j = 0; j < a.G; ++j) {
    const uint64_t pos = L + j;
    // The first test keeps out positions after the query, the second those past the T stored rows.
    // pos is at least d0, so the subtraction cannot wrap.
    if (pos > P || pos - a.d0 >= a.T) continue;
    out.push_back({j, a.dense.data() + (b * a.T + (pos - a.d0)) * a.Wd});
  }
}

// The softmax of every head of one token over `cands`, accumulated into its
// output rows. Heads run side by side; each head's sums keep the candidate
// order, so the result equals a head-by-head evaluation.
Result<void> attend_token(const AttentionArgs& a, uint64_t b, uint64_t s, std::span<const Candidate> cands, float scale,
                          const Names& names, std::vector<float>& query_t, std::vector<float>& scores,
                          std::span<float> out) {
  const auto [B, S, H, D] = a.dims;
  const uint64_t n = cands.size();
  const float* q = a.query.data() + (b * S + s) * H * D;
  // Transposed to [D, H], the same component of all heads lies side by side, so the loop below
  // applies one row value to every head with unit stride.
  for (uint64_t h = 0; h < H; ++h) {
    for (uint64_t d = 0; d < D; ++d) query_t[d * H + h] = q[h * D + d];
  }
  scores.assign(n * H, 0.0f);
  for (uint64_t c = 0; c < n; ++c) {
    float* acc = scores.data() + c * H;
    const float* row = cands[c].row;
    for (uint64_t d = 0; d < D; ++d) {
      const float x = row[d];
      const float* qd = query_t.data() + d * H;
      for (uint64_t h = 0; h < H; ++h) acc[h] += qd[h] * x;
    }
    for (uint64_t h = 0; h < H; ++h) acc[h] *= scale;
    // The bias is added after scaling and is therefore not scaled itself.
    if (a.bias) {
      for (uint64_t h = 0; h < H; ++h) acc[h] += TARNEL_TRY(a.bias->at(b, h, s, cands[c].slot));
    }
  }
  // m is each head's largest score. Subtracting it before exp keeps the candidates' exponents at
  // or below 0, so exp cannot overflow for them.
  std::vector<float> m(H, kNegInf), den(H, 0.0f);
  for (uint64_t c = 0; c < n; ++c) {
    for (uint64_t h = 0; h < H; ++h) {
      if (scores[c * H + h] > m[h]) m[h] = scores[c * H + h];
    }
  }
  for (uint64_t c = 0; c < n; ++c) {
    for (uint64_t h = 0; h < H; ++h) {
      const float sc = scores[c * H + h];
      if (m[h] != kNegInf && sc != kNegInf) den[h] += std::exp(sc - m[h]);
    }
  }
  for (uint64_t h = 0; h < H; ++h) {
    // With no score above -inf the head has nothing to attend to, and its output row stays zero.
    // Going on would subtract -inf from the sink and fail the test below.
    if (m[h] == kNegInf) continue;
    // The sink enlarges the denominator but adds no value, so the weights can sum to less than 1.
    // One candidate scoring 2 against a sink of 2 gives 1 + 1 = 2, hence weight 0.5. A sink far
    // above m can overflow exp, which the next test catches.
    den[h] = std::exp(a.sink[h] - m[h]) + den[h];
    if (den[h] == 0.0f || !std::isfinite(den[h])) {
      return fail(cat(names.denominator, " at [batch=", b, ", head=", h, ", query=", s, "]"));
    }
  }
  for (uint64_t c = 0; c < n; ++c) {
    const float* row = cands[c].row;
    for (uint64_t h = 0; h < H; ++h) {
      const float sc = scores[c * H + h];
      if (m[h] == kNegInf || !(sc > kNegInf)) continue;
      const float w = std::exp(sc - m[h]) / den[h];
      float* o = out.data() + ((b * S + s) * H + h) * D;
      for (uint64_t d = 0; d < D; ++d) o[d] = row[d] * w + o[d];
    }
  }
  return {};
}

// Common checks and buffers of both ratios; `candidates` lists a token's
// visible candidates.
template <class Collect>
Result<std::vector<float>> attend(const AttentionArgs& a, uint64_t compressed_slots, const Names& names,
                                  Collect&& candidates) {
  const auto [B, S, H, D] = a.dims;
  const std::array<uint64_t, 4> out_dims = a.dims;
  const uint64_t count = TARNEL_TRY(skv::checked_product(out_dims, names.output));
  auto out = TARNEL_TRY(skv::fallible_filled<float>(count, names.output, 0.0f));
  uint64_t slots = 0;
  if (__builtin_add_overflow(a.G, compressed_slots, &slots)) return fail(names.candidates);
  if (a.query.size() < count) return fail("stateful query row is out of bounds");
  if (a.sink.size() < H) return fail("head_sink is shorter than the head count");
  if (a.Wd < D || a.dense.size() < B * a.T * a.Wd) return fail("current_kv attention row is out of bounds");
  // packed_count > C is tested first because C - packed_count would wrap otherwise.
  if (a.packed_count > a.C || a.compressed.size() < B * (a.C - a.packed_count) * D ||
      a.packed.size() < B * a.packed_count * a.packed_width) {
    return fail("compressed attention row is out of bounds");
  }
  // D = 64 gives a scale of 0.125.
  const float scale = a.scale == 0.0f ? 1.0f / std::sqrt(static_cast<float>(D)) : a.scale;
  std::vector<float> query_t(D * H), scores;
  std::vector<Candidate> cands;
  cands.reserve(slots);
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t s = 0; s < S; ++s) {
      uint64_t P = 0;
      if (__builtin_add_overflow(a.start, s, &P) || P > kMaxPosition) return fail(names.position);
      cands.clear();
      dense_candidates(a, b, P, cands);
      TARNEL_TRY(candidates(b, s, P, cands));
      TARNEL_TRY(attend_token(a, b, s, cands, scale, names, query_t, scores, out));
    }
  }
  return out;
}

}  // namespace

Result<void> accumulate_value(std::span<float> output, uint64_t oo, std::span<const float> values, float weight,
                              uint64_t vo, uint64_t n) {
  uint64_t oe = 0, ve = 0;
  // Both ends are tested for wrapping first, since a wrapped end could pass the bounds tests that
  // follow.
  if (__builtin_add_overflow(oo, n, &oe)) return fail("attention output end overflow");
  if (__builtin_add_overflow(vo, n, &ve)) return fail("attention value end overflow");
  if (oe > output.size()) return fail("attention output row is out of bounds");
  if (ve > values.size()) return fail("attention value row is out of bounds");
  for (uint64_t i = 0; i < n; ++i) output[oo + i] = values[vo + i] * weight + output[oo + i];
  return {};
}

Result<std::vector<float>> ratio4_attention(const AttentionArgs& a, std::span<const int32_t> selection, uint64_t K) {
  const auto [B, S, H, D] = a.dims;
  if (selection.size() < B * S * K) return fail("ratio-4 selected attention index is out of bounds");
  // Stored records are expanded only when selected, each into its slot.
  std::vector<float> expanded(a.packed_count ? K * D : 0);
  // Rows per batch in `compressed`. With C = 10 and packed_count = 6 there are 4, and record 7 is
  // row 1 of them. The min prevents wrapping here, before attend has checked packed_count.
  const uint64_t fresh = a.C - std::min(a.packed_count, a.C);
  return attend(a, K, kRatio4, [&](uint64_t b, uint64_t s, uint64_t, std::vector<Candidate>& out) -> Result<void> {
    const int32_t* row = selection.data() + (b * S + s) * K;
    for (uint64_t i = 0; i < K; ++i) {
      // An empty slot adds no candidate, yet later ones keep their number G + i, so the bias still
      // lines up.
      if (row[i] < 0) continue;
      const uint64_t r = static_cast<uint64_t>(row[i]);
      if (r >= a.C) return fail("ratio-4 selected compressed record is out of bounds");
      if (r < a.packed_count) {
        float* dst = expanded.data() + i * D;
        decode_record_unchecked(a.packed.data() + (b * a.packed_count + r) * a.packed_width, D, a.packed_rd,
                                CacheFormat::Fp8E4m3Block64, dst);
        out.push_back({a.G + i, dst});
      } else {
        out.push_back({a.G + i, a.compressed.data() + (b * fresh + (r - a.packed_count)) * D});
      }
    }
    return {};
  });
}

Result<std::vector<float>> ratio128_attention(const AttentionArgs& a) {
  const uint64_t D = a.dims[3];
  std::array<uint64_t, 1> row = {a.G + a.C};
  TARNEL_TRY(skv::checked_layout(row, 4, "ratio-128 attention score row"));
  return attend(a, a.C, kRatio128, [&](uint64_t b, uint64_t, uint64_t P, std::vector<Candidate>& out) -> Result<void> {
    // Counts the blocks of 128 positions that end at or before P: P = 126 gives 0, P = 127 gives
    // 1, P = 255 gives 2. Rows are addressed with stride C, so packed_count has to be 0 on this
    // path.
    const uint64_t V = std::min(a.C, (P + 1) / 128);
    for (uint64_t k = 0; k < V; ++k) out.push_back({a.G + k, a.compressed.data() + (b * a.C + k) * D});
    return {};
  });
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
