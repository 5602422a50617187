// Owned tensors of any float type for the MatMul kernel tests, with strided
// (transposed) layouts, and the kernel-level double reference.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "ep_api/tensor.h"
#include "gemm_test_util.h"
#include "ir/half.h"

namespace matmul_test {

using tarnel_ir::DataType;

struct Tensor {
  DataType dtype = DataType::Float32;
  std::vector<uint64_t> dims, strides;
  std::vector<uint8_t> bytes;
  tarnel_ir::DeviceId device = tarnel_ir::DeviceId::cpu();

  size_t elem() const { return dtype == DataType::Float64 ? 8 : dtype == DataType::Float32 ? 4 : 2; }
  tarnel_ep_api::TensorView view() const {
    return {{}, dims, strides, bytes.data(), 0, device, dtype};
  }
  tarnel_ep_api::TensorMut mut() { return {dims, strides, bytes.data(), 0, device, dtype}; }
  // Element at a row-major logical index (through the strides).
  double at(size_t logical) const {
    size_t off = 0, rem = logical;
    for (size_t ax = dims.size(); ax-- > 0;) {
      off += (rem % dims[ax]) * strides[ax];
      rem /= dims[ax];
    }
    const uint8_t* p = bytes.data() + off * elem();
    switch (dtype) {
      case DataType::Float64: { double v; std::memcpy(&v, p, 8); return v; }
      case DataType::Float32: { float v; std::memcpy(&v, p, 4); return v; }
      case DataType::Float16: { uint16_t v; std::memcpy(&v, p, 2); return tarnel_ir::f16_bits_to_f32(v); }
      default: { uint16_t v; std::memcpy(&v, p, 2); return tarnel_ir::bf16_bits_to_f32(v); }
    }
  }
  size_t numel() const { return std::accumulate(dims.begin(), dims.end(), size_t{1}, std::multiplies<>()); }
};

inline std::vector<uint64_t> row_major(const std::vector<uint64_t>& dims) {
  std::vector<uint64_t> s(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

// A tensor of the given dims; `transposed` stores the last two axes swapped
// in memory (a strided view), as a transposed weight would be.
inline Tensor make(DataType t, std::vector<uint64_t> dims, uint32_t seed, bool transposed = false) {
  Tensor x;
  x.dtype = t;
  x.dims = dims;
  const size_t n = x.numel();
  x.bytes.resize(std::max<size_t>(n * x.elem(), 8));  // empty tensors keep a real address
  const auto vals = gemm_test::random_floats(n, seed);
  std::vector<uint64_t> storage = dims;
  if (transposed && dims.size() >= 2) std::swap(storage[dims.size() - 1], storage[dims.size() - 2]);
  x.strides = row_major(storage);
  if (transposed && dims.size() >= 2) std::swap(x.strides[dims.size() - 1], x.strides[dims.size() - 2]);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = x.bytes.data() + i * x.elem();
    switch (t) {
      case DataType::Float64: { double v = vals[i]; std::memcpy(p, &v, 8); break; }
      case DataType::Float32: std::memcpy(p, &vals[i], 4); break;
      case DataType::Float16: { uint16_t v = tarnel_ir::f32_to_f16_bits(vals[i]); std::memcpy(p, &v, 2); break; }
      default: { uint16_t v = tarnel_ir::f32_to_bf16_bits(vals[i]); std::memcpy(p, &v, 2); break; }
    }
  }
  return x;
}

inline Tensor output(DataType t, std::vector<uint64_t> dims) {
  Tensor x;
  x.dtype = t;
  x.dims = dims;
  x.strides = row_major(dims);
  x.bytes.assign(std::max<size_t>(x.numel() * x.elem(), 8), 0xCD);
  return x;
}

}  // namespace matmul_test
