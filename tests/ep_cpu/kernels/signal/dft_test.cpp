// DftPlan against a double-precision direct sum, the vector bodies against
// their scalar oracles, and the DFT kernel: axis choice, padding and
// cutting, the output checks and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/signal/dft.h"
#include "ep_cpu/kernels/signal/dft_direct.h"
#include "ep_cpu/kernels/signal/dft_plan.h"
#include "ep_cpu/node_test_runner.h"
#include "ir/half.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::dft::DftFactory;
using tarnel_ep_cpu::kernels::dft::DftPlan;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
namespace direct = tarnel_ep_cpu::kernels::dft::direct;

// Uniform samples between -1 and 1 that depend only on the length and the seed, so a call with the
// same arguments gives the same signal.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// X[k] = sum_j x[j] e^(-+2 pi i jk / n), over n, in double with exact index reduction.
std::vector<std::complex<double>> reference(const float* re, const float* im, size_t n, bool inverse) {
  // A null im means a real signal. The table holds the n roots of unity once, so the double loop
  // below needs no further sine or cosine.
  std::vector<std::complex<double>> out(n), roots(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (size_t m = 0; m < n; ++m) {
    roots[m] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n));
  }
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    // at is j * k mod n, kept by addition: both at and k are below n, so one subtraction is
    // enough. For n = 5 and k = 3 it runs 0, 3, 1, 4, 2. Large products therefore cost no
    // precision in the angle.
    for (size_t j = 0, at = 0; j < n; ++j, at = at + k >= n ? at + k - n : at + k) {
      // Spelled out: std::complex's product takes the slow NaN-checking route.
      const double xr = re[j], xi = im ? im[j] : 0.0, wr = roots[at].real(), wi = roots[at].imag();
      acc += std::complex<double>(xr * wr - xi * wi, xr * wi + xi * wr);
    }
    // The factor 1/n belongs to the inverse alone, so a forward transform followed by an inverse
    // one restores the signal.
    out[k] = inverse ? acc / static_cast<double>(n) : acc;
  }
  return out;
}

TEST(DftPlan, MatchesADoublePrecisionSum) {
  // Power-of-two lengths take the radix-2 path; the others the direct sum,
  // whose blocks of eight bins and 512 samples are straddled here.
  const size_t lengths[] = {1, 2, 3, 5, 8, 12, 64, 100, 255, 256, 1031, 1024};
  const size_t lines = 2;
  for (size_t n : lengths) {
    for (bool inverse : {false, true}) {
      for (bool real : {true, false}) {
        for (bool onesided : {false, true}) {
          // A one-sided result stops at the middle bin: 3 bins for n = 5 and 5 bins for n = 8.
          const size_t bins = onesided ? n / 2 + 1 : n;
          const std::vector<float> re = random_values(lines * n, static_cast<uint32_t>(n));
          const std::vector<float> im = random_values(lines * n, static_cast<uint32_t>(n + 7));
          // The outputs start as NaN, and a NaN fails the nearness checks, so a bin that is left
          // unwritten is caught.
          std::vector<float> yr(lines * bins, NAN), yi(lines * bins, NAN);
          const DftPlan plan(n, inverse);
          // Length 1 passes the bit test but is not a radix-2 plan, hence the extra n >= 2.
          EXPECT_EQ(plan.radix2(), n >= 2 && (n & (n - 1)) == 0);
          // A null imaginary pointer marks the input as real. Input lines lie n floats apart and
          // output lines bins floats apart, which the offsets in the check below must follow.
          plan.transform_lines(lines, re.data(), real ? nullptr : im.data(), bins, yr.data(), yi.data());
          for (size_t l = 0; l < lines; ++l) {
            const auto want = reference(re.data() + l * n, real ? nullptr : im.data() + l * n, n, inverse);
            // Bins of unit-scale random samples grow as sqrt(n) (over n for
            // the inverse); f32 rounding adds 6e-8 of that per butterfly
            // level, or per term of a sum's random walk.
            const double size = std::sqrt(static_cast<double>(n)) / (inverse ? static_cast<double>(n) : 1.0);
            const double steps = plan.radix2() ? std::log2(2.0 * static_cast<double>(n))
                                               : std::sqrt(2.0 * static_cast<double>(n));
            // For n = 1024 forward the size is 32 and the steps are log2(2048) = 11, giving about
            // 1.1e-4. For n = 100 they are 10 and about 14.1, giving about 4.2e-5.
            const double tol = 3e-7 * size * steps;
            for (size_t k = 0; k < bins; ++k) {
              ASSERT_NEAR(yr[l * bins + k], want[k].real(), tol)
                  << "n " << n << " inverse " << inverse << " real " << real << " bin " << k;
              ASSERT_NEAR(yi[l * bins + k], want[k].imag(), tol)
                  << "n " << n << " inverse " << inverse << " real " << real << " bin " << k;
            }
          }
        }
      }
    }
  }
}

