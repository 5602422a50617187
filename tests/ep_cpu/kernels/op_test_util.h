// Fixtures of the activation, normalization, softmax and reduction kernel
// tests: nodes carrying attributes, typed tensors in dense or strided views,
// running a kernel into fresh outputs, and reading back what it answered.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/test_views.h"
#include "ir/half.h"
#include "ir/node.h"

namespace tarnel_test {

using tarnel_ep_api::Result, tarnel_ep_api::TensorMut, tarnel_ep_api::TensorView;
using tarnel_ir::bf16, tarnel_ir::DataType, tarnel_ir::f16;

template <class T>
constexpr bool kHalf = std::is_same_v<T, f16> || std::is_same_v<T, bf16>;

template <class T>
double as_double(T v) {
  if constexpr (kHalf<T>) {
    return v.to_f32();
  } else {
    return static_cast<double>(v);
  }
}
template <class T>
T from_double(double v) {
  if constexpr (kHalf<T>) {
    return T::from_f32(static_cast<float>(v));
  } else {
    return static_cast<T>(v);
  }
}

// A node of `op` with the given attributes.
inline tarnel_ir::Node node_with(std::string_view op,
                                 std::vector<std::pair<std::string, tarnel_ir::Attribute>> attrs = {}) {
  tarnel_ir::Node n(op, {}, {});
  for (auto& [k, v] : attrs) n.attributes.emplace(k, std::move(v));
  return n;
}

// The kernel the factory builds for the node (the test fails when it refuses).
inline std::unique_ptr<tarnel_ep_api::Kernel> make_kernel(const tarnel_ep_api::KernelFactory& f,
                                                         const tarnel_ir::Node& node,
                                                         std::span<const std::vector<int64_t>> shapes = {}) {
  auto k = f.create(node, shapes);
  EXPECT_TRUE(k) << k.error().message();
  return k ? std::move(*k) : nullptr;
}
// The factory's refusal text, or "ok".
inline std::string create_outcome(const tarnel_ep_api::KernelFactory& f, const tarnel_ir::Node& node) {
  auto k = f.create(node, {});
  return k ? std::string("ok") : k.error().message();
}

inline uint64_t count_of(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

// A typed tensor with its own storage: dense row-major, or with every element
// followed by a gap (`strided`), which no dense fast path may take.
struct AnyTensor {
  std::vector<uint8_t> storage;
  ViewSpec spec;
  size_t elem = 0;

  AnyTensor(DataType dt, size_t elem_size, const std::vector<uint64_t>& dims, bool strided)
      : spec(dims, row_major_strides(dims), nullptr, dt), elem(elem_size) {
    if (strided) {
      for (auto& s : spec.strides) s *= 2;
    }
    storage.assign((count_of(dims) * (strided ? 2 : 1) + 1) * elem_size, 0);
    spec.data = storage.data();
  }
  AnyTensor(const AnyTensor&) = delete;
  AnyTensor& operator=(const AnyTensor&) = delete;

  size_t offset_of(uint64_t i) const {
    uint64_t off = 0;
    for (size_t a = spec.dims.size(); a-- > 0;) {
      off += (i % spec.dims[a]) * spec.strides[a];
      i /= spec.dims[a];
    }
    return off * elem;
  }
  template <class T>
  T get(uint64_t i) const {
    T v;
    std::memcpy(&v, storage.data() + offset_of(i), sizeof(T));
    return v;
  }
  template <class T>
  void set(uint64_t i, T v) {
    std::memcpy(storage.data() + offset_of(i), &v, sizeof(T));
  }
  template <class T>
  std::vector<T> values() const {
    std::vector<T> v(count_of(spec.dims));
    for (uint64_t i = 0; i < v.size(); ++i) v[i] = get<T>(i);
    return v;
  }
  TensorView in() const { return spec.in(); }
  TensorMut out() const { return spec.out(); }
};

template <class T>
std::unique_ptr<AnyTensor> tensor(const std::vector<uint64_t>& dims, const std::vector<T>& values,
                                  bool strided = false) {
  auto t = std::make_unique<AnyTensor>(tarnel_ep_cpu::dtype::storage_dtype<T>, sizeof(T), dims, strided);
  for (uint64_t i = 0; i < values.size() && i < count_of(dims); ++i) t->template set<T>(i, values[i]);
  return t;
}
// A tensor of doubles stored as T.
template <class T>
std::unique_ptr<AnyTensor> tensor_of(const std::vector<uint64_t>& dims, const std::vector<double>& values,
                                     bool strided = false) {
  std::vector<T> v;
  for (double d : values) v.push_back(from_double<T>(d));
  return tensor<T>(dims, v, strided);
}
// An output of `dims` and element type T, zero-filled.
template <class T>
std::unique_ptr<AnyTensor> zeros(const std::vector<uint64_t>& dims, bool strided = false) {
  return tensor<T>(dims, std::vector<T>{}, strided);
}

// Deterministic values uniform in [lo, hi).
inline std::vector<double> uniform(size_t n, double lo, double hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}
inline std::vector<float> uniform_f32(size_t n, float lo, float hi, uint32_t seed) {
  std::vector<float> v;
  for (double d : uniform(n, lo, hi, seed)) v.push_back(static_cast<float>(d));
  return v;
}

// A buffer's values as a vector, for comparisons.
template <class B>
auto vec(const B& b) {
  const auto s = b.span();
  return std::vector<std::remove_cv_t<typename decltype(s)::element_type>>(s.begin(), s.end());
}

// Relative-or-absolute closeness, NaN matching NaN and infinities exact.
inline bool near(double got, double want, double rel, double abs = 0.0) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

}  // namespace tarnel_test
