// Einsum kernel creation, the claim check, the dispatcher's checks, the route
// counters, zero-copy views and calls whose extents were open at creation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "einsum_fixture.h"
#include "ep_cpu/kernels/einsum/route_telemetry.h"
#include "ep_cpu/kernels/matmul/matmul.h"

namespace tarnel_test::einsum_test {
namespace {

using es::EinsumMode;
using es::EinsumRoute;

// Drives Einsum kernels from creation to result and checks the route, the values or the error text
// at each stage. Most tests build a kernel with the fixture's `create`, which fixes the mode, and
// run it on small tensors; the mode test lets the factory read the environment instead. The route
// counters are shared between calls, so tests reset them before counting. `ScopedEnv` sets one
// variable, or unsets it for a null value, and restores the earlier state when it goes out of
// scope, which keeps a mode from reaching later tests.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, since `setenv` may
    // invalidate the pointer that `getenv` returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  // Empty when the variable was not set, which differs from being set to an empty string: the
  // destructor unsets it in the first case and writes the empty string back in the second.
  std::optional<std::string> old_;
};

TEST(EinsumModeTest, EnvironmentValues) {
  struct Case {
    const char* value;
    std::optional<EinsumMode> mode;  // none: refused
  };
  // Letter case does not matter in `ORACLE` or `Generic`, and unset, empty and blank values give
  // the default. A name is not trimmed, though: ` oracle` is refused for its leading space.
  const Case cases[] = {
      {nullptr, EinsumMode::Optimized},   {"ORACLE", EinsumMode::Oracle},
      {"Generic", EinsumMode::GenericNative}, {"generic-native", EinsumMode::GenericNative},
      {"optimized", EinsumMode::Optimized}, {"", EinsumMode::Optimized},
      {"   ", EinsumMode::Optimized},     {" oracle", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Lives for one pass of the loop, so each case starts from the environment the test began
    // with.
    ScopedEnv env("VORQ_CPU_EINSUM_MODE", c.value);
    auto m = es::einsum_mode_from_env();
    if (c.mode) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*m, *c.mode);
    } else {
      ASSERT_FALSE(m);
    }
  }
  // Stays set until the test ends, so the factory calls below also run under the invalid `abc`.
  ScopedEnv env("VORQ_CPU_EINSUM_MODE", "abc");
  EXPECT_EQ(es::einsum_mode_from_env().error().message(),
            exec_error("Einsum: VORQ_CPU_EINSUM_MODE=\"abc\" is invalid. HOW: use `optimized` (default), "
                       "`generic-native`, or `oracle` for a high-precision correctness diagnostic."));
  // The variable is read at creation, and only for an equation that plans.
  const es::EinsumFactory factory;
  // `ij->ji` plans, so creation gets as far as the mode and fails on `abc`. `ij->jq` has an output
  // label found in no input; its planning error, not the mode error, shows which check comes
  // first.
  EXPECT_FALSE(factory.create(einsum_node("ij->ji", 1), shapes_of({{2, 3}})));
  auto bad = factory.create(einsum_node("ij->jq", 1), shapes_of({{2, 3}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("canonical planning failed for `ij->jq`"), std::string::npos);
}

TEST(EinsumCreateTest, OpsetEquationAndEstimate) {
  const es::EinsumFactory factory(es::EinsumScratchRetention{}, 0);
  auto opset11 = factory.create(einsum_node("ij->ji", 1, 11), shapes_of({{2, 3}}));
  ASSERT_FALSE(opset11);
  EXPECT_EQ(opset11.error().message(),
            exec_error("Einsum: ai.onnx opset 11 cannot select Einsum: the operator was introduced in opset 12"));
  // Neither an absent opset nor 0 nor 1001 stops creation, unlike the 11 above.
  for (std::optional<uint64_t> opset : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}, std::optional<uint64_t>{1001}})
    EXPECT_TRUE(factory.create(einsum_node("ij->ji", 1, opset), shapes_of({{2, 3}})));

  tarnel_ir::Node missing = einsum_node("ij->ji", 1);
  missing.attributes.clear();
  EXPECT_EQ(factory.create(missing, shapes_of({{2, 3}})).error().message(),
            exec_error("Einsum: missing required string attribute `equation`. HOW: export the node with its ONNX "
                       "equation attribute."));

