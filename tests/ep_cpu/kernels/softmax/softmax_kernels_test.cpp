// The Softmax, LogSoftmax and Hardmax kernels: axis semantics of both opset
// forms, the element types and their routes, outputs that alias the input,
// Hardmax's choice of the first maximum, and one table of refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/kernels/softmax/softmax.h"
#include "ep_cpu/kernels/softmax/softmax_rows.h"

namespace tarnel_ep_cpu::kernels::softmax {
namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;

// Softmax of a dense row-major [outer, n, inner] block by the scalar row.
std::vector<float> by_scalar_rows(const std::vector<float>& x, uint64_t outer, uint64_t n, uint64_t inner) {
  // Element k of a row sits at o * n * inner + i + k * inner, so inner is both the number of
  // interleaved rows and the stride within one. Shape {2, 3, 4} over axis 1 is outer 2, n 3, inner
  // 4: eight rows of three values, four apart.
  std::vector<float> y(x.size());
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t i = 0; i < inner; ++i) softmax_row_scalar(x.data() + o * n * inner + i, y.data() + o * n * inner + i, n, inner);
  }
  return y;
}

TEST(SoftmaxKernel, LegacyTakesTheTrailingDimsAsOneRow) {
  const std::vector<float> x = uniform_f32(24, -4, 4, 1);
  auto in = tensor<float>({2, 3, 4}, x);
  // Both factories get the same axis 1 and differ only in what it means. The legacy form joins 3 *
  // 4 into one row of 12 for each of the 2 outer entries; the other normalizes the 3 values of
  // axis 1 on their own. The factories come from new, and the loop body deletes each one after its
  // checks.
  for (auto [factory, want] : {std::pair<const tarnel_ep_api::KernelFactory*, std::vector<float>>{
                                   new SoftmaxLegacyFactory, by_scalar_rows(x, 2, 12, 1)},
                               {new SoftmaxFactory, by_scalar_rows(x, 2, 3, 4)}}) {
    auto k = make_kernel(*factory, node_with("Softmax", {{"axis", Attribute::Int(1)}}));
    auto out = zeros<float>({2, 3, 4});
    ASSERT_EQ(outcome(*k, {in->in()}, {out->out()}), "ok");
    const std::vector<float> got = out->values<float>();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
    delete factory;
  }
}

TEST(SoftmaxKernel, AttributeOfAnotherKindGivesTheDefaultAxis) {
  // The float value is 0.0 so that a conversion to an integer axis would show up as 0; getting -1
  // proves that the attribute was ignored. The legacy form below has no attribute at all and falls
  // back to 1.
  auto k = make_kernel(SoftmaxFactory{}, node_with("Softmax", {{"axis", Attribute::Float(0.0f)}}));
  EXPECT_EQ(k->as<SoftmaxKernel>()->axis(), -1);
  auto legacy = make_kernel(SoftmaxLegacyFactory{}, node_with("Softmax"));
  EXPECT_EQ(legacy->as<SoftmaxKernel>()->axis(), 1);
}

// Every element type, dense or strided, into a separate output, into one that
// aliases the input, and into a half output rounded from the f32 result.
TEST(SoftmaxKernel, RoutesGiveTheSameValues) {
  const std::vector<double> x = uniform(3 * 40, -6, 6, 4);
  // The reference works on values already narrowed to f32, because the tensors below hold f32 as
  // well.
  std::vector<float> xf(x.begin(), x.end());
  const std::vector<float> want = by_scalar_rows(xf, 3, 40, 1);
  for (bool strided : {false, true}) {
    auto in = tensor_of<float>({3, 40}, x, strided);
    auto out = zeros<float>({3, 40}, strided);
    auto k = make_kernel(SoftmaxFactory{}, node_with("Softmax"));
    ASSERT_EQ(outcome(*k, {in->in()}, {out->out()}), "ok");
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out->get<float>(i), want[i], 2e-7) << i;

    // The half result is compared to the bit with this kernel's own f32 output, not with the
    // scalar reference. The two f32 results may differ by up to 2e-7, which could tip a value over
    // a rounding boundary of the half format.
    auto half = zeros<f16>({3, 40}, strided);
    ASSERT_EQ(outcome(*k, {in->in()}, {half->out()}), "ok");
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(half->get<f16>(i).bits, f16::from_f32(out->get<float>(i)).bits) << i;
    }
  }
  // One tensor serves as input and output, so its values are overwritten by the run and what is
  // read back afterwards is the result.
  auto same = tensor_of<float>({3, 40}, x);
  auto k = make_kernel(SoftmaxFactory{}, node_with("Softmax"));
  ASSERT_EQ(outcome(*k, {same->in()}, {same->out()}), "ok");
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(same->get<float>(i), want[i], 2e-7) << i;
}

