// BlockQuantizedMatMul against dequantize-then-MatMul (the host has no such
// operator): formats with full and partial block rows, batched and 1-D A,
// f32/f16/bf16 operands, bias, constant and non-constant weights; the
// factory's attribute checks and execute's input checks; the constant
// weight's cache entry, its sharing by two kernels and its replacement.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ep_cpu/kernels/block_quant/block_quantized_matmul.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ir/half.h"
#include "ir/text.h"

namespace block_quantized_matmul_test {

using namespace tarnel_ep_cpu::kernels::block_quantized_matmul;
using tarnel_ir::Attribute;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;
using tarnel_test::run_kernel;

// Random blocks are packed, run through the kernel, and compared with a double-precision product
// over the same bytes expanded by the scalar decoders, so the expected values never pass through
// the kernel's own multiply. Operands are rounded to their storage type first and widened back for
// the reference, which keeps input rounding out of the measured error. The refusal tests compare
// whole outcome strings, "ok" or the error text. The cache tests reuse kernels across calls, so
// the order of their runs matters. This prefix starts the operator's own messages; the input and
// output count errors carry only the bare operator name.
const std::string kPrefix = "pkg.vorq::BlockQuantizedMatMul: ";

// Random packed blocks whose scale fields are small finite f16 values, so
// products stay finite (mxfp4: E8M0 bytes near 127).
std::vector<uint8_t> random_packed(BlockFormat f, uint64_t k, uint64_t n, uint32_t seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same bytes on every
  // platform and a failing case can be repeated.
  std::mt19937 rng(seed);
  // Rounds up to whole blocks along K: k = 300 with 256 values per block gives nb = 2, the second
  // block holding 44 used values.
  const uint64_t V = f.values_per_block(), B = f.block_bytes(), nb = (k + V - 1) / V;
  std::vector<uint8_t> p(n * nb * B);
  for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  // Blocks lie column by column, but each is patched alike, so a flat index is enough. Left
  // random, a scale field could decode to infinity or NaN, and no tolerance comparison would hold.
  for (uint64_t blk = 0; blk < n * nb; ++blk) {
    uint8_t* b = &p[blk * B];
    // The sum stays within 0x2000..0x27ff, f16 exponent fields 8 and 9, so the scale runs from
    // 2^-7 to just under 2^-5 and is never zero, infinite or NaN.
    const uint16_t d = static_cast<uint16_t>(0x2000 + rng() % 0x0800);  // about 2^-7
    // Stores d low byte first, as the decoders read it; calling it twice in one block writes the
    // same scale to both fields.
    auto put = [&](size_t off) { b[off] = uint8_t(d), b[off + 1] = uint8_t(d >> 8); };
    switch (f.code) {
      // The scale is a single power-of-two byte: 120..127 means 2^-7 to 1, well away from the
      // reserved value 255, which the decoder refuses.
      case BlockFormat::Mxfp4: b[0] = static_cast<uint8_t>(120 + rng() % 8); break;
      // This format spreads its f16 scale over the top halves of bytes 49, 51, 53 and 55, lowest
      // nibble first. Setting them to 0, 0, 0 and 2 gives 0x2000, or 2^-7; the low halves hold
      // other data and stay random.
      case BlockFormat::Iq1M: b[49] &= 0x0f, b[51] &= 0x0f, b[53] = (b[53] & 0x0f) | 0x00, b[55] = (b[55] & 0x0f) | 0x20; break;
      // Two scale fields close the 84-byte block, one for the values and one for the minimums, and
      // both must be finite.
      case BlockFormat::Q2K: put(80), put(82); break;
      case BlockFormat::Q3K: put(108); break;
      case BlockFormat::Q5K: put(0), put(2); break;
      case BlockFormat::Q6K: put(208); break;
      // The remaining formats keep their scale in the first two bytes. A format that keeps it
      // elsewhere needs its own case, or its real scale stays random.
      default: put(0);
    }
  }
  return p;
}

// The distribution's algorithm is left to the standard library, so the values may differ between
// toolchains; no test depends on particular ones.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Y = A x W (+ bias) in double over the dense weight.
std::vector<double> reference(const std::vector<float>& a, const std::vector<float>& w, const std::vector<float>* bias,
                              uint64_t m, uint64_t k, uint64_t n) {
  std::vector<double> y(m * n, 0.0);
  for (uint64_t r = 0; r < m; ++r) {
    for (uint64_t j = 0; j < n; ++j) {
      double s = 0;
      // The product of two f32 values is exact in double, so only the additions round. The weight
      // is indexed as K rows of N, the layout dequantize_weight_kn returns.
      for (uint64_t i = 0; i < k; ++i) s += double(a[r * k + i]) * double(w[i * n + j]);
      // The bias has one value per output column and is added to each of the m rows.
      y[r * n + j] = s + (bias ? double((*bias)[j]) : 0.0);
    }
  }
  return y;
}

template <class T>
std::vector<T> narrow(const std::vector<float>& v) {
  std::vector<T> out;
  for (float x : v) out.push_back(T::from_f32(x));
  return out;
}

// Takes f32 values whatever the storage type; the two half types lose precision here, so the
// stored tensor, not v, is what a reference must read.
HostTensor floats(DataType t, std::vector<uint64_t> dims, const std::vector<float>& v) {
  if (t == DataType::Float16) return HostTensor::of(std::move(dims), narrow<tarnel_ir::f16>(v), t);
  if (t == DataType::BFloat16) return HostTensor::of(std::move(dims), narrow<tarnel_ir::bf16>(v), t);
  return HostTensor::of(std::move(dims), v, t);
}

// Widening a half value to f32 is exact. Any dtype other than Float32 is read as 16-bit words, and
// any but Float16 is decoded as bf16, so only these three types may be passed.
std::vector<float> widen(const HostTensor& t) {
  std::vector<float> out;
  if (t.spec.dtype == DataType::Float32) return t.values<float>();
  for (uint16_t b : t.values<uint16_t>()) {
    out.push_back(t.spec.dtype == DataType::Float16 ? tarnel_ir::f16_bits_to_f32(b) : tarnel_ir::bf16_bits_to_f32(b));
  }
  return out;
}

struct MatCase {
  BlockFormat format;
  std::vector<uint64_t> a_dims;  // last is K
  uint64_t n;
  DataType dtype;
  bool bias, constant;
};

TEST(BlockQuantizedMatMul, MatchesDequantizeThenMatMul) {
  using F = BlockFormat;
  // Each format appears at least once. K = 33 and 257 leave a single value in the last block row,
  // while K = 200 never fills even the first 256-value block.
  const MatCase cases[] = {
      {F::Q8_0, {3, 5, 64}, 7, DataType::Float32, true, true},
      {F::Q8_0, {33}, 3, DataType::Float32, false, false},
      {F::Mxfp4, {2, 40}, 9, DataType::Float16, true, false},
      {F::Iq4Nl, {4, 32}, 16, DataType::BFloat16, false, true},
      {F::Iq4Xs, {2, 300}, 5, DataType::Float32, true, true},
      {F::Iq3S, {1, 256}, 3, DataType::Float32, false, false},
      {F::Iq3Xxs, {3, 200}, 4, DataType::Float32, false, true},
      {F::Iq2S, {2, 256}, 2, DataType::Float32, true, false},
      {F::Iq2Xs, {2, 256}, 3, DataType::Float32, false, false},
      {F::Iq2Xxs, {2, 257}, 3, DataType::Float32, false, true},
      {F::Iq1S, {2, 256}, 2, DataType::Float32, false, false},
      {F::Iq1M, {2, 256}, 2, DataType::Float32, false, false},
      {F::Q2K, {2, 256}, 3, DataType::Float32, false, false},
      {F::Q3K, {2, 256}, 3, DataType::Float32, false, false},
      {F::Q5K, {2, 256}, 3, DataType::Float16, false, false},
      {F::Q6K, {5, 512}, 6, DataType::Float32, true, true},
  };
  // Each case takes three seeds, for weight, A and bias, so inserting a case changes the data of
  // those after it.
  uint32_t seed = 1;
  for (const MatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " A " << tarnel_ir::list_text(c.a_dims) << " N " << c.n << " "
                                    << c.dtype << (c.bias ? " bias" : "") << (c.constant ? " constant" : ""));
    const uint64_t k = c.a_dims.back(), V = c.format.values_per_block(), nb = (k + V - 1) / V;
    uint64_t m = 1;
    // Leading dimensions are flattened into rows: {3, 5, 64} gives m = 15. A 1-D A has none, so m
    // stays 1.
    for (size_t i = 0; i + 1 < c.a_dims.size(); ++i) m *= c.a_dims[i];
    const auto packed_bytes = random_packed(c.format, k, c.n, seed++);
    const HostTensor packed = HostTensor::of<uint8_t>({c.n, nb, c.format.block_bytes()}, packed_bytes);
    const HostTensor a = floats(c.dtype, c.a_dims, random_floats(m * k, seed++));
    const HostTensor bias = floats(c.dtype, {c.n}, random_floats(c.n, seed++));
    std::vector<uint64_t> y_dims = c.a_dims;
    // Only the last dimension changes, K to N: {3, 5, 64} becomes {3, 5, 7}, and a 1-D {33}
    // becomes {3}.
    y_dims.back() = c.n;
    HostTensor y = HostTensor::filled(c.dtype, y_dims);

    // A fresh cache per case keeps one case's dense weight from serving another.
    BlockQuantizedMatMulKernel kernel(k, c.n, c.format, std::make_shared<DenseWeightCache>());
    kernel.set_constant_inputs({false, c.constant, false});
    std::vector<const HostTensor*> ins = {&a, &packed};
    if (c.bias) ins.push_back(&bias);
    // The second run lets a constant weight be served from the entry the first one stored. Only
    // the last Y is compared, so a kernel that added to Y instead of overwriting it would also
    // fail.
    for (int run = 0; run < 2; ++run) ASSERT_EQ(run_kernel(kernel, ins, {&y}), "ok");

    const auto w = dequantize_weight_kn(c.format, k, c.n, packed_bytes, scalar_decoders());
    ASSERT_TRUE(w);
    // Kept in a named vector because reference takes a pointer to it.
    const std::vector<float> bias_values = widen(bias);
    const std::vector<float> dense(w->data(), w->data() + w->size());
    const auto want = reference(widen(a), dense, c.bias ? &bias_values : nullptr, m, k, c.n);
    const auto got = widen(y);
    // f32 sums of up to 512 terms; half outputs round once more.
    const double rel = c.dtype == DataType::Float32 ? 1e-5 : c.dtype == DataType::Float16 ? 2e-3 : 1e-2;
    // The added 1.0 gives an absolute floor where terms cancel: for f32 the limit is 1e-5 at a
    // wanted value of 0 and about 1e-3 at 100.
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], rel * (1.0 + std::fabs(want[i]))) << "element " << i;
    }
  }
}

