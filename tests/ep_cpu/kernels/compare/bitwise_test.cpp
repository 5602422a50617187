// BitwiseAnd/Or/Xor, BitwiseNot and BitShift: every integer type over the
// broadcast patterns and strided layouts against the index-mapping reference,
// the shift widths, and the refusals.
#include <gtest/gtest.h>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/compare/bitwise.h"
#include "ep_cpu/kernels/elementwise/elementwise_test_util.h"

namespace bitwise_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using tarnel_ir::DataType;

template <class T>
class BitwiseTyped : public ::testing::Test {};
// Each TYPED_TEST below is instantiated once per type in IntTypes, so a type added to that list is
// tested here with no other edit.
TYPED_TEST_SUITE(BitwiseTyped, IntTypes);

// The operators share their broadcast walk: the whole table runs for Xor
// (which shows every bit of both operands) and for the shifts of the widest
// and narrowest unsigned types; And and Or are spot-checked below.
TYPED_TEST(BitwiseTyped, BroadcastPatternsAndLayouts) {
  using T = TypeParam;
  // The lambda names T as its return type because ^ on 8- and 16-bit operands is computed as int
  // and has to be narrowed back to the element width.
  check_binary_table<T>(bitwise::BitwiseKernel(bitwise::BitwiseOp::Xor), [](T a, T b) -> T { return a ^ b; }, 7);
  // The shift tables need unsigned element types: the reference below relies on zero fill, and the
  // kernel refuses Int32, as Refusals shows.
  if constexpr (std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 8)) {
    constexpr unsigned w = sizeof(T) * 8;
    // Amounts mostly inside the width, some past it.
    auto amounts = +[](size_t n, uint32_t seed) {
      // The unary plus turns the lambda into a plain function pointer, which works only while it
      // captures nothing; w is constexpr and so needs no capture.
      std::vector<T> v = sample_values<T>(n, seed);
      // The remainder lies in 0 to w + 7: 0 to 15 for uint8_t and 0 to 71 for uint64_t, so both
      // types meet amounts at and beyond their width.
      for (T& x : v) x = static_cast<T>(x % (w + 8));
      return v;
    };
    // An amount of w or more must give 0. The reference tests for it first because C++ leaves a
    // 64-bit shift by 64 or more undefined. The cast drops the bits that int promotion keeps above
    // the element: 255 << 1 is 510 and becomes 254 for uint8_t.
    check_binary_table<T>(bitshift::BitShiftKernel(bitshift::ShiftDirection::Left),
                          [](T a, T b) -> T { return b >= w ? T(0) : static_cast<T>(a << b); }, 9, amounts);
    // T is unsigned here, so >> fills with zeros from the top and the result shrinks to 0 as the
    // amount nears the width.
    check_binary_table<T>(bitshift::BitShiftKernel(bitshift::ShiftDirection::Right),
                          [](T a, T b) -> T { return b >= w ? T(0) : static_cast<T>(a >> b); }, 11, amounts);
  }
}

// Runs a two-input kernel on rank-1 operands and returns the output elements. The lengths have to
// be equal, or one of them 1.
template <class T>
std::vector<T> run2(const tarnel_ep_api::Kernel& k, std::vector<T> a, std::vector<T> b) {
  // The longer length is the broadcast length only under that rule; an empty operand beside a
  // one-element one would broadcast to 0, not 1.
  const uint64_t n = std::max(a.size(), b.size());
  const HostTensor ta = HostTensor::of<T>({a.size()}, a), tb = HostTensor::of<T>({b.size()}, b);
  HostTensor out = HostTensor::filled(tarnel_ep_cpu::dtype::storage_dtype<T>, {n});
  // A fatal ASSERT cannot be used in a function that returns a value, so a refused run is recorded
  // and the untouched output is still returned and compared.
  EXPECT_EQ(run_kernel(k, {&ta, &tb}, {&out}), "ok");
  return out.values<T>();
}

