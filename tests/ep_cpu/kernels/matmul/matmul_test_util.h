// Owned tensors of any float type for the MatMul kernel tests, with strided
// (transposed) layouts, and the kernel-level double reference (NumPy matmul).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ep_api/kernel.h"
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
    return at_offset(off);
  }
  // Element at an offset in elements from the start of the storage.
  double at_offset(size_t off) const {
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

// The kernel's answer over these tensors: "ok" or its error's message.
inline std::string run(const tarnel_ep_api::Kernel& k, const std::vector<const Tensor*>& in, Tensor& out) {
  std::vector<tarnel_ep_api::TensorView> v;
  for (const Tensor* t : in) v.push_back(t->view());
  const tarnel_ep_api::TensorMut o[] = {out.mut()};
  auto r = k.execute(v, o);
  return r ? "ok" : r.error().message();
}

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

// The values of a tensor in row-major logical order (an odometer over the
// strides: Tensor::at divides per axis and element).
inline std::vector<double> logical_values(const Tensor& x) {
  std::vector<double> v(x.numel());
  std::vector<uint64_t> idx(x.dims.size(), 0);
  size_t off = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = x.at_offset(off);
    for (size_t ax = x.dims.size(); ax-- > 0;) {
      off += x.strides[ax];
      if (++idx[ax] < x.dims[ax]) break;
      off -= x.strides[ax] * x.dims[ax];
      idx[ax] = 0;
    }
  }
  return v;
}

// NumPy's batch broadcasting: the output's batch dims and, per output batch
// in row-major order, the numbers of the A and B matrices it reads. Dims are
// those after 1-D promotion.
struct BatchPlan {
  std::vector<uint64_t> dims;
  std::vector<std::pair<size_t, size_t>> matrices;
};

inline BatchPlan numpy_batches(const std::vector<uint64_t>& ad, const std::vector<uint64_t>& bd) {
  const size_t ab = ad.size() - 2, bb = bd.size() - 2, rank = std::max(ab, bb);
  BatchPlan plan;
  plan.dims.resize(rank);
  for (size_t i = 0; i < rank; ++i) {
    const uint64_t x = i + ab >= rank ? ad[i + ab - rank] : 1;
    const uint64_t y = i + bb >= rank ? bd[i + bb - rank] : 1;
    plan.dims[i] = x == 1 ? y : x;
  }
  size_t count = 1;
  for (uint64_t d : plan.dims) count *= d;
  for (size_t t = 0; t < count; ++t) {
    std::vector<uint64_t> idx(rank);
    for (size_t ax = rank, r = t; ax-- > 0;) {
      idx[ax] = r % plan.dims[ax];
      r /= plan.dims[ax];
    }
    auto matrix = [&](const std::vector<uint64_t>& d, size_t nb) {
      size_t mnum = 0;
      for (size_t i = 0; i < nb; ++i) mnum = mnum * d[i] + (d[i] == 1 ? 0 : idx[i + rank - nb]);
      return mnum;
    };
    plan.matrices.emplace_back(matrix(ad, ab), matrix(bd, bb));
  }
  return plan;
}

// NumPy matmul in double: promotion, batch broadcasting, the product.
struct Expected {
  std::vector<uint64_t> dims;
  std::vector<double> value, mag;
  size_t k = 0;
};

inline Expected numpy_matmul(const Tensor& a, const Tensor& b) {
  std::vector<uint64_t> ad = a.dims, bd = b.dims;
  if (ad.size() == 1) ad.insert(ad.begin(), 1);
  if (bd.size() == 1) bd.push_back(1);
  const size_t M = ad[ad.size() - 2], K = ad.back(), N = bd.back();
  const BatchPlan plan = numpy_batches(ad, bd);
  const std::vector<double> av = logical_values(a), bv = logical_values(b);
  Expected e;
  e.k = K;
  e.dims = plan.dims;
  if (a.dims.size() > 1) e.dims.push_back(M);
  if (b.dims.size() > 1) e.dims.push_back(N);
  e.value.reserve(plan.matrices.size() * M * N);
  e.mag.reserve(plan.matrices.size() * M * N);
  for (auto [am, bm] : plan.matrices) {
    for (size_t i = 0; i < M; ++i)
      for (size_t j = 0; j < N; ++j) {
        // Plain pointers: the sanitizer build checks every vector index.
        const double* ar = av.data() + am * M * K + i * K;
        const double* bc = bv.data() + bm * K * N + j;
        double s = 0, m = 0;
        for (size_t k = 0; k < K; ++k) {
          const double p = ar[k] * bc[k * N];
          s += p;
          m += std::fabs(p);
        }
        e.value.push_back(s);
        e.mag.push_back(m);
      }
  }
  return e;
}

// Rounding of the output type, relative to the magnitude of the sum.
inline double output_rel(DataType t) {
  return t == DataType::Float16 ? std::ldexp(1.0, -10) : t == DataType::BFloat16 ? std::ldexp(1.0, -7) : 0.0;
}

inline void expect_product(const Tensor& out, const Expected& e, const std::string& what) {
  ASSERT_EQ(out.dims, e.dims) << what;
  std::vector<float> got(out.numel());
  for (size_t i = 0; i < got.size(); ++i) got[i] = static_cast<float>(out.at(i));
  // Half inputs widen exactly, so the f32 bound applies; the output adds one
  // rounding of its own type.
  gemm_test::expect_close(got.data(), e.value, e.mag, e.k, what, output_rel(out.dtype));
}

}  // namespace matmul_test
