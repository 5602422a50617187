// IndexShare's execution: present caches in either mode, row validation of
// selected_indices and the attention over the selected positions.
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kv_cache/index_share.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::index_share {

using tarnel_ir::cat;

namespace {

// Serves both as the start value of the maximum and as the mark of a row with no usable score.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Flat index of (b, h, i, p) in a bias whose dims align to the right of
// those four coordinates; an extent of 1 broadcasts.
struct BiasIndex {
  // A view, not a copy: the extents must outlive the index. More than four of them would make the
  // coordinate offset below wrap.
  std::span<const uint64_t> dims;
  uint64_t at(uint64_t b, uint64_t h, uint64_t i, uint64_t p) const {
    const uint64_t coords[4] = {b, h, i, p};
    uint64_t index = 0;
    for (size_t a = 0; a < dims.size(); ++a) {
      const uint64_t extent = dims[a];
      // Row-major accumulation over the trailing coordinates. With dims {3, 5}, i = 2 and p = 4
      // give 2, then 2 * 5 + 4 = 14, and b and h are ignored. With dims {2, 1, 3, 5} and b = 1,
      // any h gives 1, 1, 5, then 29. Empty dims give 0, the single element of a scalar bias.
      index = index * extent + (extent == 1 ? 0 : coords[4 - dims.size() + a]);
    }
    return index;
  }
};

// past block of each (b, g), then the new rows: [B, Hkv, T, D].
std::vector<float> concatenate_cache(std::span<const float> past, std::span<const float> fresh, const RuntimeDims& d) {
  // T is S_past + S_kv, so the pb + nb stride used below equals T * D and the blocks fill the
  // buffer exactly.
  std::vector<float> out(d.B * d.Hkv * d.T * d.D);
  const uint64_t pb = d.S_past * d.D, nb = d.S_kv * d.D;
  for (uint64_t bg = 0; bg < d.B * d.Hkv; ++bg) {
    float* dst = out.data() + bg * (pb + nb);
    // Without a past the span is empty and pb is 0; the guard keeps memcpy from being handed a
    // null pointer.
    if (pb) std::memcpy(dst, past.data() + bg * pb, pb * sizeof(float));
    if (nb) std::memcpy(dst + pb, fresh.data() + bg * nb, nb * sizeof(float));
  }
  return out;
}

// The past with each batch's new rows written to end at its valid length.
std::vector<float> build_capacity_present(std::span<const float> past, std::span<const float> fresh,
                                          const RuntimeDims& d, std::span<const uint64_t> valid) {
  // Starting from a full copy keeps every row outside the window of new rows as it was.
  std::vector<float> out(past.begin(), past.end());
  const uint64_t block = d.L * d.D, nb = d.S_kv * d.D;
  for (uint64_t b = 0; b < d.B; ++b) {
    // With a valid length of 10 and 2 new rows, rows 8 and 9 are overwritten. A length below S_kv
    // would wrap this unsigned subtraction, so execute refuses it beforehand.
    const uint64_t start = valid[b] - d.S_kv;  // checked by the caller
    for (uint64_t g = 0; g < d.Hkv; ++g) {
      const uint64_t bg = b * d.Hkv + g;
      if (nb) std::memcpy(out.data() + bg * block + start * d.D, fresh.data() + bg * nb, nb * sizeof(float));
    }
  }
  return out;
}

// Adds into out, which must arrive zeroed. Rows of idx must already have passed validate_indices,
// because positions are used as offsets into k and v without another check.
void attend_selected(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                     std::span<const int64_t> idx, std::optional<std::span<const float>> bias, BiasIndex bias_index,
                     const RuntimeDims& d, float scale, std::span<float> out) {
  // Half of the scale goes on each factor: with scale 0.25, r is 0.5 and (4 * 0.5) * (2 * 0.5) =
  // 2, the same as 0.25 * 8. Applying the scale once to the sum could round differently.
  const float r = std::sqrt(scale);
  // Consecutive query heads share a key/value head: with H = 8 and Hkv = 2 the group is 4, so
  // heads 0 to 3 read block 0 and heads 4 to 7 read block 1.
  const uint64_t group = d.H / d.Hkv;
  std::vector<float> scores(d.K);
  for (uint64_t b = 0; b < d.B; ++b) {
    for (uint64_t h = 0; h < d.H; ++h) {
      const uint64_t g = h / group;
      // With a single index head, every query head reads the same row.
      const uint64_t hs = d.Hs == 1 ? 0 : h;
      for (uint64_t i = 0; i < d.S_q; ++i) {
        const int64_t* row = idx.data() + ((b * d.Hs + hs) * d.S_q + i) * d.K;
        // Counts the entries before the padding. Validation guarantees at least one, and nothing
        // but -1 after them.
        uint64_t n = 0;
        while (n < d.K && row[n] != -1) ++n;
        const float* qi = q.data() + ((b * d.H + h) * d.S_q + i) * d.D;
        float m = kNegInf;
        for (uint64_t j = 0; j < n; ++j) {
          const uint64_t p = static_cast<uint64_t>(row[j]);
          const float* kp = k.data() + ((b * d.Hkv + g) * d.L + p) * d.D;
          float s = 0.0f;
          for (uint64_t e = 0; e < d.D; ++e) s += (kp[e] * r) * (qi[e] * r);
          // The bias is looked up by cache position p, not by column j, and is added after
          // scaling.
          if (bias) s += (*bias)[bias_index.at(b, h, i, p)];
          scores[j] = s;
          if (s > m) m = s;
        }
        // Every selected position is masked, so the output row stays zero. Going on would compute
        // -inf minus -inf and fill it with NaN.
        if (m == kNegInf) continue;
        float sum = 0.0f;
        for (uint64_t j = 0; j < n; ++j) {
          // Subtracting the maximum keeps the exponential from overflowing: scores 1000 and 999
          // become 1 and about 0.368, which normalise to about 0.731 and 0.269.
          scores[j] = std::exp(scores[j] - m);
          sum += scores[j];
        }
        const float inv = 1.0f / sum;
        float* o = out.data() + ((b * d.H + h) * d.S_q + i) * d.D;
        for (uint64_t j = 0; j < n; ++j) {
          const float w = scores[j] * inv;
          const float* vp = v.data() + ((b * d.Hkv + g) * d.L + static_cast<uint64_t>(row[j])) * d.D;
          for (uint64_t e = 0; e < d.D; ++e) o[e] += w * vp[e];
        }
      }
    }
  }
}

}  // namespace

std::vector<uint64_t> capacity_valid_lens(std::span<const float> bias, std::span<const uint64_t> bias_dims,
                                          const RuntimeDims& d) {
  std::vector<uint64_t> lens(d.B, 0);
  if (d.H == 0 || d.S_q == 0 || d.L == 0) return lens;
  const BiasIndex at{bias_dims};
  for (uint64_t b = 0; b < d.B; ++b) {
    // Walks back from the end, so the first finite hit gives the length; gaps before it do not
    // matter. Zero doubles as "not found yet", as a hit stores at least 1. With L = 6 and
    // positions 4 and 5 at -infinity for every head and query, a finite bias at 3 gives 4. A very
    // negative but finite bias still counts as valid.
    for (uint64_t j = d.L; j-- > 0 && lens[b] == 0;) {
      for (uint64_t h = 0; h < d.H && lens[b] == 0; ++h) {
        for (uint64_t q = 0; q < d.S_q; ++q) {
          if (std::isfinite(bias[at.at(b, h, q, j)])) {
            lens[b] = j + 1;
            break;
          }
        }
      }
    }
  }
  return lens;
}

// Reads each row from left to right and reports the first offending column. With a valid length of
// 5, the row 0, 2, 4, -1 passes; 0, 2, 2, -1 fails at column 2 as a duplicate, and 0, -1, 3, -1
// fails at column 2 because an index follows padding.
Result<void> validate_indices(std::span<const int64_t> indices, const RuntimeDims& d,
                              std::span<const uint64_t> valid_lengths) {
  for (uint64_t b = 0; b < d.B; ++b) {
    const uint64_t V = valid_lengths[b];
    for (uint64_t h = 0; h < d.Hs; ++h) {
      for (uint64_t q = 0; q < d.S_q; ++q) {
        const int64_t* row = indices.data() + ((b * d.Hs + h) * d.S_q + q) * d.K;
        auto at = [&](uint64_t c, const std::string& text) {
          return fail(cat("selected_indices [batch=", b, ", head=", h, ", query=", q, ", column=", c, "]: ", text));
        };
        bool padding = false;
        for (uint64_t c = 0; c < d.K; ++c) {
          const int64_t v = row[c];
          if (padding) {
            if (v < -1) return at(c, cat("invalid sentinel ", v));
            if (v != -1) return at(c, cat("index ", v, " follows trailing -1 padding"));
            continue;
          }
          if (v == -1) {
            if (c == 0) {
              // An empty row is reported once the rest is known to be padding.
              for (uint64_t e = 1; e < d.K; ++e) {
                if (row[e] < -1) return at(e, cat("invalid sentinel ", row[e]));
                if (row[e] != -1) return at(e, cat("index ", row[e], " follows trailing -1 padding"));
              }
              return fail(cat("selected_indices row [batch=", b, ", head=", h, ", query=", q, "] is all -1"));
            }
            padding = true;
            continue;
          }
          // Tested before the unsigned cast below, which would turn a negative value into a huge
          // one and report it as out of range.
          if (v < -1) return at(c, cat("invalid sentinel ", v));
          if (static_cast<uint64_t>(v) >= V) return at(c, cat("index ", v, " is out of range for cache length ", V));
          // The previous entry is a real index here, since padding would have taken the branch
          // above.
          if (c > 0 && v == row[c - 1]) return at(c, cat("duplicate index ", v));
          if (c > 0 && v < row[c - 1]) return at(c, cat("indices are not strictly increasing: ", row[c - 1], " then ", v));
        }
      }
    }
  }
  return {};
}

Result<void> IndexShareKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const RuntimeDims d = TARNEL_TRY(validate_runtime(inputs, outputs));
  constexpr std::string_view op = "IndexShare";
  const auto q = TARNEL_TRY(dtype::to_dense_f32_widen(op, inputs[0]));
  const auto k = TARNEL_TRY(dtype::to_dense_f32_widen(op, inputs[1]));
  const auto v = TARNEL_TRY(dtype::to_dense_f32_widen(op, inputs[2]));
  // Without a past, pk and pv stay empty; S_past is then 0, so the cache is built from the new
  // rows alone.
  const bool past = inputs[3].data != nullptr;
  dtype::DenseF32 pk, pv;
  if (past) {
    pk = TARNEL_TRY(dtype::to_dense_f32_widen(op, inputs[3]));
    pv = TARNEL_TRY(dtype::to_dense_f32_widen(op, inputs[4]));
  }
  const auto idx = TARNEL_TRY(to_dense_i64(inputs[5]));
  const bool has_bias = inputs.size() == 7 && inputs[6].data != nullptr;
  dtype::DenseF32 bias;
  if (has_bias) bias = TARNEL_TRY(dtype::to_dense_f32_widen(op, inputs[6]));

  // For D = 64 the default is 0.125.
  const float scale = attrs_.scale ? *attrs_.scale : 1.0f / std::sqrt(static_cast<float>(d.D));
  std::vector<float> out(d.B * d.H * d.S_q * d.D, 0.0f);
  std::vector<float> present_k, present_v;
  if (d.capacity) {
    if (!has_bias) {
      return fail("capacity-mode IndexShare (present aliases fixed-capacity past) requires attention_bias to carry "
                  "the valid length");
    }
    const std::vector<uint64_t> valid = capacity_valid_lens(bias.span(), inputs[6].dims, d);
    // The valid length already counts the new rows, so indices may point at them. With a length of
    // 5 and 2 new rows, these land at 3 and 4, and 4 is the highest index accepted.
    TARNEL_TRY(validate_indices(idx, d, valid));
    // The new rows end at the announced valid length; a shorter one has no
    // room for them, and placing them elsewhere would misplace the cache.
    for (uint64_t b = 0; b < d.B; ++b) {
      if (valid[b] < d.S_kv) {
        return fail(cat("attention_bias gives batch ", b, " a valid length of ", valid[b], ", too short for its ",
                        d.S_kv, " new key/value rows"));
      }
    }
    present_k = build_capacity_present(pk.span(), k.span(), d, valid);
    present_v = build_capacity_present(pv.span(), v.span(), d, valid);
  } else {
    // A growing cache is filled to its end, so each batch may select any of its T rows.
    const std::vector<uint64_t> valid(d.B, d.T);
    TARNEL_TRY(validate_indices(idx, d, valid));
    present_k = concatenate_cache(pk.span(), k.span(), d);
    present_v = concatenate_cache(pv.span(), v.span(), d);
  }
  std::optional<std::span<const float>> bias_values;
  if (has_bias) bias_values = bias.span();
  attend_selected(q.span(), present_k, present_v, idx, bias_values, BiasIndex{has_bias ? inputs[6].dims : std::span<const uint64_t>()},
                  d, scale, out);
  // Outputs are written after all checks and after the attention has finished reading, from
  // buffers owned by this call. A present output that shares memory with its past therefore cannot
  // disturb the computation.
  TARNEL_TRY(dtype::write_dense_f32_narrow(op, outputs[0], out));
  // The present caches are built even with one output, because the attention reads its keys and
  // values from them.
  if (outputs.size() == 3) {
    TARNEL_TRY(dtype::write_dense_f32_narrow(op, outputs[1], present_k));
    TARNEL_TRY(dtype::write_dense_f32_narrow(op, outputs[2], present_v));
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::index_share