// Float16 in and out, large enough to be cut into chunks over threads: every
// route (dense, strided, in place) equals the f32 softmax of the widened
// input, narrowed once.
TEST(SoftmaxKernel, Float16RowsEqualTheWidenedSoftmax) {
  // A row of 130 is 16 * 8 + 2, which leaves a tail of two values after full vectors of 8 or 16
  // lanes.
  const uint64_t rows = 300, n = 130;
  std::vector<double> x = uniform(rows * n, -8, 8, 6);
  // Rounds the inputs to f16 before the f32 tensor is built from them. Both tensors then hold
  // exactly the same numbers; otherwise the two softmaxes would start from different inputs and
  // the bit comparison would fail.
  for (double& v : x) v = f16::from_f32(static_cast<float>(v)).to_f32();
  auto wide = tensor_of<float>({rows, n}, x);
  auto want = zeros<float>({rows, n});
  auto k = make_kernel(SoftmaxFactory{}, node_with("Softmax"));
  ASSERT_EQ(outcome(*k, {wide->in()}, {want->out()}), "ok");
  for (bool strided : {false, true}) {
    auto in = tensor_of<f16>({rows, n}, x, strided);
    auto out = zeros<f16>({rows, n}, strided);
    ASSERT_EQ(outcome(*k, {in->in()}, {out->out()}), "ok");
    for (size_t i = 0; i < rows * n; ++i) {
      ASSERT_EQ(out->get<f16>(i).bits, f16::from_f32(want->get<float>(i)).bits) << strided << " " << i;
    }
  }
  // The in-place run gets a fresh tensor since it destroys its input.
  auto same = tensor_of<f16>({rows, n}, x);
  ASSERT_EQ(outcome(*k, {same->in()}, {same->out()}), "ok");
  for (size_t i = 0; i < rows * n; ++i) ASSERT_EQ(same->get<f16>(i).bits, f16::from_f32(want->get<float>(i)).bits) << i;
}

// Float64 is computed in double precision: values far below f32 resolution
// still matter.
TEST(SoftmaxKernel, Float64InDoublePrecision) {
  // The first three inputs lie 700 below the maximum, so their results are near 1e-304. That is a
  // normal double but far below the smallest f32 subnormal, about 1.4e-45, so a detour through f32
  // would flush all three to zero.
  const std::vector<double> x = {1e-12, 0.0, -1e-12, 700.0, 699.0};
  auto in = tensor<double>({5}, x);
  auto sm = zeros<double>({5});
  auto lsm = zeros<double>({5});
  ASSERT_EQ(outcome(*make_kernel(SoftmaxFactory{}, node_with("Softmax")), {in->in()}, {sm->out()}), "ok");
  ASSERT_EQ(outcome(*make_kernel(log_softmax::LogSoftmaxFactory{}, node_with("LogSoftmax")), {in->in()},
                    {lsm->out()}),
            "ok");
  // The maximum, 700, is subtracted before exp, so the two large terms are 1 and e^-1 and the sum
  // is about 1.368.
  double s = 0;
  for (double v : x) s += std::exp(v - 700.0);
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_NEAR(sm->get<double>(i), std::exp(x[i] - 700.0) / s, 1e-15);
    EXPECT_NEAR(lsm->get<double>(i), (x[i] - 700.0) - std::log(s), 1e-12);
  }
  // The tolerance of 1e-15 above cannot tell 1e-304 from zero. This check can: the two results are
  // distinct only if they were not flushed and the 1e-12 between the inputs survived in double
  // precision.
  EXPECT_NE(sm->get<double>(0), sm->get<double>(1));
}

