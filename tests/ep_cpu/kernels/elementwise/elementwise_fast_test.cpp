// The float fast paths: which calls they take and decline, the vector and
// staging bodies against the portable per-element loops (bit for bit, over
// specials and vector tails), and the half staging sides.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "elementwise_test_util.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/elementwise/elementwise_fast.h"
#include "ep_cpu/kernels/elementwise/elementwise_half.h"
#include "ir/fault.h"

namespace elementwise_fast_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels::elementwise;
using Dims = std::vector<uint64_t>;

// A periodic operand is one whose values, read in order, repeat every p output elements. {3, 4}
// against {2, 3, 4} repeats after 12, while {3, 1} holds each value for four outputs in a row and
// so has no such period.
TEST(DenseOperand, FormsAgainstOutputDims) {
  const Dims out = {2, 3, 4};
  std::vector<float> buf(64);
  struct Case {
    Dims dims;
    OperandForm form;
  };
  for (const Case& c : std::vector<Case>{{{2, 3, 4}, OperandForm::full()},
                                         {{3, 4}, OperandForm::periodic(12)},
                                         {{1, 4}, OperandForm::periodic(4)},
                                         {{}, OperandForm::periodic(1)},
                                         {{1, 1, 1}, OperandForm::periodic(1)},
                                         {{1, 1, 2, 3, 4}, OperandForm::periodic(24)},
                                         {{3, 1}, OperandForm::unsuitable()},
                                         {{2, 1, 4}, OperandForm::unsuitable()},
                                         {{5, 2, 3, 4}, OperandForm::unsuitable()}}) {
    ViewSpec v(c.dims, buf.data(), DataType::Float32);
    EXPECT_EQ(dense_operand(v.in(), out), c.form) << ::testing::PrintToString(c.dims);
  }
  // The dims alone would give a period of 12. The step of 2 along the last axis leaves gaps in
  // memory, and that is what makes the operand unsuitable.
  ViewSpec strided({3, 4}, {8, 2}, buf.data(), DataType::Float32);
  EXPECT_EQ(dense_operand(strided.in(), out), OperandForm::unsuitable());
}

// Values that exercise every special case of the IEEE operations.
template <class T>
std::vector<T> special_values(size_t n, uint32_t seed) {
  using W = Wide<T>;
  const W inf = std::numeric_limits<W>::infinity();
  const std::vector<W> specials = {W(0), -W(0), inf, -inf, std::numeric_limits<W>::quiet_NaN(),
                                   std::numeric_limits<W>::denorm_min(), W(1), W(-3), W(1e-30), W(7)};
  std::vector<T> v = sample_values<T>(n, seed);
  // Every third element is a special, and the seed shifts where the list starts. Seeds that differ
  // by one pair each special with its neighbour: with 5 and 6, index 12 holds 7 against 0 and
  // index 21 holds infinity against -infinity.
  for (size_t i = 0; i < n; i += 3) v[i] = narrow<T>(specials[(i / 3 + seed) % specials.size()]);
  return v;
}

// Mean is left out because the range bodies work on pairs and throw for it, as the last test in
// this file checks.
const BinaryOp kAllOps[] = {BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Sum,
                            BinaryOp::Min, BinaryOp::Max, BinaryOp::Pow};

template <class T>
class FastBodies : public ::testing::Test {};
TYPED_TEST_SUITE(FastBodies, FloatTypes);