  auto spaced = create("ij, jk -> ik", {{2, 3}, {3, 4}}, EinsumMode::Optimized);
  ASSERT_TRUE(spaced);
  // The plan holds the equation with its spaces removed.
  EXPECT_EQ(as_einsum(**spaced).plan().equation, "ij,jk->ik");

  auto bmk = create("bmk,bkn->bmn", {{2, 3, 4}, {2, 4, 5}}, EinsumMode::Optimized);
  // Twice the product of the extents, for a multiply and an add per step: b=2, m=3, k=4, n=5 give
  // 120, doubled 240. A permutation has no contraction to count and gives no estimate.
  EXPECT_EQ((*bmk)->estimated_flops(), std::optional<uint64_t>(240));
  EXPECT_EQ((*create("ij->ji", {{2, 3}}, EinsumMode::Optimized))->estimated_flops(), std::nullopt);
  // 2^64 would wrap to 0 and make the largest product look free, so an overflow must give no
  // estimate at all.
  tarnel_ir::einsum::EinsumContractionPlan huge;
  huge.batch = huge.m = huge.k = huge.n = uint64_t{1} << 16;  // product 2^64 overflows
  EXPECT_EQ(es::gemm_flops(huge), std::nullopt);
  huge.batch = 1u << 15;  // product 2^63: doubling overflows
  EXPECT_EQ(es::gemm_flops(huge), std::nullopt);
}

TEST(EinsumClaimTest, Reasons) {
  using tarnel_ir::Dim;
  // The contracted axis j is symbolic in the first operand and 3 in the second. The claim must
  // accept this, since the extent is not known before a call.
  const std::vector<std::optional<std::vector<Dim>>> shapes = {
      std::vector<Dim>{Dim::Static(2), Dim::Symbolic(tarnel_ir::SymbolId(1))}, std::vector<Dim>{Dim::Static(3), Dim::Static(4)}};
  const std::vector<std::optional<DataType>> two = {DataType::Float32, DataType::Float32};
  EXPECT_EQ(es::unsupported_reason_for_opset(einsum_node("ij,jk->ik", 2), 13, shapes, two), std::nullopt);
  // One dtype for two shapes: the lists must pair up by operand.
  const std::vector<std::optional<DataType>> one = {DataType::Float32};
  EXPECT_EQ(es::unsupported_reason_for_opset(einsum_node("ij,jk->ik", 2), 13, shapes, one),
            "Einsum `ij,jk->ik` received 2 input shape(s) but 1 input dtype(s); HOW: finish graph type/shape "
            "inference before EP placement");
  auto at11 = es::unsupported_reason_for_opset(einsum_node("ij,jk->ik", 2), 11, shapes, two);
  ASSERT_TRUE(at11);
  // `rfind` with position 0 and result 0 tests for a prefix, so the rest of the message may change
  // freely.
  EXPECT_EQ(at11->rfind("Einsum canonical planning rejected `ij,jk->ik`: Einsum equation `ij,jk->ik`: effective "
                        "ai.onnx opset 11",
                        0),
            0u);
  // The same operands on both sides of the limit: BFloat16 is refused at opset 27 and claimed at
  // 28.
  const std::vector<std::optional<DataType>> bf = {DataType::BFloat16, DataType::BFloat16};
  EXPECT_TRUE(es::unsupported_reason_for_opset(einsum_node("ij,jk->ik", 2), 27, shapes, bf));
  EXPECT_EQ(es::unsupported_reason_for_opset(einsum_node("ij,jk->ik", 2), 28, shapes, bf), std::nullopt);
}

