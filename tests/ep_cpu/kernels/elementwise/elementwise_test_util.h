// Fixtures of the elementwise tests: typed tensors laid out densely or through
// strided and transposed views, the broadcast patterns every operator is run
// over, and an index-mapping reference that shares no code with the kernels.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_cpu/dtype.h"
#include "ir/half.h"
#include "ep_cpu/test_views.h"

namespace tarnel_test {

using tarnel_ep_api::Result, tarnel_ep_api::TensorMut, tarnel_ep_api::TensorView;
using tarnel_ir::bf16, tarnel_ir::DataType, tarnel_ir::f16;

template <class T>
constexpr bool kIsHalf = std::is_same_v<T, f16> || std::is_same_v<T, bf16>;
template <class T>
constexpr bool kIsFloat = kIsHalf<T> || std::is_floating_point_v<T>;

template <class T>
using Wide = std::conditional_t<kIsHalf<T>, float, T>;

template <class T>
Wide<T> widen(T v) {
  if constexpr (kIsHalf<T>) {
    return v.to_f32();
  } else {
    return v;
  }
}
template <class T>
T narrow(Wide<T> v) {
  if constexpr (kIsHalf<T>) {
    return T::from_f32(v);
  } else {
    return v;
  }
}

// Bitwise equality, so that NaNs compare by their pattern.
template <class T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}
template <class T>
std::string show(T v) {
  if constexpr (kIsHalf<T>) {
    return std::to_string(v.to_f32()) + " (bits " + std::to_string(v.bits) + ")";
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::to_string(v);
  } else {
    return std::to_string(static_cast<int64_t>(v));
  }
}

inline uint64_t numel(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

// Deterministic values: integers over the whole range (sums wrap), floats in
// [-8, 8), halves rounded from those.
template <class T>
std::vector<T> sample_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) {
    if constexpr (std::is_integral_v<T>) {
      x = static_cast<T>(rng());
      if constexpr (sizeof(T) == 8) x = static_cast<T>((static_cast<uint64_t>(rng()) << 32) | rng());
    } else {
      const float f = std::uniform_real_distribution<float>(-8.0f, 8.0f)(rng);
      if constexpr (kIsHalf<T>) {
        x = T::from_f32(f);
      } else {
        x = static_cast<T>(f);
      }
    }
  }
  return v;
}

// How a tensor's elements sit in its buffer.
enum class Layout { Dense, EveryOther, Transposed };
inline const char* layout_name(Layout l) {
  switch (l) {
    case Layout::Dense: return "dense";
    case Layout::EveryOther: return "every-other";
    case Layout::Transposed: return "transposed";
  }
  return "?";
}

// A typed tensor in a buffer of its own, with the view that reads it.
template <class T>
struct Tensor {
  std::vector<T> storage;
  ViewSpec spec;
  Tensor(std::vector<T> s, ViewSpec v) : storage(std::move(s)), spec(std::move(v)) { spec.data = storage.data(); }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // Element of row-major position i, read through the view's strides.
  T at(uint64_t i) const {
    uint64_t off = 0;
    for (size_t a = spec.dims.size(); a-- > 0;) {
      off += (i % spec.dims[a]) * spec.strides[a];
      i /= spec.dims[a];
    }
    return storage[off];
  }
  std::vector<T> logical() const {
    std::vector<T> v(numel(spec.dims));
    for (uint64_t i = 0; i < v.size(); ++i) v[i] = at(i);
    return v;
  }
};

inline std::vector<uint64_t> strides_for(const std::vector<uint64_t>& dims, Layout layout) {
  std::vector<uint64_t> s = row_major_strides(dims);
  if (layout == Layout::EveryOther) {
    for (auto& x : s) x *= 2;
  } else if (layout == Layout::Transposed) {
    // Column-major: the first axis fastest.
    uint64_t acc = 1;
    for (size_t a = 0; a < dims.size(); ++a) {
      s[a] = acc;
      acc *= dims[a];
    }
  }
  return s;
}