// The dispatching body (vector loops where present) equals the portable one
// for every case, period and range start, including ranges that begin inside
// a block and sizes on both sides of the vector widths.
TYPED_TEST(FastBodies, VectorEqualsPortable) {
  using T = TypeParam;
  // n is the output length; lp and rp are the element counts of the operands, which are read
  // modulo those counts.
  struct Periods {
    uint64_t n, lp, rp;
  };
  std::vector<Periods> shapes;
  for (uint64_t n : {1, 7, 8, 9, 31, 32, 33, 70}) {
    shapes.push_back({n, n, n});
    shapes.push_back({n, n, 1});
    shapes.push_back({n, 1, n});
  }
  // These add operands that repeat with more than one element, including pairs where both sides
  // repeat with different periods, as in 4 against 12 over 24 outputs.
  shapes.insert(shapes.end(), {{60, 60, 12}, {60, 5, 60}, {24, 4, 12}, {24, 12, 4}, {35, 35, 7}});
  for (BinaryOp op : kAllOps) {
    for (const Periods& s : shapes) {
      // The second start falls inside a period or a vector block: for n = 60 and a period of 12 it
      // is 20, so the first operand element read is number 8, not 0.
      for (uint64_t start : {uint64_t{0}, s.n / 3}) {
        SCOPED_TRACE(std::string(binary_op_name(op)) + " n=" + std::to_string(s.n) + " lp=" + std::to_string(s.lp) +
                     " rp=" + std::to_string(s.rp) + " start=" + std::to_string(start));
        const auto l = special_values<T>(s.lp, 5);
        const auto r = special_values<T>(s.rp, 6);
        std::vector<T> got(s.n), want(s.n);
        binary_broadcast_range<T>(op, l.data(), s.lp, r.data(), s.rp, got.data(), s.n, start, s.n);
        binary_broadcast_range_portable<T>(op, l.data(), s.lp, r.data(), s.rp, want.data(), s.n, start, s.n);
        // Elements before start lie outside the requested range, so they are not compared.
        for (uint64_t i = start; i < s.n; ++i) {
          ASSERT_TRUE(same_value(got[i], want[i])) << i;
          // And the portable body is the pairing rule itself.
          const T rule = narrow<T>(float_binary<Wide<T>>(op, widen(l[i % s.lp]), widen(r[i % s.rp])));
          // Comparing the two bodies alone would not notice an error they share. This ties the
          // portable one to the scalar rule, with each operand indexed by i modulo its period.
          ASSERT_TRUE(same_value(want[i], rule)) << i;
        }
      }
    }
  }
}

TYPED_TEST(FastBodies, MinMaxNaNIsCanonicalAndTiesKeepSecond) {
  using T = TypeParam;
  using W = Wide<T>;
  // Index 0 has a negative NaN on the left, index 1 a NaN on the right, and index 2 a tie of +0
  // and -0.
  const std::vector<T> l = {narrow<T>(-std::numeric_limits<W>::quiet_NaN()), narrow<T>(W(1)), narrow<T>(W(0))};
  const std::vector<T> r = {narrow<T>(W(1)), narrow<T>(std::numeric_limits<W>::quiet_NaN()), narrow<T>(-W(0))};
  std::vector<T> mn(3), mx(3);
  binary_broadcast_range<T>(BinaryOp::Min, l.data(), 3, r.data(), 3, mn.data(), 3, 0, 3);
  binary_broadcast_range<T>(BinaryOp::Max, l.data(), 3, r.data(), 3, mx.data(), 3, 0, 3);
  // Exactly one of the branches below assigns this for each of the four types, and the value is
  // the positive quiet NaN with no payload.
  T canonical;
  if constexpr (std::is_same_v<T, float>) canonical = std::bit_cast<float>(0x7FC00000u);
  if constexpr (std::is_same_v<T, double>) canonical = std::bit_cast<double>(0x7FF8000000000000ull);
  if constexpr (std::is_same_v<T, f16>) canonical = f16::from_bits(0x7E00);
  if constexpr (std::is_same_v<T, bf16>) canonical = bf16::from_bits(0x7FC0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(same_bits(mn[i], canonical)) << i;
    EXPECT_TRUE(same_bits(mx[i], canonical)) << i;
  }
  EXPECT_TRUE(std::signbit(widen(mn[2])));  // Min of +0 then -0 is -0
  // Max keeps the second operand on a tie just as Min does, so it gives -0 here although a rule
  // that orders the zeros would give +0.
  EXPECT_TRUE(std::signbit(widen(mx[2])));
}

template <class T>
bool half_features() {
  using tarnel_ep_cpu::supports;
  // bf16 is the upper half of an f32, so integer AVX2 instructions can widen it, while f16 has
  // another exponent width and uses the F16C conversions.
  return std::is_same_v<T, bf16> ? supports(tarnel_ep_cpu::kAvx2)
                                 : supports(tarnel_ep_cpu::kAvx2 | tarnel_ep_cpu::kF16c);
}

