// Decode rows: one query position against a visible key range, per head, per
// head group, or per key chunk with the chunks merged afterwards.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::sdpa {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows kept per tile: one tile of rows is at most 16 KiB.
constexpr uint64_t kTileBytes = 16384;
uint64_t tile_rows(uint64_t width) { return std::max<uint64_t>(1, kTileBytes / (4 * std::max<uint64_t>(width, 1))); }

void check_range(const DecodeArgs& a, size_t query_len, uint64_t queries) {
  if (a.start > a.end) tarnel_ir::fault(tarnel_ir::cat("decode row: start ", a.start, " beyond end ", a.end));
  if (a.keys.size() < a.end * a.head_size || a.values.size() < a.end * a.v_head_size ||
      query_len < queries * a.head_size) {
    tarnel_ir::fault("decode row: keys, values or query out of bounds");
  }
}

void softcap_all(const DecodeArgs& a, std::span<float> scores) {
  if (!a.use_softcap) return;
  for (float& x : scores) x = std::tanh(x / a.softcap) * a.softcap;
}

float exp_one(const DecodeArgs& a, float x) { return a.precise_exp ? exp_precise(x) : exp_f32(x); }

// Score buffers of the rows and partials: one per thread, kept up to
// kKeptScores values so that a decode step allocates nothing per row.
constexpr size_t kKeptScores = size_t{1} << 16;

class Scores {
 public:
  explicit Scores(size_t n) : v_(std::move(slot())) {
    slot() = {};
    v_.assign(n, 0.0f);
  }
  ~Scores() {
    if (v_.capacity() <= kKeptScores) slot() = std::move(v_);
  }
  Scores(const Scores&) = delete;
  Scores& operator=(const Scores&) = delete;
  std::span<float> span() { return v_; }
  float* data() { return v_.data(); }

 private:
  static std::vector<float>& slot() {
    thread_local std::vector<float> s;
    return s;
  }
  std::vector<float> v_;
};

// The weights of one head in place: exponentials against the maximum (the
// sink's logit joining it), normalised when the sum is positive. A row with
// nothing above -infinity gets zeros, or NaN throughout when a score is NaN,
// so that it reads as the prefill core's rows do.
// `sink` is null without one.
void decode_weights(const RowKernels& k, const DecodeArgs& a, std::span<float> w, const float* sink) {
  float m = k.max_ignoring_nan(w.data(), w.size());
  if (sink && *sink > m) m = *sink;
  if (m <= kNegInf) {
    std::fill(w.begin(), w.end(), any_nan(w) ? kNaN : 0.0f);
    return;
  }
  if (a.precise_exp) {
    k.exp_shifted_precise(w.data(), w.size(), m);
  } else {
    k.exp_shifted(w.data(), w.size(), m);
  }
  float sum = 0.0f;
  for (float x : w) sum += x;
  if (sink) sum += exp_one(a, *sink - m);
  if (sum > 0.0f) {
    for (float& x : w) x /= sum;
  }
}

}  // namespace

void sdpa_decode_row(std::span<const float> query, const DecodeArgs& a, std::optional<float> sink,
                     std::span<float> out_row) {
  check_range(a, query.size(), 1);
  const RowKernels& k = row_kernels();
  const uint64_t n = a.end - a.start, D = a.head_size, Dv = a.v_head_size;
  Scores w(n);
  k.dot_rows(query.data(), a.keys.data() + a.start * D, D, n, a.scale, w.data());
  softcap_all(a, w.span());
  std::fill(out_row.begin(), out_row.end(), 0.0f);
  if (n == 0) return;
  decode_weights(k, a, w.span(), sink ? &*sink : nullptr);
  k.accumulate_rows(out_row.data(), out_row.size(), a.values.data() + a.start * Dv, Dv, w.data(), n);
}

void sdpa_decode_group(std::span<const float> queries, uint64_t group, const DecodeArgs& a,
                       std::optional<std::span<const float>> sinks, std::span<float> out,
                       std::vector<float>& scratch) {
  check_range(a, queries.size(), group);
  if (sinks && sinks->size() < group) tarnel_ir::fault("decode group: fewer sink logits than heads");
  if (out.size() < group * a.v_head_size) tarnel_ir::fault("decode group: output out of bounds");
  const RowKernels& k = row_kernels();
  const uint64_t n = a.end - a.start, D = a.head_size, Dv = a.v_head_size;
  scratch.assign(group * n, 0.0f);
  const float* keys = a.keys.data() + a.start * D;
  const uint64_t key_tile = tile_rows(D);
  for (uint64_t t0 = 0; t0 < n; t0 += key_tile) {
    const uint64_t len = std::min(key_tile, n - t0);
    for (uint64_t i = 0; i < group; ++i) {
      k.dot_rows(queries.data() + i * D, keys + t0 * D, D, len, a.scale, scratch.data() + i * n + t0);
    }
  }
  softcap_all(a, scratch);
  std::fill(out.begin(), out.end(), 0.0f);
  if (n == 0 || group == 0) return;
  for (uint64_t i = 0; i < group; ++i) {
    decode_weights(k, a, std::span<float>(scratch.data() + i * n, n), sinks ? sinks->data() + i : nullptr);
  }
  const float* values = a.values.data() + a.start * Dv;
  const uint64_t value_tile = tile_rows(Dv);
  for (uint64_t t0 = 0; t0 < n; t0 += value_tile) {
    const uint64_t len = std::min(value_tile, n - t0);
    for (uint64_t i = 0; i < group; ++i) {
      k.accumulate_rows(out.data() + i * Dv, Dv, values + t0 * Dv, Dv, scratch.data() + i * n + t0, len);
    }
  }
}

