// Equal, the ordered comparisons, And/Or/Xor, Not and Where: every element
// type over the broadcast patterns and strided layouts against the
// index-mapping reference, the IEEE and truth-value rules, outputs over their
// inputs, and the refusals with their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/compare/compare_isa.h"
#include "ep_cpu/kernels/compare/logical.h"
#include "ep_cpu/kernels/compare/where_op.h"
#include "ep_cpu/kernels/elementwise/elementwise_test_util.h"

namespace logical_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using logical::ComparisonOp;
using tarnel_ir::DataType;

// Bool results of `kernel` against ref(a, b) over the broadcast patterns and
// layouts; operands sampled from `pool` so that equal values occur.
template <class T, class Ref>
void check_bool_table(const tarnel_ep_api::Kernel& kernel, Ref ref, const std::vector<T>& pool, uint32_t seed) {
  // The seed is fixed and the standard defines the mt19937 sequence, so a failing case comes back
  // with the same operands on each run.
  std::mt19937 rng(seed);
  // Draws n elements with repetition. The pool must not be empty, since its size is the divisor of
  // the remainder.
  auto sample = [&](uint64_t n) {
    std::vector<T> v(n);
    for (T& x : v) x = pool[rng() % pool.size()];
    return v;
  };
  for (const Pattern& p : broadcast_patterns()) {
    for (const LayoutCombo& lc : layout_combos()) {
      // The assertions below report only a flat index; the trace adds the pattern and the three
      // layouts needed to find the failing case.
      SCOPED_TRACE(std::string(p.name) + " a:" + layout_name(lc.a) + " b:" + layout_name(lc.b) +
                   " out:" + layout_name(lc.out));
      const std::vector<uint64_t> od = broadcast_dims(p.a, p.b);
      // The generator runs on from case to case, so operands differ between layouts of the same
      // pattern. The values are kept in logical order for the reference, whatever layout the
      // tensors use.
      const auto av = sample(numel(p.a)), bv = sample(numel(p.b));
      auto a = make_tensor<T>(p.a, av, lc.a);
      auto b = make_tensor<T>(p.b, bv, lc.b);
      // 7 is neither 0 nor 1, so an output element the kernel leaves unwritten fails the
      // comparison instead of passing by luck.
      auto out = make_tensor<uint8_t>(od, std::vector<uint8_t>(numel(od), 7), lc.out, uint8_t{7});
      // The buffer is built from uint8_t elements and relabelled, because the comparison kernels
      // insist on a Bool output.
      out->spec.dtype = DataType::Bool;
      const tarnel_ep_api::TensorView in[2] = {a->spec.in(), b->spec.in()};
      const tarnel_ep_api::TensorMut o[1] = {out->spec.out()};
      auto r = kernel.execute(in, o);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      const std::vector<uint8_t> got = out->logical();
      for (uint64_t i = 0; i < got.size(); ++i) {
        // source_index turns a flat output index into the operand's flat index. With [3, 1]
        // against [1, 4], output index 5 is row 1, column 1, and so reads element 1 of both.
        const bool want = ref(av[source_index(p.a, od, i)], bv[source_index(p.b, od, i)]);
        // The result byte must be exactly 0 or 1; a byte that is merely non-zero does not count as
        // true.
        ASSERT_EQ(got[i], want ? 1 : 0) << "at " << i;
      }
      if (lc.out == Layout::EveryOther) {
        // In this layout the elements sit at even storage positions. The odd ones are gaps that
        // must keep their 7, which catches a kernel that writes the strided output as one dense
        // block.
        for (size_t k = 1; k < out->storage.size(); k += 2) ASSERT_EQ(out->storage[k], 7) << k;
      }
    }
  }
}