// A tensor of `dims` holding `values` (row-major) in the given layout; the
// gaps of a strided layout hold `fill`.
template <class T>
std::unique_ptr<Tensor<T>> make_tensor(const std::vector<uint64_t>& dims, const std::vector<T>& values,
                                       Layout layout, T fill = T{}) {
  const uint64_t n = numel(dims);
  std::vector<T> storage(layout == Layout::EveryOther ? 2 * n + 1 : n + 1, fill);
  auto t = std::make_unique<Tensor<T>>(
      std::move(storage), ViewSpec(dims, strides_for(dims, layout), nullptr, tarnel_ep_cpu::dtype::storage_dtype<T>));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t off = 0, rest = i;
    for (size_t a = dims.size(); a-- > 0;) {
      off += (rest % dims[a]) * t->spec.strides[a];
      rest /= dims[a];
    }
    t->storage[off] = values[i];
  }
  return t;
}

// Runs `kernel` on `in` into one fresh zeroed output of `out_dims` in
// `out_layout`; the output's values, or the kernel's error.
template <class O>
tarnel_ep_api::Result<std::vector<O>> run_into(const tarnel_ep_api::Kernel& kernel,
                                               std::span<const tarnel_ep_api::TensorView> in,
                                               const std::vector<uint64_t>& out_dims, Layout out_layout) {
  auto out = make_tensor<O>(out_dims, std::vector<O>(numel(out_dims)), out_layout);
  const tarnel_ep_api::TensorMut o[1] = {out->spec.out()};
  auto r = kernel.execute(in, o);
  if (!r) return std::unexpected(r.error());
  return out->logical();
}
template <class O, class... I>
tarnel_ep_api::Result<std::vector<O>> run_into(const tarnel_ep_api::Kernel& kernel,
                                               const std::vector<uint64_t>& out_dims, Layout out_layout,
                                               const Tensor<I>&... inputs) {
  const tarnel_ep_api::TensorView in[] = {inputs.spec.in()...};
  return run_into<O>(kernel, in, out_dims, out_layout);
}

// The element types of the operator suites.
using NumericTypes = ::testing::Types<float, double, f16, bf16, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                                      int64_t, uint64_t>;
using FloatTypes = ::testing::Types<float, double, f16, bf16>;
using IntTypes = ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t>;

// Multidirectional broadcast of two shapes (the test's own).
inline std::vector<uint64_t> broadcast_dims(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  const size_t r = std::max(a.size(), b.size());
  std::vector<uint64_t> out(r);
  for (size_t i = 0; i < r; ++i) {
    const uint64_t x = i + a.size() >= r ? a[i + a.size() - r] : 1;
    const uint64_t y = i + b.size() >= r ? b[i + b.size() - r] : 1;
    out[i] = x == 1 ? y : x;
  }
  return out;
}

// Row-major index into `dims` of output position i of `out_dims`.
inline uint64_t source_index(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& out_dims, uint64_t i) {
  uint64_t idx = 0, scale = 1;
  for (size_t a = out_dims.size(); a-- > 0;) {
    const uint64_t coord = i % out_dims[a];
    i /= out_dims[a];
    const size_t shift = out_dims.size() - dims.size();
    if (a < shift) continue;
    const uint64_t d = dims[a - shift];
    idx += (d == 1 ? 0 : coord) * scale;
    scale *= d;
  }
  return idx;
}

// out[i] = f(a at its broadcast position, b at its), the oracle of every
// two-input operator.
template <class T, class F>
std::vector<T> reference(const std::vector<uint64_t>& ad, const std::vector<T>& a, const std::vector<uint64_t>& bd,
                         const std::vector<T>& b, const std::vector<uint64_t>& od, F f) {
  std::vector<T> out(numel(od));
  for (uint64_t i = 0; i < out.size(); ++i) out[i] = f(a[source_index(ad, od, i)], b[source_index(bd, od, i)]);
  return out;
}

struct Pattern {
  const char* name;
  std::vector<uint64_t> a, b;
};