TEST(EinsumDispatchTest, ChecksFailBeforeAnyRouteAndCountNothing) {
  auto k = create("ij,jk->ik", {{2, 3}, {3, 4}}, EinsumMode::Optimized);
  ASSERT_TRUE(k);
  const HostTensor a = tensor(DataType::Float32, {2, 3}, small_values(6, 0, false));
  const HostTensor b = tensor(DataType::Float32, {3, 4}, small_values(12, 1, false));
  const HostTensor h = tensor(DataType::Float16, {3, 4}, small_values(12, 1, false));
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 4});
  HostTensor wrong = HostTensor::filled(DataType::Float32, {4, 2});
  // Clears what earlier tests counted, so that the zeros checked at the end speak for the failing
  // calls here.
  es::reset_route_telemetry();
  EXPECT_EQ(run_kernel(**k, {&a, &b, &b}, {&out}), exec_error("Einsum: expected 2..=2 inputs, got 3"));
  EXPECT_EQ(run_kernel(**k, {&a, &b}, {}), exec_error("Einsum: expected at least 1 output(s), got 0"));
  EXPECT_EQ(run_kernel(**k, {&a, &h}, {&out}),
            exec_error("Einsum `ij,jk->ik` input #1 has dtype Float16, but input #0 has Float32; ONNX Einsum "
                       "operands must share one dtype"));
  // The wrong output has 8 elements, as many as the right one, so a comparison of sizes alone
  // would let it through.
  EXPECT_EQ(run_kernel(**k, {&a, &b}, {&wrong}),
            exec_error("Einsum `ij,jk->ik` output shape [4, 2] does not match canonical resolved shape [2, 4]"));
  // A 2x3 by 3x5 product is valid in itself. It is refused because the kernel was created with 4
  // for that last extent, and a nonzero extent given at creation binds later calls.
  const HostTensor b5 = tensor(DataType::Float32, {3, 5}, std::vector<double>(15, 1.0));
  EXPECT_NE(run_kernel(**k, {&a, &b5}, {&out}).find("runtime shape validation failed"), std::string::npos);
  // The operands agree with each other here; what fails is the type, because the fixture's node
  // has opset 12 by default.
  const HostTensor ba = tensor(DataType::BFloat16, {2, 3}, small_values(6, 0, false));
  const HostTensor bb = tensor(DataType::BFloat16, {3, 4}, small_values(12, 1, false));
  HostTensor bout = HostTensor::filled(DataType::BFloat16, {2, 4});
  EXPECT_EQ(run_kernel(**k, {&ba, &bb}, {&bout}),
            exec_error("Einsum `ij,jk->ik` input #0 has dtype BFloat16, which is not admitted by Einsum-12. HOW: use "
                       "a homogeneous numeric dtype supported by that schema or import ai.onnx opset 28+ for "
                       "BFloat16."));
  for (size_t s = 0; s < 9; ++s) EXPECT_EQ(es::route_telemetry_count(s), 0u) << s;
}

TEST(EinsumDispatchTest, RouteCountersUseTheirSlots) {
  struct Case {
    EinsumMode mode;
    DataType dt;
    EinsumRoute route;
    // The slot is written out instead of being derived from the route, so a change in the
    // numbering makes the test fail.
    size_t slot;
  };
  // Equation and shapes stay the same, so mode and dtype alone decide the route: Optimized takes
  // GemmDirect for Float32 but ScalarGemm for Int32, while Oracle serves both types through one
  // slot.
  const Case cases[] = {
      {EinsumMode::Optimized, DataType::Float32, EinsumRoute::GemmDirect, 5},
      {EinsumMode::GenericNative, DataType::Float32, EinsumRoute::GenericNative, 2},
      {EinsumMode::Oracle, DataType::Float32, EinsumRoute::Oracle, 8},
      {EinsumMode::Oracle, DataType::Int32, EinsumRoute::Oracle, 8},
      {EinsumMode::Optimized, DataType::Int32, EinsumRoute::ScalarGemm, 7},
  };
  for (const Case& c : cases) {
    es::reset_route_telemetry();
    auto k = create("ij,jk->ik", {{2, 3}, {3, 4}}, c.mode);
    const HostTensor a = tensor(c.dt, {2, 3}, small_values(6, 0, false));
    const HostTensor b = tensor(c.dt, {3, 4}, small_values(12, 1, false));
    HostTensor out = HostTensor::filled(c.dt, {2, 4});
    auto r = run(**k, {&a, &b}, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.route);
    // One run must add exactly 1 to its own slot and leave the other eight alone.
    for (size_t s = 0; s < 9; ++s) EXPECT_EQ(es::route_telemetry_count(s), s == c.slot ? 1u : 0u) << s;
  }
  // Slot 9 is one past the last; asking for it gives 0.
  EXPECT_EQ(es::route_telemetry_count(9), 0u);
  es::reset_route_telemetry();
  for (size_t s = 0; s < 9; ++s) EXPECT_EQ(es::route_telemetry_count(s), 0u);
}