// A pool of values with repeats, extremes and (for floats) NaN and both zeros.
template <class T>
std::vector<T> value_pool() {
  // CompareTyped takes up to six elements from each end of this pool, so it must not shrink below
  // six.
  std::vector<T> v = sample_values<T>(6, 3);
  if constexpr (kIsFloat<T>) {
    // The special values start out as float and narrow converts them to T, so one list serves each
    // floating element type.
    v.push_back(narrow<T>(std::numeric_limits<float>::quiet_NaN()));
    v.push_back(narrow<T>(0.0f));
    v.push_back(narrow<T>(-0.0f));
    v.push_back(narrow<T>(std::numeric_limits<float>::infinity()));
  } else {
    // For unsigned types the minimum is 0 as well, so 0 is in the pool twice; that only makes
    // equal pairs more frequent.
    v.push_back(std::numeric_limits<T>::min());
    v.push_back(std::numeric_limits<T>::max());
    v.push_back(0);
  }
  return v;
}

template <class T>
class CompareTyped : public ::testing::Test {};
// Runs the typed test once per entry of NumericTypes, with both the floating and the integer
// branch of value_pool in use.
TYPED_TEST_SUITE(CompareTyped, NumericTypes);

// The comparisons share their walk: Equal and Less run the whole table,
// every operator the short patterns.
TYPED_TEST(CompareTyped, BroadcastPatternsAndLayouts) {
  using T = TypeParam;
  const std::vector<T> pool = value_pool<T>();
  // The reference compares widened values, not stored bits: NaN then equals nothing, itself
  // included, and -0 equals +0. A comparison of bits would get both wrong.
  check_bool_table<T>(logical::EqualKernel(), [](T a, T b) { return widen(a) == widen(b); }, pool, 1);
  check_bool_table<T>(logical::ComparisonKernel(ComparisonOp::Less), [](T a, T b) { return widen(a) < widen(b); },
                      pool, 2);
  for (ComparisonOp op : {ComparisonOp::Greater, ComparisonOp::GreaterOrEqual, ComparisonOp::LessOrEqual}) {
    const logical::ComparisonKernel k(op);
    // The three pairs cover both operands stretching (to [3, 4]), a rank-0 operand repeated over
    // [2, 3], and equal shapes with no broadcast at all.
    for (const auto& [ad, bd] : std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>>{
             {{3, 1}, {1, 4}}, {{}, {2, 3}}, {{5}, {5}}}) {
      // The left operand reads the pool from the front and the right one from the back, so sampled
      // values meet the special values that value_pool appends last.
      auto a = make_tensor<T>(ad, std::vector<T>(pool.begin(), pool.begin() + numel(ad)), Layout::Dense);
      auto b = make_tensor<T>(bd, std::vector<T>(pool.rbegin(), pool.rbegin() + numel(bd)), Layout::Dense);
      const auto od = broadcast_dims(ad, bd);
      HostTensor out = HostTensor::filled(DataType::Bool, od);
      const tarnel_ep_api::TensorView in[2] = {a->spec.in(), b->spec.in()};
      const tarnel_ep_api::TensorMut o[1] = {out.out()};
      ASSERT_TRUE(k.execute(in, o).has_value());
      for (uint64_t i = 0; i < numel(od); ++i) {
        const auto x = widen(a->logical()[source_index(ad, od, i)]), y = widen(b->logical()[source_index(bd, od, i)]);
        // Each operator is evaluated directly. Deriving >= from a negated < would turn NaN pairs
        // into true.
        const bool want = op == ComparisonOp::Greater ? x > y : op == ComparisonOp::GreaterOrEqual ? x >= y : x <= y;
        EXPECT_EQ(out.bytes[i], want ? 1 : 0) << logical::comparison_op_name(op) << " at " << i;
      }
    }
  }
}

// Runs a kernel into a Bool output of the operands' broadcast shape and returns the raw bytes, so
// callers check for exactly 0 and 1.
std::vector<uint8_t> run_bool(const tarnel_ep_api::Kernel& k, const HostTensor& a, const HostTensor& b) {
  HostTensor out = HostTensor::filled(DataType::Bool, broadcast_dims(a.spec.dims, b.spec.dims));
  EXPECT_EQ(run_kernel(k, {&a, &b}, {&out}), "ok");
  return out.bytes;
}

TEST(Compare, IeeeAndTruthValueRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const HostTensor a = HostTensor::of<float>({3}, {nan, 0.0f, 1.0f});
  const HostTensor b = HostTensor::of<float>({3}, {nan, -0.0f, nan});
  // By position: NaN against itself is unequal, 0 equals -0, and 1 against NaN is unequal.
  EXPECT_EQ(run_bool(logical::EqualKernel(), a, b), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(run_bool(logical::ComparisonKernel(ComparisonOp::Greater), a, b), (std::vector<uint8_t>{0, 0, 0}));
  // Only the pair of zeros holds. A kernel that computed this as "not less" would return 1 in all
  // three places.
  EXPECT_EQ(run_bool(logical::ComparisonKernel(ComparisonOp::GreaterOrEqual), a, b), (std::vector<uint8_t>{0, 1, 0}));
  // The elements are raw half-precision patterns: 0x7E00 is a NaN and 0x8000 is -0. Equal bits
  // must compare unequal in the first place, and different bits equal in the second.
  const HostTensor h = HostTensor::of<uint16_t>({2}, {0x7E00, 0x8000}, DataType::Float16);
  const HostTensor hz = HostTensor::of<uint16_t>({2}, {0x7E00, 0x0000}, DataType::Float16);
  EXPECT_EQ(run_bool(logical::EqualKernel(), h, hz), (std::vector<uint8_t>{0, 1}));
  const HostTensor u = HostTensor::of<uint8_t>({2}, {200, 2});
  const HostTensor u2 = HostTensor::of<uint8_t>({2}, {100, 1});
  // These are the same bytes as u and u2 under a signed label. 200 now reads as -56, so it is no
  // longer greater than 100, while 2 > 1 still holds.
  const HostTensor i = HostTensor::of<uint8_t>({2}, {200, 2}, DataType::Int8);
  const HostTensor i2 = HostTensor::of<uint8_t>({2}, {100, 1}, DataType::Int8);
  EXPECT_EQ(run_bool(logical::ComparisonKernel(ComparisonOp::Greater), u, u2), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(run_bool(logical::ComparisonKernel(ComparisonOp::Greater), i, i2), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(run_bool(logical::EqualKernel(), u, u2), (std::vector<uint8_t>{0, 0}));
  // True is stored as bytes other than 1 on purpose, to show that inputs are judged by being
  // non-zero.
  const HostTensor t = HostTensor::bools({3}, {2, 0, 4});
  const HostTensor t2 = HostTensor::bools({3}, {1, 0, 2});
  // 2 and 1 are different bytes but both true, so Equal must yield 1.
  EXPECT_EQ(run_bool(logical::EqualKernel(), t, t2), (std::vector<uint8_t>{1, 1, 1}));
  // A bitwise And would fail here, as 2 & 1 and 4 & 2 are both 0 although both operands are true.
  EXPECT_EQ(run_bool(logical::LogicalKernel(logical::LogicalOp::And), t, t2), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(run_bool(logical::LogicalKernel(logical::LogicalOp::Or), t, t2), (std::vector<uint8_t>{1, 0, 1}));
  // A plain byte Xor would give 3 and 6 for the outer positions; as truth values the operands
  // agree, so the result is 0.
  EXPECT_EQ(run_bool(logical::LogicalKernel(logical::LogicalOp::Xor), t, t2), (std::vector<uint8_t>{0, 0, 0}));
  HostTensor n = HostTensor::filled(DataType::Bool, {3});
  ASSERT_EQ(run_kernel(logical::NotKernel(), {&t}, {&n}), "ok");
  // Not has to map 2 and 4 to 0; flipping the lowest bit would give 3 and 5.
  EXPECT_EQ(n.bytes, (std::vector<uint8_t>{0, 1, 0}));
  // A rank-0 operand against [2, 3]; a zero extent with an operand that still
  // must broadcast.
  const HostTensor s = HostTensor::of<int32_t>({}, {5});
  const HostTensor m = HostTensor::of<int32_t>({2, 3}, {5, 4, 5, 6, 5, 5});
  EXPECT_EQ(run_bool(logical::EqualKernel(), s, m), (std::vector<uint8_t>{1, 0, 1, 0, 1, 1}));
  const HostTensor e = HostTensor::filled(DataType::Int32, {0, 3});
  const HostTensor bad = HostTensor::filled(DataType::Int32, {2});
  HostTensor eo = HostTensor::filled(DataType::Bool, {0, 3});
  // There is no element to compute, yet the shapes are still checked: extent 2 fits neither 1 nor
  // 3 on the last axis.
  EXPECT_EQ(run_kernel(logical::EqualKernel(), {&e, &bad}, {&eo}), "broadcast incompatible: [2] vs [0, 3]");
  // An output that addresses one element from both positions is beyond the
  // run engine: the general evaluation writes it, the last position winning.
  const HostTensor p = HostTensor::of<int32_t>({2}, {1, 2}), q = HostTensor::of<int32_t>({2}, {1, 3});
  // With q as the right operand the two results are 1, then 0, so a final 0 proves that the last
  // position was written last. With p both are 1, and the check shows only that the byte was
  // written.
  for (uint8_t want : {0, 1}) {
    HostTensor one = HostTensor::filled(DataType::Bool, {2}, 9);
    // Stride 0 maps both positions to byte 0. The fill of 9 makes an unwritten byte visible.
    one.spec.strides = {0};
    const HostTensor& last = want ? p : q;
    ASSERT_EQ(run_kernel(logical::EqualKernel(), {&p, &last}, {&one}), "ok");
    EXPECT_EQ(one.bytes[0], want);
  }
}

// One tier's comparison bodies.
struct CompareBodies {
  // Decides whether this CPU can run the row's bodies, and names the row in the failure trace.
  tarnel_ep_cpu::IsaTier tier;
  // The pointer types come from the avx2 declarations, so the avx512 functions must keep the same
  // signatures or the table in the test below will not compile.
  decltype(&compare_runs::avx2::compare_f32) f32;
  decltype(&compare_runs::avx2::compare_f64) f64;
  decltype(&compare_runs::avx2::compare_i32) i32;
  decltype(&compare_runs::avx2::compare_i64) i64;
};

// The vector comparison bodies of each tier against the scalar relations
// over runs long enough for their 32- and 64-element blocks, with tails of
// many short lengths; an operand as a vector or as its one repeated element.
TEST(Compare, VectorBodiesMatchTheScalarRelations) {
  namespace cr = compare_runs;
  for (const CompareBodies& v :
       {CompareBodies{tarnel_ep_cpu::IsaTier::Avx2, cr::avx2::compare_f32, cr::avx2::compare_f64,
                      cr::avx2::compare_i32, cr::avx2::compare_i64},
        CompareBodies{tarnel_ep_cpu::IsaTier::Avx512, cr::avx512::compare_f32, cr::avx512::compare_f64,
                      cr::avx512::compare_i32, cr::avx512::compare_i64}}) {
    // Running a body on a CPU without its instructions would stop the process with an illegal
    // instruction, so the tier is skipped. On a machine with neither tier the test passes without
    // comparing anything.
    if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::isa_tier_features(v.tier))) continue;
    SCOPED_TRACE(v.tier == tarnel_ep_cpu::IsaTier::Avx2 ? "avx2" : "avx512");
    std::mt19937 rng(3);
    // The cases spell out the numbering the bodies expect: 0 is ==, 1 is >, 2 is >=, 3 is < and 4
    // is <=. A renumbering there has to be repeated here.
    auto relation = [](uint8_t rel, auto x, auto y) {
      switch (rel) {
        case 0: return x == y;
        case 1: return x > y;
        case 2: return x >= y;
        case 3: return x < y;
        default: return x <= y;
      }
    };
    // Takes the element type from the pool and calls the body through run, so one loop serves
    // bodies whose parameter lists differ.
    auto check = [&](auto pool, auto run) {
      using T = typename decltype(pool)::value_type;
      // 32 and 128 are whole 32-element blocks with no tail. The others leave one: 71 is 2 * 32 +
      // 7, 100 is 3 * 32 + 4, and 201 is 6 * 32 + 9 or 3 * 64 + 9.
      for (size_t n : {size_t{32}, size_t{71}, size_t{100}, size_t{128}, size_t{201}}) {
        std::vector<T> a(n), b(n);
        for (size_t i = 0; i < n; ++i) a[i] = pool[rng() % pool.size()], b[i] = pool[rng() % pool.size()];
        for (uint8_t rel = 0; rel < 5; ++rel) {
          for (int form = 0; form < 3; ++form) {  // vector-vector, vector-scalar, scalar-vector
            // A false flag means that element 0 stands for the whole operand: b in form 1, a in
            // form 2. The case of both operands repeated is not tried.
            const bool av = form != 2, bv = form != 1;
            // The extra byte past n is a guard: it must still be 7 after the call, which catches a
            // tail that stores a whole vector.
            std::vector<uint8_t> o(n + 1, 7);
            run(rel, a.data(), av, b.data(), bv, o.data(), n);
            for (size_t i = 0; i < n; ++i) {
              ASSERT_EQ(o[i], relation(rel, a[av ? i : 0], b[bv ? i : 0]) ? 1 : 0)
                  << int(rel) << " form " << form << " at " << i << " of " << n;
            }
            ASSERT_EQ(o[n], 7);
          }
        }
      }
    };
    check(value_pool<float>(), v.f32);
    check(value_pool<double>(), v.f64);
    // The integer bodies take unsigned pointers for both signednesses, and the second argument
    // selects the unsigned order. It matters for the same bits: 0xFFFFFFFF is below 0 as int32_t
    // (-1) and above it as uint32_t.
    check(value_pool<int32_t>(), [&](uint8_t rel, const int32_t* a, bool av, const int32_t* b, bool bv, uint8_t* o,
                                     size_t n) {
      v.i32(rel, false, reinterpret_cast<const uint32_t*>(a), av, reinterpret_cast<const uint32_t*>(b), bv, o, n);
    });
    check(value_pool<uint32_t>(), [&](uint8_t rel, const uint32_t* a, bool av, const uint32_t* b, bool bv,
                                      uint8_t* o, size_t n) { v.i32(rel, true, a, av, b, bv, o, n); });
    // The 64-bit body follows the same convention, false for the signed order here and true for
    // the unsigned one below.
    check(value_pool<int64_t>(), [&](uint8_t rel, const int64_t* a, bool av, const int64_t* b, bool bv, uint8_t* o,
                                     size_t n) {
      v.i64(rel, false, reinterpret_cast<const uint64_t*>(a), av, reinterpret_cast<const uint64_t*>(b), bv, o, n);
    });
    check(value_pool<uint64_t>(), [&](uint8_t rel, const uint64_t* a, bool av, const uint64_t* b, bool bv,
                                      uint8_t* o, size_t n) { v.i64(rel, true, a, av, b, bv, o, n); });
  }
}

TEST(Compare, Refusals) {
  const HostTensor f = HostTensor::filled(DataType::Float32, {2});
  const HostTensor d = HostTensor::filled(DataType::Float64, {2});
  const HostTensor b = HostTensor::filled(DataType::Bool, {2});
  const HostTensor s = HostTensor::filled(DataType::String, {2});
  // One valid output, one with the wrong dtype and one with the wrong extent; each row of the
  // table picks the one it needs.
  HostTensor ob = HostTensor::filled(DataType::Bool, {2});
  HostTensor oi = HostTensor::filled(DataType::Int32, {2});
  HostTensor o3 = HostTensor::filled(DataType::Bool, {3});
  // Rebuilds the whole refusal text from the operator and dtype names, so a change to the kernel's
  // wording has to be made here too.
  auto unsupported = [](const std::string& op, const std::string& t) {
    return exec_error(op + ": unsupported element type " + t + " (WHAT: this CPU kernel was asked to run " + op +
                      " on a " + t + " tensor). WHY: ONNX does not define " + op + " for " + t +
                      ", or arithmetic on it is not implemented by this execution provider. HOW: insert a `Cast` to "
                      "a supported numeric dtype (e.g. Float32) before " + op + ", or run the op on an EP that "
                      "implements " + t + ".");
  };
  // The kernels are named locals because Case refers to them by reference; they must live until
  // the loop at the end has run.
  const logical::EqualKernel eq;
  const logical::ComparisonKernel gt(ComparisonOp::Greater);
  const logical::LogicalKernel land(logical::LogicalOp::And);
  const logical::NotKernel lnot;
  struct Case {
    const tarnel_ep_api::Kernel& k;
    // The operands and outputs are borrowed pointers to the tensors above, which lets rows share
    // them.
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string text;
  };
  // Each row breaks a single rule, so the expected text does not depend on the order of the
  // kernel's checks. The text is compared in full, including the operator name that each kernel
  // puts into it.
  const std::vector<Case> cases = {
      {eq, {&f, &f, &f}, {&ob}, exec_error("Equal: expected 2..=2 inputs, got 3")},
      {eq, {&f, &f}, {}, exec_error("Equal: expected at least 1 output(s), got 0")},
      {eq, {&f, &f}, {&oi}, exec_error("Equal: requires a Bool output, got Int32. WHY: ONNX Equal produces boolean "
                                       "truth values. HOW: declare the output tensor as Bool.")},
      {gt, {&f, &f}, {&oi}, exec_error("Greater: requires a Bool output, got Int32. WHY: ONNX comparisons produce "
                                       "boolean truth values. HOW: declare the output tensor as Bool.")},
      {eq, {&f, &d}, {&ob}, exec_error("Equal: all operands must share one dtype (WHAT: got a Float64 operand "
                                       "alongside Float32). WHY: ONNX elementwise ops are homogeneous \u2014 "
                                       "mixed-dtype inputs are undefined. HOW: insert a `Cast` so every operand is "
                                       "Float32.")},
      {gt, {&b, &b}, {&ob}, unsupported("Greater", "Bool")},
      {eq, {&s, &s}, {&ob}, unsupported("Equal", "String")},
      {land, {&f, &b}, {&ob}, exec_error("And: requires Bool inputs and output, got inputs Float32/Bool and output "
                                         "Bool. WHY: ONNX logical ops are defined only on booleans. HOW: feed Bool "
                                         "tensors.")},
      {lnot, {&b, &b}, {&ob}, exec_error("Not: expected 1..=1 inputs, got 2")},
      {lnot, {&f}, {&ob}, exec_error("Not: requires Bool input and output, got input Float32 / output "
                                                     "Bool. WHY: `Not` is a logical op defined only on booleans. HOW: "
                                                     "feed a Bool tensor.")},
      {lnot, {&b}, {&o3}, exec_error("output byte count 3 does not match produced 2")},
      {eq, {&f, &f}, {&o3}, "broadcast incompatible: [2] vs [3]"},
  };
  // A non-fatal check lets the remaining rows run after one of them fails.
  for (const Case& c : cases) EXPECT_EQ(run_kernel(c.k, c.in, c.out), c.text);
}

TEST(Where, SelectsBroadcastElementsBitForBit) {
  // The three operands broadcast in different ways: the condition across columns, x down the rows
  // and y everywhere. Row 0 is true and copies x (1, 2, 3); row 1 is false and repeats 9.
  const HostTensor cond = HostTensor::bools({2, 1}, {1, 0});
  const HostTensor x = HostTensor::of<float>({1, 3}, {1, 2, 3});
  const HostTensor y = HostTensor::of<float>({}, {9});
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 3});
  ASSERT_EQ(run_kernel(where_op::WhereKernel(), {&cond, &x, &y}, {&out}), "ok");
  EXPECT_EQ(out.values<float>(), (std::vector<float>{1, 2, 3, 9, 9, 9}));

  // Any non-zero condition byte selects x; NaN payloads, -0 and 16-byte and
  // 1-byte elements pass unchanged; strided operands read through strides.
  const HostTensor c2 = HostTensor::bools({4}, {2, 0, 255, 0});
  // The patterns are written as integers so that no float conversion touches them. 0x7FA00001 is a
  // signalling NaN, whose quiet bit floating-point arithmetic would set, so the expected bits
  // survive only a plain copy.
  const HostTensor nan = HostTensor::of<uint32_t>({4}, {0x7FA00001u, 0x80000000u, 0xFFC00123u, 1u}, DataType::Float32);
  HostTensor strided = HostTensor::of<uint32_t>({4}, {5, 0, 6, 0, 7, 0, 8, 0}, DataType::Float32);
  // Strides count elements, so the four positions read 5, 6, 7 and 8 and skip the zeros between
  // them.
  strided.spec.strides = {2};
  HostTensor o2 = HostTensor::filled(DataType::Float32, {4});
  ASSERT_EQ(run_kernel(where_op::WhereKernel(), {&c2, &nan, &strided}, {&o2}), "ok");
  // The condition is true at positions 0 and 2, which take the two NaN patterns, and false at 1
  // and 3, which take 6 and 8 from the strided operand.
  EXPECT_EQ(o2.values<uint32_t>(), (std::vector<uint32_t>{0x7FA00001u, 6, 0xFFC00123u, 8}));
  // Complex128 has 16-byte elements, the other two have 1-byte ones. The byte fills stand for no
  // particular value, since only the copying is tested.
  for (DataType dt : {DataType::Complex128, DataType::Float8E4M3FN, DataType::Bool}) {
    const HostTensor xa = HostTensor::filled(dt, {4}, 0xAB), ya = HostTensor::filled(dt, {4}, 0xCD);
    HostTensor oa = HostTensor::filled(dt, {4});
    ASSERT_EQ(run_kernel(where_op::WhereKernel(), {&c2, &xa, &ya}, {&oa}), "ok") << dt;
    const uint64_t w = tarnel_ir::element_width(dt);
    // Byte k belongs to element k / w. c2 is true for the even elements, so those consist of 0xAB
    // bytes and the odd ones of 0xCD.
    for (uint64_t k = 0; k < 4 * w; ++k) EXPECT_EQ(oa.bytes[k], (k / w) % 2 == 0 ? 0xAB : 0xCD) << dt;
  }
  // Rank 0 everywhere; an output over x's own memory.
  const HostTensor c0 = HostTensor::bools({}, {0});
  const HostTensor x0 = HostTensor::of<int64_t>({}, {1}), y0 = HostTensor::of<int64_t>({}, {2});
  HostTensor o0 = HostTensor::filled(DataType::Int64, {});
  ASSERT_EQ(run_kernel(where_op::WhereKernel(), {&c0, &x0, &y0}, {&o0}), "ok");
  EXPECT_EQ(o0.values<int64_t>(), std::vector<int64_t>{2});
  HostTensor shared = HostTensor::of<int32_t>({3}, {1, 2, 3});
  HostTensor alias = shared;
  // Copying shared gave alias a buffer of its own; pointing its data at shared's bytes makes the
  // kernel write over x while reading it. The result is therefore checked in shared, not in alias.
  alias.spec.data = shared.bytes.data();
  const HostTensor rev = HostTensor::of<int32_t>({3}, {7, 8, 9});
  const HostTensor c3 = HostTensor::bools({3}, {0, 1, 0});
  ASSERT_EQ(run_kernel(where_op::WhereKernel(), {&c3, &shared, &rev}, {&alias}), "ok");
  // Only position 1 keeps its x value, 2; the others are overwritten with 7 and 9 from y.
  EXPECT_EQ(shared.values<int32_t>(), (std::vector<int32_t>{7, 2, 9}));
}

