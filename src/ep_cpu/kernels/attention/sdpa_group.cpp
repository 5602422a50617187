/*
 * Computes softmax attention rows straight from a key/value cache whose elements may be f32, F16
 * or BF16, for several query rows at once. Each entry point runs the same pipeline: a score kernel
 * fills a rows-by-keys matrix in the caller's scratch, softcap and the shifted exponential turn it
 * into weights in place, and an accumulate kernel sums the weighted values in f32. The kernel set
 * is picked by element type and CPU tier, while the maximum and exponential come from the row
 * kernels. Results leave either as DecodePartials with unnormalised sums, to be merged later, or
 * as finished normalised rows.
 */
#include "ep_cpu/kernels/attention/sdpa_group.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/attention/sdpa_group_isa.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::sdpa {

namespace {

// Element tags for the portable templates: T is the stored type and `one` widens a single element
// to f32.
struct F32 {
  using T = float;
  static float one(const T* p) { return *p; }
};
struct F16 {
  using T = uint16_t;
  static float one(const T* p) { return tarnel_ir::f16_bits_to_f32(*p); }
};
// Stored as uint16_t like F16, so only the tag tells the two encodings apart.
struct BF16 {
  using T = uint16_t;
  static float one(const T* p) { return tarnel_ir::bf16_bits_to_f32(*p); }
};

// The sum runs in element order and the scale is applied once at the end; changing either can
// change the rounded bits. `ld` is the distance between two rows of `scores`, so a caller may fill
// only some columns of a wider matrix.
template <class L>
void scores_portable(const float* q, size_t g, const void* keys_v, size_t d, size_t n, float scale, float* scores,
                     size_t ld) {
  const auto* keys = static_cast<const typename L::T*>(keys_v);
  for (size_t h = 0; h < g; ++h) {
    for (size_t t = 0; t < n; ++t) {
      float s = 0.0f;
      for (size_t i = 0; i < d; ++i) s += q[h * d + i] * L::one(keys + t * d + i);
      scores[h * ld + t] = s * scale;
    }
  }
}

template <class L>
void accumulate_portable(float* out, size_t g, const void* values_v, size_t dv, const float* w, size_t ld, size_t n) {
  const auto* values = static_cast<const typename L::T*>(values_v);
  for (size_t h = 0; h < g; ++h) {
    for (size_t t = 0; t < n; ++t) {
      const float wt = w[h * ld + t];
      // A NaN weight does not compare equal to 0, so it is still added and shows in the output.
      if (wt == 0.0f) continue;
      for (size_t c = 0; c < dv; ++c) out[h * dv + c] += wt * L::one(values + t * dv + c);
    }
  }
}

// The entries of all three tables must stay in the order of the KvType enumerators, because
// index_of uses the enumerator's value as the subscript.
const GroupKernels kPortable[3] = {{scores_portable<F32>, accumulate_portable<F32>},
                                   {scores_portable<F16>, accumulate_portable<F16>},
                                   {scores_portable<BF16>, accumulate_portable<BF16>}};
const GroupKernels kAvx2[3] = {{avx2::group_scores_f32, avx2::group_accumulate_f32},
                               {avx2::group_scores_f16, avx2::group_accumulate_f16},
                               {avx2::group_scores_bf16, avx2::group_accumulate_bf16}};
const GroupKernels kAvx512[3] = {{avx512::group_scores_f32, avx512::group_accumulate_f32},
                                 {avx512::group_scores_f16, avx512::group_accumulate_f16},
                                 {avx512::group_scores_bf16, avx512::group_accumulate_bf16}};

size_t index_of(KvType t) { return static_cast<size_t>(t); }

// The sum of the weights in f64, four running sums so that it does not wait
// on each addition.
double weight_sum(const float* w, size_t n) {
  // For n = 10 the main loop takes t = 0 and 4, and the last two weights join the first sum: s[0]
  // = w0 + w4 + w8 + w9. The grouping depends on n alone, so equal weights give equal bits on
  // every tier.
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    for (size_t j = 0; j < 4; ++j) s[j] += w[t + j];
  }
  for (; t < n; ++t) s[0] += w[t];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

const GroupKernels& portable_group_kernels(KvType type) { return kPortable[index_of(type)]; }
const GroupKernels& avx2_group_kernels(KvType type) { return kAvx2[index_of(type)]; }
const GroupKernels& avx512_group_kernels(KvType type) { return kAvx512[index_of(type)]; }

const GroupKernels& group_kernels(KvType type) {
  // Chosen on the first call and kept, since the CPU's features do not change.
  static const GroupKernels* widest =
      has_isa(IsaTier::Avx512) ? kAvx512 : has_isa(IsaTier::Avx2) ? kAvx2 : kPortable;
  // Asked again on every call, because the row kernels can be forced to the portable set for a
  // while; the group kernels then follow them.
  if (&row_kernels() == &portable_row_kernels()) return kPortable[index_of(type)];
  return widest[index_of(type)];
}

// Scores all keys first, then turns each head's row into weights, then adds the values. KvBlock
// holds bare pointers without lengths, so the caller must provide rows up to `last`.
void sdpa_decode_group_partial(std::span<const float> queries, uint64_t group, const KvBlock& kv, uint64_t head_size,
                               uint64_t v_head_size, uint64_t first, uint64_t last, float scale,
                               std::optional<float> softcap, std::span<DecodePartial> partials, uint64_t partial_stride,
                               std::span<double> partial_outs, std::vector<float>& scratch) {
  const uint64_t G = group, D = head_size, Dv = v_head_size;
  // Without this check the unsigned `last - first` below would wrap to a huge count.
  if (first > last) tarnel_ir::fault(tarnel_ir::cat("decode group partial: first ", first, " beyond last ", last));
  // The last head needs only its own slot, not a full stride: 3 heads at stride 4 reach 2 * 4 + 1
  // = 9 partials.
  const uint64_t reach = G == 0 ? 0 : (G - 1) * partial_stride + 1;
  if (queries.size() < G * D || partials.size() < reach || partial_outs.size() < reach * Dv) {
    tarnel_ir::fault("decode group partial: queries or partials out of bounds");
  }
  // Done before the early return, so that an empty range still leaves valid empty partials. Slots
  // between the strides are not touched and may belong to other chunks.
  for (uint64_t i = 0; i < G; ++i) {
    partials[i * partial_stride] = {};
    std::fill_n(partial_outs.begin() + static_cast<ptrdiff_t>(i * partial_stride * Dv), Dv, 0.0);
  }
  const uint64_t n = last - first;
  if (n == 0 || G == 0) return;
  const GroupKernels& k = group_kernels(kv.type);
  const RowKernels& rk = row_kernels();
  // Scores and value sums share one buffer. Resizing may move it, so the pointers are taken
  // afterwards; old contents do no harm, as the runs overwrite every score and the sums are
  // cleared before use.
  scratch.resize(G * n + G * Dv);
  float* scores = scratch.data();
  float* out = scores + G * n;
  // Up to three runs of rows: before lead_rows from the lead buffers, then
  // in place, then from tail_first the f32 tail. The kernels take each key
  // on its own and add the values in key order, and a half kernel gives the
  // f32 kernel's bits on the widened rows, so the runs give one call's bits.
  enum Source { kLead, kInPlace, kTail };
  struct Run {
    uint64_t from, to;
    Source source;
  };
  const size_t es = kv_type_size(kv.type);
  // Both bounds are clamped into [first, last]. With first 100, last 400, lead_rows 150 and
  // tail_first 390 the runs are [100, 150), [150, 390) and [390, 400). With the defaults, 0 and
  // UINT64_MAX, the outer two are empty. Where lead and tail overlap, the lead wins.
  const uint64_t lead_end = std::min(last, std::max(first, kv.lead_rows));
  const uint64_t tail_start = std::max(lead_end, std::min(last, kv.tail_first));
  const Run runs[3] = {{first, lead_end, kLead}, {lead_end, tail_start, kInPlace}, {tail_start, last, kTail}};
  const GroupKernels& tail_k = group_kernels(KvType::F32);
  // Row `from` of a run's keys (keys true) or values.
  auto rows_at = [&](const Run& r, bool keys) -> const void* {
    const uint64_t width = keys ? D : Dv;
    switch (r.source) {
      case kLead:
        return static_cast<const char*>(keys ? kv.lead_keys : kv.lead_values) + r.from * width * es;
      case kInPlace:
        return static_cast<const char*>(keys ? kv.keys : kv.values) + r.from * width * es;
      case kTail:
        break;
    }
    // Tail rows are numbered from tail_first and are f32 whatever the cache type, so the offset
    // counts floats, not `es` bytes.
    return (keys ? kv.tail_keys : kv.tail_values) + (r.from - kv.tail_first) * width;
  };
  for (const Run& r : runs) {
    if (r.from >= r.to) continue;
    const GroupKernels& rk_of = r.source == kTail ? tail_k : k;
    // Each run fills its own columns of the shared matrix; the row distance stays n even though
    // the run is shorter.
    rk_of.scores(queries.data(), G, rows_at(r, true), D, r.to - r.from, scale, scores + (r.from - first), n);
  }
  if (softcap) {
    const float c = *softcap;
    for (uint64_t i = 0; i < G * n; ++i) scores[i] = std::tanh(scores[i] / c) * c;
  }
  for (uint64_t i = 0; i < G; ++i) {
    float* w = scores + i * n;
    DecodePartial& p = partials[i * partial_stride];
    const float m = rk.max_ignoring_nan(w, n);
    if (m <= kNegInf) {
      // Nothing above -infinity: an empty chunk, unless a NaN score makes the
      // head's whole row NaN once merged. No value is read for it.
      if (std::any_of(w, w + n, [](float x) { return std::isnan(x); })) p.exp_sum = std::nan("");
      // The accumulate kernel skips only weights equal to 0, so leftover -infinity or NaN scores
      // would otherwise be multiplied into the sums.
      std::fill(w, w + n, 0.0f);
      continue;
    }
    // The largest score gets weight exp(0) = 1, which keeps the exponentials from overflowing.
    // Scores 2 and 1 become 1 and about 0.368, and exp_sum is about 1.368.
    rk.exp_shifted(w, n, m);
    p = {static_cast<double>(m), weight_sum(w, n)};
  }
  std::fill(out, out + G * Dv, 0.0f);
  for (const Run& r : runs) {
    if (r.from >= r.to) continue;
    const GroupKernels& rk_of = r.source == kTail ? tail_k : k;
    rk_of.accumulate(out, G, rows_at(r, false), Dv, scores + (r.from - first), n, r.to - r.from);
  }
  for (uint64_t i = 0; i < G; ++i) {
    double* po = partial_outs.data() + i * partial_stride * Dv;
    for (uint64_t c = 0; c < Dv; ++c) po[c] = out[i * Dv + c];
  }
}

namespace {

// The work of sdpa_group_rows_partial up to its f32 value sums: each row's
// partial and its Dv sums at the returned pointer, row j at j * Dv.
const float* group_rows_sums(std::span<const float> queries, std::span<const std::pair<uint64_t, uint64_t>> ranges,
                             const KvBlock& kv, uint64_t head_size, uint64_t v_head_size, float scale,
                             std::optional<float> softcap, std::span<DecodePartial> partials,
                             std::vector<float>& scratch) {
  const uint64_t R = ranges.size(), D = head_size, Dv = v_head_size;
  // Starting values that leave lo >= hi when there are no ranges. The block read is the span from
  // the lowest first to the highest last, including gaps between ranges.
  uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
  for (const auto& [first, last] : ranges) {
    if (first > last) tarnel_ir::fault(tarnel_ir::cat("group rows partial: first ", first, " beyond last ", last));
    lo = std::min(lo, first);
    hi = std::max(hi, last);
  }
  // Clears what an earlier call left in a reused array, so rows that are skipped below read as
  // empty.
  std::fill(partials.begin(), partials.begin() + static_cast<ptrdiff_t>(R), DecodePartial{});
  // A null result means that no row sees a key; callers must not read sums from it.
  if (R == 0 || lo >= hi) return nullptr;
  const uint64_t n = hi - lo;
  const GroupKernels& k = group_kernels(kv.type);
  const RowKernels& rk = row_kernels();
  scratch.resize(R * n + R * Dv);
  float* scores = scratch.data();
  float* out = scores + R * n;
  const size_t es = kv_type_size(kv.type);
  k.scores(queries.data(), R, static_cast<const char*>(kv.keys) + lo * D * es, D, n, scale, scores, n);
  for (uint64_t j = 0; j < R; ++j) {
    float* row = scores + j * n;
    // With lo = 2, hi = 10 and a range [4, 7), n is 8, w starts at column 2 and len is 3; columns
    // 0 to 1 and 5 to 7 are zeroed so that the value sums skip those keys.
    float* w = row + (ranges[j].first - lo);
    const uint64_t len = ranges[j].second - ranges[j].first;
    std::fill(row, w, 0.0f);
    std::fill(w + len, row + n, 0.0f);
    if (len == 0) continue;
    if (softcap) {
      const float c = *softcap;
      for (uint64_t i = 0; i < len; ++i) w[i] = std::tanh(w[i] / c) * c;
    }
    const float m = rk.max_ignoring_nan(w, len);
    if (m <= kNegInf) {
      if (std::any_of(w, w + len, [](float x) { return std::isnan(x); })) partials[j].exp_sum = std::nan("");
      std::fill(w, w + len, 0.0f);
      continue;
    }
    rk.exp_shifted(w, len, m);
    partials[j] = {static_cast<double>(m), weight_sum(w, len)};
  }
  std::fill(out, out + R * Dv, 0.0f);
  k.accumulate(out, R, static_cast<const char*>(kv.values) + lo * Dv * es, Dv, scores, n, n);
  return out;
}

// y[c] = f32((0 + f64(x[c])) * inv), two lanes per double operation: the
// scalar loop converted one value at a time and was a tenth of a prefill.
void scale_row(const float* x, uint64_t n, double inv, float* y) {
  // Adding zero turns -0 into +0, as the sums of combine_decode_partials do by starting from 0.0.
  // Dropping it could change the sign bit of a zero output.
  const __m128d zero = _mm_setzero_pd(), iv = _mm_set1_pd(inv);
  uint64_t c = 0;
  for (; c + 4 <= n; c += 4) {
    const __m128 v = _mm_loadu_ps(x + c);
    const __m128d lo = _mm_mul_pd(_mm_add_pd(zero, _mm_cvtps_pd(v)), iv);
    // _mm_cvtps_pd reads only the two low lanes, so the upper pair is moved down first.
    const __m128d hi = _mm_mul_pd(_mm_add_pd(zero, _mm_cvtps_pd(_mm_movehl_ps(v, v))), iv);
    _mm_storeu_ps(y + c, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
  }
  // The same expression for the last n % 4 values, so a value's bits do not depend on its
  // position.
  for (; c < n; ++c) y[c] = static_cast<float>((0.0 + static_cast<double>(x[c])) * inv);
}

}  // namespace

void sdpa_group_rows_partial(std::span<const float> queries, std::span<const std::pair<uint64_t, uint64_t>> ranges,
                             const KvBlock& kv, uint64_t head_size, uint64_t v_head_size, float scale,
                             std::optional<float> softcap, std::span<DecodePartial> partials,
                             std::span<double> partial_outs, std::vector<float>& scratch) {
  const uint64_t R = ranges.size(), Dv = v_head_size;
  // group_rows_sums checks only the order of each range, so the sizes have to be checked here.
  if (queries.size() < R * head_size || partials.size() < R || partial_outs.size() < R * Dv) {
    tarnel_ir::fault("group rows partial: queries or partials out of bounds");
  }
  const float* out = group_rows_sums(queries, ranges, kv, head_size, Dv, scale, softcap, partials, scratch);
  for (uint64_t i = 0; i < R * Dv; ++i) partial_outs[i] = out == nullptr ? 0.0 : out[i];
}

void sdpa_group_rows(std::span<const float> queries, std::span<const std::pair<uint64_t, uint64_t>> ranges,
                     const KvBlock& kv, uint64_t head_size, uint64_t v_head_size, float scale,
                     std::optional<float> softcap, std::span<float* const> out_rows, std::vector<float>& scratch) {
  const uint64_t R = ranges.size(), Dv = v_head_size;
  if (queries.size() < R * head_size || out_rows.size() < R) tarnel_ir::fault("group rows: operands out of bounds");
  // Kept per thread so that repeated calls reuse its storage.
  thread_local std::vector<DecodePartial> parts;
  parts.resize(R);
  const float* sums = group_rows_sums(queries, ranges, kv, head_size, Dv, scale, softcap, parts, scratch);
  for (uint64_t j = 0; j < R; ++j) {
    float* y = out_rows[j];
    const DecodePartial& p = parts[j];
    // combine_decode_partials over this one partial: its own maximum makes
    // the chunk's factor exp(0) = 1.
    if (std::isnan(p.exp_sum)) {
      // Tested before the empty case: a row whose scores are all NaN or -infinity keeps an empty
      // maximum and would otherwise come out as zeros.
      std::fill(y, y + Dv, std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    const double sum = 0.0 + p.exp_sum;
    // Also catches every row when `sums` is null, since all partials are then empty, so the
    // pointer is never used below.
    if (!(p.max_score > kNegInf) || !(sum > 0.0)) {
      std::fill(y, y + Dv, 0.0f);
      continue;
    }
    // Normalises by the weight sum: with exp_sum 1.25 a value sum of 2.5 becomes 2.5 * 0.8 = 2.
    scale_row(sums + j * Dv, Dv, 1.0 / sum, y);
  }
}

}  // namespace tarnel_ep_cpu::kernels::sdpa
