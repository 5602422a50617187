// The MatMulNBits operator: attributes and their errors, the input checks
// with their messages (overflowing sizes included), the definition computed
// over bit widths, block sizes, zero points, g_idx, bias and element types on
// whatever route each case takes, and which prepacks a kernel keeps.
#include <gtest/gtest.h>

#include <limits>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"
#include "nbits_test_util.h"
#include "support/env_guard.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using nbits_test::node;
using nbits_test::Problem;
using nbits_test::Weights;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;

// Folds the factory's outcome into one string, empty when the node is accepted and the error
// message otherwise, so a table row can state either outcome in a single field.
std::string create_error(const tarnel_ir::Node& nd) {
  auto k = MatMulNBitsFactory().create(nd, {});
  return k ? "" : k.error().message();
}

TEST(MatMulNBitsFactory, AttributesAndTheirErrors) {
  const std::string p = "kernel execution failed: MatMulNBits: ";
  // An empty error means the factory must accept nd; any other text must occur somewhere in the
  // message it returns.
  struct Case {
    tarnel_ir::Node nd;
    std::string error;
  };
  // Takes the node by value, so the caller's node is left alone. insert_or_assign covers both a
  // name the node lacks and one it already holds as an integer, which the float then replaces.
  auto with_float = [](tarnel_ir::Node nd, const char* name) {
    nd.attributes.insert_or_assign(name, tarnel_ir::Attribute::Float(4.0f));
    return nd;
  };
  const Case cases[] = {
      {node({{"K", 64}, {"N", 8}, {"block_size", 16}}), ""},  // bits 4 by default; 16 is the smallest block
      {node({{"N", 8}, {"block_size", 32}}), p + "missing required integer attribute 'K'"},
      {with_float(node({{"N", 8}, {"block_size", 32}}), "K"), p + "attribute 'K' must be an integer"},
      {node({{"K", 64}, {"N", 0}, {"block_size", 32}}), p + "attribute 'N' must be positive, got 0"},
      {node({{"K", 64}, {"N", 8}, {"bits", 3}, {"block_size", 32}}),
       p + "MatMulNBits CPU supports bits in {2, 4, 8}, got bits=3. Why: other packed widths do not have a validated "
           "dequantization path. How to fix: export bits=2, bits=4, or bits=8, or select another execution provider"},
      {node({{"K", 64}, {"N", 8}, {"bits", -4}, {"block_size", 32}}), "bits=-4"},
      {node({{"K", 64}, {"N", 8}, {"weight_prepacked", 1}, {"block_size", 32}}),
       p + "weight_prepacked=1 requires the tarnel-ep-cpu 'mlas' feature"},
      {node({{"K", 64}, {"N", 8}, {"weight_prepacked", -1}, {"block_size", 32}}),
       p + "weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed layout), got -1"},
      // weight_prepacked is read before block_size.
      {node({{"K", 64}, {"N", 8}, {"weight_prepacked", 2}}), "got 2"},
      {node({{"K", 64}, {"N", 8}, {"block_size", 24}}),
       p + "block_size must be a power of two and at least 16, got 24"},
      {node({{"K", 64}, {"N", 8}, {"block_size", 8}}), p + "block_size must be a power of two and at least 16, got 8"},
      {node({{"K", 64}, {"N", 8}}), p + "missing required integer attribute 'block_size'"},
      {with_float(node({{"K", 64}, {"N", 8}, {"block_size", 32}}), "accuracy_level"), ""},
  };
  for (const Case& c : cases) {
    const std::string got = create_error(c.nd);
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // A substring match lets a row give the whole message or just its telling part, such as "got
      // 2". The actual message is printed on failure, since find alone would show nothing useful.
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
  }
  auto k = MatMulNBitsFactory().create(with_float(node({{"K", 64}, {"N", 8}, {"block_size", 32}}), "accuracy_level"),
                                       {});
  ASSERT_TRUE(k);
  // A float K is an error, but a float accuracy_level is not: the kernel is built and the level
  // reads as 0, not as the 4.0 that was stored.
  EXPECT_EQ((*k)->as<MatMulNBitsKernel>()->accuracy_level(), 0);
  // This node names no bits attribute, so the 4 comes from the default.
  EXPECT_EQ((*k)->as<MatMulNBitsKernel>()->shape().bits, 4u);
}