TEST(BlockQuantizedMatMul, FactoryChecksItsAttributes) {
  const BlockQuantizedMatMulFactory f;
  auto node = [](std::vector<std::pair<std::string, Attribute>> attrs) {
    return tarnel_test::node_with("BlockQuantizedMatMul", std::move(attrs));
  };
  const auto K = [](int64_t v) { return std::pair<std::string, Attribute>("K", Attribute::Int(v)); };
  const auto N = [](int64_t v) { return std::pair<std::string, Attribute>("N", Attribute::Int(v)); };
  const auto fmt = [](const char* s) { return std::pair<std::string, Attribute>("format", Attribute::String(s)); };
  // Each refused node has just one fault, so the order of the factory's checks is not pinned. A
  // whole-valued float such as 32.0 is still refused for an integer attribute, and a missing
  // layout version is accepted.
  const std::pair<tarnel_ir::Node, std::string> cases[] = {
      {node({K(32), N(4), fmt("q8_0")}), "ok"},
      {node({K(32), N(4), fmt("q8_0"), {"block_layout_version", Attribute::Int(1)}}), "ok"},
      {node({N(4), fmt("q8_0")}), exec_error(kPrefix + "missing required integer attribute 'K'")},
      {node({K(0), N(4), fmt("q8_0")}), exec_error(kPrefix + "attribute 'K' must be positive, got 0")},
      {node({K(32), N(-3), fmt("q8_0")}), exec_error(kPrefix + "attribute 'N' must be positive, got -3")},
      {node({{"K", Attribute::Float(32)}, N(4), fmt("q8_0")}), exec_error(kPrefix + "attribute 'K' must be an integer")},
      {node({K(32), N(4), fmt("q8_0"), {"block_layout_version", Attribute::Int(2)}}),
       exec_error(kPrefix + "block_layout_version must be 1, got 2")},
      {node({K(32), N(4), fmt("q8_0"), {"block_layout_version", Attribute::Float(1)}}),
       exec_error(kPrefix + "attribute 'block_layout_version' must be an integer")},
      {node({K(32), N(4)}), exec_error(kPrefix + "missing required string attribute 'format'")},
      {node({K(32), N(4), {"format", Attribute::String("\xff")}}),
       exec_error(kPrefix + "attribute 'format' must be a UTF-8 string")},
      {node({K(32), N(4), {"format", Attribute::Int(3)}}), exec_error(kPrefix + "attribute 'format' must be a UTF-8 string")},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(tarnel_test::create_outcome(f, n), want);
  // Matches only part of the message, since the rest lists the supported formats. Q8_0 is the
  // display name; parsing accepts only the lower-case q8_0.
  EXPECT_NE(tarnel_test::create_outcome(f, node({K(32), N(4), fmt("Q8_0")})).find("unsupported format 'Q8_0'"),
            std::string::npos);
}

TEST(BlockQuantizedMatMul, ExecuteChecksItsInputs) {
  // K = 40 needs two 32-value blocks per column, so the one accepted packed shape is [3, 2, 34].
  BlockQuantizedMatMulKernel kernel(40, 3, BlockFormat::Q8_0, std::make_shared<DenseWeightCache>());
  const HostTensor a = HostTensor::of<float>({2, 40}, std::vector<float>(80, 1.0f));
  const HostTensor a_f64 = HostTensor::of<double>({2, 40}, std::vector<double>(80, 1.0));
  const HostTensor a_f16 = HostTensor::filled(DataType::Float16, {2, 40});
  const HostTensor a_k = HostTensor::of<float>({2, 39}, std::vector<float>(78, 1.0f));
  const HostTensor packed = HostTensor::of<uint8_t>({3, 2, 34}, random_packed(BlockFormat::Q8_0, 40, 3, 5));
  const HostTensor packed_wide = HostTensor::filled(DataType::Uint8, {3, 3, 34});
  const HostTensor packed_i8 = HostTensor::filled(DataType::Int8, {3, 2, 34});
  const HostTensor bias = HostTensor::of<float>({3}, {1, 2, 3});
  const HostTensor bias_long = HostTensor::of<float>({4}, {1, 2, 3, 4});
  const HostTensor bias_f16 = HostTensor::filled(DataType::Float16, {3});
  HostTensor y = HostTensor::filled(DataType::Float32, {2, 3});
  HostTensor y_f16 = HostTensor::filled(DataType::Float16, {2, 3});
  HostTensor y_bad = HostTensor::filled(DataType::Float32, {2, 4});
  struct Case {
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string want;
  };
  // The Float64 case also mismatches Y's Float32, so it pins that A's own dtype is checked before
  // Y's. The accepted case comes last because y must still hold its biased result after the loop.
  const Case cases[] = {
      {{&a}, {&y}, exec_error("BlockQuantizedMatMul: expected 2..=3 inputs, got 1")},
      {{&a, &packed}, {}, exec_error("BlockQuantizedMatMul: expected at least 1 output(s), got 0")},
      {{&a_f64, &packed}, {&y},
       exec_error(kPrefix + "A has unsupported dtype Float64; BlockQuantizedMatMul computes floating-point "
                            "activations in Float32 and supports Float32, Float16, or BFloat16 storage. Cast A to "
                            "one of those dtypes before this operator")},
      {{&a, &packed_i8}, {&y}, exec_error(kPrefix + "packed_B must have dtype Uint8, got Int8")},
      {{&a_f16, &packed}, {&y}, exec_error(kPrefix + "Y dtype Float32 must match A dtype Float16")},
      {{&a, &packed}, {&y_f16}, exec_error(kPrefix + "Y dtype Float16 must match A dtype Float32")},
      {{&a_k, &packed}, {&y}, exec_error(kPrefix + "A must have rank >= 1 and last dimension K=40, got [2, 39]")},
      {{&a, &packed}, {&y_bad}, exec_error(kPrefix + "Y must have shape [2, 3], got [2, 4]")},
      {{&a, &packed_wide}, {&y}, exec_error(kPrefix + "packed_B must have shape [3, 2, 34], got [3, 3, 34]")},
      {{&a, &packed, &bias_f16}, {&y}, exec_error(kPrefix + "bias dtype Float16 must match A dtype Float32")},
      {{&a, &packed, &bias_long}, {&y}, exec_error(kPrefix + "bias must have shape [3], got [4]")},
      {{&a, &packed, &bias}, {&y}, "ok"},
  };
  // One kernel serves all cases, so a refused call must leave it able to run the valid one.
  for (const Case& c : cases) EXPECT_EQ(run_kernel(kernel, c.in, c.out), c.want);
  // An absent third input is no bias.
  HostTensor y2 = HostTensor::filled(DataType::Float32, {2, 3});
  ASSERT_EQ(run_kernel(kernel, {&a, &packed, nullptr}, {&y2}), "ok");
  const auto with_bias = y.values<float>(), without = y2.values<float>();
  // Element i lies in column i % 3, whose bias is i % 3 + 1: element 4 is in column 1 and must
  // differ by 2.
  for (size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(with_bias[i], without[i] + float(i % 3 + 1));
}

// Two kernels over one constant weight share its dense copy; a replaced
// weight buffer starts a new generation whose result follows the new bytes.
TEST(BlockQuantizedMatMul, ConstantWeightCacheEntriesAndGenerations) {
  // Each dense weight takes 64 * 4 * 4 = 1024 bytes, so both generations fit in this budget and
  // the later count of 2 is not disturbed by eviction.
  auto cache = std::make_shared<DenseWeightCache>(uint64_t{1} << 20);
  const uint64_t k = 64, n = 4;
  const HostTensor a = HostTensor::of<float>({1, k}, random_floats(k, 3));
  HostTensor packed = HostTensor::of<uint8_t>({n, 2, 34}, random_packed(BlockFormat::Q8_0, k, n, 8));
  BlockQuantizedMatMulKernel first(k, n, BlockFormat::Q8_0, cache), second(k, n, BlockFormat::Q8_0, cache);
  first.set_constant_inputs({false, true});
  second.set_constant_inputs({false, true});
  HostTensor y1 = HostTensor::filled(DataType::Float32, {1, n}), y2 = y1;
  ASSERT_EQ(run_kernel(first, {&a, &packed}, {&y1}), "ok");
  EXPECT_EQ(cache->entry_count(), 1u);
  ASSERT_EQ(run_kernel(second, {&a, &packed}, {&y2}), "ok");
  // Each kernel tracks its own identity, yet both are at generation 1 with the same content, so
  // their keys compare equal.
  EXPECT_EQ(cache->entry_count(), 1u) << "the second kernel expanded its own copy";
  EXPECT_EQ(y1.values<float>(), y2.values<float>());

  // Same shape, other bytes at another address.
  HostTensor replaced = HostTensor::of<uint8_t>({n, 2, 34}, random_packed(BlockFormat::Q8_0, k, n, 9));
  // The old packed tensor is still alive here, so the new buffer cannot reuse its address and the
  // change of view is certain to be seen.
  ASSERT_EQ(run_kernel(first, {&a, &replaced}, {&y1}), "ok");
  EXPECT_EQ(first.identity().generation(), 2u);
  EXPECT_EQ(cache->entry_count(), 2u);
  // This kernel is never told the weight is constant and has its own cache, so its result cannot
  // come from the entries under test.
  BlockQuantizedMatMulKernel plain(k, n, BlockFormat::Q8_0, std::make_shared<DenseWeightCache>());
  ASSERT_EQ(run_kernel(plain, {&a, &replaced}, {&y2}), "ok");
  EXPECT_EQ(y1.values<float>(), y2.values<float>());

  // With no room in the cache the weight is expanded each call, with the same bits.
  BlockQuantizedMatMulKernel uncached(k, n, BlockFormat::Q8_0, std::make_shared<DenseWeightCache>(0));
  uncached.set_constant_inputs({false, true});
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(run_kernel(uncached, {&a, &replaced}, {&y2}), "ok");
    EXPECT_EQ(y1.values<float>(), y2.values<float>());
  }
  // The generation follows the weight's view, not what the cache stores: two runs over the same
  // buffer stay at 1 although nothing was kept.
  EXPECT_EQ(uncached.identity().generation(), 1u);
}

}  // namespace block_quantized_matmul_test
