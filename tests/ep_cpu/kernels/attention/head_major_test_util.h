// Helpers of the tests of the operators that bring Q, K and V head-major
// (MultiHeadAttention, the com.microsoft Attention): float tensors stored in
// their element type, and the attention of a whole batch in double precision
// over head-major operands, written back as [B, S, N x Dv].
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "attention_test_util.h"
#include "ep_cpu/kernel_tensors.h"
#include "ir/half.h"

namespace head_major_test {

using tarnel_ir::DataType;
using tarnel_test::HostTensor;

// The score a masked key gets in both operators.
inline constexpr float kFilter = -10000.0f;

// Values stored as `dt` (Float32 or Float16); `values` becomes what the
// tensor reads as.
inline HostTensor stored(std::vector<uint64_t> dims, std::vector<float>& values, DataType dt) {
  if (dt == DataType::Float32) return HostTensor::of<float>(std::move(dims), values);
  std::vector<uint16_t> bits(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    bits[i] = tarnel_ir::f32_to_f16_bits(values[i]);
    values[i] = tarnel_ir::f16_bits_to_f32(bits[i]);
  }
  return HostTensor::of<uint16_t>(std::move(dims), bits, DataType::Float16);
}

inline std::vector<float> read_floats(const HostTensor& t) {
  if (t.spec.dtype == DataType::Float32) return t.values<float>();
  std::vector<float> out;
  for (uint16_t b : t.values<uint16_t>()) out.push_back(tarnel_ir::f16_bits_to_f32(b));
  return out;
}

// Attention of every (b, n, s) row over head-major q [B, N, S, H], k [B, N,
// T, H], v [B, N, T, Dv]; `extra` adds bias and mask to a score, `visible`
// drops keys (the causal boundary). Output [B, S, N x Dv].
struct BatchRef {
  uint64_t B = 0, N = 0, S = 0, T = 0, H = 0, Dv = 0;
  std::vector<float> q, k, v;
  double scale = 1.0;
  std::function<double(uint64_t b, uint64_t n, uint64_t s, uint64_t t)> extra;
  std::function<bool(uint64_t b, uint64_t s, uint64_t t)> visible;
};

inline std::vector<double> reference_bsnh(const BatchRef& r) {
  std::vector<double> out(r.B * r.S * r.N * r.Dv, 0.0);
  for (uint64_t b = 0; b < r.B; ++b) {
    for (uint64_t n = 0; n < r.N; ++n) {
      for (uint64_t s = 0; s < r.S; ++s) {
        attention_test::RowRef row;
        row.q = r.q.data() + ((b * r.N + n) * r.S + s) * r.H;
        row.k = r.k.data() + (b * r.N + n) * r.T * r.H;
        row.v = r.v.data() + (b * r.N + n) * r.T * r.Dv;
        row.d = r.H;
        row.dv = r.Dv;
        row.keys = r.T;
        row.scale = r.scale;
        if (r.extra) row.extra = [&](size_t t) { return r.extra(b, n, s, t); };
        if (r.visible) row.visible = [&](size_t t) { return r.visible(b, s, t); };
        const std::vector<double> o = attention_test::reference_row(row);
        std::copy(o.begin(), o.end(), out.begin() + static_cast<ptrdiff_t>((b * r.S + s) * r.N * r.Dv + n * r.Dv));
      }
    }
  }
  return out;
}

}  // namespace head_major_test
