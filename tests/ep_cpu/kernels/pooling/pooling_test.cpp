// The windowed and global pools on their kernels (the host binding claims
// none of them): attribute checks, output geometry under every padding mode,
// values and indices, refusals and the ONNX node tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/node_test_runner.h"

namespace pooling_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels::pooling;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

using Attrs = std::vector<std::pair<std::string, Attribute>>;

// Builds a bare node that carries nothing but attributes; input shapes reach the factory
// separately, through create. A key given twice keeps its last value because of insert_or_assign,
// so a caller may append an override to a copied list.
tarnel_ir::Node node_of(Attrs attrs) {
  tarnel_ir::Node n("Pool", {}, {});
  for (auto& [k, v] : attrs) n.attributes.insert_or_assign(k, std::move(v));
  return n;
}

// Reduces creation to one string, so that success and each refusal are checked with the same
// EXPECT_EQ. The default shape has two spatial axes, which is why the expected messages below ask
// for 2 values, or 2 * 2 for pads.
std::string created(const tarnel_ep_api::KernelFactory& f, Attrs attrs, std::vector<int64_t> shape = {1, 1, 4, 4}) {
  const std::vector<std::vector<int64_t>> shapes = {shape};
  // An empty shape argument stands for no input shape at all, not for a rank 0 input: the factory
  // then gets an empty span. The shapes vector is a named local so that the span stays valid
  // during the call.
  auto k = f.create(node_of(std::move(attrs)), shape.empty() ? std::span<const std::vector<int64_t>>() : shapes);
  return k ? std::string("ok") : k.error().message();
}

// Creates the kernel for the very shape of x and runs it once. The shape at creation therefore
// agrees with the one at run time, and a test of a mismatch has to create its kernel itself. The
// order of out is the order of the node's outputs: values first, then Indices.
std::string run(const tarnel_ep_api::KernelFactory& f, Attrs attrs, const HostTensor& x,
                std::vector<HostTensor*> out) {
  std::vector<std::vector<int64_t>> shapes = {{x.spec.dims.begin(), x.spec.dims.end()}};
  auto k = f.create(node_of(std::move(attrs)), shapes);
  // The prefix tells a refusal at creation from one at execution, which comes back from run_kernel
  // without it.
  if (!k) return "create: " + k.error().message();
  return run_kernel(**k, {&x}, out);
}

TEST(Pool, CreationChecks) {
  const MaxPoolFactory max;
  const AveragePoolFactory avg;
  const LpPoolFactory lp;
  const Attrs k22 = {{"kernel_shape", Attribute::Ints({2, 2})}};
  EXPECT_EQ(created(max, k22), "ok");
  EXPECT_EQ(created(max, k22, {}), exec_error("MaxPool: missing input shape"));
  // Rank 2 leaves no spatial axis after batch and channels.
  EXPECT_EQ(created(avg, k22, {4, 4}), exec_error("AveragePool: input must have rank >= 3"));
  EXPECT_EQ(created(max, {}), exec_error("Pool: kernel_shape is required"));
  // The count and the values are judged by one message: here one value is given for two axes, next
  // the count is right but a value is 0.
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({3})}}),
            exec_error("Pool: kernel_shape must contain 2 positive values"));
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({2, 0})}}),
            exec_error("Pool: kernel_shape must contain 2 positive values"));
  // Two axes need four pads, a begin and an end for each; three are refused, and so is a negative
  // one among four.
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({2, 2})}, {"pads", Attribute::Ints({0, 0, 0})}}),
            exec_error("Pool: pads must contain 2 * 2 non-negative values"));
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({2, 2})}, {"pads", Attribute::Ints({0, -1, 0, 0})}}),
            exec_error("Pool: pads must contain 2 * 2 non-negative values"));
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({2, 2})}, {"strides", Attribute::Ints({1, 0})}}),
            exec_error("Pool: strides must contain 2 positive values"));
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({2, 2})}, {"dilations", Attribute::Ints({1})}}),
            exec_error("Pool: dilations must contain 2 positive values"));
  // The match is case-sensitive: ONNX spells this mode SAME_UPPER. The message quotes the refused
  // text as it was given.
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({2, 2})}, {"auto_pad", Attribute::String("same_upper")}}),
            exec_error("Pool: unsupported auto_pad \"same_upper\""));
  // An auto_pad that is not a string does not fail creation, unlike a string that names no known
  // mode.
  EXPECT_EQ(created(max, {{"kernel_shape", Attribute::Ints({2, 2})}, {"auto_pad", Attribute::Int(1)}}), "ok");
  // p is judged before the geometry.
  for (int64_t p : {int64_t{0}, int64_t{2147483648}}) {
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds, and 0 is just below the
    // smallest p. These attributes have no kernel_shape either, so the expected message also shows
    // which check comes first.
    EXPECT_EQ(created(lp, {{"p", Attribute::Int(p)}}), exec_error("LpPool: p must be a positive 32-bit integer"));
  }
}

