// ConvTranspose and Col2Im on their kernels: the ONNX backend node tests of
// ConvTranspose, the output geometry of every padding mode including
// negative pads, bias-only positions, every element type against Float32,
// the non-overlapping product against the scatter,
// Col2Im's folding counts, and the refusals of both, the weight and rank
// checks of each call among them.
#include <gtest/gtest.h>

#include <filesystem>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/conv/col2im.h"
#include "ep_cpu/kernels/conv/conv_transpose.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/node_test_runner.h"
#include "ir/text.h"

namespace {

namespace ct = tarnel_ep_cpu::kernels::conv_transpose;
namespace c2 = tarnel_ep_cpu::kernels::col2im;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::HostTensor;

// Each named directory is replayed on the kernel, and an empty string from
// check_node_test_on_kernel counts as a pass. EXPECT_EQ keeps the loop going after a mismatch, so
// one run reports each failing case, with its name.
TEST(ConvTransposeKernel, OnnxNodeTests) {
  for (const char* t : {"test_convtranspose", "test_convtranspose_1d", "test_convtranspose_3d",
                        "test_convtranspose_autopad_same", "test_convtranspose_dilations",
                        "test_convtranspose_kernel_shape", "test_convtranspose_output_shape", "test_convtranspose_pad",
                        "test_convtranspose_pads", "test_convtranspose_with_kernel"}) {
    const auto dir = tarnel_host_harness::onnx_node_test_dir(t);
    // GTEST_SKIP returns from the whole test body, so the first missing directory also ends the
    // cases behind it. The test then shows as skipped rather than passed.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    EXPECT_EQ(tarnel_test::check_node_test_on_kernel(dir), "") << t;
  }
}

// The attributes and both shapes are fixed at creation, and a later run is held to the compiled
// rank and kernel size. On a refused creation this records a failure and returns nullptr, so
// callers check the pointer with ASSERT_TRUE before they dereference it.
std::unique_ptr<tarnel_ep_api::Kernel> transpose_kernel(std::vector<std::pair<std::string, Attribute>> attrs,
                                                        std::vector<int64_t> x, std::vector<int64_t> w) {
  const std::vector<int64_t> shapes[] = {x, w};
  auto k = ct::ConvTransposeFactory().create(tarnel_test::node_with("ConvTranspose", std::move(attrs)), shapes);
  // EXPECT rather than ASSERT, because a fatal assertion expands to a plain return, which does not
  // compile in a function that returns a value.
  EXPECT_TRUE(k) << k.error();
  return k ? std::move(*k) : nullptr;
}

// One spatial axis, one channel, weights all 1 and bias 10: each output
// value is 10 plus the number of taps that reach it times the input value 1.
struct Geometry1d {
  std::vector<std::pair<std::string, Attribute>> attrs;
  // Lengths of the spatial axis of X and of W. The input length may be 0.
  uint64_t in, k;
  std::vector<float> want;  // empty: the kernel must refuse
  // The message without its "kernel execution failed: " prefix, which the loop adds. The default
  // lets accepted cases leave it out.
  std::string error = {};
};

// The uncropped length is (in - 1) * stride + output_padding + (k - 1) * dilation + 1, and the
// pads are then taken off both ends. In the first case the inputs land at 0, 2 and 4 and cover
// three positions each, so 2 and 4 collect two taps (12) and position 7, from output_padding,
// keeps the bare bias (10).
TEST(ConvTransposeKernel, GeometryOfEveryPaddingMode) {
  // SAME_UPPER and SAME_LOWER differ only in which end loses the odd position. The uncropped tap
  // counts are 1 1 2 1 2 1 1: dropping the last gives the UPPER row, dropping the first gives the
  // LOWER row. In the refused case the length is 5 - 6 = -1. For the empty input the stride term
  // counts as 0, not as -1 stride, which leaves 0 + 3 positions.
  const std::vector<Geometry1d> cases = {
      // full = 2 * 2 + 1 + 3 = 8
      {{{"strides", Attribute::Ints({2})}, {"output_padding", Attribute::Ints({1})}}, 3, 3,
       {11, 11, 12, 11, 12, 11, 11, 10}},
      // SAME_UPPER: extent 6, full 7, t = 1, pads (0, 1)
      {{{"strides", Attribute::Ints({2})}, {"auto_pad", Attribute::String("SAME_UPPER")}}, 3, 3,
       {11, 11, 12, 11, 12, 11}},
      {{{"strides", Attribute::Ints({2})}, {"auto_pad", Attribute::String("SAME_LOWER")}}, 3, 3,
       {11, 12, 11, 12, 11, 11}},
      // k = 1: t = -1, pads (-1, 0): positions 1, 3, 5 get the products
      {{{"strides", Attribute::Ints({2})}, {"auto_pad", Attribute::String("SAME_UPPER")}}, 3, 1,
       {10, 11, 10, 11, 10, 11}},
      // output_shape beyond full: t = -2, pads (-1, -1)
      {{{"output_shape", Attribute::Ints({7})}}, 3, 3, {10, 11, 12, 13, 12, 11, 10}},
      {{{"pads", Attribute::Ints({3, 3})}}, 3, 3, {}, "ConvTranspose: pads produce a negative output dimension"},
      // output_padding equal to the stride but below the dilation passes
      {{{"dilations", Attribute::Ints({3})}, {"output_padding", Attribute::Ints({1})}}, 2, 2, {11, 11, 10, 11, 11, 10}},
      // an empty input: op + ek positions of bias
      {{}, 0, 3, {10, 10, 10}},
  };
  for (const Geometry1d& c : cases) {
    // Creation has to succeed for the oversized pads too: that refusal is expected from the run,
    // where the output extent is worked out.
    auto k = transpose_kernel(c.attrs, {1, 1, int64_t(c.in)}, {1, 1, int64_t(c.k)});
    ASSERT_TRUE(k);
    const HostTensor x = HostTensor::of<float>({1, 1, c.in}, std::vector<float>(c.in, 1.0f));
    const HostTensor w = HostTensor::of<float>({1, 1, c.k}, std::vector<float>(c.k, 1.0f));
    const HostTensor b = HostTensor::of<float>({1}, {10.0f});
    // A refused case has no expected values, so Y gets a single element as a stand-by. Its shape
    // does not matter, as the geometry error must be reported before any comparison with Y.
    HostTensor y = HostTensor::of<float>({1, 1, c.want.empty() ? 1 : c.want.size()}, std::vector<float>(std::max<size_t>(c.want.size(), 1)));
    const std::string got = tarnel_test::run_kernel(*k, {&x, &w, &b}, {&y});
    if (c.want.empty()) {
      EXPECT_EQ(got, "kernel execution failed: " + c.error);
      continue;
    }
    ASSERT_EQ(got, "ok") << tarnel_ir::list_text(c.want);
    // Exact comparison holds because the values are sums of small integers, which Float32
    // represents without rounding.
    EXPECT_EQ(y.values<float>(), c.want);
  }
}

// Float16, BFloat16 and Float64 scatter as Float32 does, within the type's
// rounding; groups and two spatial axes.
TEST(ConvTransposeKernel, EveryElementTypeLikeFloat32) {
  // The pads list gives all begins and then all ends, so the first axis loses one row at its start
  // and the second one column at its end. Unequal strides and pads make a swap of axes or of begin
  // and end show up in the values.
  const std::vector<std::pair<std::string, Attribute>> attrs = {{"group", Attribute::Int(2)},
                                                                {"strides", Attribute::Ints({2, 1})},
                                                                {"pads", Attribute::Ints({1, 0, 0, 1})}};
  // Four input channels in two groups, with three output channels per group, give the 6 channels
  // of Y and the 6 bias values.
  const std::vector<uint64_t> xd = {2, 4, 3, 5}, wd = {4, 3, 3, 2};
  auto k = transpose_kernel(attrs, {2, 4, 3, 5}, {4, 3, 3, 2});
  const std::vector<uint64_t> yd = {2, 6, 6, 5};  // (3-1)*2+3-1 = 6, (5-1)+2-1 = 5
  // The remainder runs through 0 to 10, so values are multiples of a quarter from -1.25 to 1.25
  // before scaling; i = 1 gives (7 - 5) / 4 = 0.5. With scales of 0.5, 1 and 2 they fit Float16
  // and BFloat16 exactly, so the tolerances only have to cover rounding in the arithmetic.
  auto values = [](size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * float(int(i * 7 % 11) - 5) / 4.0f;
    return v;
  };
  // The counts are the element products of the shapes: 2 * 4 * 3 * 5 = 120 and 4 * 3 * 3 * 2 = 72.
  const auto xv = values(120, 1.0f), wv = values(72, 0.5f), bv = values(6, 2.0f);
  // The tag only selects the C++ type; the tensor's element type is passed beside it. The same
  // kernel object serves all four types, since creation saw shapes and attributes but no element
  // type. Results come back as double so that they can be compared across types.
  auto run = [&](auto tag, DataType t) {
    using T = decltype(tag);
    auto conv = [&](const std::vector<float>& v) {
      std::vector<T> out;
      for (float f : v) out.push_back(tarnel_test::from_double<T>(f));
      return out;
    };
    const HostTensor x = HostTensor::of<T>(xd, conv(xv), t), w = HostTensor::of<T>(wd, conv(wv), t),
                     b = HostTensor::of<T>({6}, conv(bv), t);
    HostTensor y = HostTensor::filled(t, yd);
    EXPECT_EQ(tarnel_test::run_kernel(*k, {&x, &w, &b}, {&y}), "ok");
    std::vector<double> out;
    for (T v : y.values<T>()) out.push_back(tarnel_test::as_double(v));
    return out;
  };
  // The Float32 result is the reference, so even the Float64 run needs a tolerance of Float32
  // size.
  const auto want = run(float{}, DataType::Float32);
  for (const auto& [name, got, tol] :
       {std::tuple{"f64", run(double{}, DataType::Float64), 1e-6},
        std::tuple{"f16", run(tarnel_ir::f16{}, DataType::Float16), 1e-2},
        std::tuple{"bf16", run(tarnel_ir::bf16{}, DataType::BFloat16), 6e-2}}) {
    ASSERT_EQ(got.size(), want.size());
    // The bound is absolute near zero and relative for large values: for an expected 0.5, Float16
    // may be off by 0.01 * 1.5 = 0.015. The looser BFloat16 factor reflects its 8 significant
    // bits.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * (1 + std::abs(want[i]))) << name << " " << i;
  }
}

// Float32 on one or two axes runs as products and a pass over the taps: a
// stride equal to the kernel, without dilation or padding in force, lays
// each tap's row out; any other form sums the taps that reach each output
// row. The Float64 scatter is their oracle. Two axes and one, groups, one
// output channel, no bias, two images; an output_shape that keeps the cells
// apart takes the first form, output padding the second.
TEST(ConvTransposeKernel, ProductsLikeTheScatter) {
  struct Case {
    std::vector<uint64_t> x, w;
    std::vector<std::pair<std::string, Attribute>> attrs;
    bool bias;
    // Has to repeat the "group" attribute of the case, because the channel count of Y and the
    // length of the bias are computed from it.
    uint64_t groups = 1;
  };
  const auto ints = [](std::vector<int64_t> v) { return Attribute::Ints(std::move(v)); };
  // Some cases turn on their extents. With stride 2 and kernel 2, six inputs fill exactly 12, so
  // output_shape 12 and SAME_UPPER leave nothing to pad. output_padding {1, 0} makes 13 rows, the
  // last one bias only. In the overlapping group, output_shape {9, 16} against an uncropped 5 * 2
  // + 3 = 13 crops 4 from one axis and adds 3 positions to the other.
  const std::vector<Case> cases = {
      {{1, 24, 20, 18}, {24, 24, 2, 2}, {{"strides", ints({2, 2})}}, true},
      {{1, 24, 16, 33}, {24, 1, 2, 2}, {{"strides", ints({2, 2})}}, true},
      {{1, 8, 32, 40}, {8, 8, 2, 2}, {{"strides", ints({2, 2})}}, true},
      {{2, 6, 5, 7}, {6, 2, 3, 2}, {{"strides", ints({3, 2})}, {"group", Attribute::Int(3)}}, false, 3},
      {{1, 5, 19}, {5, 3, 4}, {{"strides", ints({4})}}, true},
      {{1, 4, 6, 6}, {4, 3, 2, 2}, {{"strides", ints({2, 2})}, {"output_shape", ints({12, 12})}}, true},
      {{1, 4, 6, 6}, {4, 3, 2, 2}, {{"strides", ints({2, 2})}, {"auto_pad", Attribute::String("SAME_UPPER")}}, true},
      {{1, 4, 6, 5}, {4, 3, 2, 2}, {{"strides", ints({2, 2})}, {"output_padding", ints({1, 0})}}, true},
      // Overlapping taps: the product in blocks of output channels, then the
      // pass that sums each output row's taps by phase (runs past the
      // vector widths, odd output widths, pads that cut taps off both ends).
      {{1, 16, 9, 37}, {16, 8, 4, 4}, {{"strides", ints({2, 2})}, {"pads", ints({1, 1, 1, 1})}}, true},
      {{2, 6, 7, 19}, {6, 5, 3, 3},
       {{"strides", ints({2, 2})}, {"pads", ints({1, 1, 1, 1})}, {"output_padding", ints({1, 1})}}, true},
      {{1, 6, 5, 11}, {6, 2, 3, 5}, {{"strides", ints({1, 3})}, {"dilations", ints({2, 1})}, {"group", Attribute::Int(3)},
                                     {"pads", ints({0, 3, 2, 1})}}, false, 3},
      {{1, 3, 23}, {3, 4, 5}, {{"strides", ints({2})}, {"auto_pad", Attribute::String("SAME_LOWER")}}, true},
      {{1, 4, 6, 6}, {4, 3, 3, 3}, {{"strides", ints({2, 2})}, {"output_shape", ints({9, 16})}}, true},
      {{1, 2, 4, 3}, {2, 20, 2, 2}, {}, true},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> xs(c.x.begin(), c.x.end()), ws(c.w.begin(), c.w.end());
    auto k = transpose_kernel(c.attrs, xs, ws);
    ASSERT_TRUE(k);
    // The concrete type is needed to call output_geometry. The cast is unchecked and relies on
    // ConvTransposeFactory producing this class; k keeps the ownership.
    auto* kernel = static_cast<ct::ConvTransposeKernel*>(k.get());
    // Only the spatial extents go in, without batch and channels. Y is sized from the kernel's own
    // answer, so this test compares values, while the expected extents are spelled out in
    // GeometryOfEveryPaddingMode.
    const auto geo = kernel->output_geometry(std::span(c.x).subspan(2));
    ASSERT_TRUE(geo) << geo.error();
    // W stores output channels per group: {6, 2, 3, 2} with 3 groups gives 6 channels.
    const uint64_t c_out = c.w[1] * c.groups;
    std::vector<uint64_t> yd = {c.x[0], c_out};
    yd.insert(yd.end(), geo->out.begin(), geo->out.end());
    size_t nx = 1, nw = 1, ny = 1;
    for (uint64_t d : c.x) nx *= d;
    for (uint64_t d : c.w) nw *= d;
    for (uint64_t d : yd) ny *= d;
    // A repeatable spread of values from -1000/997 to 1000/997. With seed 1, element 0 is (1 -
    // 1000) / 997, about -1.002. The seeds shift the sequence so that X, W and B do not start
    // alike.
    auto values = [](size_t n, uint32_t seed) {
      std::vector<double> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = double(int((i * 2654435761u + seed) % 2001) - 1000) / 997.0;
      return v;
    };
    const auto xv = values(nx, 1), wv = values(nw, 7), bv = values(c_out, 3);
    // Both precisions start from the same doubles; the Float32 inputs are those values rounded
    // once.
    const auto f32 = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    const HostTensor x = HostTensor::of<float>(c.x, f32(xv)), w = HostTensor::of<float>(c.w, f32(wv)),
                     b = HostTensor::of<float>({c_out}, f32(bv));
    const HostTensor x64 = HostTensor::of<double>(c.x, xv, DataType::Float64),
                     w64 = HostTensor::of<double>(c.w, wv, DataType::Float64),
                     b64 = HostTensor::of<double>({c_out}, bv, DataType::Float64);
    HostTensor y = HostTensor::filled(DataType::Float32, yd), y64 = HostTensor::filled(DataType::Float64, yd);
    // Without a bias the third input is left out of the list altogether, not passed as an empty
    // tensor.
    const std::vector<const HostTensor*> in = c.bias ? std::vector{&x, &w, &b} : std::vector{&x, &w};
    const std::vector<const HostTensor*> in64 = c.bias ? std::vector{&x64, &w64, &b64} : std::vector{&x64, &w64};
    // One kernel object runs both times, and the element type of the tensors decides which
    // computation is used.
    EXPECT_EQ(tarnel_test::run_kernel(*k, in, {&y}), "ok");
    EXPECT_EQ(tarnel_test::run_kernel(*k, in64, {&y64}), "ok");
    const std::vector<float> got = y.values<float>();
    const std::vector<double> want = y64.values<double>();
    // Guards the indexing below, which runs over the element count computed from the shape.
    ASSERT_EQ(got.size(), ny);
    // ASSERT stops at the first mismatch, as a wrong pass would otherwise print thousands of
    // lines.
    for (size_t i = 0; i < ny; ++i) ASSERT_NEAR(got[i], want[i], 1e-5 * (1 + std::abs(want[i]))) << i;
  }
}

// The first half covers what creation refuses from attributes and shapes, the second what a run
// refuses from the tensors it is handed.
TEST(ConvTransposeKernel, Refusals) {
  const std::vector<int64_t> x3 = {1, 2, 4}, w3 = {2, 3, 3};
  // The default shapes are valid for the default attributes, so each call below spoils one thing
  // and its message can be pinned exactly.
  auto create = [&](std::vector<std::pair<std::string, Attribute>> attrs, std::vector<int64_t> x = {1, 2, 4},
                    std::vector<int64_t> w = {2, 3, 3}) {
    const std::vector<int64_t> shapes[] = {x, w};
    auto k = ct::ConvTransposeFactory().create(tarnel_test::node_with("ConvTranspose", std::move(attrs)), shapes);
    return k ? std::string("ok") : k.error().message();
  };
  const std::string e = "kernel execution failed: ConvTranspose: ";
  EXPECT_EQ(create({}, {1, 2, 4, 4, 4, 4}, {2, 3, 3, 3, 3, 3}), e + "X and W must have equal rank between 3 and 5");
  // W has a kernel of 3, so an explicit kernel_shape of 2 contradicts it.
  EXPECT_EQ(create({{"kernel_shape", Attribute::Ints({2})}}), e + "kernel_shape must match the spatial dimensions of W");
  EXPECT_EQ(create({{"group", Attribute::Int(0)}}), e + "group must be positive");
  EXPECT_EQ(create({{"output_shape", Attribute::Ints({-1})}}), e + "output_shape must contain 1 non-negative values");
  EXPECT_EQ(create({{"pads", Attribute::Ints({1})}}), e + "pads must contain 2 non-negative values for spatial rank 1");
  // An empty list is refused here, whereas Col2Im reads empty strides as all ones.
  EXPECT_EQ(create({{"strides", Attribute::Ints({})}}), e + "strides must contain 1 positive values");
  // The value 2 is below neither the stride of 2 nor the default dilation of 1. Being below one of
  // them is enough, as the dilation case in the geometry test shows.
  EXPECT_EQ(create({{"strides", Attribute::Ints({2})}, {"output_padding", Attribute::Ints({2})}}),
            e + "each output_padding value must be smaller than the corresponding stride or dilation");
  EXPECT_EQ(create({{"auto_pad", Attribute::String("same")}}), e + "unsupported auto_pad \"same\"");

  // Compiled for four inputs and three taps at stride 1, so the accepted output is {1, 3, 3 + 3} =
  // {1, 3, 6}.
  auto k = transpose_kernel({}, x3, w3);
  const HostTensor x = HostTensor::of<float>({1, 2, 4}, std::vector<float>(8, 1.0f));
  // A trailing axis of 1 keeps the element count of x, so only the rank differs; w2d and y2d
  // follow the same idea.
  const HostTensor x2d = HostTensor::of<float>({1, 2, 4, 1}, std::vector<float>(8, 1.0f));
  const HostTensor w = HostTensor::of<float>({2, 3, 3}, std::vector<float>(18, 1.0f));
  const HostTensor w_long = HostTensor::of<float>({2, 3, 5}, std::vector<float>(30, 1.0f));
  const HostTensor w_bad = HostTensor::of<float>({3, 3, 3}, std::vector<float>(27, 1.0f));
  const HostTensor w2d = HostTensor::of<float>({2, 3, 3, 1}, std::vector<float>(18, 1.0f));
  const HostTensor b_bad = HostTensor::of<float>({2}, {1.0f, 2.0f});
  const HostTensor x_i32 = HostTensor::filled(DataType::Int32, {1, 2, 4});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 3, 6});
  HostTensor y_wrong = HostTensor::filled(DataType::Float32, {1, 3, 7});
  // Has the right shape, so the element type is the only thing left to refuse.
  HostTensor y16 = HostTensor::filled(DataType::Float16, {1, 3, 6});
  HostTensor y2d = HostTensor::filled(DataType::Float32, {1, 3, 6, 1});
  auto run = [&](std::vector<const HostTensor*> in, HostTensor& out) { return tarnel_test::run_kernel(*k, in, {&out}); };
  // The bias is optional, hence the range of two to three inputs.
  EXPECT_EQ(run({&x}, y), e + "expected 2..=3 inputs, got 1");
  EXPECT_EQ(run({&x, &w_bad}, y), e + "W must be [C_in, C_out/group, kernel...] and C_in must be divisible by group");
  // Weights whose kernel differs from the compiled one would be read past
  // their end; a rank other than the compiled one past the per-axis lists.
  EXPECT_EQ(run({&x, &w_long}, y), e + "W must be [C_in, C_out/group, kernel...] and C_in must be divisible by group");
  EXPECT_EQ(run({&x2d, &w2d}, y2d), e + "X has rank 4 but the node was compiled for rank 3");
  // Only the part of the message that names the type is pinned, not the text around it.
  EXPECT_NE(run({&x_i32, &w}, y).find("ConvTranspose: unsupported element type Int32"), std::string::npos);
  EXPECT_EQ(run({&x, &w}, y_wrong), e + "output shape [1, 3, 7], expected [1, 3, 6]");
  EXPECT_EQ(run({&x, &w}, y16), e + "X, W, and Y must have the same dtype");
  // The bias needs one value per output channel, three here, and gets two.
  EXPECT_EQ(run({&x, &w, &b_bad}, y), e + "B must have shape [3] and match X dtype");
  // The plain call succeeds last, which shows that the shared tensors were valid and that the
  // refusals left the kernel usable.
  EXPECT_EQ(run({&x, &w}, y), "ok");
}