TEST(Bitwise, Values) {
  using bitwise::BitwiseKernel;
  using bitwise::BitwiseOp;
  // As int8_t, -1 has all bits set, so And hands back the other operand, 15.
  EXPECT_EQ(run2<int8_t>(BitwiseKernel(BitwiseOp::And), {-1}, {15}), std::vector<int8_t>{15});
  EXPECT_EQ(run2<uint8_t>(BitwiseKernel(BitwiseOp::Xor), {255}, {15}), std::vector<uint8_t>{240});
  // INT64_MIN has only the top bit set; Or with 1 adds the lowest bit, which shows that both ends
  // of the 64-bit element are handled.
  EXPECT_EQ(run2<int64_t>(BitwiseKernel(BitwiseOp::Or), {INT64_MIN}, {1}), std::vector<int64_t>{INT64_MIN + 1});
  // The single right element is reused for both left ones: 0xF0F0 & 0xFF00 is 0xF000, and 0x1234 &
  // 0xFF00 is 0x1200.
  EXPECT_EQ(run2<uint16_t>(BitwiseKernel(BitwiseOp::And), {0xF0F0, 0x1234}, {0xFF00}), (std::vector<uint16_t>{0xF000, 0x1200}));
  // Here the left side is the repeated one: 15 | 0x30 is 0x3F, and -256 has its low eight bits
  // clear, so 15 fills in to give -241.
  EXPECT_EQ(run2<int32_t>(BitwiseKernel(BitwiseOp::Or), {0x0F}, {0x30, -256}), (std::vector<int32_t>{0x3F, -241}));
  const bitshift::BitShiftKernel left(bitshift::ShiftDirection::Left), right(bitshift::ShiftDirection::Right);
  // Amount 7 moves the bit to the top (128), 8 pushes it out (0), 255 << 1 loses its top bit
  // (254), and 255 is far past the width (0).
  EXPECT_EQ(run2<uint8_t>(left, {1, 1, 255, 1}, {7, 8, 1, 255}), (std::vector<uint8_t>{128, 0, 254, 0}));
  EXPECT_EQ(run2<uint8_t>(right, {128}, {7}), std::vector<uint8_t>{1});
  // x86 scalar shifts use only the low five bits of a 32-bit amount, so a bare shift by 32 would
  // return the value unchanged instead of 0.
  EXPECT_EQ(run2<uint32_t>(right, {0xFFFFFFFF}, {32}), std::vector<uint32_t>{0});
  for (const auto* k : {&left, &right}) {
    // The low 32 bits of 1 << 40 are zero, so an amount cut to 32 bits would become a shift by 0
    // and return all ones. Likewise 64 becomes 0 when only its low six bits count.
    EXPECT_EQ(run2<uint64_t>(*k, {~0ull, ~0ull, ~0ull}, {64, 1ull << 40, ~0ull}), std::vector<uint64_t>(3, 0));
  }
  // The element type is deduced from the argument, which is why the calls below spell out
  // uint8_t{0} and the like.
  auto bnot = [](auto v) {
    using T = decltype(v);
    const HostTensor in = HostTensor::of<T>({1}, {v});
    HostTensor out = HostTensor::filled(tarnel_ep_cpu::dtype::storage_dtype<T>, {1});
    EXPECT_EQ(run_kernel(bitwise::BitwiseNotKernel(), {&in}, {&out}), "ok");
    return out.values<T>()[0];
  };
  EXPECT_EQ(bnot(uint8_t{0}), 255);
  EXPECT_EQ(bnot(int32_t{0}), -1);
  EXPECT_EQ(bnot(uint64_t{0}), ~0ull);
}

