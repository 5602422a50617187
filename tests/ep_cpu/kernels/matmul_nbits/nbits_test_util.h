// A MatMulNBits problem for the kernel tests: random codes, scales, zero
// points, g_idx and bias in the operator's layout, the views over them, and
// the double-precision reference of the operator's definition.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"
#include "ir/half.h"
#include "ir/node.h"
#include "ep_cpu/test_views.h"
#include "ir/text.h"

namespace nbits_test {

using tarnel_ir::DataType;
using tarnel_test::ViewSpec;

// Tests fill this positionally, so the order of the fields is part of its use: a new field belongs
// at the end. K need not be a multiple of block, but bits must divide 8, since codes are packed
// whole into bytes.
struct Problem {
  uint64_t m = 1, k = 64, n = 16, bits = 4, block = 32;
  bool zero_points = false, g_idx = false, bias = false;
  DataType scale_type = DataType::Float32;
  DataType act_type = DataType::Float32;
  int64_t accuracy_level = 0;
  uint32_t seed = 1;
};

// Anything other than Float16 is taken as BFloat16, so callers must handle Float32 before coming
// here.
inline uint16_t to_half_bits(DataType t, float v) {
  return t == DataType::Float16 ? tarnel_ir::f32_to_f16_bits(v) : tarnel_ir::f32_to_bf16_bits(v);
}
inline float from_half_bits(DataType t, uint16_t b) {
  return t == DataType::Float16 ? tarnel_ir::f16_bits_to_f32(b) : tarnel_ir::bf16_bits_to_f32(b);
}

// Float values stored as `type`, with the f32 value each stands for.
struct FloatData {
  DataType type = DataType::Float32;
  std::vector<uint8_t> bytes;
  std::vector<float> values;

  static FloatData random(DataType t, size_t count, float lo, float hi, std::mt19937& rng) {
    FloatData d;
    d.type = t;
    std::uniform_real_distribution<float> u(lo, hi);
    const size_t size = t == DataType::Float32 ? 4 : 2;
    d.bytes.resize(count * size);
    for (size_t i = 0; i < count; ++i) {
      float v = u(rng);
      if (t == DataType::Float32) {
        std::memcpy(d.bytes.data() + 4 * i, &v, 4);
      } else {
        const uint16_t b = to_half_bits(t, v);
        std::memcpy(d.bytes.data() + 2 * i, &b, 2);
        // The value is read back after rounding, so the reference is computed from exactly what
        // the kernel sees and the rounding of inputs never counts as kernel error.
        v = from_half_bits(t, b);
      }
      d.values.push_back(v);
    }
    return d;
  }
};

// Owns the buffers that views() points into, so it must outlive those views. All data comes from
// one generator seeded by the problem, drawn in a fixed order: equal problems give equal data,
// while switching on zero points or g_idx also changes what is drawn after them.
struct Weights {
  Problem p;
  tarnel_ep_cpu::kernels::matmul_nbits::NBitsShape shape;
  std::vector<uint8_t> b, zp;
  std::vector<int32_t> g_idx;
  FloatData scales, bias, a;
  std::vector<double> y;  // M x N reference

  explicit Weights(const Problem& problem) : p(problem) {
    shape = {p.k, p.n, p.bits, p.block};
    std::mt19937 rng(p.seed);
    const uint64_t kb = shape.k_blocks(), per = 8 / p.bits;
    // The last block is stored in full even when K ends inside it. Its unused codes are random
    // too, so a kernel that adds them into the result gives a wrong answer.
    b.resize(p.n * kb * shape.blob_size());
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    scales = FloatData::random(p.scale_type, p.n * kb, 0.01f, 0.1f, rng);
    if (p.zero_points) {
      zp.resize(p.n * shape.zp_row_bytes());
      for (auto& v : zp) v = static_cast<uint8_t>(rng());
    }
    if (p.g_idx) {
      for (uint64_t i = 0; i < p.k; ++i) g_idx.push_back(static_cast<int32_t>(rng() % kb));
    }
    if (p.bias) bias = FloatData::random(p.act_type, p.n, -1.0f, 1.0f, rng);
    a = FloatData::random(p.act_type, p.m * p.k, -1.0f, 1.0f, rng);
    y.assign(p.m * p.n, 0.0);
    const uint32_t mask = (1u << p.bits) - 1;
    for (uint64_t n = 0; n < p.n; ++n) {
      for (uint64_t k = 0; k < p.k; ++k) {
        const uint64_t blk = k / p.block, e = k % p.block;
        // g_idx redirects only the scale and the zero point of position k. The code itself is
        // still read from the block k lies in.
        const uint64_t g = p.g_idx ? static_cast<uint64_t>(g_idx[k]) : blk;
        // Codes are packed from the low bits up. With 4 bits and blocks of 32, k=35 is entry 3 of
        // block 1: byte 3 / 2 = 1 of that blob, shifted by 4 * (3 % 2) = 4, the high half.
        const uint32_t code = (b[(n * kb + blk) * shape.blob_size() + e / per] >> (p.bits * (e % per))) & mask;
        // Without zero points the middle of the code range stands for zero: 2, 8 or 128 for 2, 4
        // or 8 bits.
        uint32_t z = 1u << (p.bits - 1);
        // Zero points are packed like the codes, but every column starts on a new byte, hence the
        // row offset in bytes.
        if (p.zero_points) z = (zp[n * shape.zp_row_bytes() + g / per] >> (p.bits * (g % per))) & mask;
        // The cast has to come before the subtraction. Both operands are unsigned, so code 3 minus
        // zero point 8 would wrap to 4294967291 instead of giving -5.
        const double w = (static_cast<double>(code) - z) * scales.values[n * kb + g];
        for (uint64_t m = 0; m < p.m; ++m) y[m * p.n + n] += w * a.values[m * p.k + k];
      }
    }
    if (p.bias) {
      for (uint64_t m = 0; m < p.m; ++m) {
        for (uint64_t n = 0; n < p.n; ++n) y[m * p.n + n] += bias.values[n];
      }
    }
  }