// A Softmax that took a divided, masked input gives the bits of the Div, Add
// and Softmax kernels run one after another: masks repeated along every
// pattern of axes (the vector row of a contiguous mask, one value per row,
// a strided mask, a scalar), divisors that are and are not powers of two,
// rows with a vector tail, rows below zero throughout, blocks split over
// threads, a strided scores view, and special values in the scores and the
// mask.
TEST(SoftmaxKernel, DividedMaskedInputGivesTheBitsOfItsThreeKernels) {
  struct Case {
    std::vector<uint64_t> scores, mask;
    float divisor;
    bool strided;
    double mask_shift = 0;  // -100: every masked score is negative, and so is each row's maximum
  };
  // Mask shapes align with the scores from the right, so {3, 1, 37} applies to both outer entries
  // of {2, 3, 5, 37}. For divisor 8 a multiplication by the reciprocal gives the same bits as the
  // division; for 5.7 and 0.3 it can differ in the last bit, so those cases pin down a true
  // division.
  const Case cases[] = {{{2, 3, 5, 37}, {1, 1, 1, 37}, 8.0f, false}, {{2, 3, 5, 37}, {2, 1, 5, 1}, 5.7f, false},
                        {{2, 3, 5, 37}, {3, 1, 37}, 5.7f, true},      {{4, 9}, {}, 0.3f, false},
                        {{1, 12, 128, 128}, {1, 1, 1, 128}, 8.0f, false}, {{3, 37}, {37}, 8.0f, false, -100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scores) + " mask " + ::testing::PrintToString(c.mask));
    const uint64_t n = count_of(c.scores);
    std::vector<double> x = uniform(n, -40, 40, 6), m = uniform(count_of(c.mask), -3 + c.mask_shift, c.mask_shift, 7);
    x[0] = std::numeric_limits<double>::quiet_NaN();
    x[n / 2] = std::numeric_limits<double>::infinity();
    x[n - 1] = -std::numeric_limits<double>::infinity();
    // In a row mask this hides column 1 of each row, while in the {2, 1, 5, 1} mask it turns whole
    // rows into -inf. The scalar mask stays finite, as -inf there would reach all the scores.
    if (m.size() > 1) m[1] = -std::numeric_limits<double>::infinity();
    auto s = tensor_of<float>(c.scores, x, c.strided);
    auto mask = tensor_of<float>(c.mask, m);
    auto d = tensor<float>({}, std::vector<float>{c.divisor});
    // The three kernels.
    auto t = zeros<float>(c.scores), u = zeros<float>(c.scores), want = zeros<float>(c.scores);
    ASSERT_EQ(outcome(elementwise::BinaryKernel(elementwise::BinaryOp::Div, std::nullopt), {s->in(), d->in()},
                      {t->out()}),
              "ok");
    ASSERT_EQ(outcome(add::AddKernel(), {t->in(), mask->in()}, {u->out()}), "ok");
    // The reference needs a kernel of its own, because k below is switched to taking three inputs.
    auto plain = make_kernel(SoftmaxFactory{}, node_with("Softmax"));
    ASSERT_EQ(outcome(*plain, {u->in()}, {want->out()}), "ok");

    auto k = make_kernel(SoftmaxFactory{}, node_with("Softmax"));
    // The call gets the rank of the scores, and only after it returns true is the kernel run with
    // scores, divisor and mask, in that order.
    ASSERT_TRUE(k->take_divided_masked_input(c.scores.size()));
    for (bool strided_out : {false, true}) {
      auto got = zeros<float>(c.scores, strided_out);
      ASSERT_EQ(outcome(*k, {s->in(), d->in(), mask->in()}, {got->out()}), "ok");
      // Bits are compared because the NaN results would not equal themselves under ==.
      for (uint64_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got->get<float>(i)), std::bit_cast<uint32_t>(want->get<float>(i))) << i;
    }
  }
  // Over another axis than the last it is refused; a mask that does not
  // broadcast to the scores fails.
  auto axis1 = make_kernel(SoftmaxFactory{}, node_with("Softmax", {{"axis", Attribute::Int(1)}}));
  // Axis 1 is not the last of rank 3, whereas the default -1 is the last axis at any rank.
  EXPECT_FALSE(axis1->take_divided_masked_input(3));
  auto k = make_kernel(SoftmaxFactory{}, node_with("Softmax"));
  ASSERT_TRUE(k->take_divided_masked_input(2));
  // The mask's last dimension is 2, which is neither 1 nor the 3 of the scores.
  auto s = zeros<float>({2, 3}), out = zeros<float>({2, 3}), mask = zeros<float>({2, 2});
  auto d = tensor<float>({1}, std::vector<float>{2.0f});
  EXPECT_EQ(outcome(*k, {s->in(), d->in(), mask->in()}, {out->out()}),
            "kernel execution failed: Softmax of divided, masked scores: the mask does not broadcast to the scores");
}