// ---- Col2Im -------------------------------------------------------------------

std::unique_ptr<tarnel_ep_api::Kernel> col2im_kernel(std::vector<std::pair<std::string, Attribute>> attrs = {}) {
  // Created without input shapes: the image and block shapes arrive as inputs of each run.
  return *c2::Col2ImFactory().create(tarnel_test::node_with("Col2Im", std::move(attrs)), {});
}

TEST(Col2ImKernel, FoldsAndCountsOverlaps) {
  // 5 x 5 image, 2 x 2 blocks, X all ones: 4 x 4 positions; interior pixels
  // are covered 4 times, edges twice, corners once. Pads of 1 give 6 x 6
  // positions and drop what falls on the padding. An empty strides list is
  // all ones.
  const HostTensor image = HostTensor::of<int64_t>({2}, {5, 5}), block = HostTensor::of<int64_t>({2}, {2, 2});
  for (bool padded : {false, true}) {
    std::vector<std::pair<std::string, Attribute>> attrs = {{"strides", Attribute::Ints({})}};
    if (padded) attrs.emplace_back("pads", Attribute::Ints({1, 1, 1, 1}));
    // Positions per axis are image + pads - block + 1: 5 - 2 + 1 = 4 without pads and 5 + 2 - 2 +
    // 1 = 6 with them, squared over the two axes.
    const uint64_t L = padded ? 36 : 16;
    // The second dimension is the channel count times the block size, 2 * (2 * 2) = 8.
    const HostTensor x = HostTensor::of<float>({1, 2 * 4, L}, std::vector<float>(2 * 4 * L, 1.0f));
    HostTensor y = HostTensor::filled(DataType::Float32, {1, 2, 5, 5});
    ASSERT_EQ(tarnel_test::run_kernel(*col2im_kernel(attrs), {&x, &image, &block}, {&y}), "ok");
    const auto v = y.values<float>();
    for (size_t c = 0; c < 2; ++c)
      for (size_t i = 0; i < 5; ++i)
        for (size_t j = 0; j < 5; ++j) {
          // The count is the product of the per-axis counts: a corner gets 1 * 1, an edge 1 * 2,
          // the interior 2 * 2. With a pad of 1 the image border is covered like the interior, so
          // each pixel gets 4.
          const float want = padded ? 4.0f : float((i == 0 || i == 4 ? 1 : 2) * (j == 0 || j == 4 ? 1 : 2));
          EXPECT_EQ(v[(c * 5 + i) * 5 + j], want) << padded << " " << i << " " << j;
        }
  }
  // A block larger than the image: no positions, an all-zero Float16 image.
  const HostTensor big = HostTensor::of<int32_t>({2}, {6, 6}), small = HostTensor::of<int32_t>({2}, {5, 5});
  // One channel times a 6 x 6 block makes 36, with zero columns.
  const HostTensor x0 = HostTensor::filled(DataType::Float32, {1, 36, 0});
  // Prefilled with 0xFF so that the zeros checked below must have been written by the kernel, even
  // with nothing to fold.
  HostTensor y16 = HostTensor::filled(DataType::Float16, {1, 1, 5, 5}, 0xFF);
  ASSERT_EQ(tarnel_test::run_kernel(*col2im_kernel(), {&x0, &small, &big}, {&y16}), "ok");
  for (uint8_t b : y16.bytes) EXPECT_EQ(b, 0);
}