// Random conditions over the broadcast patterns (the condition, x and y
// taking the pattern's shapes in turn) for every element width.
TEST(Where, BroadcastPatternsEveryWidth) {
  std::mt19937 rng(5);
  for (DataType dt : {DataType::Uint8, DataType::Float16, DataType::Float32, DataType::Int64, DataType::Complex128}) {
    const uint64_t w = tarnel_ir::element_width(dt);
    for (const Pattern& p : broadcast_patterns()) {
      // The third shape is the last axis of a alone, or rank 0 if a has at most one axis. It
      // therefore always broadcasts against a: [3, 4] would give [4].
      const std::vector<std::vector<uint64_t>> shapes = {p.a, p.b, p.a.size() > 1 ? std::vector<uint64_t>{p.a.back()}
                                                                                 : std::vector<uint64_t>{}};
      // The output shape is found by broadcasting two shapes at a time, so all three operands take
      // part in it.
      const auto od = broadcast_dims(broadcast_dims(shapes[0], shapes[1]), shapes[2]);
      std::vector<HostTensor> t;
      for (size_t i = 0; i < 3; ++i) {
        // The condition has one byte per element, while x and y have w.
        std::vector<uint8_t> b(numel(shapes[i]) * (i == 0 ? 1 : w));
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        if (i == 0) {
          // Multiples of 3 become 0, which makes about a third of the conditions false. The rest
          // keep their random non-zero byte, so true is seldom stored as 1.
          for (uint8_t& x : b) x = x % 3 == 0 ? 0 : x;
        }
        // The order matters: t[0] is the condition, t[1] is x and t[2] is y, as the kernel call
        // below expects.
        t.emplace_back(i == 0 ? DataType::Bool : dt, shapes[i], b);
      }
      HostTensor out = HostTensor::filled(dt, od);
      ASSERT_EQ(run_kernel(where_op::WhereKernel(), {&t[0], &t[1], &t[2]}, {&out}), "ok") << p.name;
      for (uint64_t i = 0; i < numel(od); ++i) {
        const bool take_x = t[0].bytes[source_index(shapes[0], od, i)] != 0;
        const HostTensor& from = take_x ? t[1] : t[2];
        // The index must be computed from the shape of the branch that was chosen, because x and y
        // may broadcast differently.
        const uint64_t at = source_index(take_x ? shapes[1] : shapes[2], od, i);
        // Random bytes can form NaNs, which never compare equal as floats, so the elements are
        // compared as memory.
        ASSERT_EQ(std::memcmp(&out.bytes[i * w], &from.bytes[at * w], w), 0) << p.name << " " << dt << " at " << i;
      }
    }
  }
}

