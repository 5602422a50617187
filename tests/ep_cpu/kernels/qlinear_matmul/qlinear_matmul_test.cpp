// QLinearMatMul against the requantization rule applied to exact integer
// sums: every signedness of a, b and y, per-tensor, per-row and per-column
// parameters, batches and 1-D operands, K = 0 and N = 0; rounding ties and
// saturation; the refusals in their order; the per-thread accumulator kept
// between calls within its caps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/qlinear_matmul/qlinear_matmul.h"
#include "ir/text.h"

namespace {

namespace ql = tarnel_ep_cpu::kernels::qlinear_matmul;
using tarnel_ir::DataType;
using tarnel_test::HostTensor;

DataType q(bool s) { return s ? DataType::Int8 : DataType::Uint8; }

// Multiplies the dims to size the data, so an empty shape gives one element and a 0 among the dims
// gives none. Bytes cover the whole range of either type, and a fixed seed makes a failing case
// repeat exactly.
HostTensor bytes(DataType t, std::vector<uint64_t> dims, uint32_t seed) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(rng());
  return HostTensor::of<uint8_t>(std::move(dims), v, t);
}

// Draws from 0.001 to 0.05, so each scale is finite and positive, as the kernel demands.
HostTensor scales(std::vector<uint64_t> dims, uint32_t seed) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0.001f, 0.05f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return HostTensor::of<float>(std::move(dims), v);
}

// Widens byte i by the tensor's dtype: 0xFF reads as -1 from Int8 and as 255 from Uint8.
int32_t at(const HostTensor& t, size_t i) {
  return t.spec.dtype == DataType::Int8 ? int32_t(int8_t(t.bytes[i])) : int32_t(t.bytes[i]);
}

// Each scale shape also shapes that operand's zero point, since the kernel refuses a pair whose
// shapes differ; an empty shape means a scalar.
struct Case {
  std::vector<uint64_t> a, b, a_scale, b_scale;
};

const Case kCases[] = {
    {{5, 7}, {7, 9}, {}, {}},
    {{5, 7}, {7, 9}, {5}, {9}},            // per row, per column
    {{2, 4, 33}, {33, 20}, {2, 4, 1}, {}},  // batched a with its own row scales
    {{2, 1, 3, 6}, {4, 6, 17}, {1}, {4, 1, 17}},
    {{6}, {6, 4}, {}, {4}},                // 1-D a
    {{3, 6}, {6}, {3}, {}},                // 1-D b
    {{3, 0}, {0, 5}, {}, {}},              // K = 0: every byte is y_zero_point
    {{3, 4}, {4, 0}, {}, {}},              // N = 0
    {{20, 300}, {300, 70}, {20}, {70}},
    // From 16 rows a B is packed even when not constant; one multiplier per
    // column or per row is applied as the products are formed.
    {{33, 70}, {70, 47}, {}, {47}},
    {{40, 130}, {130, 33}, {40}, {}},
    {{2, 17, 5}, {5, 3}, {}, {}},
};

// Both {} and {1} hold a single value, so the reference must read index 0 for every row or column.
bool per_tensor(const std::vector<uint64_t>& d) { return d.empty() || (d.size() == 1 && d[0] == 1); }

// Pads the shorter shape with leading ones, then takes b's size wherever a has 1: {2, 1} and {4}
// become {2, 1} and {1, 4}, giving {2, 4}. Incompatible sizes are not detected, so the cases must
// be broadcastable.
std::vector<uint64_t> broadcast_batch(std::vector<uint64_t> a, std::vector<uint64_t> b) {
  while (a.size() < b.size()) a.insert(a.begin(), 1);
  while (b.size() < a.size()) b.insert(b.begin(), 1);
  for (size_t i = 0; i < a.size(); ++i) a[i] = a[i] == 1 ? b[i] : a[i];
  return a;
}