// The broadcast patterns of the operator tables.
inline std::vector<Pattern> broadcast_patterns() {
  return {
      {"same", {2, 3, 5}, {2, 3, 5}},
      {"scalar-right", {2, 3, 5}, {}},
      {"scalar-left", {}, {2, 3, 5}},
      {"one-element-right", {4, 9}, {1, 1}},
      {"suffix-right", {4, 3, 5}, {3, 5}},
      {"suffix-left", {5}, {4, 3, 5}},
      {"both-suffix", {3, 5}, {7, 1, 5}},
      {"middle-axis", {2, 3, 5}, {3, 1}},
      {"column", {6, 1}, {6, 7}},
      {"both-sides", {2, 1, 5}, {1, 3, 1}},
      {"channel", {2, 3, 4, 5}, {3, 1, 1}},
      {"leading-ones", {1, 1, 4, 5}, {4, 5}},
      {"ones-everywhere", {1, 3, 1, 5, 1}, {2, 1, 4, 1, 1}},
      {"rank-6", {2, 1, 3, 1, 2, 3}, {1, 2, 1, 2, 2, 1}},
      {"rank-0", {}, {}},
      {"zero-size", {0, 3}, {3}},
      {"zero-both", {2, 0}, {1}},
      {"vector-tails", {3, 37}, {37}},
      {"long-same", {300, 301}, {300, 301}},
      {"long-row", {300, 301}, {301}},
      {"long-scalar", {90'301}, {1}},
  };
}

// Equal bits, or both NaN (payloads may differ between routes).
template <class T>
bool same_value(T a, T b) {
  if constexpr (kIsFloat<T>) {
    const auto wa = widen(a), wb = widen(b);
    if (wa != wa && wb != wb) return true;
  }
  return same_bits(a, b);
}

struct LayoutCombo {
  Layout a, b, out;
};
inline std::vector<LayoutCombo> layout_combos() {
  return {{Layout::Dense, Layout::Dense, Layout::Dense},
          {Layout::EveryOther, Layout::Transposed, Layout::Dense},
          {Layout::Dense, Layout::Dense, Layout::EveryOther},
          {Layout::Transposed, Layout::Transposed, Layout::Transposed}};
}

// Runs `kernel` over every broadcast pattern and layout combination with
// sampled operands and compares output 0 with ref(a, b) element by element;
// the gaps of a strided output must keep their fill.
template <class T, class Ref>
void check_binary_table(const tarnel_ep_api::Kernel& kernel, Ref ref, uint32_t seed,
                        std::vector<T> (*sample)(size_t, uint32_t) = &sample_values<T>) {
  const T fill = sample(1, 999)[0];
  for (const Pattern& p : broadcast_patterns()) {
    for (const LayoutCombo& lc : layout_combos()) {
      SCOPED_TRACE(std::string(p.name) + " a:" + layout_name(lc.a) + " b:" + layout_name(lc.b) +
                   " out:" + layout_name(lc.out));
      const std::vector<uint64_t> od = broadcast_dims(p.a, p.b);
      const auto av = sample(numel(p.a), seed);
      const auto bv = sample(numel(p.b), seed + 1);
      auto a = make_tensor<T>(p.a, av, lc.a);
      auto b = make_tensor<T>(p.b, bv, lc.b);
      auto out = make_tensor<T>(od, std::vector<T>(numel(od), fill), lc.out, fill);
      const tarnel_ep_api::TensorView in[2] = {a->spec.in(), b->spec.in()};
      const tarnel_ep_api::TensorMut o[1] = {out->spec.out()};
      auto r = kernel.execute(in, o);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      const std::vector<T> want = reference<T>(p.a, av, p.b, bv, od, ref);
      const std::vector<T> got = out->logical();
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(same_value(got[i], want[i])) << "at " << i << ": got " << show(got[i]) << ", want "
                                                 << show(want[i]) << " from " << show(av[source_index(p.a, od, i)])
                                                 << " and " << show(bv[source_index(p.b, od, i)]);
      }
      if (lc.out == Layout::EveryOther) {
        for (size_t k = 1; k < out->storage.size(); k += 2) ASSERT_TRUE(same_bits(out->storage[k], fill)) << k;
      }
    }
  }
}

}  // namespace tarnel_test