TEST(MatMulNBitsFactory, FlopEstimate) {
  using V = std::vector<std::vector<int64_t>>;
  // The estimate is 2 * M * N * K, one multiply and one add per weight and row. Leading dimensions
  // of A multiply into M: 3 * 5 = 15 rows give 2 * 15 * 8 * 64 = 15360.
  EXPECT_EQ(nbits_flop_estimate(8, 64, V{{3, 5, 64}}), 2u * 15 * 8 * 64);
  EXPECT_EQ(nbits_flop_estimate(8, 64, V{{0, 64}}), 2u * 8 * 64);  // an open M counts as 1
  // A of rank 1 is a single row, so M is 1 and the result equals that of the open M above.
  EXPECT_EQ(nbits_flop_estimate(8, 64, V{{64}}), 2u * 8 * 64);
  // A shape without dimensions, like a missing shape, gives no estimate rather than a zero.
  EXPECT_EQ(nbits_flop_estimate(8, 64, V{{}}), std::nullopt);
  EXPECT_EQ(nbits_flop_estimate(8, 64, V{}), std::nullopt);
  // The true value is 2 * 2^40 * 2^31 * 2^31 = 2^103, far past 64 bits. The estimate must stop at
  // the largest uint64_t, because a wrapped product would make the costliest node look cheap.
  EXPECT_EQ(nbits_flop_estimate(1u << 31, 1u << 31, V{{int64_t{1} << 40, 64}}), std::numeric_limits<uint64_t>::max());
}

// The definition over the cases that pick every route this processor has.
TEST(MatMulNBitsKernel, ComputesTheDefinition) {
  // Holds for f32 activations, as measured by worst_error: absolute for results near zero,
  // relative for large ones.
  const double f32_tol = 2e-5;
  // Fields follow Problem's order: m, k, n, bits, block, zero_points, g_idx, bias, scale type,
  // activation type, accuracy level. In the first row K=100 with blocks of 32 makes 4 blocks, the
  // last using just 4 of its 32 codes.
  const Problem cases[] = {
      // 4 bits, accuracy 0: borrowed route (decode/n-block bodies), its
      // prefill body and the prefill GEBP; K not a multiple of the block.
      {1, 100, 37, 4, 32, true, false, true},
      {2, 100, 37, 4, 32, false, false, false},
      {7, 300, 70, 4, 32, true, false, true},
      {3, 72, 19, 4, 16, true, false, true, DataType::Float16},
      {5, 200, 21, 4, 64, false, false, false, DataType::BFloat16},
      {129, 130, 33, 4, 128, true, false, true},
      // g_idx, other accuracy levels, 2 and 8 bits: the f32 route.
      {1, 100, 21, 4, 32, true, true, true},
      {7, 100, 21, 4, 32, true, true, false},
      {1, 150, 40, 4, 32, false, false, true, DataType::Float32, DataType::Float32, 1},
      {64, 150, 40, 4, 32, true, false, true, DataType::Float32, DataType::Float32, 7},
      {1, 90, 25, 2, 16, true, false, false},
      {7, 130, 20, 2, 64, false, true, true},
      // 2 bits from a few rows: the GEBP, with bias, f16 scales, level 2.
      {12, 300, 40, 2, 32, true, false, true},
      {16, 130, 21, 2, 64, false, false, false, DataType::Float16, DataType::Float32, 2},
      {1, 100, 33, 8, 32, true, false, true},
      {7, 100, 33, 8, 32, false, false, true},
      {9, 100, 33, 8, 16, true, true, false, DataType::Float16},
      // Half activations: widened on the way in, rounded on the way out.
      {2, 100, 30, 4, 32, true, false, true, DataType::Float32, DataType::Float16},
      {7, 64, 17, 8, 16, false, false, true, DataType::BFloat16, DataType::BFloat16},
  };
  for (const Problem& p : cases) {
    SCOPED_TRACE(tarnel_ir::cat("M=", p.m, " K=", p.k, " N=", p.n, " bits=", p.bits, " block=", p.block,
                                " zp=", p.zero_points, " g_idx=", p.g_idx, " level=", p.accuracy_level));
    const Weights w(p);
    auto k = nbits_test::kernel_for(p);
    // Flags go by input position: A, B, scales, zero points, g_idx. A changes from call to call
    // and stays false; the others are marked constant, which allows the kernel to keep prepacks
    // made from them.
    k->set_constant_inputs({false, true, true, true, true});
    for (int run = 0; run < 2; ++run) {  // a second run reads the kept prepacks
      auto y = nbits_test::run(*k, w);
      ASSERT_TRUE(y) << y.error().message();
      // Half activations also mean a half Y. BFloat16 has 8 significant bits, so rounding the
      // output alone can cost about 2^-8 = 0.0039 relative. The scale type does not matter here,
      // because the reference already uses the rounded scales.
      const double tol = p.act_type == DataType::Float32 ? f32_tol : 8e-3;
      EXPECT_LT(nbits_test::worst_error(*y, w.y), tol);
    }
  }
}