  // Views of the six inputs (absent ones without data) in node order.
  struct Views {
    std::vector<ViewSpec> specs;
    std::vector<tarnel_ep_api::TensorView> views;
  };
  Views views() const {
    Views v;
    const uint64_t kb = shape.k_blocks();
    v.specs.emplace_back(std::vector<uint64_t>{p.m, p.k}, a.bytes.data(), p.act_type);
    v.specs.emplace_back(std::vector<uint64_t>{p.n, kb, shape.blob_size()}, b.data(), DataType::Uint8);
    v.specs.emplace_back(std::vector<uint64_t>{p.n, kb}, scales.bytes.data(), p.scale_type);
    // An absent input keeps its place and its regular shape but has a null data pointer, so the
    // inputs after it stay at their positions.
    v.specs.emplace_back(std::vector<uint64_t>{p.n, shape.zp_row_bytes()}, p.zero_points ? zp.data() : nullptr,
                         DataType::Uint8);
    v.specs.emplace_back(std::vector<uint64_t>{p.k}, p.g_idx ? g_idx.data() : nullptr, DataType::Int32);
    v.specs.emplace_back(std::vector<uint64_t>{p.n}, p.bias ? bias.bytes.data() : nullptr, p.act_type);
    for (const ViewSpec& s : v.specs) v.views.push_back(s.in());
    return v;
  }
};

// A node with the given integer attributes.
inline tarnel_ir::Node node(std::initializer_list<std::pair<const char*, int64_t>> attrs) {
  tarnel_ir::Node nd("MatMulNBits", {}, {});
  nd.domain = "com.microsoft";
  for (const auto& [name, v] : attrs) nd.attributes.emplace(name, tarnel_ir::Attribute::Int(v));
  return nd;
}

// Builds the kernel straight from the shape, past the factory, so attribute checks do not apply to
// these problems.
inline std::unique_ptr<tarnel_ep_cpu::kernels::matmul_nbits::MatMulNBitsKernel> kernel_for(const Problem& p) {
  return std::make_unique<tarnel_ep_cpu::kernels::matmul_nbits::MatMulNBitsKernel>(
      tarnel_ep_cpu::kernels::matmul_nbits::NBitsShape{p.k, p.n, p.bits, p.block}, p.accuracy_level, std::nullopt);
}

// Runs the kernel on the problem into an f32 (or the activation's type) Y and
// returns Y as f32 values.
inline tarnel_ep_api::Result<std::vector<float>> run(const tarnel_ep_api::Kernel& kernel, const Weights& w) {
  const auto v = w.views();
  std::vector<uint8_t> out(w.p.m * w.p.n * (w.p.act_type == DataType::Float32 ? 4 : 2));
  const ViewSpec y({w.p.m, w.p.n}, out.data(), w.p.act_type);
  const tarnel_ep_api::TensorMut outs[] = {y.out()};
  // A failed execution is handed back as the error, so the caller can print the message instead of
  // comparing an output that was never filled.
  auto r = kernel.execute(v.views, outs);
  if (!r) return std::unexpected(r.error());
  std::vector<float> f(w.p.m * w.p.n);
  for (size_t i = 0; i < f.size(); ++i) {
    if (w.p.act_type == DataType::Float32) {
      std::memcpy(&f[i], out.data() + 4 * i, 4);
    } else {
      uint16_t h;
      std::memcpy(&h, out.data() + 2 * i, 2);
      f[i] = from_half_bits(w.p.act_type, h);
    }
  }
  return f;
}

// Largest |got - want| / (1 + |want|).
inline double worst_error(const std::vector<float>& got, const std::vector<double>& want) {
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double e = std::abs(got[i] - want[i]) / (1.0 + std::abs(want[i]));
    // std::max(worst, NaN) returns worst, because comparisons with NaN are false, so a NaN output
    // would go unnoticed. Turning it into 1e30 makes it fail any tolerance.
    worst = std::max(worst, std::isnan(e) ? 1e30 : e);
  }
  return worst;
}

// Bit-identical outputs (the integer routes promise it between tiers).
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The size test comes first so that memcmp never reads past the shorter vector. Comparing bytes
  // is stricter than ==, as it tells 0.0 from -0.0, and it also accepts NaNs with equal bits.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace nbits_test