TEST(EinsumDispatchTest, PermutationViewsAndCopies) {
  auto k = create("ij->ji", {{2, 3}}, EinsumMode::Optimized);
  const HostTensor a = tensor(DataType::Float32, {2, 3}, {0, 1, 2, 3, 4, 5});
  HostTensor out = HostTensor::filled(DataType::Float32, {3, 2});
  EXPECT_TRUE((*k)->may_produce_views());
  const tarnel_ep_api::TensorView in = a.in();
  const std::vector<uint64_t> out_dims = {3, 2};
  const tarnel_ep_api::TensorMetadata hint{out_dims, DataType::Float32, true};
  auto views = (*k)->view_outputs(std::span(&in, 1), std::span(&hint, 1), 1);
  ASSERT_TRUE(views);
  // The dense 2x3 input has strides {3, 1}. Swapping the axes gives dims {3, 2} with strides {1,
  // 3}, so output element [2][1] is input element 2*1 + 1*3 = 5 and no byte has to move.
  EXPECT_EQ((*views)[0], (tarnel_ep_api::OutputView{{3, 2}, {1, 3}, 0, 0}));
  // A hint whose shape is not the {3, 2} of the result gets no view.
  const std::vector<uint64_t> other_dims = {2, 3};
  const tarnel_ep_api::TensorMetadata other{other_dims, DataType::Float32, true};
  EXPECT_FALSE((*k)->view_outputs(std::span(&in, 1), std::span(&other, 1), 1));
  // Given a buffer to fill, the same kernel copies the elements instead of handing out a view.
  ASSERT_EQ(run(**k, {&a}, out), EinsumRoute::PermutationCopy);
  EXPECT_EQ(doubles(out), (std::vector<double>{0, 3, 1, 4, 2, 5}));

  // The equation is the same, so it is the mode that rules views out.
  auto generic = create("ij->ji", {{2, 3}}, EinsumMode::GenericNative);
  EXPECT_FALSE((*generic)->may_produce_views());

  // A diagonal of a strided (transposed) input.
  auto diag = create("ii->i", {{3, 3}}, EinsumMode::Optimized);
  HostTensor t = tensor(DataType::Int64, {3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  // With strides {1, 3}, element [i][i] lies at i*1 + i*3 = 4i, so the diagonal reads 0, 4, 8.
  t.spec.strides = {1, 3};
  HostTensor d = HostTensor::filled(DataType::Int64, {3});
  ASSERT_EQ(run(**diag, {&t}, d), EinsumRoute::PermutationCopy);
  EXPECT_EQ(doubles(d), (std::vector<double>{0, 4, 8}));
}

// The compile step gives open extents as 0: the kernel must still run every
// size a call brings, on the routes its plan would take for those sizes.
TEST(EinsumDispatchTest, OpenExtentsAtCreationRunWithTheCallsExtents) {
  struct Case {
    const char* equation;
    std::vector<std::vector<uint64_t>> created;
    std::vector<std::vector<uint64_t>> called;
  };
  // The zeros cover an open output axis, a contracted axis open in one operand but 3 in the other,
  // open batch and matrix axes together, a plain permutation, and a chain of three operands whose
  // second contracted axis is open on both sides.
  const Case cases[] = {
      {"ij,jk->ik", {{0, 3}, {3, 4}}, {{5, 3}, {3, 4}}},
      {"ij,jk->ik", {{2, 0}, {3, 4}}, {{2, 3}, {3, 4}}},
      {"bqd,bkd->bqk", {{0, 0, 4}, {0, 0, 4}}, {{2, 3, 4}, {2, 5, 4}}},
      {"ij->ji", {{0, 3}}, {{4, 3}}},
      {"ij,jk,kl->il", {{0, 3}, {3, 0}, {0, 2}}, {{2, 3}, {3, 4}, {4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    auto open = create(c.equation, c.created, EinsumMode::Optimized);
    ASSERT_TRUE(open) << open.error().message();
    // The reference is a kernel that knew the call's extents from the start.
    auto fixed = create(c.equation, c.called, EinsumMode::Optimized);
    // The second call on the same kernels would show anything wrongly kept from the first, such as
    // extents or scratch sized for it.
    for (int call = 0; call < 2; ++call) {
      std::vector<HostTensor> ins;
      std::vector<const HostTensor*> ptrs;
      for (size_t i = 0; i < c.called.size(); ++i)
        ins.push_back(tensor(DataType::Float32, c.called[i], small_values(numel(c.called[i]), static_cast<int>(i), false)));
      for (const HostTensor& t : ins) ptrs.push_back(&t);
      auto shape = as_einsum(**fixed).plan().resolve_concrete_output_shape(c.called);
      // Both outputs start from the same fill, so a difference can only come from the runs.
      HostTensor got = HostTensor::filled(DataType::Float32, *shape), want = got;
      auto r1 = run(**open, ptrs, got);
      ASSERT_TRUE(r1) << r1.error().message();
      auto r2 = run(**fixed, ptrs, want);
      // Equal values are not enough: the open kernel must also take the route of the fixed one.
      EXPECT_EQ(*r1, *r2);
      EXPECT_EQ(doubles(got), doubles(want));
    }
  }
}

// Operands and outputs in other axis orders than the product's are copied
// into its order before or after the MatMul: the bits must be those of the
// MatMul on the operands permuted first (each permutation an exact copy).
TEST(EinsumGemmTest, PermutedOperandsAndOutputsKeepTheProductsBits) {
  struct Case {
    const char* equation;
    std::vector<std::vector<uint64_t>> dims;
    const char* a_perm;  // the operand into the dense product's order, or none
    const char* b_perm;
    const char* dense;   // the product on those
    const char* out_perm;  // its result into the output's order, or none
    EinsumRoute route;
  };
  // In the third case b is {4, 5, 7} and its permuted form {5, 4, 7}. The product is then 6x5 by
  // 5x28, and its 6x28 result is already the {6, 4, 7} output, so only the operand needs a copy.
  const Case cases[] = {
      // Keys and output heads-last; keys transposed; a weight split around the
      // contracted axis (no single matrix view), its output in place; an output
      // that is a permutation of the product.
      {"bhqk,bkhd->bqhd", {{2, 3, 5, 7}, {2, 7, 3, 9}}, nullptr, "bkhd->bhkd", "bhqk,bhkd->bhqd", "bhqd->bqhd",
       EinsumRoute::GemmDirect},
      {"bhqd,bhkd->bhqk", {{2, 3, 5, 9}, {2, 3, 7, 9}}, nullptr, "bhkd->bhdk", "bhqd,bhdk->bhqk", nullptr,
       EinsumRoute::GemmDirect},
      {"bn,anm->bam", {{6, 5}, {4, 5, 7}}, nullptr, "anm->nam", "bn,nam->bam", nullptr, EinsumRoute::GemmScratch},
      {"abj,jk->akb", {{2, 3, 4}, {4, 5}}, nullptr, nullptr, "abj,jk->abk", "abk->akb", EinsumRoute::GemmScratch},
  };
  // A fixed seed gives the same operands on each run, so a mismatch can be reproduced.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> d(-1, 1);
  auto random = [&](const std::vector<uint64_t>& dims) {
    std::vector<float> v(numel(dims));
    for (float& x : v) x = d(rng);
    return HostTensor::of<float>(dims, v);
  };
  // One equation on these tensors; the result's dims from the plan.
  auto apply = [](const char* eq, const std::vector<const HostTensor*>& ins) {
    std::vector<std::vector<uint64_t>> dims;
    for (const HostTensor* t : ins) dims.push_back(t->spec.dims);
    auto k = create(eq, dims, EinsumMode::Optimized);
    EXPECT_TRUE(k) << k.error().message();
    auto shape = as_einsum(**k).plan().resolve_concrete_output_shape(dims);
    // The output is filled with a pattern first, so an element the kernel fails to write does not
    // pass for a zero.
    HostTensor out = HostTensor::filled(DataType::Float32, *shape, 0x5a);
    auto r = run(**k, ins, out);
    EXPECT_TRUE(r) << r.error().message();
    // After a failed run the route is given as Oracle, which no case expects, so the caller can go
    // on without reading an error as a route.
    return std::pair{std::move(out), r ? *r : EinsumRoute::Oracle};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    const HostTensor a = random(c.dims[0]), b = random(c.dims[1]);
    const HostTensor pa = c.a_perm ? apply(c.a_perm, {&a}).first : a;
    const HostTensor pb = c.b_perm ? apply(c.b_perm, {&b}).first : b;
    auto [dense, dense_route] = apply(c.dense, {&pa, &pb});
    // The reference itself must come from the direct route; if it went through scratch copies too,
    // the comparison would prove less.
    EXPECT_EQ(dense_route, EinsumRoute::GemmDirect);
    const HostTensor want = c.out_perm ? apply(c.out_perm, {&dense}).first : dense;
    auto [got, route] = apply(c.equation, {&a, &b});
    EXPECT_EQ(route, c.route);
    ASSERT_EQ(got.spec.dims, want.spec.dims);
    const std::vector<float> g = got.values<float>(), w = want.values<float>();
    // Comparing bytes also catches a last-bit rounding difference or a zero of the other sign. The
    // dims are checked first so that both buffers have the same length.
    EXPECT_EQ(0, std::memcmp(g.data(), w.data(), w.size() * sizeof(float)));
  }
}

// Float16 scores against transposed keys: the MatMul given the keys as a
// strided view (which it widens and multiplies in f32) is the reference.
TEST(EinsumGemmTest, HalfOperandsCopiedFirstKeepTheMatMulsBits) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> d(-1, 1);
  auto random = [&](const std::vector<uint64_t>& dims) {
    std::vector<f16> v(numel(dims));
    for (f16& x : v) x = f16::from_f32(d(rng));
    return HostTensor::of<f16>(dims, v);
  };
  const HostTensor q = random({2, 3, 5, 9}), keys = random({2, 3, 7, 9});
  tarnel_ep_api::TensorView kt = keys.in();
  // Keys of {2, 3, 7, 9} have dense strides {189, 63, 9, 1}. Swapping the last two axes in dims
  // and strides gives the transposed view without a copy. The view only points at these arrays, so
  // they must live until the MatMul has run.
  const uint64_t kt_dims[] = {2, 3, 9, 7}, kt_strides[] = {189, 63, 1, 9};
  kt.dims = kt_dims;
  kt.strides = kt_strides;
  HostTensor want = HostTensor::filled(DataType::Float16, {2, 3, 5, 7}, 0x5a);
  // The reference calls the MatMul kernel directly, so none of Einsum's own copying can affect it.
  tarnel_ep_cpu::kernels::matmul::MatMulKernel matmul;
  const tarnel_ep_api::TensorView mm_in[2] = {q.in(), kt};
  const tarnel_ep_api::TensorMut mm_out = want.out();
  ASSERT_TRUE(matmul.execute(mm_in, std::span(&mm_out, 1)));

  auto k = create("bhqd,bhkd->bhqk", {{2, 3, 5, 9}, {2, 3, 7, 9}}, EinsumMode::Optimized);
  HostTensor got = HostTensor::filled(DataType::Float16, {2, 3, 5, 7}, 0x5a);
  auto r = run(**k, {&q, &keys}, got);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, EinsumRoute::GemmDirect);
  // Compares the stored halves bit for bit; reading them back as numbers would hide a difference
  // between signed zeros.
  EXPECT_EQ(got.bytes, want.bytes);
}

TEST(EinsumGemmTest, OutputSharingAnInputCopiesFirst) {
  auto k = create("ij,jk->ik", {{2, 2}, {2, 2}}, EinsumMode::Optimized);
  HostTensor a = tensor(DataType::Float32, {2, 2}, {1, 2, 3, 4});
  const HostTensor b = tensor(DataType::Float32, {2, 2}, {1, 1, 0, 1});
  // `a` is both the first operand and the output, so the product cannot be written straight into
  // it while its rows are still being read.
  auto r = run(**k, {&a, &b}, a);
  ASSERT_TRUE(r);
  // With separate buffers this equation takes GemmDirect for Float32; the shared memory alone
  // moves it to GemmScratch.
  EXPECT_EQ(*r, EinsumRoute::GemmScratch);
  // Row [1, 2] times b gives 1*1 + 2*0 = 1 and 1*1 + 2*1 = 3; row [3, 4] gives 3 and 7.
  EXPECT_EQ(doubles(a), (std::vector<double>{1, 3, 3, 7}));
}

}  // namespace
}  // namespace tarnel_test::einsum_test