// A contiguous f32 A is read in place, any other is widened; A of rank 1 is
// one row; scales may be given flat.
TEST(MatMulNBitsKernel, ActivationAndScaleLayouts) {
  const Problem p{3, 64, 24, 4, 32, true, false, true};
  const Weights w(p);
  // A stored as K x M and viewed transposed.
  std::vector<float> t(p.m * p.k);
  for (uint64_t m = 0; m < p.m; ++m) {
    // Element (m, k) lands at k * 3 + m, which is what the strides {1, 3} below describe: A(1, 2)
    // sits at 1 + 2 * 3 = 7. Both strides count elements, not bytes.
    for (uint64_t k = 0; k < p.k; ++k) t[k * p.m + m] = w.a.values[m * p.k + k];
  }
  auto v = w.views();
  const ViewSpec strided({p.m, p.k}, {1, p.m}, t.data(), DataType::Float32);
  v.views[0] = strided.in();
  // K=64 with blocks of 32 gives 2 blocks per column, so the flat form has 24 * 2 = 48 scales. The
  // bytes are the same as in the [24, 2] form; just the shape differs.
  const ViewSpec flat_scales({p.n * 2}, w.scales.bytes.data(), DataType::Float32);
  v.views[2] = flat_scales.in();
  std::vector<float> y(p.m * p.n);
  const ViewSpec out({p.m, p.n}, y.data(), DataType::Float32);
  const tarnel_ep_api::TensorMut outs[] = {out.out()};
  auto k = nbits_test::kernel_for(p);
  ASSERT_TRUE(k->execute(v.views, outs));
  EXPECT_LT(nbits_test::worst_error(y, w.y), 2e-5);

  // Rank 1: one row, Y of shape [N].
  const Problem p1{1, 64, 24, 4, 32, false, false, false};
  const Weights w1(p1);
  auto v1 = w1.views();
  const ViewSpec a1({p1.k}, w1.a.bytes.data(), DataType::Float32);
  v1.views[0] = a1.in();
  std::vector<float> y1(p1.n);
  const ViewSpec out1({p1.n}, y1.data(), DataType::Float32);
  const tarnel_ep_api::TensorMut outs1[] = {out1.out()};
  // Without zero points, g_idx and bias the optional inputs can be left off entirely, so just A, B
  // and scales are passed. This covers a short input list, where the other runs pass empty views
  // in those places.
  ASSERT_TRUE(nbits_test::kernel_for(p1)->execute(std::span(v1.views).first(3), outs1));
  EXPECT_LT(nbits_test::worst_error(y1, w1.y), 2e-5);
}