TEST(LogSoftmaxKernel, LegacyAndSingleAxis) {
  const std::vector<float> x = uniform_f32(24, -4, 4, 8);
  auto in = tensor<float>({2, 3, 4}, x);
  for (bool legacy : {true, false}) {
    // Without an attribute the legacy form uses axis 1, so its rows are the 12 trailing values;
    // the other form normalizes axis 1 alone. The reference below takes the log of the scalar
    // softmax, which is accurate here because inputs within -4 to 4 keep each probability above
    // about 2.8e-5.
    auto k = legacy ? make_kernel(log_softmax::LogSoftmaxLegacyFactory{}, node_with("LogSoftmax"))
                    : make_kernel(log_softmax::LogSoftmaxFactory{}, node_with("LogSoftmax", {{"axis", Attribute::Int(1)}}));
    auto out = zeros<bf16>({2, 3, 4});
    ASSERT_EQ(outcome(*k, {in->in()}, {out->out()}), "ok");
    const std::vector<float> p = legacy ? by_scalar_rows(x, 2, 12, 1) : by_scalar_rows(x, 2, 3, 4);
    for (size_t i = 0; i < x.size(); ++i) // One bf16 rounding: half of 2^-7 relative.
      EXPECT_NEAR(out->get<bf16>(i).to_f32(), std::log(p[i]), std::fabs(std::log(p[i])) * 4e-3 + 1e-6) << i;
  }
}

TEST(HardmaxKernel, FirstMaximumWinsAndNaNIsNeverGreater) {
  struct Case {
    std::vector<float> x;
    std::vector<float> want;
  };
  // The choice moves only to a strictly greater value. In {NaN, 1, 2} neither 1 nor 2 compares
  // greater than NaN, so index 0 stays; in {1, NaN, 2} the NaN is passed over and 2 beats 1. Equal
  // values, -0 and +0 included, keep the earlier index.
  const std::vector<Case> cases = {
      {{kNaN, 1, 2}, {1, 0, 0}}, {{1, kNaN, 2}, {0, 0, 1}}, {{3, 3}, {1, 0}},
      {{-0.0f, 0.0f}, {1, 0}},   {{kNaN}, {1}},              {{-1, 5, 5, 2}, {0, 1, 0, 0}},
  };
  auto k = make_kernel(hardmax::HardmaxFactory{}, node_with("Hardmax"));
  for (const Case& c : cases) {
    auto in = tensor<float>({c.x.size()}, c.x);
    auto out = zeros<float>({c.x.size()});
    ASSERT_EQ(outcome(*k, {in->in()}, {out->out()}), "ok");
    EXPECT_EQ(out->values<float>(), c.want);
    auto h_in = tensor_of<bf16>({c.x.size()}, std::vector<double>(c.x.begin(), c.x.end()));
    auto h_out = zeros<bf16>({c.x.size()});
    ASSERT_EQ(outcome(*k, {h_in->in()}, {h_out->out()}), "ok");
    // 0x3F80 is 1.0 in bf16, the upper half of the f32 pattern 0x3F800000; the other entries must
    // be +0.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(h_out->get<bf16>(i).bits, c.want[i] ? 0x3F80 : 0) << i;
  }
  // Along axis 0 of a transposed view: columns.
  auto m = tensor<double>({2, 3}, {1, 9, 3, 4, 5, 6}, /*strided=*/true);
  auto out = zeros<double>({2, 3});
  auto k0 = make_kernel(hardmax::HardmaxFactory{}, node_with("Hardmax", {{"axis", Attribute::Int(0)}}));
  ASSERT_EQ(outcome(*k0, {m->in()}, {out->out()}), "ok");
  // The columns are (1, 4), (9, 5) and (3, 6), with their maxima in rows 1, 0 and 1.
  EXPECT_EQ(out->values<double>(), (std::vector<double>{0, 1, 0, 1, 0, 1}));
}