TEST(DftPlan, SingleSequenceAndTheDocumentedRadix2Values) {
  // The radix-2 twiddles are sincosf(j * A / m) with A the f32 2 pi, so
  // cos(-pi/2) is -4.371139e-08 rather than 0.
  const DftPlan four(4, false);
  // A unit sample at index 1 gives the roots themselves: 1, -i, -1, i. The tiny real part of bin 1
  // comes from the rounded twiddle, and the butterfly subtracts the same term for bin 3, which
  // flips its sign.
  std::vector<float> re = {0, 1, 0, 0}, im(4, 0.0f), yr(4), yi(4);
  four.transform(re, im, yr, yi);
  EXPECT_EQ(yr, (std::vector<float>{1, -4.371139e-08f, -1, 4.371139e-08f}));
  EXPECT_EQ(yi, (std::vector<float>{0, -1, 0, 1}));
  // With the one sample at index 0 the twiddles multiply zeros only, so the ones are exact.
  re = {1, 0, 0, 0};
  four.transform(re, im, yr, yi);
  EXPECT_EQ(yr, (std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(yi, (std::vector<float>{0, 0, 0, 0}));
  const DftPlan back(4, true);
  // The constant signal sums to 4 in bin 0, and the inverse scaling by 1/4 makes it 1.
  re = {1, 1, 1, 1};
  back.transform(re, im, yr, yi);
  EXPECT_EQ(yr, (std::vector<float>{1, 0, 0, 0}));
  EXPECT_EQ(yi, (std::vector<float>{0, 0, 0, 0}));
  // A direct-sum length through the single-sequence call.
  const DftPlan five(5, false);
  re = {1, 2, 3, 4, 5};
  // The input and output buffers all have to be brought from 4 to 5 elements to fit the new plan.
  im = {0, 0, 0, 0, 0};
  yr.assign(5, 0.0f);
  yi.assign(5, 0.0f);
  five.transform(re, im, yr, yi);
  // Bin 0 is the plain sum 1 + 2 + 3 + 4 + 5. For a real signal bin 4 is the conjugate of bin 1,
  // hence the opposite signs of the imaginary parts.
  EXPECT_FLOAT_EQ(yr[0], 15.0f);
  EXPECT_NEAR(yr[1], -2.5f, 1e-5);
  EXPECT_NEAR(yi[1], 3.440955f, 1e-5);
  EXPECT_NEAR(yi[4], -3.440955f, 1e-5);
}

TEST(DftPlan, VectorBodiesGiveTheScalarBits) {
  // The avx2 functions are called directly below, and on a processor without these instructions
  // they would crash, so the check has to come first.
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2 | tarnel_ep_cpu::kFma)) GTEST_SKIP() << "no AVX2/FMA";
  const uint64_t n = 1031;
  // Random numbers stand in for the cosine and sine tables. That is enough here, because the
  // scalar and vector bodies are compared with each other and not with a true transform.
  const std::vector<float> c = random_values(n, 1), s = random_values(n, 2);
  std::vector<float> tw_scalar(300 * 16), tw_vector(300 * 16);
  // A block at an offset whose last bins lie past the count.
  direct::twiddles(c.data(), s.data(), n, 700, 300, 512, 515, tw_scalar.data());
  // The block covers bins 512 to 519 while the count is 515, so just the first three bins lie
  // inside it.
  direct::avx2::twiddles(c.data(), s.data(), n, 700, 300, 512, 515, tw_vector.data());
  EXPECT_EQ(tw_scalar, tw_vector);

  // Seven lines: a tile of four (or pairs of two) and the rest one by one.
  const size_t lines = 7, rows = 300;
  std::vector<std::vector<float>> x;
  for (uint32_t seed = 3; seed < 7; ++seed) x.push_back(random_values(lines * rows, seed));
  // The accumulators start from random values instead of zeros, so a body that overwrites where
  // the other one adds is noticed. Each line has 16 floats, two for each of the eight bins.
  const std::vector<float> start = random_values(lines * 16, 9);
  std::vector<float> a = start, b = start;
  direct::accumulate_real(lines, rows, x[0].data(), x[1].data(), rows, tw_scalar.data(), a.data());
  direct::avx2::accumulate_real(lines, rows, x[0].data(), x[1].data(), rows, tw_scalar.data(), b.data());
  EXPECT_EQ(a, b);
  // Both sides go back to the same start values, so the complex run does not build on the sums of
  // the real one.
  a = start, b = start;
  direct::accumulate_complex(lines, rows, x[0].data(), x[1].data(), x[2].data(), x[3].data(), rows,
                             tw_scalar.data(), a.data());
  direct::avx2::accumulate_complex(lines, rows, x[0].data(), x[1].data(), x[2].data(), x[3].data(), rows,
                                   tw_scalar.data(), b.data());
  EXPECT_EQ(a, b);

  // One radix-2 stage against the scalar butterfly.
  const size_t len = 64, half = 16;
  std::vector<float> re = random_values(len, 6), im = random_values(len, 7);
  // The vector stage works in place, so the scalar side needs its copy of the input before the
  // call.
  std::vector<float> sr = re, si = im;
  direct::avx2::radix2_stage(re.data(), im.data(), len, half, c.data(), s.data());
  for (size_t s0 = 0; s0 < len; s0 += 2 * half) {
    for (size_t j = 0; j < half; ++j) {
      const size_t lo = s0 + j, hi = lo + half;
      // Both parts of the twiddled term are computed before anything is stored, since each needs
      // the old real and imaginary value at hi.
      const float t_re = c[j] * sr[hi] - s[j] * si[hi], t_im = c[j] * si[hi] + s[j] * sr[hi];
      // The order matters: the hi outputs are taken from the old lo values, so lo may be updated
      // only after them.
      sr[hi] = sr[lo] - t_re, si[hi] = si[lo] - t_im, sr[lo] = sr[lo] + t_re, si[lo] = si[lo] + t_im;
    }
  }
  // Exact equality needs both sides to round alike. Fusing a multiply and an add on one side only
  // could change the last bits.
  EXPECT_EQ(re, sr);
  EXPECT_EQ(im, si);
}