TEST(Pool, OutputGeometry) {
  // One spatial axis per case: input length x, window k, stride s and the pads asked for (pb, pe),
  // then the expected output length and the pads the geometry really uses, which differ from those
  // asked for under the SAME modes and VALID.
  struct Case {
    AutoPad pad;
    bool ceil;
    int64_t x, k, s, pb, pe;
    uint64_t out;
    int64_t used_pb, used_pe;
  };
  // SAME gives ceil(5 / 2) = 3 outputs, which need (3 - 1) * 2 + 2 - 5 = 1 pad: at the end for
  // SameUpper, at the begin for SameLower, with explicit pads of 7 ignored. NotSet gives (5 - 2) /
  // 2 + 1, so 2 rounded down and 3 rounded up. With x 4 and end pad 1, rounding up would also give
  // 3, but the third window would start at 4, past the input, and is dropped.
  const Case cases[] = {
      {AutoPad::SameUpper, false, 5, 2, 2, 0, 0, 3, 0, 1},
      {AutoPad::SameLower, false, 5, 2, 2, 0, 0, 3, 1, 0},
      {AutoPad::SameUpper, true, 5, 2, 2, 7, 7, 3, 0, 1},
      {AutoPad::NotSet, false, 5, 2, 2, 0, 0, 2, 0, 0},
      {AutoPad::NotSet, true, 5, 2, 2, 0, 0, 3, 0, 0},
      // The extra ceil-mode window would start inside the end pad.
      {AutoPad::NotSet, true, 4, 2, 2, 0, 1, 2, 0, 1},
      {AutoPad::Valid, false, 7, 3, 2, 5, 5, 3, 0, 0},
      // An input shorter than the window has no VALID or floor-mode position
      // (a window past the input would read nothing but count as one).
      {AutoPad::Valid, false, 2, 3, 2, 0, 0, 0, 0, 0},
      {AutoPad::NotSet, false, 2, 3, 2, 0, 0, 0, 0, 0},
      {AutoPad::NotSet, true, 2, 3, 2, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    PoolParams p;
    p.kernel_shape = {static_cast<uint64_t>(c.k)};
    p.strides = {c.s};
    p.dilations = {1};
    p.pads = {c.pb, c.pe};
    p.auto_pad = c.pad;
    p.ceil_mode = c.ceil;
    // pool_geometry takes the spatial extents alone, without batch and channels.
    const uint64_t x[] = {static_cast<uint64_t>(c.x)};
    const PoolGeometry g = pool_geometry(p, x);
    EXPECT_EQ(g.out, std::vector<uint64_t>{c.out}) << static_cast<int>(c.pad) << " x " << c.x;
    // The pads are checked beside the length because SameUpper and SameLower agree on the length
    // and differ just in the side that gets the odd pad.
    EXPECT_EQ(g.pads, (std::vector<int64_t>{c.used_pb, c.used_pe})) << static_cast<int>(c.pad) << " x " << c.x;
  }
}

TEST(Pool, ValuesAndIndices) {
  const MaxPoolFactory max;
  const AveragePoolFactory avg;
  const LpPoolFactory lp;
  // The maximum 5 stands at positions 1 and 2; the expected index 1 fixes that the first of equal
  // values wins.
  const HostTensor row = HostTensor::of<float>({1, 1, 4}, {1, 5, 5, 2});
  HostTensor y1 = HostTensor::filled(DataType::Float32, {1, 1, 1});
  HostTensor i1 = HostTensor::filled(DataType::Int64, {1, 1, 1});
  ASSERT_EQ(run(max, {{"kernel_shape", Attribute::Ints({4})}}, row, {&y1, &i1}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{5});
  EXPECT_EQ(i1.values<int64_t>(), std::vector<int64_t>{1});
  // A NaN does not compare greater than anything, so no tap replaces the start of the fold: the
  // value is -infinity and the index 0. The output tensors are reused from the call above, which
  // left 5 and 1 in them, so stale results would show.
  const HostTensor nans = HostTensor::of<float>({1, 1, 2}, {NAN, NAN});
  ASSERT_EQ(run(max, {{"kernel_shape", Attribute::Ints({2})}}, nans, {&y1, &i1}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{-kInf});
  EXPECT_EQ(i1.values<int64_t>(), std::vector<int64_t>{0});

  // Indices in both storage orders, on the second plane (offset 6).
  const HostTensor x = HostTensor::of<float>({1, 2, 2, 3}, {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 9});
  // A 2x2 window with stride 1 over planes of 2 rows and 3 columns has 1 x 2 positions.
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 2, 1, 2});
  HostTensor idx = HostTensor::filled(DataType::Int64, {1, 2, 1, 2});
  ASSERT_EQ(run(max, {{"kernel_shape", Attribute::Ints({2, 2})}}, x, {&y, &idx}), "ok");
  EXPECT_EQ(y.values<float>(), (std::vector<float>{0, 0, 5, 9}));
  // Row-major positions count row * 3 + column. In the second plane 5 is at row 1, column 1, so 4,
  // and 9 at row 1, column 2, so 5, each after the 6 values of the first plane. The first plane is
  // all ties, so each window reports its first tap, 0 and 1.
  EXPECT_EQ(idx.values<int64_t>(), (std::vector<int64_t>{0, 1, 6 + 4, 6 + 5}));
  ASSERT_EQ(run(max, {{"kernel_shape", Attribute::Ints({2, 2})}, {"storage_order", Attribute::Int(1)}}, x,
                {&y, &idx}),
            "ok");
  // With storage_order 1 a position counts column * 2 + row: 5 moves to 1 * 2 + 1 = 3, while 9
  // stays at 2 * 2 + 1 = 5. The second window of the zero plane starts at row 0, column 1, so 2.
  // The plane offset of 6 is the same in both orders.
  EXPECT_EQ(idx.values<int64_t>(), (std::vector<int64_t>{0, 2, 6 + 3, 6 + 5}));

  // Windows swept by rows (no Indices) give the bits of the walk output by
  // output (with Indices): the taps in the same order, signed zeros and NaNs
  // among them, strides 1 to 3, pads on either or both sides (odd and even),
  // dilation, ceil mode, rows wider than several vector registers, and planes
  // of a few output rows taken together in one sweep or (8 x 2100) each in
  // its own.
  struct Sweep {
    // Window, strides and dilations by height and width. The pads follow the ONNX order, both
    // begins and then both ends, so {0, 2, 1, 0} pads two columns on the left and one row at the
    // bottom.
    int64_t kh, kw, sh, sw, dh, dw, ceil;
    std::vector<int64_t> pads;
    uint64_t h, w;
  };
  const Sweep sweeps[] = {
      {3, 3, 2, 2, 1, 1, 0, {1, 1, 1, 1}, 13, 17}, {3, 3, 3, 3, 1, 1, 0, {1, 1, 1, 1}, 13, 17},
      {3, 3, 2, 2, 1, 1, 0, {1, 1, 1, 1}, 9, 150},  {2, 3, 1, 1, 1, 1, 0, {0, 2, 1, 0}, 7, 45},
      {3, 2, 2, 2, 2, 3, 0, {2, 0, 0, 3}, 11, 70},  {3, 3, 2, 2, 1, 1, 1, {0, 0, 0, 0}, 8, 36},
      {2, 4, 3, 3, 1, 2, 1, {1, 1, 0, 2}, 10, 53},  {3, 3, 2, 2, 1, 1, 0, {1, 1, 1, 1}, 7, 40},
      {3, 3, 2, 2, 1, 1, 0, {1, 1, 1, 1}, 8, 2100},
  };
  for (const Sweep& c : sweeps) {
    std::vector<float> v(2 * c.h * c.w);
    // One value in seven is a zero, negative at odd positions and positive at even ones, so that
    // windows whose maximum is zero depend on the order of the taps.
    for (size_t i = 0; i < v.size(); ++i) v[i] = i % 7 == 3 ? (i % 2 ? -0.0f : 0.0f) : std::sin(float(i) * 0.37f);
    // Position 40 lies in the first plane for each of the sizes above.
    v[40] = NAN;
    const HostTensor planes = HostTensor::of<float>({1, 2, c.h, c.w}, v);
    const Attrs a = {{"kernel_shape", Attribute::Ints({c.kh, c.kw})}, {"strides", Attribute::Ints({c.sh, c.sw})},
                     {"dilations", Attribute::Ints({c.dh, c.dw})}, {"pads", Attribute::Ints(c.pads)},
                     {"ceil_mode", Attribute::Int(c.ceil)}};
    // The attributes once more as PoolParams, so that pool_geometry gives the output shape. The
    // two must stay in step, because the kernel refuses an output of another shape.
    PoolParams params{{uint64_t(c.kh), uint64_t(c.kw)}, {c.sh, c.sw}, {c.dh, c.dw}, c.pads};
    params.ceil_mode = c.ceil != 0;
    const std::vector<uint64_t> spatial = {c.h, c.w};
    const PoolGeometry g = pool_geometry(params, spatial);
    HostTensor swept = HostTensor::filled(DataType::Float32, {1, 2, g.out[0], g.out[1]});
    HostTensor walked = HostTensor::filled(DataType::Float32, {1, 2, g.out[0], g.out[1]});
    HostTensor walked_idx = HostTensor::filled(DataType::Int64, {1, 2, g.out[0], g.out[1]});
    // Both calls have the same factory, attributes and input; the second output tensor alone makes
    // the difference between them.
    ASSERT_EQ(run(max, a, planes, {&swept}), "ok");
    ASSERT_EQ(run(max, a, planes, {&walked, &walked_idx}), "ok");
    const std::vector<float> s1 = swept.values<float>(), s2 = walked.values<float>();
    for (size_t i = 0; i < s1.size(); ++i) {
      // Bits are compared because float equality takes -0.0 and 0.0 for the same value and would
      // hide a changed order of taps.
      EXPECT_EQ(std::bit_cast<uint32_t>(s1[i]), std::bit_cast<uint32_t>(s2[i]))
          << "window " << c.kh << "x" << c.kw << ", strides " << c.sh << "," << c.sw << ", width " << c.w << ", " << i;
    }
  }

  // Corners of a padded 3x3 average: 4 taps, or all 9 with count_include_pad.
  const HostTensor ones = HostTensor::of<float>({1, 1, 3, 3}, std::vector<float>(9, 1.0f));
  // With a pad of 1 on each side, the 3x3 window at a corner covers 2x2 input values. Their sum 4
  // is divided by 4 by default and by 9 with count_include_pad; the centre window lies wholly
  // inside and gives 9 / 9.
  const Attrs padded = {{"kernel_shape", Attribute::Ints({3, 3})}, {"pads", Attribute::Ints({1, 1, 1, 1})}};
  HostTensor y33 = HostTensor::filled(DataType::Float32, {1, 1, 3, 3});
  ASSERT_EQ(run(avg, padded, ones, {&y33}), "ok");
  EXPECT_EQ(y33.values<float>()[0], 1.0f);
  Attrs include = padded;
  include.emplace_back("count_include_pad", Attribute::Int(1));
  ASSERT_EQ(run(avg, include, ones, {&y33}), "ok");
  EXPECT_EQ(y33.values<float>()[0], 4.0f / 9.0f);
  EXPECT_EQ(y33.values<float>()[4], 1.0f);

  // L2 by default; L1 with p = 1; dilation 2 skips the middle element.
  const HostTensor three4 = HostTensor::of<float>({1, 1, 3}, {3, 7, -4});
  // The taps are 3 and -4, so sqrt(9 + 16) = 5; had the 7 been read, the result would differ. With
  // p = 1 and no dilation, the sum of magnitudes is 3 + 7 + 4 = 14.
  ASSERT_EQ(run(lp, {{"kernel_shape", Attribute::Ints({2})}, {"dilations", Attribute::Ints({2})}}, three4, {&y1}),
            "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{5});
  ASSERT_EQ(run(lp, {{"kernel_shape", Attribute::Ints({3})}, {"p", Attribute::Int(1)}}, three4, {&y1}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{14});

  // Float16 in and out; Float64 in, Float32 out; no planes.
  std::vector<tarnel_ir::f16> h;
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) h.push_back(tarnel_ir::f16::from_f32(v));
  const HostTensor xh = HostTensor::of<tarnel_ir::f16>({1, 1, 4}, h);
  HostTensor yh = HostTensor::filled(DataType::Float16, {1, 1, 2});
  ASSERT_EQ(run(avg, {{"kernel_shape", Attribute::Ints({2})}, {"strides", Attribute::Ints({2})}}, xh, {&yh}), "ok");
  // The second window averages 3 and 4; 3.5 is exact in half precision, so equality is a fair
  // check.
  EXPECT_EQ(yh.values<tarnel_ir::f16>()[1].to_f32(), 3.5f);
  const HostTensor xd = HostTensor::of<double>({1, 1, 2}, {1.0, 2.0});
  ASSERT_EQ(run(avg, {{"kernel_shape", Attribute::Ints({2})}}, xd, {&y1}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{1.5f});
  // A batch of 0 still needs an output of the right geometry, 4 - 2 + 1 = 3 along the spatial
  // axis, and the call must succeed with nothing to pool.
  const HostTensor none = HostTensor::filled(DataType::Float32, {0, 3, 4});
  HostTensor y_none = HostTensor::filled(DataType::Float32, {0, 3, 3});
  EXPECT_EQ(run(max, {{"kernel_shape", Attribute::Ints({2})}}, none, {&y_none}), "ok");
}

// The expected messages have no "create: " prefix, which shows that creation accepted the node and
// the refusal came from the run: the number, types and shapes of the outputs and the element type
// of the input are known only then.
TEST(Pool, ExecutionRefusals) {
  const MaxPoolFactory max;
  const AveragePoolFactory avg;
  const Attrs k2 = {{"kernel_shape", Attribute::Ints({2})}};
  const HostTensor x = HostTensor::of<float>({1, 1, 4}, {1, 2, 3, 4});
  const HostTensor i32 = HostTensor::of<int32_t>({1, 1, 4}, {1, 2, 3, 4});
  // A window of 2 over 4 values gives 3 outputs; y_wrong has 2 and is used for the shape refusal
  // alone.
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 3});
  HostTensor y_wrong = HostTensor::filled(DataType::Float32, {1, 1, 2});
  HostTensor idx = HostTensor::filled(DataType::Int64, {1, 1, 3});
  HostTensor idx32 = HostTensor::filled(DataType::Int32, {1, 1, 3});
  EXPECT_EQ(run(avg, k2, x, {&y, &idx}), exec_error("AveragePool and LpPool have exactly one output"));
  EXPECT_EQ(run(max, k2, x, {&y, &idx, &idx}), exec_error("MaxPool: supports at most two outputs"));
  // The same tensor is passed twice just to reach three outputs.
  EXPECT_EQ(run(max, k2, x, {&y, &idx32}),
            exec_error("MaxPool: Indices must be an Int64 tensor with the output shape"));
  EXPECT_EQ(run(max, k2, x, {&y_wrong}), exec_error("Pool: output shape [1, 1, 2] does not match expected [1, 1, 3]"));
  EXPECT_EQ(run(max, k2, i32, {&y}), tarnel_ep_cpu::dtype::unsupported_dtype("Pool", DataType::Int32).message());
  // A call whose X has another rank than at creation: its window would have
  // the wrong number of axes.
  auto kernel = max.create(node_of(k2), std::vector<std::vector<int64_t>>{{1, 1, 4}});
  // The run helper cannot produce this case, since it creates the kernel from the tensor it then
  // runs.
  ASSERT_TRUE(kernel);
  const HostTensor x4 = HostTensor::filled(DataType::Float32, {1, 1, 4, 4});
  HostTensor y4 = HostTensor::filled(DataType::Float32, {1, 1, 3, 4});
  EXPECT_EQ(run_kernel(**kernel, {&x4}, {&y4}),
            exec_error("Pool: input rank 4 differs from the rank 3 the node was compiled for"));
}

TEST(GlobalPool, ValuesAndRefusals) {
  const GlobalAveragePoolFactory avg;
  const GlobalMaxPoolFactory max;
  const GlobalLpPoolFactory lp;
  // Global pools are created here without any input shape. A wrong rank therefore shows up when
  // the kernel runs, whereas the windowed pools refuse it at creation.
  const auto go = [](const tarnel_ep_api::KernelFactory& f, Attrs attrs, const HostTensor& x,
                     std::vector<HostTensor*> out) {
    auto k = f.create(node_of(std::move(attrs)), {});
    if (!k) return "create: " + k.error().message();
    return run_kernel(**k, {&x}, out);
  };
  const HostTensor x = HostTensor::of<float>({1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 2, 1, 1});
  ASSERT_EQ(go(avg, {}, x, {&y}), "ok");
  EXPECT_EQ(y.values<float>(), (std::vector<float>{2.5f, 6.5f}));
  // Maxima skip NaNs (over more than eight values too); a plane of NaNs gives -inf.
  std::vector<float> v(20, NAN);
  // Index 13 falls in the second plane of ten, so the first stays all NaN and gives -infinity. The
  // one number is negative, so a maximum that started from 0 would give 0 instead of -3.
  v[13] = -3.0f;
  const HostTensor nans = HostTensor::of<float>({2, 1, 10}, v);
  HostTensor y2 = HostTensor::filled(DataType::Float32, {2, 1, 1});
  ASSERT_EQ(go(max, {}, nans, {&y2}), "ok");
  EXPECT_EQ(y2.values<float>(), (std::vector<float>{-kInf, -3.0f}));
  const HostTensor pair = HostTensor::of<float>({1, 1, 2}, {3, -4});
  HostTensor y1 = HostTensor::filled(DataType::Float32, {1, 1, 1});
  ASSERT_EQ(go(lp, {}, pair, {&y1}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{5});
  ASSERT_EQ(go(lp, {{"p", Attribute::Int(1)}}, pair, {&y1}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{7});
  const HostTensor zeros = HostTensor::of<float>({1, 1, 2}, {-0.0f, -0.0f});
  ASSERT_EQ(go(avg, {}, zeros, {&y1}), "ok");
  // A sum that starts at +0 would give +0 here, as +0 + -0 is +0; the sign survives only when the
  // sum starts at -0. EXPECT_EQ could not tell the two zeros apart.
  EXPECT_TRUE(std::signbit(y1.values<float>()[0]));
  // Empty planes: -inf for the maximum, 0 otherwise; a second output is left alone.
  const HostTensor empty = HostTensor::filled(DataType::Float32, {1, 1, 0});
  // Its shape {2} is unlike the output's, and its 8 bytes hold a fixed pattern, so both a check of
  // this tensor and a write to it would show.
  HostTensor untouched = HostTensor::filled(DataType::Float32, {2}, 0x7f);
  ASSERT_EQ(go(max, {}, empty, {&y1, &untouched}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{-kInf});
  EXPECT_EQ(untouched.bytes, std::vector<uint8_t>(8, 0x7f));
  // The average of no values is set to 0; dividing the empty sum by a count of 0 would give NaN.
  ASSERT_EQ(go(avg, {}, empty, {&y1}), "ok");
  EXPECT_EQ(y1.values<float>(), std::vector<float>{0});

  EXPECT_EQ(go(lp, {{"p", Attribute::Int(0)}}, x, {&y}),
            "create: " + exec_error("GlobalLpPool: p must be a positive 32-bit integer"));
  const HostTensor flat = HostTensor::of<float>({2, 2}, {1, 2, 3, 4});
  // Creation succeeds, as no shape was given, and the rank of 2 is refused by the run.
  EXPECT_EQ(go(avg, {}, flat, {&y}), exec_error("GlobalPool: input must have rank >= 3"));
  const HostTensor big = HostTensor::filled(DataType::Float32, {1, 2, 4, 4});
  HostTensor y_flat = HostTensor::filled(DataType::Float32, {1, 2});
  // The output keeps the rank of the input, with a 1 for each spatial axis; dropping those axes is
  // refused even though the number of values is the same.
  EXPECT_EQ(go(avg, {}, big, {&y_flat}),
            exec_error("GlobalPool: output shape [1, 2] does not match expected [1, 2, 1, 1]"));
  const HostTensor i32 = HostTensor::filled(DataType::Int32, {1, 2, 2, 2});
  EXPECT_EQ(go(avg, {}, i32, {&y}), tarnel_ep_cpu::dtype::unsupported_dtype("GlobalPool", DataType::Int32).message());
}

// Planes summed side by side still sum each plane in order, from -0: 19
// planes (two blocks of eight and three left) whose values make the order
// show in the rounding, and a batch; small planes in few tasks, large ones
// one block of planes to a task, the last block short.
TEST(GlobalPool, AverageSumsEachPlaneInOrder) {
  const size_t planes = 19;
  // Planes of 125 and of 6400 values, the small and the large case.
  for (const auto& [h, w] : {std::pair<uint64_t, uint64_t>{5, 25}, {80, 80}}) {
    const size_t plane = h * w;
    std::vector<float> v(2 * planes * plane);
    // Near 3e7 neighbouring floats are 2 apart, so a small term added to a large partial sum is
    // rounded, and the result depends on when it was added. The mixed signs let large partial sums
    // cancel again.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 7 == 0 ? 3e7f : 1.0f) * (i % 3 == 0 ? -1.0f : 1.3f) + float(i % 11);
    const HostTensor x = HostTensor::of<float>({2, planes, h, w}, v);
    HostTensor y = HostTensor::filled(DataType::Float32, {2, planes, 1, 1});
    auto k = GlobalAveragePoolFactory().create(node_of({}), {});
    ASSERT_TRUE(k);
    ASSERT_EQ(run_kernel(**k, {&x}, {&y}), "ok");
    std::vector<float> want(2 * planes);
    for (size_t p = 0; p < want.size(); ++p) {
      // Adding to -0 returns each first value unchanged, a -0 included. This plain loop is the
      // reference for the order, and the comparison below has no tolerance.
      float sum = -0.0f;
      for (size_t i = 0; i < plane; ++i) sum += v[p * plane + i];
      want[p] = sum / float(plane);
    }
    EXPECT_EQ(y.values<float>(), want) << h << " x " << w;
  }
}

// Planes large enough to be shared out one at a time, the threads done first
// taking over the others' last ones: 23 planes (no even share per thread),
// each pooled as it is alone, for every plane body (maximum, maximum with
// indices, average).
TEST(Pool, EveryPlaneOfASharedCallIsPooledAsAlone) {
  const uint64_t planes = 23, h = 48, w = 40;
  std::vector<float> v(planes * h * w);
  // The integer division i / (h * w) is the plane number, so each plane sits at its own level and
  // results written to the wrong plane would not match.
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(float(i) * 0.61f) + float(i / (h * w));
  const HostTensor x = HostTensor::of<float>({1, planes, h, w}, v);
  const Attrs a = {{"kernel_shape", Attribute::Ints({3, 3})}, {"strides", Attribute::Ints({2, 2})},
                   {"pads", Attribute::Ints({1, 1, 1, 1})}};
  struct Body {
    // A reference, so the factories are declared before the loop and outlive each Body.
    const tarnel_ep_api::KernelFactory& f;
    bool indices;
  };
  const MaxPoolFactory max;
  const AveragePoolFactory avg;
  for (const Body& b : {Body{max, false}, Body{max, true}, Body{avg, false}}) {
    // With window 3, stride 2 and pads of 1, 48 rows give (48 + 2 - 3) / 2 + 1 = 24 and 40 columns
    // give 20, exactly half of each.
    HostTensor y = HostTensor::filled(DataType::Float32, {1, planes, h / 2, w / 2});
    // Allocated for each body, but passed to the kernel and compared only when the body asks for
    // indices.
    HostTensor idx = HostTensor::filled(DataType::Int64, {1, planes, h / 2, w / 2});
    std::vector<HostTensor*> out = {&y};
    if (b.indices) out.push_back(&idx);
    ASSERT_EQ(run(b.f, a, x, out), "ok");
    const std::vector<float> got = y.values<float>();
    const std::vector<int64_t> got_idx = idx.values<int64_t>();
    const size_t n = h / 2 * (w / 2);
    for (size_t p = 0; p < planes; ++p) {
      const HostTensor one = HostTensor::of<float>({1, 1, h, w}, std::vector<float>(v.begin() + p * h * w, v.begin() + (p + 1) * h * w));
      HostTensor y1 = HostTensor::filled(DataType::Float32, {1, 1, h / 2, w / 2});
      HostTensor i1 = HostTensor::filled(DataType::Int64, {1, 1, h / 2, w / 2});
      std::vector<HostTensor*> out1 = {&y1};
      if (b.indices) out1.push_back(&i1);
      ASSERT_EQ(run(b.f, a, one, out1), "ok");
      const std::vector<float> want = y1.values<float>();
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + p * n)) << "plane " << p << ", indices " << b.indices;
      if (!b.indices) continue;
      const std::vector<int64_t> want_idx = i1.values<int64_t>();
      for (size_t o = 0; o < n; ++o) {
        // Indices count through the whole input tensor, not through one plane. A plane pooled
        // alone starts at 0, so the shared call's index is larger by p * 48 * 40: 3840 for plane
        // 2.
        ASSERT_EQ(got_idx[p * n + o], want_idx[o] + int64_t(p * h * w)) << "plane " << p << ", output " << o;
      }
    }
  }
}

TEST(Pool, OnnxNodeTests) {
  // test_maxpool_2d_uint8 pools Uint8, outside the kernels' element types.
  for (const char* t :
       {"test_averagepool_1d_default", "test_averagepool_2d_ceil", "test_averagepool_2d_default",
        "test_averagepool_2d_pads", "test_averagepool_2d_pads_count_include_pad",
        "test_averagepool_2d_precomputed_pads", "test_averagepool_2d_precomputed_pads_count_include_pad",
        "test_averagepool_2d_precomputed_same_upper", "test_averagepool_2d_precomputed_strides",
        "test_averagepool_2d_same_lower", "test_averagepool_2d_same_upper", "test_averagepool_2d_strides",
        "test_averagepool_3d_default", "test_maxpool_1d_default", "test_maxpool_2d_ceil", "test_maxpool_2d_default",
        "test_maxpool_2d_dilations", "test_maxpool_2d_pads", "test_maxpool_2d_precomputed_pads",
        "test_maxpool_2d_precomputed_same_upper", "test_maxpool_2d_precomputed_strides", "test_maxpool_2d_same_lower",
        "test_maxpool_2d_same_upper", "test_maxpool_2d_strides", "test_maxpool_3d_default",
        "test_maxpool_with_argmax_2d_precomputed_pads", "test_maxpool_with_argmax_2d_precomputed_strides",
        "test_globalaveragepool", "test_globalaveragepool_precomputed", "test_globalmaxpool",
        "test_globalmaxpool_precomputed"}) {
    const auto dir = tarnel_host_harness::onnx_node_test_dir(t);
    // GTEST_SKIP returns from the test body, so the first directory not found ends the loop and
    // marks the whole test as skipped.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    // EXPECT rather than ASSERT, so a mismatch in one node test is reported by name and the later
    // ones still run.
    EXPECT_EQ(check_node_test_on_kernel(dir), "") << t;
  }
}

}  // namespace pooling_test