TEST(QLinearMatMulKernel, RequantizesExactSumsByTheRule) {
  const ql::QLinearMatMulFactory f;
  for (const Case& c : kCases)
    for (int signs = 0; signs < 16; ++signs) {
      // The four bits of signs pick the signedness of a, b and y and whether B is declared
      // constant; signs = 5 means signed a, unsigned b, signed y and a B that is not constant.
      const bool as = signs & 1, bs = signs & 2, ys = signs & 4, b_constant = signs & 8;
      const HostTensor a = bytes(q(as), c.a, 1), b = bytes(q(bs), c.b, 2);
      const HostTensor sa = scales(c.a_scale, 3), sb = scales(c.b_scale, 4);
      const HostTensor za = bytes(q(as), c.a_scale, 5), zb = bytes(q(bs), c.b_scale, 6);
      const HostTensor sy = HostTensor::of<float>({}, {0.37f}), zy = bytes(q(ys), {}, 7);
      // Promotion and the output shape.
      std::vector<uint64_t> ad = c.a, bd = c.b;
      // A 1-D a of {6} becomes a row {1, 6} and a 1-D b of {6} a column {6, 1}. The added
      // dimension serves the arithmetic alone; the output shape below leaves it out.
      if (ad.size() == 1) ad.insert(ad.begin(), 1);
      if (bd.size() == 1) bd.push_back(1);
      const size_t M = ad[ad.size() - 2], K = ad.back(), N = bd.back();
      const std::vector<uint64_t> a_batch(ad.begin(), ad.end() - 2), b_batch(bd.begin(), bd.end() - 2);
      std::vector<uint64_t> out_dims = broadcast_batch(a_batch, b_batch);
      const std::vector<uint64_t> batch = out_dims;
      if (c.a.size() > 1) out_dims.push_back(M);
      if (c.b.size() > 1) out_dims.push_back(N);
      HostTensor y = HostTensor::filled(q(ys), out_dims, 0xEE);
      auto k = f.create(tarnel_ir::Node("QLinearMatMul", {}, {}), {});
      const std::string what = tarnel_ir::cat(tarnel_ir::list_text(c.a), " x ", tarnel_ir::list_text(c.b), " signs ",
                                              signs);
      std::vector<bool> constant(8, false);
      // Index 3 is B's place in the input list a, a_scale, a_zero_point, b and so on.
      constant[3] = b_constant;
      (*k)->set_constant_inputs(constant);
      ASSERT_EQ(tarnel_test::run_kernel(**k, {&a, &sa, &za, &b, &sb, &zb, &sy, &zy}, {&y}), "ok") << what;
      if (b_constant) {
        // The second call reads the B packed by the first.
        HostTensor again = HostTensor::filled(q(ys), out_dims, 0x11);
        ASSERT_EQ(tarnel_test::run_kernel(**k, {&a, &sa, &za, &b, &sb, &zb, &sy, &zy}, {&again}), "ok") << what;
        EXPECT_EQ(again.bytes, y.bytes) << what;
      }

      // Batch t reads matrix (index over a's own batch dims) of each operand.
      size_t count = 1;
      for (uint64_t d : batch) count *= d;
      // Peels the batch index from the last axis inward and rebuilds it over the operand's own
      // dims, aligned at the right. For batch {2, 4} and t = 6 the indices are 1 and 2: dims {2,
      // 1} give matrix 1, as the size-1 axis adds nothing, and dims {4} give matrix 2.
      auto matrix = [&](const std::vector<uint64_t>& dims, size_t t) {
        size_t m = 0, stride = 1;
        for (size_t ax = batch.size(); ax-- > 0;) {
          const size_t idx = t % batch[ax];
          t /= batch[ax];
          const size_t own = ax + dims.size();
          // This axis is absent from the operand. The skip must come after t is divided, or the
          // axes further left would get wrong indices.
          if (own < batch.size()) continue;
          const uint64_t d = dims[own - batch.size()];
          m += (d == 1 ? 0 : idx) * stride;
          stride *= d;
        }
        return m;
      };
      // Counts every mismatch but prints just the first three, so a broken path doesn't flood the
      // log.
      size_t bad = 0;
      for (size_t t = 0; t < count; ++t) {
        const size_t ta = matrix(a_batch, t), tb = matrix(b_batch, t);
        for (size_t i = 0; i < M; ++i)
          for (size_t j = 0; j < N; ++j) {
            // Per-row and per-column parameters run on across the operand's own matrices: with
            // a_scale {2, 4, 1}, row 2 of matrix 1 uses entry 1 * 4 + 2 = 6.
            const size_t ia = per_tensor(c.a_scale) ? 0 : ta * M + i, jb = per_tensor(c.b_scale) ? 0 : tb * N + j;
            // With K = 0 the sum stays 0, and the expected value comes down to the output zero
            // point.
            int64_t s = 0;
            for (size_t kk = 0; kk < K; ++kk) {
              s += int64_t(at(a, (ta * M + i) * K + kk) - at(za, ia)) * (at(b, (tb * K + kk) * N + j) - at(zb, jb));
            }
            // The grouping matters: the scales are multiplied first and then divided in float, and
            // another order could round to a different multiplier and move a result by one.
            const float m = (sa.values<float>()[ia] * sb.values<float>()[jb]) / 0.37f;
            // Rounding comes before the zero point is added. With 2.5 and a zero point of 1 this
            // gives 2 + 1 = 3, while adding first would round 3.5 to 4.
            const float v = std::nearbyint(static_cast<float>(s) * m) + float(at(zy, 0));
            const int64_t want = std::clamp<int64_t>(int64_t(v), ys ? -128 : 0, ys ? 127 : 255);
            const size_t o = (t * M + i) * N + j;
            if (at(y, o) != want && ++bad <= 3) ADD_FAILURE() << what << " at " << o << ": " << at(y, o) << " vs " << want;
          }
      }
      EXPECT_EQ(bad, 0u) << what;
    }
}