DecodePartial sdpa_decode_partial(std::span<const float> query, const DecodeArgs& a, std::span<double> partial_out) {
  check_range(a, query.size(), 1);
  const uint64_t Dv = a.v_head_size;
  if (partial_out.size() < Dv) tarnel_ir::fault("decode partial: output out of bounds");
  std::fill(partial_out.begin(), partial_out.end(), 0.0);
  if (a.start >= a.end) return {};
  const RowKernels& k = row_kernels();
  const uint64_t n = a.end - a.start, D = a.head_size;
  Scores held(n);
  const std::span<float> scores = held.span();
  k.dot_rows(query.data(), a.keys.data() + a.start * D, D, n, a.scale, scores.data());
  softcap_all(a, scores);
  const float m = k.max_ignoring_nan(scores.data(), n);
  if (m <= kNegInf) {
    // Nothing above -infinity: an empty chunk, unless a NaN score makes the
    // whole row NaN once merged.
    if (!any_nan(scores)) return {};
    std::fill(partial_out.begin(), partial_out.begin() + static_cast<ptrdiff_t>(Dv), std::nan(""));
    return {static_cast<double>(kNegInf), std::nan("")};
  }
  DecodePartial p{static_cast<double>(m), 0.0};
  const float* values = a.values.data() + a.start * Dv;
  for (uint64_t t = 0; t < n; ++t) {
    const double w = std::exp(static_cast<double>(scores[t]) - static_cast<double>(m));
    const float* v = values + t * Dv;
    for (uint64_t d = 0; d < Dv; ++d) partial_out[d] += static_cast<double>(v[d]) * w;
    p.exp_sum += w;
  }
  return p;
}

void combine_decode_partials(std::span<const DecodePartial> partials, std::span<const double> partial_outs,
                             uint64_t v_head_size, std::span<float> out_row) {
  const uint64_t Dv = v_head_size;
  if (partial_outs.size() < partials.size() * Dv) tarnel_ir::fault("decode combine: partial outputs out of bounds");
  const size_t width = std::min<size_t>(Dv, out_row.size());
  // A NaN anywhere in the row's scores makes the whole row NaN, as on the
  // unsplit paths.
  for (const DecodePartial& p : partials) {
    if (std::isnan(p.exp_sum)) {
      std::fill(out_row.begin(), out_row.end(), kNaN);
      return;
    }
  }
  double top = -std::numeric_limits<double>::infinity();
  for (const DecodePartial& p : partials) {
    if (p.max_score > top) top = p.max_score;
  }
  std::fill(out_row.begin(), out_row.end(), 0.0f);
  if (top <= -std::numeric_limits<double>::infinity()) return;
  if (partials.size() == 1) {
    // The sums below for one chunk, without their buffer: a prefill merges
    // every row from one chunk.
    const double f = std::exp(partials[0].max_score - top);
    const double sum = 0.0 + partials[0].exp_sum * f;
    if (!(sum > 0.0)) return;
    const double inv = 1.0 / sum;
    for (size_t d = 0; d < width; ++d) out_row[d] = static_cast<float>((0.0 + partial_outs[d] * f) * inv);
    return;
  }
  std::vector<double> acc(Dv, 0.0);
  double sum = 0.0;
  for (size_t i = 0; i < partials.size(); ++i) {
    if (!(partials[i].max_score > -std::numeric_limits<double>::infinity())) continue;
    const double f = std::exp(partials[i].max_score - top);
    sum += partials[i].exp_sum * f;
    const double* po = partial_outs.data() + i * Dv;
    for (uint64_t d = 0; d < Dv; ++d) acc[d] += po[d] * f;
  }
  if (!(sum > 0.0)) return;
  const double inv = 1.0 / sum;
  for (size_t d = 0; d < width; ++d) out_row[d] = static_cast<float>(acc[d] * inv);
}

}  // namespace tarnel_ep_cpu::kernels::sdpa