// Builds a DFT node with attributes only; the tensors go straight to run. The opset matters
// because the default axis depends on it. If a name occurs twice, the later value wins.
tarnel_ir::Node dft_node(std::vector<std::pair<std::string, Attribute>> attrs, uint64_t opset = 17) {
  tarnel_ir::Node n("DFT", {}, {});
  n.opset_version = opset;
  for (auto& [k, v] : attrs) n.attributes.insert_or_assign(k, std::move(v));
  return n;
}

// Creates the kernel through the factory and runs it. A refusal at creation comes back with the
// prefix "create: ", so it cannot be mistaken for an error of the run. A null entry among the
// inputs stands for an optional input that is left out.
std::string run(const tarnel_ir::Node& node, std::vector<const HostTensor*> in, std::vector<HostTensor*> out) {
  auto k = DftFactory().create(node, {});
  if (!k) return "create: " + k.error().message();
  return run_kernel(**k, in, out);
}

std::vector<float> ramp_signal(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

TEST(DftKernel, AxesLinesAndLengths) {
  // [2, 3, 5, 1]: lines along axis 2 with batch dims on both sides of it.
  const HostTensor x = HostTensor::of<float>({2, 3, 5, 1}, random_values(30, 11));
  // The one-sided transform of 5 samples has 5 / 2 + 1 = 3 bins, each a real and imaginary pair,
  // hence the output shape [2, 3, 3, 2].
  const std::vector<float> xv = x.values<float>();
  HostTensor y = HostTensor::filled(DataType::Float32, {2, 3, 3, 2});
  ASSERT_EQ(run(dft_node({{"axis", Attribute::Int(2)}, {"onesided", Attribute::Int(1)}}), {&x}, {&y}), "ok");
  const std::vector<float> got = y.values<float>();
  // There are 2 * 3 = 6 lines. Only an extent of 1 follows the axis, so each line is contiguous
  // and starts at line * 5.
  for (size_t line = 0; line < 6; ++line) {
    const auto want = reference(xv.data() + line * 5, nullptr, 5, false);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(got[(line * 3 + k) * 2], want[k].real(), 1e-5);
      EXPECT_NEAR(got[(line * 3 + k) * 2 + 1], want[k].imag(), 1e-5);
    }
  }

  // Opset 20 defaults to axis -2 and an axis input overrides the attribute;
  // only its first value counts.
  const HostTensor line = HostTensor::of<float>({1, 4, 1}, {1, 2, 3, 4});
  const HostTensor axis_input = HostTensor::of<int64_t>({2}, {1, 5});
  HostTensor four = HostTensor::filled(DataType::Float32, {1, 4, 2});
  ASSERT_EQ(run(dft_node({}, 20), {&line}, {&four}), "ok");
  // Bin 0 of {1, 2, 3, 4} is the sum 10.
  EXPECT_NEAR(four.values<float>()[0], 10.0f, 1e-6);
  four = HostTensor::filled(DataType::Float32, {1, 4, 2});
  // The axis is the third input, so a null holds the place of dft_length. Index 2 is the real part
  // of bin 1, which is 1 - 3 = -2 along axis 1; the attribute's axis 0 would have left the sample
  // 2 there.
  ASSERT_EQ(run(dft_node({{"axis", Attribute::Int(0)}}, 20), {&line, nullptr, &axis_input}, {&four}), "ok");
  EXPECT_NEAR(four.values<float>()[2], -2.0f, 1e-6);
  // Attribute axis 0 on [1, 4, 1] at opset 17 transforms the extent 1 axis.
  HostTensor rows = HostTensor::filled(DataType::Float32, {1, 4, 2});
  ASSERT_EQ(run(dft_node({{"axis", Attribute::Int(0)}}), {&line}, {&rows}), "ok");
  // The transform of a single sample is the sample itself, so each value comes back with an
  // imaginary part of 0.
  EXPECT_EQ(rows.values<float>(), (std::vector<float>{1, 0, 2, 0, 3, 0, 4, 0}));

  // dft_length 8 zero-pads (radix-2), 3 keeps the first three samples.
  const HostTensor five = HostTensor::of<float>({1, 5, 1}, ramp_signal(5));
  // The length may be Int32 or Int64, and a scalar or a tensor of one element; the two tensors
  // cover one form each.
  const HostTensor eight_len = HostTensor::of<int32_t>({}, {8}), three_len = HostTensor::of<int64_t>({1}, {3});
  HostTensor y8 = HostTensor::filled(DataType::Float32, {1, 8, 2});
  ASSERT_EQ(run(dft_node({}), {&five, &eight_len}, {&y8}), "ok");
  std::vector<float> padded = ramp_signal(5);
  padded.resize(8, 0.0f);
  const auto want8 = reference(padded.data(), nullptr, 8, false);
  // Output pairs are interleaved, so 2 * k + 1 selects the imaginary part of bin k.
  for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(y8.values<float>()[2 * k + 1], want8[k].imag(), 1e-5) << k;
  HostTensor y3 = HostTensor::filled(DataType::Float32, {1, 3, 2});
  ASSERT_EQ(run(dft_node({}), {&five, &three_len}, {&y3}), "ok");
  // Cut to three samples, bin 0 is 1 + 2 + 3 = 6; all five would give 15.
  EXPECT_FLOAT_EQ(y3.values<float>()[0], 6.0f);

  // Inverse of a complex signal, Float16 in and out.
  std::vector<tarnel_ir::f16> h;
  // These are interleaved pairs, four samples of 1 + 0i. The inverse gives 4 / 4 = 1 in bin 0 and
  // zeros elsewhere, all of which Float16 holds exactly.
  for (float v : {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f}) h.push_back(tarnel_ir::f16::from_f32(v));
  const HostTensor hx = HostTensor::of<tarnel_ir::f16>({1, 4, 2}, h);
  HostTensor hy = HostTensor::filled(DataType::Float16, {1, 4, 2});
  ASSERT_EQ(run(dft_node({{"inverse", Attribute::Int(1)}}), {&hx}, {&hy}), "ok");
  std::vector<float> back;
  for (tarnel_ir::f16 v : hy.values<tarnel_ir::f16>()) back.push_back(v.to_f32());
  EXPECT_EQ(back, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DftKernel, RefusesWhatItCannotWrite) {
  const HostTensor x = HostTensor::of<float>({1, 4, 1}, {1, 2, 3, 4});
  const HostTensor cx = HostTensor::of<float>({1, 4, 2}, std::vector<float>(8, 1.0f));
  const HostTensor x3 = HostTensor::of<float>({1, 4, 3}, std::vector<float>(12, 1.0f));
  const HostTensor flat = HostTensor::of<float>({4}, {1, 2, 3, 4});
  const HostTensor i32 = HostTensor::of<int32_t>({1, 4, 1}, {1, 2, 3, 4});
  const HostTensor empty_axis = HostTensor::filled(DataType::Float32, {1, 0, 1});
  const HostTensor zero_len = HostTensor::of<int64_t>({}, {0});
  const HostTensor no_values = HostTensor::filled(DataType::Int64, {0});
  const HostTensor five = HostTensor::of<float>({1, 5, 1}, ramp_signal(5));
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 4, 2});
  HostTensor y_last1 = HostTensor::filled(DataType::Float32, {1, 4, 1});
  HostTensor y_axis8 = HostTensor::filled(DataType::Float32, {1, 8, 2});
  HostTensor y_rank2 = HostTensor::filled(DataType::Float32, {4, 2});
  HostTensor y_batch2 = HostTensor::filled(DataType::Float32, {2, 4, 2});
  HostTensor y_one = HostTensor::filled(DataType::Float32, {1, 1, 2});
  const auto attrs = [](bool onesided) {
    return onesided ? std::vector<std::pair<std::string, Attribute>>{{"onesided", Attribute::Int(1)}}
                    : std::vector<std::pair<std::string, Attribute>>{};
  };
  struct Case {
    const char* what;
    bool onesided;
    std::vector<const HostTensor*> in;
    HostTensor* out;
    std::string error;
  };
  // The one-sided complex case also passes a dft_length of 0, yet the one-sided text is expected:
  // that check has to stay ahead of the length check. Several cases share y as output, which works
  // because only the error text is compared.
  const std::vector<Case> cases = {
      {"four inputs", false, {&x, nullptr, nullptr, nullptr}, &y, "DFT: expected 1..=3 inputs, got 4"},
      {"rank 1", false, {&flat}, &y, "DFT: input must have rank >= 2"},
      {"last dim 3", false, {&x3}, &y, "DFT: last dimension must be 1 (real) or 2 (complex), got 3"},
      {"complex onesided", true, {&cx, &zero_len}, &y, "DFT: onesided=1 is valid only for real input (last dimension 1)"},
      {"dft_length 0", false, {&x, &zero_len}, &y, "DFT: dft_length must be positive, got 0"},
      {"output last dim", false, {&x}, &y_last1, "DFT: output last dim must be 2, got 1"},
      {"output bins", true, {&five}, &y_axis8, "DFT: output signal axis size mismatch: expected 3, got 8"},
      // Written past or short of the output before these were checked.
      {"output rank", false, {&x}, &y_rank2, "DFT: output shape [4, 2] does not match expected [1, 4, 2]"},
      {"output batch", false, {&x}, &y_batch2, "DFT: output shape [2, 4, 2] does not match expected [1, 4, 2]"},
      {"empty dft_length", false, {&x, &no_values}, &y, "DFT: dft_length input holds no value (shape [0])"},
      {"empty axis", false, {&x, nullptr, &no_values}, &y, "DFT: axis input holds no value (shape [0])"},
      {"empty axis, onesided", true, {&empty_axis}, &y_one,
       "DFT: axis 1 has length 0; a one-sided transform needs a dft_length of at least 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(dft_node(attrs(c.onesided)), c.in, {c.out}), exec_error(c.error)) << c.what;
  }
  EXPECT_EQ(run(dft_node({}), {&i32}, {&y}),
            tarnel_ep_cpu::dtype::unsupported_dtype("DFT", DataType::Int32).message());
  // Negative axes count from the end over all dimensions, so -1 names the real/imaginary
  // dimension, which cannot be transformed.
  EXPECT_EQ(run(dft_node({{"axis", Attribute::Int(-1)}}), {&x}, {&y}),
            exec_error("DFT: axis -1 invalid for rank 3 (last dim is complex component)"));
  // Without onesided an empty axis has no bins and gives an empty output.
  HostTensor none = HostTensor::filled(DataType::Float32, {1, 0, 2});
  // The full transform has as many bins as samples, here 0. One-sided it would be 0 / 2 + 1 = 1
  // bin with no sample to compute it from, which is why that case is refused above.
  EXPECT_EQ(run(dft_node({}), {&empty_axis}, {&none}), "ok");
}

TEST(DftKernel, OnnxNodeTests) {
  for (const char* t : {"test_dft", "test_dft_axis", "test_dft_inverse"}) {
    const auto dir = tarnel_host_harness::onnx_node_test_dir(t);
    // GTEST_SKIP returns from the whole test, so the first missing directory also leaves out the
    // names after it.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    EXPECT_EQ(check_node_test_on_kernel(dir, {1e-4, 1e-4}), "") << t;
  }
}

}  // namespace