TEST(QLinearMatMulKernel, TiesRoundToEvenAndResultsSaturate) {
  struct Case {
    int32_t acc;
    float m;
    int32_t zy;
    bool y_signed;
    int want;
  };
  // 2.5 goes to 2 and 3.5 to 4, which tells ties-to-even from rounding up or down. An infinite
  // multiplier saturates by the sign of the sum, and a NaN product yields the zero point itself.
  const Case cases[] = {{5, 0.5f, 0, true, 2},     {7, 0.5f, 0, true, 4},       {-5, 0.5f, 0, true, -2},
                        {5, 0.5f, 10, false, 12},  {1000, 1.0f, 0, true, 127},  {-1000, 1.0f, 0, true, -128},
                        {1000, 1.0f, 0, false, 255}, {-3, 1.0f, 2, false, 0},  {1, INFINITY, -5, false, 255},
                        {-1, INFINITY, 0, true, -128}, {0, NAN, 7, true, 7}};
  for (const Case& c : cases) {
    const uint8_t got = ql::requantize_value(c.acc, c.m, c.zy, c.y_signed);
    // The function returns a raw byte, so a signed result is reinterpreted first: 0x80 must
    // compare as -128.
    EXPECT_EQ(c.y_signed ? int(int8_t(got)) : int(got), c.want) << c.acc << " * " << c.m << " + " << c.zy;
  }
}