template <class T>
class HalfStaging : public ::testing::Test {};
using HalfTypes = ::testing::Types<f16, bf16>;
TYPED_TEST_SUITE(HalfStaging, HalfTypes);

TYPED_TEST(HalfStaging, EqualsPortableLoops) {
  using T = TypeParam;
  // The check comes first because the loop below asserts that the staging path takes every call,
  // which needs these CPU features.
  if (!half_features<T>()) GTEST_SKIP() << "the staging path needs AVX2 (and F16C for Float16)";
  struct Periods {
    uint64_t n, cl, cr;
  };
  // Chunk edges: 2,500 = 1,024 + 1,024 + 452; period 3 across chunks of 3,072.
  for (const Periods& s : std::vector<Periods>{{2500, 2500, 1},
                                               {2500, 1, 2500},
                                               {3072, 3072, 3},
                                               {3072, 3, 3072},
                                               {3072, 12, 3},
                                               {1, 1, 1},
                                               {70'000, 70'000, 70'000},
                                               {70'000, 7, 70'000}}) {
    for (BinaryOp op : kAllOps) {
      SCOPED_TRACE(std::string(binary_op_name(op)) + " n=" + std::to_string(s.n) + " cl=" + std::to_string(s.cl) +
                   " cr=" + std::to_string(s.cr));
      const auto l = special_values<T>(s.cl, 8);
      const auto r = special_values<T>(s.cr, 9);
      std::vector<T> got(s.n), want(s.n);
      // The return value says whether the path took the call. It is asserted so that a declined
      // call cannot pass as a comparison of untouched output.
      ASSERT_TRUE(try_half_binary_x86<T>(op, l.data(), s.cl, r.data(), s.cr, got.data(), s.n));
      binary_broadcast_range_portable<T>(op, l.data(), s.cl, r.data(), s.cr, want.data(), s.n, 0, s.n);
      for (uint64_t i = 0; i < s.n; ++i) ASSERT_TRUE(same_value(got[i], want[i])) << i;
    }
  }
}

TYPED_TEST(HalfStaging, EmptyOutputAndEmptyOperand) {
  using T = TypeParam;
  if (!half_features<T>()) GTEST_SKIP() << "the staging path needs AVX2 (and F16C for Float16)";
  // The pattern 0x1234 marks the output, so the final loop can show that neither call wrote to it.
  std::vector<T> one(1), out(4, T::from_bits(0x1234));
  // With no outputs, empty operands are accepted and there is nothing to do. In the next call an
  // operand without elements cannot supply four outputs, so the path declines instead of reading
  // from it.
  EXPECT_TRUE(try_half_binary_x86<T>(BinaryOp::Sum, one.data(), 0, one.data(), 0, out.data(), 0));
  EXPECT_FALSE(try_half_binary_x86<T>(BinaryOp::Sum, one.data(), 0, one.data(), 1, out.data(), 4));
  for (T v : out) EXPECT_EQ(v.bits, 0x1234);
}

TEST(HalfSide, StagesEveryForm) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "needs AVX2";
  std::vector<uint16_t> v;
  for (int i = 0; i < 5; ++i) v.push_back(bf16::from_f32(static_cast<float>(i)).bits);
  float dst[12];
  // Five values serve 20 outputs. Staging from output 8 starts at 8 % 5 = 3, so the twelve values
  // begin 3, 4 and then wrap to 0, passing the end of the period more than once.
  const HalfSide periodic = HalfSide::make(true, v.data(), 5, 20);
  EXPECT_EQ(periodic.kind(), HalfSide::Kind::Periodic);
  periodic.stage(true, 8, dst, 12);
  EXPECT_EQ(std::vector<float>(dst, dst + 12), (std::vector<float>{3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
  // One element for 20 outputs is a scalar, so the start offset of 3 plays no part: the pointer is
  // at the value 2 and both staged floats are 2.
  const HalfSide scalar = HalfSide::make(true, v.data() + 2, 1, 20);
  EXPECT_EQ(scalar.kind(), HalfSide::Kind::Scalar);
  scalar.stage(true, 3, dst, 2);
  EXPECT_EQ(dst[0], 2.0f);
  EXPECT_EQ(dst[1], 2.0f);
  // A length equal to the output count is tested ahead of a length of one, so this side counts as
  // full and not as scalar.
  const HalfSide full = HalfSide::make(true, v.data(), 1, 1);  // one element, one output: Full
  EXPECT_EQ(full.kind(), HalfSide::Kind::Full);
  const HalfSide five = HalfSide::make(true, v.data(), 5, 5);
  five.stage(true, 1, dst, 4);
  EXPECT_EQ(std::vector<float>(dst, dst + 4), (std::vector<float>{1, 2, 3, 4}));
  // Elements 2 to 5 are asked of a side that ends at 4. A full side does not wrap, so it throws
  // instead of reading past the end.
  EXPECT_THROW(five.stage(true, 2, dst, 4), tarnel_ir::Fault);
}

// ---------------------------------------------------------------------------
// Which calls the entry points take.

bool contiguous(const ViewSpec& a, const ViewSpec& b, const ViewSpec& o, BinaryOp op = BinaryOp::Sum) {
  // The result is whether the path took the call. When it is false the output is expected to be
  // left for another path.
  const TensorView in[2] = {a.in(), b.in()};
  return binary_contiguous(op, in, o.out());
}
bool broadcast(const ViewSpec& a, const ViewSpec& b, const ViewSpec& o, BinaryOp op = BinaryOp::Sum) {
  const TensorView in[2] = {a.in(), b.in()};
  return binary_broadcast_contiguous(op, in, o.out());
}

TEST(FastPathChoice, SameLayoutPath) {
  // The output has twice the elements of the inputs, so o[24] can show that nothing was written
  // past the end, and the layout with gaps further down fits inside it.
  std::vector<float> a(24, 1.0f), b(24, 2.0f), o(48, 0.0f);
  // All three transposed alike: a dense layout in another axis order is taken.
  ViewSpec ta({2, 3, 4}, {1, 2, 6}, a.data(), DataType::Float32);
  // Strides 1, 2, 6 for dims 2, 3, 4 make the first axis the fastest. The largest offset is 1 + 4
  // + 18 = 23, so the 24 elements fill their memory without a gap and can be walked as one flat
  // run.
  ViewSpec tb({2, 3, 4}, {1, 2, 6}, b.data(), DataType::Float32);
  ViewSpec to({2, 3, 4}, {1, 2, 6}, o.data(), DataType::Float32);
  EXPECT_TRUE(contiguous(ta, tb, to));
  EXPECT_EQ(o[0], 3.0f);
  EXPECT_EQ(o[23], 3.0f);
  EXPECT_EQ(o[24], 0.0f);
  // Equal dims, strides unlike the output's: declined by both paths.
  ViewSpec ra({2, 3, 4}, a.data(), DataType::Float32);
  EXPECT_FALSE(contiguous(ta, ra, to));
  ViewSpec ro({2, 3, 4}, o.data(), DataType::Float32);
  EXPECT_FALSE(broadcast(ta, ra, ro));
  // A gap in the layout.
  ViewSpec ga({2, 3, 4}, {12, 4, 2}, o.data(), DataType::Float32);
  // A step of 2 along the last axis leaves every other float unused, so a flat run over the memory
  // would touch elements outside the view.
  EXPECT_FALSE(contiguous(ga, ga, ga));
  // In place and partial overlap.
  EXPECT_FALSE(contiguous(ra, ra, ViewSpec({2, 3, 4}, a.data(), DataType::Float32)));
  // Here only the first output element and the last input element share memory. The view also
  // reaches past the end of the buffer, so the call must be declined before any write.
  EXPECT_FALSE(contiguous(ra, ra, ViewSpec({2, 3, 4}, a.data() + 23, DataType::Float32)));
  // A stride pointing below the first element.
  ViewSpec neg({4}, {static_cast<uint64_t>(-1)}, a.data() + 3, DataType::Float32);
  // The cast stores -1 as a wrapped unsigned stride, and the data pointer is at element 3, so the
  // view runs from element 3 down to 0.
  ViewSpec neg_o({4}, {static_cast<uint64_t>(-1)}, o.data() + 3, DataType::Float32);
  EXPECT_FALSE(contiguous(neg, neg, neg_o));
  // Empty tensors are taken and write nothing.
  ViewSpec e({0, 3}, a.data(), DataType::Float32);
  EXPECT_TRUE(contiguous(e, e, ViewSpec({0, 3}, o.data(), DataType::Float32)));
  // Codes the fast paths do not serve.
  EXPECT_FALSE(contiguous(ra, ra, ro, BinaryOp::Min));
  EXPECT_FALSE(contiguous(ra, ra, ro, BinaryOp::Pow));
}

TEST(FastPathChoice, TypesAndCounts) {
  std::vector<int32_t> ia(6), ib(6), io(6);
  ViewSpec a({2, 3}, ia.data(), DataType::Int32), b({2, 3}, ib.data(), DataType::Int32),
      o({2, 3}, io.data(), DataType::Int32);
  EXPECT_FALSE(contiguous(a, b, o));
  std::vector<float> f(6);
  std::vector<double> d(6);
  ViewSpec fa({2, 3}, f.data(), DataType::Float32), fb({2, 3}, f.data(), DataType::Float32);
  ViewSpec dout({2, 3}, d.data(), DataType::Float64);
  EXPECT_FALSE(contiguous(fa, fb, dout));
  const TensorView three[3] = {fa.in(), fb.in(), fa.in()};
  EXPECT_FALSE(binary_contiguous(BinaryOp::Sum, three, dout.out()));
  // A null data pointer is left to the general path, which reports it.
  ViewSpec null_a({2, 3}, nullptr, DataType::Float32);
  // The float view borrows the double buffer only for its space; six floats take half of its 48
  // bytes.
  ViewSpec fo({2, 3}, d.data(), DataType::Float32);
  EXPECT_FALSE(contiguous(null_a, fb, fo));
  // So are views the general path rejects as invalid: an offset inside an
  // element, and strides of another rank than the dims.
  std::vector<float> g(12);
  // The last argument is an offset in bytes: 4 skips one whole float, while 2 lands in the middle
  // of one. The aligned view is taken, which shows that an offset as such is no reason to decline.
  ViewSpec aligned({2, 3}, {3, 1}, g.data(), DataType::Float32, 4);
  ViewSpec inside({2, 3}, {3, 1}, g.data(), DataType::Float32, 2);
  ViewSpec go({2, 3}, d.data(), DataType::Float32);
  EXPECT_TRUE(contiguous(aligned, aligned, go));
  EXPECT_FALSE(contiguous(inside, aligned, go));
  EXPECT_FALSE(contiguous(aligned, aligned, ViewSpec({2, 3}, {3, 1, 1}, d.data(), DataType::Float32)));
}

TEST(FastPathChoice, BroadcastPath) {
  std::vector<float> l(24), r(24), o(24, 0.0f);
  // The right values are a hundred times the left ones, so swapped operands or a wrong period
  // change the result.
  for (size_t i = 0; i < 24; ++i) {
    l[i] = static_cast<float>(i);
    r[i] = static_cast<float>(100 * i);
  }
  ViewSpec out({2, 3, 4}, o.data(), DataType::Float32);
  // Both operands repeating: L [3, 4] and R [4] (case 5).
  EXPECT_TRUE(broadcast(ViewSpec({3, 4}, l.data(), DataType::Float32), ViewSpec({4}, r.data(), DataType::Float32),
                        out, BinaryOp::Sub));
  // Output 13 reads l[1] and r[1], so it must be 1 - 100 = -99.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(o[i], l[i % 12] - r[i % 4]) << i;
  // L repeating against a full R keeps L as the minuend (case 4).
  EXPECT_TRUE(broadcast(ViewSpec({4}, l.data(), DataType::Float32),
                        ViewSpec({2, 3, 4}, r.data(), DataType::Float32), out, BinaryOp::Sub));
  // Output 5 reads l[1] and r[5], so it must be 1 - 500 = -499; swapped operands would give +499.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(o[i], l[i % 4] - r[i]) << i;
  // A rank-0 L against a full R divides L by R (case 2).
  EXPECT_TRUE(broadcast(ViewSpec({}, l.data() + 3, DataType::Float32),
                        ViewSpec({2, 3, 4}, r.data(), DataType::Float32), out, BinaryOp::Div));
  // r[0] is 0, so the first quotient is infinity on both sides, and equal infinities pass the
  // comparison.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(o[i], 3.0f / r[i]) << i;
  // A column and a same-shape pair are not this path's.
  ViewSpec full({2, 3, 4}, l.data(), DataType::Float32);
  // A column of shape {2, 3, 1} holds each value for four outputs, which is not a repeating block.
  // The pair of equal shapes after it belongs to the same-layout path.
  EXPECT_FALSE(broadcast(full, ViewSpec({2, 3, 1}, r.data(), DataType::Float32), out));
  EXPECT_FALSE(broadcast(full, ViewSpec({2, 3, 4}, r.data(), DataType::Float32), out));
  // A strided output.
  ViewSpec strided_out({2, 3, 4}, {24, 8, 2}, o.data(), DataType::Float32);
  // These strides reach offset 24 + 16 + 6 = 46 in a buffer of 24 floats, so the case relies on
  // the call being declined before it writes.
  EXPECT_FALSE(broadcast(full, ViewSpec({4}, r.data(), DataType::Float32), strided_out));
  // An output inside the repeating operand's bytes.
  EXPECT_FALSE(broadcast(ViewSpec({2, 3, 4}, r.data(), DataType::Float32), ViewSpec({4}, o.data() + 2, DataType::Float32),
                         out));
}

// Outputs past the streaming size, split over the parallel loops and written
// from an address that is not vector-aligned, against the portable loops.
TEST(FastPathLong, OutputsStreamAndSplit) {
  for (size_t es : {sizeof(float), sizeof(double)}) {
    // The size is the streaming limit in elements plus 5, so the output is past the limit and also
    // leaves a short tail after the vector blocks.
    const uint64_t n = kStreamOutputBytes / es + 5;
    struct Periods {
      uint64_t lp, rp;
    };
    for (const Periods& p : std::vector<Periods>{{n, n}, {n, 1}, {1, n}, {n, 1000}, {1000, n}}) {
      SCOPED_TRACE("element bytes " + std::to_string(es) + " lp=" + std::to_string(p.lp) + " rp=" +
                   std::to_string(p.rp));
      // The unnamed argument exists only so that the call can choose T; its value is not used.
      auto check = [&]<class T>(T) {
        const auto l = sample_values<T>(p.lp, 1);
        const auto r = sample_values<T>(p.rp, 2);
        std::vector<T> got(n + 1), want(n);
        ViewSpec vl({p.lp}, l.data(), tarnel_ep_cpu::dtype::storage_dtype<T>);
        ViewSpec vr({p.rp}, r.data(), tarnel_ep_cpu::dtype::storage_dtype<T>);
        const TensorView in[2] = {vl.in(), vr.in()};
        // The output starts one element into the buffer, which is why got has n + 1 elements and
        // the comparison reads got[i + 1].
        binary_broadcast_typed<T>(BinaryOp::Div, in, got.data() + 1, n, p.lp, p.rp);
        binary_broadcast_range_portable<T>(BinaryOp::Div, l.data(), p.lp, r.data(), p.rp, want.data(), n, 0, n);
        for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(got[i + 1], want[i])) << i;
      };
      if (es == sizeof(float)) {
        check(float{});
      } else {
        check(double{});
      }
    }
  }
}

TEST(FastBodiesFault, BlockBeyondOutput) {
  std::vector<float> a(8), b(8), o(8);
  // The range ends at 9 while the output has 8 elements. The call must throw before the bodies
  // run, as they would write past the buffer.
  EXPECT_THROW(binary_broadcast_range<float>(BinaryOp::Sum, a.data(), 8, b.data(), 4, o.data(), 8, 0, 9),
               tarnel_ir::Fault);
  // An operand of zero elements has no period to index with, since i % 0 is undefined.
  EXPECT_THROW(binary_broadcast_range<float>(BinaryOp::Sum, a.data(), 0, b.data(), 4, o.data(), 8, 0, 8),
               tarnel_ir::Fault);
  EXPECT_THROW(binary_broadcast_range<float>(BinaryOp::Mean, a.data(), 8, b.data(), 8, o.data(), 8, 0, 8),
               tarnel_ir::Fault);
}

}  // namespace elementwise_fast_test