// Every input check, in the operator's order, and sizes whose products
// overflow, which fail instead of wrapping.
TEST(MatMulNBitsKernel, InputErrors) {
  const Problem p{2, 100, 8, 4, 32, true, true, true};  // k_blocks 4, zero-point rows of 2 bytes
  const Weights w(p);
  const std::string pre = "kernel execution failed: MatMulNBits: ";
  struct Case {
    const char* what;
    // Each case edits the valid specs, the dimensions of Y or the number of inputs passed. Strides
    // and views are derived afterwards, so a case needs to touch nothing else.
    std::function<void(std::vector<ViewSpec>&, std::vector<uint64_t>& y_dims, size_t& count)> change;
    std::string error;
  };
  // With 4 blocks the valid entries are 0 to 3. Two entries are bad, 4 at position 17 and -1 at
  // position 30, and the expected message names 17, so the check has to report the first in order.
  // The vector must outlive the cases, which point into it.
  std::vector<int32_t> bad_g_idx(p.k, 0);
  bad_g_idx[17] = 4;
  bad_g_idx[30] = -1;
  const Case cases[] = {
      {"two inputs", [](auto&, auto&, size_t& c) { c = 2; }, "MatMulNBits: expected 3..=6 inputs, got 2"},
      {"A int32", [](auto& s, auto&, size_t&) { s[0].dtype = DataType::Int32; },
       pre + "A must have dtype Float32, Float16, or BFloat16, got Int32"},
      {"B int8", [](auto& s, auto&, size_t&) { s[1].dtype = DataType::Int8; }, pre + "B must have dtype Uint8, got Int8"},
      {"scales f64", [](auto& s, auto&, size_t&) { s[2].dtype = DataType::Float64; },
       pre + "scales must have dtype Float32, Float16, or BFloat16, got Float64"},
      {"A last dimension", [](auto& s, auto&, size_t&) { s[0].dims = {2, 99}; },
       pre + "A must have rank >= 1 and last dimension K=100, got [2, 99]"},
      {"Y shape", [](auto&, auto& y, size_t&) { y = {2, 9}; }, pre + "Y must have shape [2, 8], got [2, 9]"},
      {"scales transposed", [](auto& s, auto&, size_t&) { s[2].dims = {4, 8}; },
       pre + "scales must have shape [32] or [8, 4], got [4, 8]"},
      {"zero points u16", [](auto& s, auto&, size_t&) { s[3].dtype = DataType::Uint16; },
       pre + "zero_points must have dtype Uint8, got Uint16"},
      {"zero points shape", [](auto& s, auto&, size_t&) { s[3].dims = {8, 4}; },
       pre + "zero_points must have shape [16] or [8, 2], got [8, 4]"},
      {"g_idx int64", [](auto& s, auto&, size_t&) { s[4].dtype = DataType::Int64; },
       pre + "g_idx must have dtype Int32, got Int64"},
      {"g_idx shape", [](auto& s, auto&, size_t&) { s[4].dims = {99}; },
       pre + "g_idx must have shape [100] or [128], got [99]"},
      {"B shape", [](auto& s, auto&, size_t&) { s[1].dims = {8, 4, 15}; },
       pre + "B must have shape [8, 4, 16], got [8, 4, 15]"},
      {"bias of rank 2", [](auto& s, auto&, size_t&) { s[5].dims = {1, 8}; },
       pre + "bias must have shape [8], got [1, 8]"},
      {"g_idx out of range, first position named",
       [&](auto& s, auto&, size_t&) { s[4].data = bad_g_idx.data(); }, pre + "g_idx[17]=4 is outside 0..4"},
      {"M overflows", [](auto& s, auto& y, size_t&) {
         // 2^33 * 2^33 = 2^66, which wraps to 0 in 64 bits, so an unchecked product would look
         // like an empty batch and succeed. Y gets matching dimensions so that its shape is not
         // what fails. The buffers stay small, hence the error must come before any element is
         // touched.
         s[0].dims = {uint64_t{1} << 33, uint64_t{1} << 33, 100};
         y = {uint64_t{1} << 33, uint64_t{1} << 33, 8};
       }, "overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = w.views();
    std::vector<uint64_t> y_dims = {p.m, p.n};
    size_t count = 6;
    c.change(v.specs, y_dims, count);
    // Strides were made for the old dimensions and must follow the edited ones, otherwise a case
    // could fail for its strides instead of the intended reason.
    for (auto& s : v.specs) s.strides = tarnel_test::row_major_strides(s.dims);
    // The views inside v were built before the edit, so fresh ones are taken from the changed
    // specs.
    std::vector<tarnel_ep_api::TensorView> views;
    for (const ViewSpec& s : v.specs) views.push_back(s.in());
    std::vector<float> y(p.m * p.n);
    const ViewSpec out(y_dims, y.data(), DataType::Float32);
    const tarnel_ep_api::TensorMut outs[] = {out.out()};
    auto r = nbits_test::kernel_for(p)->execute(std::span(views).first(count), outs);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // Checked in both directions: the overflow case must end in "overflow", and an ordinary shape
    // or type error must not, so a size check that fires too early is caught as well.
    EXPECT_TRUE(c.error.ends_with("overflow") == r.error().message().ends_with("overflow"));
  }
  auto v = w.views();
  // Valid inputs with no output at all must give an error, not an access past the empty list.
  EXPECT_FALSE(nbits_test::kernel_for(p)->execute(v.views, {}));

  // N x k_blocks past 64 bits in the flat scales check.
  const uint64_t huge_n = uint64_t{1} << 62;
  // K=64 with blocks of 16 gives 4 blocks, so N * k_blocks is 2^62 * 4 = 2^64, one past the
  // largest uint64_t. The kernel is built directly, without the factory's attribute checks.
  const MatMulNBitsKernel huge({64, huge_n, 4, 16}, 0, std::nullopt);
  auto hv = w.views();
  hv.specs[0].dims = {1, 64};
  // This product wraps to 0 here too. A check that multiplied without care would also get 0, find
  // the shapes equal and accept them, so the test tells a checked product from a wrapped one.
  hv.specs[2].dims = {huge_n * 4};
  for (auto& s : hv.specs) s.strides = tarnel_test::row_major_strides(s.dims);
  std::vector<tarnel_ep_api::TensorView> views;
  for (const ViewSpec& s : hv.specs) views.push_back(s.in());
  // One float stands behind a Y that claims 2^62 elements, which works because the call has to
  // fail before it writes.
  float y = 0;
  const ViewSpec out({1, huge_n}, &y, DataType::Float32);
  const tarnel_ep_api::TensorMut outs[] = {out.out()};
  // B still has the small problem's shape. The scales are checked before the shape of B, so the
  // overflow is the error that comes back.
  auto r = huge.execute(std::span(views).first(3), outs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("overflow")) << r.error().message();
}

// Constant weights keep the form their route reads, built once; weights that
// may change keep nothing. 8-bit rows read B in place, so they keep no
// dequantized copy beside it.
TEST(MatMulNBitsKernel, KeepsOnePrepackForConstantWeights) {
  // g_idx keeps a 4-bit row off the borrowed route, which reads B in place.
  const Problem f32_row{1, 100, 21, 4, 32, true, true, false, DataType::Float32, DataType::Float32, 1};
  const Weights w(f32_row);
  auto constant = nbits_test::kernel_for(f32_row);
  constant->set_constant_inputs({false, true, true, true, true});
  ASSERT_TRUE(nbits_test::run(*constant, w));
  const auto* kept = constant->cells().dequantized_nk.get();
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(nbits_test::run(*constant, w));
  // The same address after a second run shows that the copy was reused, not rebuilt.
  EXPECT_EQ(constant->cells().dequantized_nk.get(), kept);
  EXPECT_EQ(constant->last_route(), Route::F32Dequantized);

  auto fed = nbits_test::kernel_for(f32_row);
  // Dequantized weights already have the zero points subtracted, so a kept copy would go stale as
  // soon as a fed zero point changed. One varying input among them is enough to keep nothing.
  fed->set_constant_inputs({false, true, true, false, true});  // zero points fed
  ASSERT_TRUE(nbits_test::run(*fed, w));
  EXPECT_EQ(fed->cells().dequantized_nk.get(), nullptr);

  const Problem rows8{5, 100, 33, 8, 32, true, false, true};
  const Weights w8(rows8);
  auto k8 = nbits_test::kernel_for(rows8);
  // The list may be shorter than the inputs: the entries for g_idx and bias are left out.
  k8->set_constant_inputs({false, true, true, true});
  auto y = nbits_test::run(*k8, w8);
  ASSERT_TRUE(y);
  EXPECT_LT(nbits_test::worst_error(*y, w8.y), 2e-5);
  // Which route 8-bit rows take depends on the backend, so the claims about the kept copy are
  // limited to Simd. The numerical check above holds for all backends.
  if (CpuBackend::auto_detect() == CpuBackend::Simd) {
    EXPECT_EQ(k8->cells().dequantized_nk.get(), nullptr) << "the in-place GEBP needs no copy";
    tarnel_test::EnvGuard env;
    // The kernel has already run once, so the switch must be read at execution time for this to
    // work. With the in-place GEBP off, the same kernel has to dequantize, still match the
    // reference, and now keep its copy.
    env.set("ZENDRA_CPU_MM_INT8_GEBP", "off");
    y = nbits_test::run(*k8, w8);
    ASSERT_TRUE(y);
    EXPECT_LT(nbits_test::worst_error(*y, w8.y), 2e-5);
    EXPECT_NE(k8->cells().dequantized_nk.get(), nullptr);
  }
}

TEST(MatMulNBitsClaim, DeclinesWhatTheKernelWouldRefuse) {
  using tarnel_ir::Dim;
  const auto good = node({{"K", 100}, {"N", 8}, {"block_size", 32}});
  // Shapes of A, B and scales as known before execution. M is symbolic and must not count against
  // the node; the flat 32 scales are 8 columns times 4 blocks.
  const std::vector<std::vector<Dim>> shapes = {
      {Dim::Symbolic(tarnel_ir::SymbolId(1)), Dim::Static(100)},
      {Dim::Static(8), Dim::Static(4), Dim::Static(16)},
      {Dim::Static(32)},
  };
  EXPECT_EQ(unsupported_reason(good, shapes), std::nullopt);
  // With no shapes known there is nothing to contradict, so the attributes alone decide.
  EXPECT_EQ(unsupported_reason(good, {}), std::nullopt);
  const auto bits3 = node({{"K", 100}, {"N", 8}, {"bits", 3}, {"block_size", 32}});
  // If the node were wrongly accepted, value_or gives an empty string, the search finds nothing
  // and the expectation fails without reading an empty optional.
  EXPECT_NE(unsupported_reason(bits3, shapes).value_or("").find("got bits=3"), std::string::npos);
  auto wrong_b = shapes;
  // A block of 32 codes at 4 bits takes 16 bytes, so a last dimension of 8 is half a block.
  wrong_b[1] = {Dim::Static(8), Dim::Static(4), Dim::Static(8)};
  EXPECT_EQ(unsupported_reason(good, wrong_b),
            "kernel execution failed: MatMulNBits: B must have shape [8, 4, 16], got [8, 4, 8]");
  auto wrong_k = shapes;
  wrong_k[0] = {Dim::Symbolic(tarnel_ir::SymbolId(1)), Dim::Static(64)};
  // The symbolic M is printed as 0 in the message, hence [0, 64].
  EXPECT_NE(unsupported_reason(good, wrong_k).value_or("").find("last dimension K=100, got [0, 64]"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