TEST(QLinearMatMulKernel, Refusals) {
  const ql::QLinearMatMulFactory f;
  auto k = f.create(tarnel_ir::Node("QLinearMatMul", {}, {}), {});
  // Each bad tensor is meant to trip one check while the others pass. The exception is a16, whose
  // Uint8 zero point also mismatches it, so that call shows the operand dtype check coming first.
  const HostTensor a = bytes(DataType::Uint8, {3, 4}, 1), b = bytes(DataType::Uint8, {4, 5}, 2),
                   s = HostTensor::of<float>({}, {0.1f}), z = bytes(DataType::Uint8, {}, 3),
                   zi8 = bytes(DataType::Int8, {}, 3), a16 = HostTensor::filled(DataType::Int16, {3, 4}),
                   s3 = HostTensor::of<float>({3}, {0.1f, 0.2f, 0.3f}), z3 = bytes(DataType::Uint8, {3}, 4),
                   s31 = HostTensor::of<float>({3, 1}, {0.1f, 0.2f, 0.3f}), z31 = bytes(DataType::Uint8, {3, 1}, 4),
                   s_zero = HostTensor::of<float>({}, {0.0f}), s_nan = HostTensor::of<float>({}, {NAN}),
                   s_sub = HostTensor::of<float>({}, {1e-40f}), b_k = bytes(DataType::Uint8, {5, 5}, 2);
  HostTensor y = HostTensor::filled(DataType::Uint8, {3, 5}), y_bad = HostTensor::filled(DataType::Uint8, {5, 3}),
             y_i8 = HostTensor::filled(DataType::Int8, {3, 5});
  const std::string e = "kernel execution failed: QLinearMatMul: ";
  // All calls share one kernel instance, so the final accepted call also shows that earlier
  // refusals leave it usable.
  auto run = [&](std::vector<const HostTensor*> in, HostTensor& out) { return tarnel_test::run_kernel(**k, in, {&out}); };
  EXPECT_EQ(run({&a, &s, &z, &b, &s, &z, &s}, y), e + "expected 8..=8 inputs, got 7");
  EXPECT_EQ(run({&a16, &s, &z, &b, &s, &z, &s, &z}, y), e + "A, B, and output must have Int8 or Uint8 dtype");
  EXPECT_EQ(run({&a, &s, &zi8, &b, &s, &z, &s, &z}, y), e + "each input zero_point must match its quantized input dtype");
  EXPECT_EQ(run({&a, &s, &z, &b, &s, &z, &s, &z}, y_i8), e + "output dtype must match y_zero_point dtype");
  EXPECT_EQ(run({&a, &s, &z, &b, &z, &z, &s, &z}, y), e + "scale input 4 must be Float32");
  EXPECT_EQ(run({&a, &s, &z, &b_k, &s, &z, &s, &z}, y), e + "inner dims disagree (4 vs 5)");
  EXPECT_EQ(run({&a, &s, &z, &b, &s, &z, &s, &z}, y_bad), e + "output shape [5, 3] must be [3, 5]");
  EXPECT_EQ(run({&a, &s3, &z, &b, &s, &z, &s, &z}, y), e + "a_scale and a_zero_point shapes must match");
  // Scale and zero point agree in shape here, so the shape itself is refused: a 2-D operand takes
  // {3} for its rows, not {3, 1}.
  EXPECT_EQ(run({&a, &s31, &z31, &b, &s, &z, &s, &z}, y),
            e + "invalid a scale/zero-point shape [3, 1] for operand shape [3, 4]");
  EXPECT_EQ(run({&a, &s, &z, &b, &s, &z, &s3, &z3}, y), e + "output scale and zero point must be scalar");
  EXPECT_EQ(run({&a, &s_zero, &z, &b, &s, &z, &s, &z}, y), e + "scales must be finite and positive");
  EXPECT_EQ(run({&a, &s, &z, &b, &s_nan, &z, &s, &z}, y), e + "scales must be finite and positive");
  EXPECT_EQ(run({&a, &s_sub, &z, &b, &s, &z, &s, &z}, y), "ok") << "a positive subnormal scale is a scale";
}

TEST(QLinearMatMulKernel, KeepsTheAccumulatorWithinItsCaps) {
  const ql::QLinearMatMulFactory f;
  auto k = f.create(tarnel_ir::Node("QLinearMatMul", {}, {}), {});
  const HostTensor s = HostTensor::of<float>({}, {0.1f}), z = bytes(DataType::Uint8, {}, 3);
  // A 1x1 by 1xn product has n output values, so n alone sets how large an accumulator is needed.
  auto call = [&](uint64_t n) {
    const HostTensor a = bytes(DataType::Uint8, {1, 1}, 1), b = HostTensor::filled(DataType::Uint8, {1, n}, 2);
    HostTensor y = HostTensor::filled(DataType::Uint8, {1, n});
    EXPECT_EQ(tarnel_test::run_kernel(**k, {&a, &s, &z, &b, &s, &z, &s, &z}, {&y}), "ok");
  };
  call(1000);
  const uint64_t kept = ql::retained_accumulator_bytes_on_this_thread();
  // 1000 sums of 4 bytes each need 4000 bytes; the buffer may be larger, hence a lower bound.
  EXPECT_GE(kept, 4000u);
  EXPECT_GE(ql::ACCUMULATOR_BUDGET.retained.load(), kept);
  call(1000);
  EXPECT_EQ(ql::retained_accumulator_bytes_on_this_thread(), kept) << "the same buffer serves the second call";
  // 32 MiB / 4 + 1 = 8388609 values need 33554436 bytes, 4 over the cap. Afterwards the thread
  // must hold nothing, not even the smaller buffer from before.
  call((uint64_t{32} << 20) / 4 + 1);  // one value past the per-buffer cap
  EXPECT_EQ(ql::retained_accumulator_bytes_on_this_thread(), 0u);
}

}  // namespace