TEST(Where, Refusals) {
  const HostTensor c = HostTensor::bools({2}, {1, 0});
  const HostTensor ci = HostTensor::filled(DataType::Int32, {2});
  const HostTensor f = HostTensor::filled(DataType::Float32, {2});
  const HostTensor h = HostTensor::filled(DataType::Float16, {2});
  // Two Int4 elements share a byte, so there is no whole-byte element to copy.
  const HostTensor i4 = HostTensor::filled(DataType::Int4, {2});
  const HostTensor f23 = HostTensor::filled(DataType::Float32, {2, 3});
  HostTensor out = HostTensor::filled(DataType::Float32, {2});
  HostTensor out3 = HostTensor::filled(DataType::Float32, {3});
  HostTensor o4 = HostTensor::filled(DataType::Int4, {2});
  const where_op::WhereKernel k;
  EXPECT_EQ(run_kernel(k, {&c, &f}, {&out}), exec_error("Where: expected 3..=3 inputs, got 2"));
  EXPECT_EQ(run_kernel(k, {&ci, &f, &f}, {&out}),
            exec_error("Where: condition must be Bool, got Int32. WHY: `Where` selects on a boolean mask. HOW: pass a "
                       "Bool condition tensor."));
  // y alone differs from the output here, yet the text names both branch dtypes and the output's.
  EXPECT_EQ(run_kernel(k, {&c, &f, &h}, {&out}),
            exec_error("Where: branch dtypes Float32/Float16 must match output dtype Float32. WHY: both branches feed "
                       "one typed output. HOW: cast x and y to the output dtype."));
  // Branches and output agree on Int4, so the dtype rule is met and the refusal comes from forming
  // the byte view, hence view_error.
  EXPECT_EQ(run_kernel(k, {&c, &i4, &i4}, {&o4}), view_error("dtype Int4 has no fixed-width byte layout"));
  // The operands agree with each other; it is the output's extent of 3 that they cannot fill.
  // Where has its own text for this, with the failing axis, instead of the short "broadcast
  // incompatible" form.
  EXPECT_EQ(run_kernel(k, {&c, &f, &f}, {&out3}),
            exec_error("Where: operand shape [2] is not broadcast-compatible with output shape [3]. WHY: axis 0 has "
                       "extent 2, expected 1 or 3. HOW: reshape the operand to broadcast against the output."));
  // Shapes align at the last axis, so axis 0 of [2, 3] has no counterpart in [2] and would have to
  // be 1. Axis 1 does not fit either (3 against 2), but the surplus axis is the one reported.
  EXPECT_EQ(run_kernel(k, {&c, &f23, &f}, {&out}),
            exec_error("Where: operand shape [2, 3] is not broadcast-compatible with output shape [2]. WHY: operand "
                       "axis 0 has extent 2 beyond the output's rank, expected 1. HOW: reshape the operand to "
                       "broadcast against the output."));
}

}  // namespace logical_test