TEST(Col2ImKernel, Refusals) {
  const HostTensor image = HostTensor::of<int64_t>({2}, {5, 5}), block = HostTensor::of<int64_t>({2}, {2, 2});
  const HostTensor x = HostTensor::of<float>({1, 8, 16}, std::vector<float>(128, 1.0f));
  // Six cannot be split into blocks of 2 * 2 = 4.
  const HostTensor x6 = HostTensor::of<float>({1, 6, 16}, std::vector<float>(96, 1.0f));
  const HostTensor x2 = HostTensor::of<float>({8, 16}, std::vector<float>(128, 1.0f));
  const HostTensor x15 = HostTensor::of<float>({1, 8, 15}, std::vector<float>(120, 1.0f));
  const HostTensor neg = HostTensor::of<int64_t>({2}, {5, -1}), one = HostTensor::of<int64_t>({1}, {5});
  const HostTensor zero_block = HostTensor::of<int64_t>({2}, {2, 0});
  const HostTensor huge = HostTensor::of<int64_t>({2}, {int64_t{1} << 40, int64_t{1} << 40});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 2, 5, 5});
  HostTensor y_wrong = HostTensor::filled(DataType::Float32, {1, 2, 5, 4});
  const std::string e = "kernel execution failed: Col2Im: ";
  auto run = [&](const tarnel_ep_api::Kernel& k, std::vector<const HostTensor*> in, HostTensor& out) {
    return tarnel_test::run_kernel(k, in, {&out});
  };
  const auto k = col2im_kernel();
  EXPECT_EQ(run(*k, {&x, &image}, y), e + "expected 3..=3 inputs, got 2");
  EXPECT_EQ(run(*k, {&x2, &image, &block}, y), e + "input must have rank 3 [N,C*K,L]");
  EXPECT_EQ(run(*k, {&x, &neg, &block}, y), e + "image_shape must be non-negative");
  EXPECT_EQ(run(*k, {&x, &image, &zero_block}, y), e + "block_shape must be positive");
  // The two ranks agree here, so it is the minimum of 2 that refuses them.
  EXPECT_EQ(run(*k, {&x, &one, &one}, y), e + "image_shape and block_shape must have the same rank of at least 2");
  // One stride for two axes is refused by the run, since the number of axes is known only from the
  // image_shape input.
  EXPECT_EQ(run(*col2im_kernel({{"strides", Attribute::Ints({1})}}), {&x, &image, &block}, y),
            e + "dilations/strides must be positive and pads must contain 2 values per spatial axis");
  EXPECT_EQ(run(*k, {&x6, &image, &block}, y), e + "input channel-block dimension is not divisible by block_shape product");
  // 2^40 * 2^40 wraps to 0 in 64 bits: not a divisor of anything.
  EXPECT_EQ(run(*k, {&x, &image, &huge}, y), e + "block_shape product overflows");
  // The 5 x 5 image with 2 x 2 blocks needs 4 * 4 = 16 columns.
  EXPECT_EQ(run(*k, {&x15, &image, &block}, y), e + "input has 15 columns, expected 16 for image_shape/block_shape");
  EXPECT_EQ(run(*k, {&x, &image, &block}, y_wrong), e + "output shape [1, 2, 5, 4], expected [1, 2, 5, 5]");
}

}  // namespace
