// Einsum kernel tests: nodes, kernels in a chosen mode, tensors of any
// admitted element type built from and read back as doubles.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ep_cpu/kernels/einsum/einsum.h"
#include "ep_cpu/kernel_tensors.h"
#include "ir/half.h"
#include "ir/node.h"

namespace tarnel_test::einsum_test {

namespace es = tarnel_ep_cpu::kernels::einsum;
using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;

// Carries an Einsum test from an equation to a comparable result: the equation becomes a node, a
// factory makes a kernel of it for given shapes and mode, and the kernel runs on host tensors.
// Test data is written as doubles, converted to the element type on the way in and back to doubles
// for comparison, so one test body serves several types. Both conversions pick the C++ type from
// the dtype in one shared switch. A run returns the route it took, so tests can check the path as
// well as the values.
inline tarnel_ir::Node einsum_node(const std::string& equation, size_t inputs, std::optional<uint64_t> opset = 12) {
  std::vector<std::optional<tarnel_ir::ValueId>> ins;
  for (size_t i = 0; i < inputs; ++i) ins.emplace_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
  tarnel_ir::Node n("Einsum", std::move(ins), {tarnel_ir::ValueId(100)});
  n.opset_version = opset;
  n.attributes.emplace("equation", tarnel_ir::Attribute::String(equation));
  return n;
}

inline std::vector<std::vector<int64_t>> shapes_of(const std::vector<std::vector<uint64_t>>& dims) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& d : dims) out.emplace_back(d.begin(), d.end());
  return out;
}

// A kernel of the equation for these compile-time shapes, or the error text.
inline tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
    const std::string& equation, const std::vector<std::vector<uint64_t>>& dims, es::EinsumMode mode,
    uint64_t opset = 12) {
  const es::EinsumFactory factory(es::EinsumScratchRetention{}, static_cast<uint8_t>(mode));
  return factory.create(einsum_node(equation, dims.size(), opset), shapes_of(dims));
}

// The kernel must be an `EinsumKernel`: the result of the cast is dereferenced without a check.
inline const es::EinsumKernel& as_einsum(const tarnel_ep_api::Kernel& k) { return *k.as<es::EinsumKernel>(); }

template <class T>
HostTensor typed_tensor(const std::vector<uint64_t>& dims, const std::vector<double>& values) {
  std::vector<T> v;
  for (double x : values) {
    // The half types are built through `from_f32`, so a value is first rounded to f32. The other
    // types take a plain cast, which needs the value to fit: 200 cannot be given for Int8.
    if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>)
      v.push_back(T::from_f32(static_cast<float>(x)));
    else
      v.push_back(static_cast<T>(x));
  }
  return HostTensor::of<T>(dims, v);
}

template <class F>
decltype(auto) with_type(DataType dt, F&& f) {
  // `f` gets a zero only for its type. The branches must all return one type, or the deduced
  // return type does not compile. A dtype without a case here is handled as uint64.
  switch (dt) {
    case DataType::Float32: return f(float{});
    case DataType::Float64: return f(double{});
    case DataType::Float16: return f(f16{});
    case DataType::BFloat16: return f(bf16{});
    case DataType::Int8: return f(int8_t{});
    case DataType::Uint8: return f(uint8_t{});
    case DataType::Int16: return f(int16_t{});
    case DataType::Uint16: return f(uint16_t{});
    case DataType::Int32: return f(int32_t{});
    case DataType::Uint32: return f(uint32_t{});
    case DataType::Int64: return f(int64_t{});
    default: return f(uint64_t{});
  }
}

inline HostTensor tensor(DataType dt, const std::vector<uint64_t>& dims, const std::vector<double>& values) {
  return with_type(dt, [&](auto t) { return typed_tensor<decltype(t)>(dims, values); });
}

inline std::vector<double> doubles(const HostTensor& t) {
  return with_type(t.spec.dtype, [&](auto z) {
    using T = decltype(z);
    // Elements come out in memory order, gaps included: a 2x2 tensor with strides {4, 2} over 8
    // stored elements gives 8 values.
    std::vector<double> out;
    for (T v : t.values<T>()) {
      if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>)
        out.push_back(v.to_f32());
      else
        out.push_back(static_cast<double>(v));
    }
    return out;
  });
}

inline uint64_t numel(const std::vector<uint64_t>& dims) {
  // Empty dims give 1, the count of a scalar; a zero extent gives 0.
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

// Small integers, so that every route's sums are exact in every float type.
inline std::vector<double> small_values(uint64_t n, int seed, bool is_unsigned) {
  std::vector<double> v;
  for (uint64_t i = 0; i < n; ++i) {
    // x stays in 0..4; with seed 0 it starts 0, 2, 4, 1, 3. Signed data becomes -2, 0, 2, -1, 1
    // and unsigned data 0, 2, 0, 1, 3, so no negative value reaches an unsigned type.
    const int x = static_cast<int>((i * 7 + static_cast<uint64_t>(seed) * 3) % 5);
    v.push_back(is_unsigned ? x % 4 : x - 2);
  }
  return v;
}

// Runs the kernel; the route taken or the error text.
inline tarnel_ep_api::Result<es::EinsumRoute> run(const tarnel_ep_api::Kernel& k,
                                                  const std::vector<const HostTensor*>& inputs, HostTensor& output) {
  std::vector<tarnel_ep_api::TensorView> in;
  for (const HostTensor* t : inputs) in.push_back(t->in());
  const tarnel_ep_api::TensorMut out = output.out();
  return as_einsum(k).execute_with_route(in, std::span<const tarnel_ep_api::TensorMut>(&out, 1));
}

}  // namespace tarnel_test::einsum_test