TEST(SoftmaxFamily, EmptyTensors) {
  auto empty = zeros<float>({2, 0, 3});
  auto out = zeros<float>({2, 0, 3});
  // The last axis has length 3 but there are no rows to normalize, so the run succeeds without
  // producing anything.
  EXPECT_EQ(outcome(*make_kernel(SoftmaxFactory{}, node_with("Softmax")), {empty->in()}, {out->out()}), "ok");
  EXPECT_EQ(outcome(*make_kernel(log_softmax::LogSoftmaxFactory{}, node_with("LogSoftmax")), {empty->in()},
                    {out->out()}),
            "ok");
  // Axis 1 has length 0, so there is no maximum to pick and Hardmax refuses, even though the
  // output holds no elements. Over the last axis, of length 3, the same tensor is accepted.
  auto hm = make_kernel(hardmax::HardmaxFactory{}, node_with("Hardmax", {{"axis", Attribute::Int(1)}}));
  EXPECT_EQ(outcome(*hm, {empty->in()}, {out->out()}),
            "kernel execution failed: Hardmax: selected axis must be non-empty");
  auto hm_last = make_kernel(hardmax::HardmaxFactory{}, node_with("Hardmax"));
  EXPECT_EQ(outcome(*hm_last, {empty->in()}, {out->out()}), "ok");
}

TEST(SoftmaxFamily, Refusals) {
  auto x = tensor<float>({2, 3, 4}, uniform_f32(24, -1, 1, 2));
  auto scalar = tensor<float>({}, {1.0f});
  auto ints = tensor<int32_t>({2, 3, 4}, std::vector<int32_t>(24, 1));
  auto y = zeros<float>({2, 3, 4});
  // Only Hardmax is given this output as an error, since Softmax rounds an f32 result into f16.
  auto y16 = zeros<f16>({2, 3, 4});
  auto y_short = zeros<float>({23});
  auto soft = make_kernel(SoftmaxFactory{}, node_with("Softmax"));
  // Rank 3 allows axes -3 to 2, so 3 and -4 are the first values outside on either side. The
  // kernels can still be built with them; the range is checked at execution, when the rank is
  // known.
  auto soft3 = make_kernel(SoftmaxFactory{}, node_with("Softmax", {{"axis", Attribute::Int(3)}}));
  auto soft_neg4 = make_kernel(SoftmaxFactory{}, node_with("Softmax", {{"axis", Attribute::Int(-4)}}));
  auto log = make_kernel(log_softmax::LogSoftmaxFactory{}, node_with("LogSoftmax", {{"axis", Attribute::Int(3)}}));
  auto hard = make_kernel(hardmax::HardmaxFactory{}, node_with("Hardmax"));
  // The kernel pointer is borrowed, so the kernels made above must outlive the table.
  struct Case {
    const tarnel_ep_api::Kernel* k;
    std::vector<TensorView> in;
    std::vector<TensorMut> out;
    std::string want;
  };
  // Some rows break two rules, and the wanted text fixes which check comes first. Int32 into a
  // Float32 Hardmax output reports the element type, not the dtype mismatch, and a scalar input
  // reports its rank, not the count of 1 against 24.
  const std::vector<Case> cases = {
      {soft.get(), {x->in(), x->in()}, {y->out()}, "Softmax: expected 1..=1 inputs, got 2"},
      {soft.get(), {x->in()}, {}, "Softmax: expected at least 1 output(s), got 0"},
      {soft.get(), {ints->in()}, {y->out()}, "Softmax: unsupported element type Int32"},
      {soft.get(), {scalar->in()}, {y->out()}, "Softmax: input must have rank >= 1"},
      {soft3.get(), {x->in()}, {y->out()}, "Softmax: axis 3 out of range for rank 3"},
      {soft_neg4.get(), {x->in()}, {y->out()}, "Softmax: axis -4 out of range for rank 3"},
      {soft.get(), {x->in()}, {y_short->out()}, "Softmax: output element count 23 does not match produced 24"},
      {log.get(), {x->in()}, {y->out()}, "LogSoftmax: axis 3 out of range for rank 3"},
      {hard.get(), {x->in()}, {y16->out()}, "Hardmax: output dtype Float16 must match input dtype Float32"},
      {hard.get(), {ints->in()}, {y->out()}, "Hardmax: unsupported element type Int32"},
      {hard.get(), {scalar->in()}, {y->out()}, "Hardmax: input must have rank >= 1"},
      {hard.get(), {x->in()}, {y_short->out()}, "output element count 23 does not match produced 24"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(*c.k, c.in, c.out);
    // Searches for a part of the message, because the full text carries a prefix such as "kernel
    // execution failed: ".
    EXPECT_NE(got.find(c.want), std::string::npos) << got << "\n  wanted: " << c.want;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::softmax
