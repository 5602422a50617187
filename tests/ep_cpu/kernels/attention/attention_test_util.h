// Shared helpers of the attention tests: seeded operands and one attention
// row in double precision, the reference every path is held to.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace attention_test {

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// One row: scores[t] = q . k_t * scale (then c * tanh(x / c) with a softcap)
// plus extra(t), for the keys of `visible` (others take `hidden`, or drop out
// when none); softmax with an optional sink; the weighted sum of value rows.
struct RowRef {
  const float* q = nullptr;
  const float* k = nullptr;  // row t at t * d
  const float* v = nullptr;  // row t at t * dv
  size_t d = 0, dv = 0, keys = 0;
  double scale = 1.0;
  std::optional<double> softcap;
  std::function<double(size_t)> extra;           // bias + mask of key t
  std::function<bool(size_t)> visible;           // default: every key
  std::optional<double> hidden;                  // score of a hidden key
  std::optional<double> sink;
};

inline std::vector<double> reference_row(const RowRef& r) {
  std::vector<double> s;
  std::vector<size_t> which;
  for (size_t t = 0; t < r.keys; ++t) {
    const bool shown = !r.visible || r.visible(t);
    if (!shown && !r.hidden) continue;
    double x = 0;
    for (size_t i = 0; i < r.d; ++i) x += static_cast<double>(r.q[i]) * r.k[t * r.d + i];
    x *= r.scale;
    if (r.softcap) x = *r.softcap * std::tanh(x / *r.softcap);
    if (r.extra) x += r.extra(t);
    s.push_back(shown ? x : *r.hidden);
    which.push_back(t);
  }
  std::vector<double> out(r.dv, 0.0);
  double m = -std::numeric_limits<double>::infinity();
  for (double x : s) m = std::max(m, x);
  if (r.sink) m = std::max(m, *r.sink);
  if (s.empty() || m == -std::numeric_limits<double>::infinity()) return out;
  double sum = r.sink ? std::exp(*r.sink - m) : 0.0;
  for (double& x : s) sum += (x = std::exp(x - m));
  for (size_t j = 0; j < s.size(); ++j) {
    for (size_t i = 0; i < r.dv; ++i) out[i] += s[j] / sum * r.v[which[j] * r.dv + i];
  }
  return out;
}

// Each value of `got` within `tol` of `want` (NaN only where NaN is wanted).
inline void expect_near_all(const float* got, const std::vector<double>& want, double tol, const std::string& what) {
  size_t bad = 0;
  for (size_t i = 0; i < want.size() && bad < 5; ++i) {
    const bool ok = std::isnan(want[i]) ? std::isnan(got[i]) : std::fabs(got[i] - want[i]) <= tol;
    if (!ok) {
      ++bad;
      ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", want " << want[i];
    }
  }
}

// Same bits, NaN matching any NaN.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], 4) != 0) return false;
  }
  return true;
}

}  // namespace attention_test