TEST(Bitwise, Refusals) {
  const HostTensor i32 = HostTensor::filled(DataType::Int32, {2});
  const HostTensor i64 = HostTensor::filled(DataType::Int64, {2});
  const HostTensor f32 = HostTensor::filled(DataType::Float32, {2});
  const HostTensor three = HostTensor::filled(DataType::Int32, {3});
  HostTensor out = HostTensor::filled(DataType::Int32, {2});
  HostTensor out64 = HostTensor::filled(DataType::Int64, {2});
  HostTensor out3 = HostTensor::filled(DataType::Int32, {3});
  const bitwise::BitwiseKernel band(bitwise::BitwiseOp::And);
  const bitshift::BitShiftKernel shl(bitshift::ShiftDirection::Left);
  auto unsupported = [](const std::string& op, const std::string& t) {
    return exec_error(op + ": unsupported element type " + t + " (WHAT: this CPU kernel was asked to run " + op +
                      " on a " + t + " tensor). WHY: ONNX does not define " + op + " for " + t +
                      ", or arithmetic on it is not implemented by this execution provider. HOW: insert a `Cast` to "
                      "a supported numeric dtype (e.g. Float32) before " + op + ", or run the op on an EP that "
                      "implements " + t + ".");
  };
  EXPECT_EQ(run_kernel(band, {&i32}, {&out}), exec_error("BitwiseAnd: expected 2..=2 inputs, got 1"));
  // The Int32 output does not match Float32 either, so this also fixes the order: the element type
  // is judged before the output dtype.
  EXPECT_EQ(run_kernel(band, {&f32, &f32}, {&out}), unsupported("BitwiseAnd", "Float32"));
  EXPECT_EQ(run_kernel(band, {&i32, &i64}, {&out}),
            exec_error("BitwiseAnd: all operands must share one dtype (WHAT: got a Int64 operand alongside Int32). "
                       "WHY: ONNX elementwise ops are homogeneous \u2014 mixed-dtype inputs are undefined. HOW: insert "
                       "a `Cast` so every operand is Int32."));
  EXPECT_EQ(run_kernel(band, {&i32, &i32}, {&out64}),
            exec_error("BitwiseAnd: output dtype Int64 must match input dtype Int32"));
  // Shape refusals are compared as they stand, without the exec_error wrapping that the dtype
  // refusals carry.
  EXPECT_EQ(run_kernel(band, {&i32, &three}, {&out}), "broadcast incompatible: [3] vs [2]");
  EXPECT_EQ(run_kernel(shl, {&i32, &i32}, {&out}), unsupported("BitShift", "Int32"));
  const HostTensor u8 = HostTensor::filled(DataType::Uint8, {2});
  // The BitShift text leaves out the two dtypes that the BitwiseAnd and BitwiseNot texts name.
  EXPECT_EQ(run_kernel(shl, {&u8, &u8}, {&out}), exec_error("BitShift: output dtype must match input dtype"));
  EXPECT_EQ(run_kernel(bitwise::BitwiseNotKernel(), {&i32}, {&out64}),
            exec_error("BitwiseNot: output dtype Int64 must match input dtype Int32"));
  // With one operand there is nothing to broadcast, so the mismatch is reported as element counts,
  // 3 against 2, not as shapes.
  EXPECT_EQ(run_kernel(bitwise::BitwiseNotKernel(), {&i32}, {&out3}),
            exec_error("output element count 3 does not match produced 2"));
  // An operand with more axes than the output is refused, not cut down.
  const HostTensor wide = HostTensor::filled(DataType::Int32, {2, 2});
  EXPECT_EQ(run_kernel(band, {&wide, &i32}, {&out}), "broadcast incompatible: [2, 2] vs [2]");

  tarnel_ir::Node node("BitShift", {}, {});
  EXPECT_EQ(bitshift::BitShiftFactory().create(node, {}).error().message(),
            exec_error("BitShift: direction attribute is required"));
  // An attribute of the wrong kind is treated like an absent one: an Int direction gives the same
  // text as no direction.
  node.attributes.insert_or_assign("direction", tarnel_ir::Attribute::Int(1));
  EXPECT_EQ(bitshift::BitShiftFactory().create(node, {}).error().message(),
            exec_error("BitShift: direction attribute is required"));
  // The value is matched with regard to case, so "left" is refused although LEFT is accepted.
  // insert_or_assign replaces the Int set above.
  node.attributes.insert_or_assign("direction", tarnel_ir::Attribute::String("left"));
  EXPECT_EQ(bitshift::BitShiftFactory().create(node, {}).error().message(),
            exec_error("BitShift: direction attribute must be LEFT or RIGHT"));
}

}  // namespace bitwise_test
