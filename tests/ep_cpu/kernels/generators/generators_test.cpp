// Constant, ConstantOfShape, EyeLike, Range, CumSum and CumProd: values from
// attributes and sequences, their overflow and type refusals, the scan orders
// and the accumulator rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/generators/constant.h"
#include "ep_cpu/kernels/generators/sequence.h"
#include "ir/half.h"

namespace generators_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

// Attributes go in with insert_or_assign, so a name listed twice keeps its last value. The list is
// taken by value, which is what lets the loop move each attribute out of it.
tarnel_ir::Node node_with(std::string op, std::vector<std::pair<std::string, Attribute>> attrs) {
  tarnel_ir::Node n(op, {}, {});
  for (auto& [name, a] : attrs) n.attributes.insert_or_assign(name, std::move(a));
  return n;
}

// The dims are fixed at one element whatever the length of `raw`. That lets a test declare one
// Int64 and supply no bytes, so that the byte count check is what refuses it.
tarnel_ir::TensorData tensor(DataType dt, std::vector<uint8_t> raw) {
  tarnel_ir::TensorData t;
  t.data_type = dt;
  t.dims = {1};
  t.raw_data = std::move(raw);
  return t;
}

// A refusal by the factory comes back with a "create: " prefix, and a refusal by the kernel
// without one. A test that compares against plain exec_error text therefore also shows that the
// node was created and that running it failed.
std::string run_created(const tarnel_ep_api::KernelFactory& f, const tarnel_ir::Node& node,
                        std::vector<const HostTensor*> in, std::vector<HostTensor*> out) {
  auto k = f.create(node, {});
  if (!k) return "create: " + k.error().message();
  return run_kernel(**k, in, out);
}

// The output tensor states the dtype and size it expects, and the kernel must match it exactly
// rather than convert or resize.
TEST(Constant, AttributesInOrderAndTypedOutputs) {
  const constant::ConstantFactory f;
  HostTensor i64 = HostTensor::filled(DataType::Int64, {3});
  ASSERT_EQ(run_created(f, node_with("Constant", {{"value_ints", Attribute::Ints({1, 2, 3})}}), {}, {&i64}), "ok");
  EXPECT_EQ(i64.values<int64_t>(), (std::vector<int64_t>{1, 2, 3}));
  HostTensor one = HostTensor::filled(DataType::Int64, {});
  // `value` holds a float here instead of a tensor. The result is 7 from `value_int`, so an
  // attribute of the wrong kind is passed over and not refused.
  ASSERT_EQ(run_created(f,
                        node_with("Constant", {{"value", Attribute::Float(1.0f)}, {"value_int", Attribute::Int(7)}}),
                        {}, {&one}),
            "ok");
  EXPECT_EQ(one.values<int64_t>(), std::vector<int64_t>{7});
  // An empty list is a valid value: it produces zero bytes for an output of zero elements.
  HostTensor empty = HostTensor::filled(DataType::Float32, {0});
  EXPECT_EQ(run_created(f, node_with("Constant", {{"value_floats", Attribute::Floats({})}}), {}, {&empty}), "ok");

  // Both the type and the size are wrong: two floats take 8 bytes and two Int64 values 16. The
  // text names the dtype, so that check comes first.
  HostTensor f2 = HostTensor::filled(DataType::Float32, {2});
  EXPECT_EQ(run_created(f, node_with("Constant", {{"value_ints", Attribute::Ints({1, 2})}}), {}, {&f2}),
            exec_error("Constant: output dtype Float32 does not match value dtype Int64"));
  // The types agree here, leaving only the size: 2 * 8 = 16 bytes offered against 3 * 8 = 24
  // produced.
  HostTensor i2 = HostTensor::filled(DataType::Int64, {2});
  EXPECT_EQ(run_created(f, node_with("Constant", {{"value_ints", Attribute::Ints({1, 2, 3})}}), {}, {&i2}),
            exec_error("output byte count 16 does not match produced 24"));
  EXPECT_EQ(run_created(f, node_with("Constant", {{"value_strings", Attribute::Strings({"a"})}}), {}, {&i2}),
            exec_error("Constant: no supported value attribute"));
  // The attribute and the output would both be accepted, so the one surplus input is the only
  // ground for refusal.
  const HostTensor x = HostTensor::filled(DataType::Int64, {});
  EXPECT_EQ(run_created(f, node_with("Constant", {{"value_int", Attribute::Int(1)}}), {&x}, {&one}),
            exec_error("Constant: expected 0..=0 inputs, got 1"));
}

// The shape input is data known only at run time, so its refusals come from running the kernel. A
// bad `value` attribute is refused earlier, by create.
TEST(ConstantOfShape, FillsShapesAndRefuses) {
  const constant_of_shape::ConstantOfShapeFactory f;
  const tarnel_ir::Node zero = node_with("ConstantOfShape", {});
  // The eight raw bytes are read with the lowest first, so a leading 5 followed by zeros is the
  // Int64 value 5.
  const tarnel_ir::Node five = node_with(
      "ConstantOfShape", {{"value", Attribute::Tensor(tensor(DataType::Int64, {5, 0, 0, 0, 0, 0, 0, 0}))}});
  const HostTensor s23 = HostTensor::of<int64_t>({2}, {2, 3});
  // Starting from 0x55 bytes means the zeros checked below must have been written by the kernel.
  // Without a `value` attribute the fill is Float32 zero.
  HostTensor f6 = HostTensor::filled(DataType::Float32, {2, 3}, 0x55);
  ASSERT_EQ(run_created(f, zero, {&s23}, {&f6}), "ok");
  EXPECT_EQ(f6.values<float>(), std::vector<float>(6, 0.0f));
  HostTensor i6 = HostTensor::filled(DataType::Int64, {2, 3});
  ASSERT_EQ(run_created(f, five, {&s23}, {&i6}), "ok");
  EXPECT_EQ(i6.values<int64_t>(), std::vector<int64_t>(6, 5));
  // A shape tensor with no entries describes a rank-0 output, which still holds one element and so
  // receives a single 5.
  const HostTensor none = HostTensor::of<int64_t>({0}, std::vector<int64_t>{});
  HostTensor scalar = HostTensor::filled(DataType::Int64, {});
  ASSERT_EQ(run_created(f, five, {&none}, {&scalar}), "ok");
  EXPECT_EQ(scalar.values<int64_t>(), std::vector<int64_t>{5});

  const HostTensor neg = HostTensor::of<int64_t>({2}, {2, -1});
  // The entries 2 and 3 are the right ones for the output; only the extra leading dimension makes
  // this shape input invalid.
  const HostTensor r2 = HostTensor::of<int64_t>({1, 2}, {2, 3});
  // [3, 2] has the same six elements and 24 bytes as [2, 3], so a byte count could not tell them
  // apart. The dimensions themselves have to be compared.
  HostTensor wrong = HostTensor::filled(DataType::Float32, {3, 2});
  EXPECT_EQ(run_created(f, zero, {&neg}, {&f6}),
            exec_error("ConstantOfShape: WHAT: shape entry -1 is negative. WHY: output dimensions must be "
                       "non-negative. HOW: supply a shape tensor with non-negative dimensions."));
  EXPECT_EQ(run_created(f, zero, {&r2}, {&f6}),
            exec_error("ConstantOfShape: WHAT: shape input has rank 2 (shape [1, 2]). WHY: the shape input must be "
                       "a 1-D int64 tensor. HOW: provide a rank-1 int64 shape tensor."));
  EXPECT_EQ(run_created(f, five, {&s23}, {&f6}),
            exec_error("ConstantOfShape: WHAT: output dtype Float32 differs from `value` dtype Int64. WHY: the "
                       "output element type is dictated by the `value` attribute. HOW: allocate the output with "
                       "dtype Int64."));
  EXPECT_EQ(run_created(f, zero, {&s23}, {&wrong}),
            exec_error("ConstantOfShape: WHAT: executor supplied output shape [3, 2], but the shape input requires "
                       "[2, 3]. WHY: the output must match the runtime shape tensor. HOW: allocate the output with "
                       "shape [2, 3]."));
  // The tensor declares one Int64 but carries no bytes. create reports this itself, before any
  // kernel exists to run.
  EXPECT_EQ(f.create(node_with("ConstantOfShape", {{"value", Attribute::Tensor(tensor(DataType::Int64, {}))}}), {})
                .error()
                .message(),
            exec_error("ConstantOfShape: WHAT: `value` tensor holds 0 bytes but dtype Int64 needs 8. WHY: `value` "
                       "must carry exactly one element. HOW: provide a one-element `value` tensor."));
  // One byte is supplied, but Int4 is narrower than a byte and has no per-element byte size to
  // check it against. The text is therefore the view layer's and carries no operator name.
  EXPECT_EQ(f.create(node_with("ConstantOfShape", {{"value", Attribute::Tensor(tensor(DataType::Int4, {1}))}}), {})
                .error()
                .message(),
            view_error("dtype Int4 has no fixed-width byte layout"));
}

// Sizes no buffer can hold are refused before anything is allocated or
// written: the element products are overflow-checked.
TEST(Generators, SizeProductsAreChecked) {
  // 2^40 squared is 2^80, which wraps to exactly 0 in 64 bits. An unchecked product would look
  // like an empty tensor instead of an enormous one.
  const uint64_t big = uint64_t{1} << 40;
  const HostTensor shape = HostTensor::of<int64_t>({2}, {static_cast<int64_t>(big), static_cast<int64_t>(big)});
  // The storage is for a single float, and only the spec is changed to claim 2^80 elements. The
  // kernel has to refuse from the dimensions alone, since touching the claimed elements would run
  // off the storage.
  HostTensor huge = HostTensor::filled(DataType::Float32, {1});
  huge.spec.dims = {big, big};
  huge.spec.strides = {big, 1};
  EXPECT_EQ(run_created(constant_of_shape::ConstantOfShapeFactory(), node_with("ConstantOfShape", {}), {&shape},
                        {&huge}),
            exec_error("ConstantOfShape: output byte count overflow"));
  // The input claims the same shape as the output, so the check that the two shapes match cannot
  // refuse first and hide the overflow.
  HostTensor in = HostTensor::filled(DataType::Float32, {1});
  in.spec.dims = {big, big};
  in.spec.strides = {big, 1};
  EXPECT_EQ(run_created(eye_like::EyeLikeFactory(), node_with("EyeLike", {}), {&in}, {&huge}),
            exec_error("EyeLike: output byte count overflow"));
}

// `k` shifts the diagonal: element (row, row + k) is one and the rest are zero. The output type
// follows `dtype` when it is given.
TEST(EyeLike, DiagonalsTypesAndRefusals) {
  const eye_like::EyeLikeFactory f;
  const HostTensor in = HostTensor::filled(DataType::Float32, {3, 4});
  // Each call starts from a fresh 0x55 pattern, so the zeros off the diagonal are checked as
  // writes too and not just the ones.
  auto eye = [&](int64_t k) {
    HostTensor out = HostTensor::filled(DataType::Float32, {3, 4}, 0x55);
    EXPECT_EQ(run_created(f, node_with("EyeLike", {{"k", Attribute::Int(k)}}), {&in}, {&out}), "ok");
    return out.values<float>();
  };
  // With four columns, the ones at (0, 1), (1, 2) and (2, 3) fall at flat positions 1, 6 and 11.
  EXPECT_EQ(eye(1), (std::vector<float>{0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  // A negative `k` moves the diagonal down: only row 2 reaches a valid column, 2 - 2 = 0, which is
  // flat position 8.
  EXPECT_EQ(eye(-2), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  // With k = 4 even row 0 would need column 4, one past the last, so no element is set. A diagonal
  // wholly outside the matrix is not an error.
  EXPECT_EQ(eye(4), std::vector<float>(12, 0));
  // Adding this `k` to row 1 would overflow int64, so the kernel must find that the diagonal
  // misses the matrix without forming that sum.
  EXPECT_EQ(eye(std::numeric_limits<int64_t>::max()), std::vector<float>(12, 0));

  // The attribute overrides the Float32 type of the input. Position 5 is row 1, column 1, which
  // lies on the main diagonal.
  HostTensor i64 = HostTensor::filled(DataType::Int64, {3, 4});
  ASSERT_EQ(run_created(f, node_with("EyeLike", {{"dtype", Attribute::Int(7)}}), {&in}, {&i64}), "ok");
  EXPECT_EQ(i64.values<int64_t>()[5], 1);
  HostTensor h = HostTensor::filled(DataType::BFloat16, {3, 4});
  ASSERT_EQ(run_created(f, node_with("EyeLike", {{"dtype", Attribute::Int(16)}}), {&in}, {&h}), "ok");
  // One in BFloat16 is the upper half of the Float32 pattern 0x3F800000. Reading the raw bits
  // shows that a true BFloat16 one was stored, not the integer 1.
  EXPECT_EQ(h.values<uint16_t>()[0], 0x3F80);
  // This type has a valid dtype number, so create accepts it and the refusal comes at run time.
  // `rfind(text, 0) == 0` is a prefix test that leaves the rest of the message open.
  HostTensor f8 = HostTensor::filled(DataType::Float8E4M3FN, {3, 4});
  EXPECT_EQ(run_created(f, node_with("EyeLike", {{"dtype", Attribute::Int(17)}}), {&in}, {&f8}).rfind(
                exec_error("EyeLike: unsupported element type Float8E4M3FN"), 0),
            0u);
  HostTensor out = HostTensor::filled(DataType::Float32, {3, 4});
  EXPECT_EQ(run_created(f, node_with("EyeLike", {{"dtype", Attribute::Int(7)}}), {&in}, {&out}),
            exec_error("EyeLike: output dtype Float32 does not match expected Int64"));
  // 2^40 has all of its low 32 bits clear, so narrowing it before the check would turn it into 0.
  // The text must show the full number.
  for (int64_t bad : {int64_t{0}, int64_t{27}, int64_t{1} << 40}) {
    EXPECT_EQ(f.create(node_with("EyeLike", {{"dtype", Attribute::Int(bad)}}), {}).error().message(),
              exec_error("EyeLike: invalid dtype " + std::to_string(bad)));
  }
  EXPECT_EQ(f.create(node_with("EyeLike", {{"k", Attribute::Float(1)}}), {}).error().message(),
            exec_error("EyeLike: `k` must be an integer"));
  // [1, 3, 4] has as many elements as the output, so the rank is what gets it refused. [4, 3]
  // below likewise differs in shape but not in size.
  const HostTensor r3 = HostTensor::filled(DataType::Float32, {1, 3, 4});
  EXPECT_EQ(run_created(f, node_with("EyeLike", {}), {&r3}, {&out}), exec_error("EyeLike: input must be rank 2"));
  HostTensor t = HostTensor::filled(DataType::Float32, {4, 3});
  EXPECT_EQ(run_created(f, node_with("EyeLike", {}), {&in}, {&t}), exec_error("EyeLike: output shape must match input"));
}

// The caller gives the element count `n` it expects, and the kernel must arrive at the same one.
// The values are copied out whatever the result, so read them only after an "ok".
template <class T>
std::string range(T start, T limit, T delta, uint64_t n, std::vector<T>* values = nullptr) {
  const HostTensor s = HostTensor::of<T>({}, {start}), l = HostTensor::of<T>({}, {limit}),
                   d = HostTensor::of<T>({}, {delta});
  HostTensor out = HostTensor::filled(tarnel_ep_cpu::dtype::storage_dtype<T>, {n});
  const std::string r = run_kernel(sequence::RangeKernel(), {&s, &l, &d}, {&out});
  if (values) *values = out.values<T>();
  return r;
}

TEST(Range, CountsValuesAndRefusals) {
  std::vector<int64_t> i;
  // The limit is excluded and the count rounds up: 10 / 3 gives 4 elements, the last being 9.
  ASSERT_EQ(range<int64_t>(0, 10, 3, 4, &i), "ok");
  EXPECT_EQ(i, (std::vector<int64_t>{0, 3, 6, 9}));
  ASSERT_EQ(range<int64_t>(10, 0, -3, 4, &i), "ok");
  EXPECT_EQ(i, (std::vector<int64_t>{10, 7, 4, 1}));
  EXPECT_EQ(range<int64_t>(3, 3, 1, 0), "ok");
  // A step that leads away from the limit gives an empty range, just as start equal to limit does.
  // Neither is an error.
  EXPECT_EQ(range<int64_t>(0, 5, -1, 0), "ok");
  std::vector<float> f;
  ASSERT_EQ(range<float>(0, 1, 0.25f, 4, &f), "ok");
  EXPECT_EQ(f, (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
  // Each value from its own index: no drift after many steps.
  ASSERT_EQ(range<float>(1.0f, 1.0f + 1000 * 0.1f, 0.1f, 1000, &f), "ok");
  EXPECT_EQ(f[999], 1.0f + 999.0f * 0.1f);
  std::vector<tarnel_ir::f16> h;
  ASSERT_EQ(range<tarnel_ir::f16>(tarnel_ir::f16::from_f32(1), tarnel_ir::f16::from_f32(2),
                                  tarnel_ir::f16::from_f32(0.5f), 2, &h),
            "ok");
  EXPECT_EQ(h[1].to_f32(), 1.5f);
  // A NaN step also counts as no elements instead of being refused, unlike a zero step.
  EXPECT_EQ(range<float>(0, 1, std::nanf(""), 0), "ok");
  std::vector<int32_t> i32;
  // The span of 47 at step 40 gives two elements. A third would be 2147483680, past the int32
  // maximum, so the count must be settled without stepping beyond the limit.
  ASSERT_EQ(range<int32_t>(2147483600, 2147483647, 40, 2, &i32), "ok");
  EXPECT_EQ(i32, (std::vector<int32_t>{2147483600, 2147483640}));

  const auto inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(range<float>(0, inf, 1, 0), exec_error("Range: element count exceeds addressable memory"));
  // Negative zero compares equal to zero, so it is refused by the same rule.
  EXPECT_EQ(range<float>(0, 1, -0.0f, 0), exec_error("Range: delta must not be zero"));
  // The span is 2^64 - 1, too wide for int64 but just within uint64. The count can therefore be
  // printed, while eight bytes for each element overflows and is reported in words.
  EXPECT_EQ(range<int64_t>(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1, 0),
            exec_error("Range output too large: 18446744073709551615 elements (overflow bytes) exceeds addressable "
                       "limit"));
  EXPECT_EQ(range<int64_t>(0, 4, 1, 3), exec_error("output byte count 24 does not match produced 32"));
  EXPECT_EQ(range<int8_t>(0, 4, 1, 4), exec_error("Range: unsupported dtype Int8"));
  EXPECT_EQ(sequence::int_range_count(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1)
                .value(),
            std::numeric_limits<uint64_t>::max());
  // 2^61 elements of 4 bytes make 2^63, which fits uint64 but is one more than the int64 maximum.
  // The size is refused with its byte count printed as a number.
  EXPECT_EQ(sequence::alloc_range_output(uint64_t{1} << 61, 4).error().message(),
            exec_error("Range output too large: 2305843009213693952 elements (9223372036854775808 bytes) exceeds "
                       "addressable limit"));

  // One element of shape [1] is not a scalar here: the inputs must have rank 0. Compare CumSum,
  // which takes its axis from a one-element tensor of higher rank.
  const HostTensor one = HostTensor::of<int64_t>({1}, {0});
  const HostTensor s = HostTensor::of<int64_t>({}, {0});
  // The three Int32 inputs agree with each other, so the mismatch lies only with the Int64 output.
  const HostTensor s32 = HostTensor::of<int32_t>({}, {0});
  HostTensor out = HostTensor::filled(DataType::Int64, {0});
  EXPECT_EQ(run_kernel(sequence::RangeKernel(), {&one, &s, &s}, {&out}), exec_error("Range: inputs must be scalars"));
  EXPECT_EQ(run_kernel(sequence::RangeKernel(), {&s32, &s32, &s32}, {&out}),
            exec_error("Range: input and output dtypes must match"));
}

// The axis is passed as a rank-0 Int64 input, while the two flags belong to the kernel's
// constructor. Success is checked in here with EXPECT, so a failed run is reported and the output
// still goes back to the caller.
template <class T>
std::vector<T> scan(bool product, bool exclusive, bool reverse, std::vector<uint64_t> dims, std::vector<T> x,
                    int64_t axis = 0) {
  const HostTensor in = HostTensor::of<T>(dims, x);
  const HostTensor a = HostTensor::of<int64_t>({}, {axis});
  HostTensor out = HostTensor::filled(tarnel_ep_cpu::dtype::storage_dtype<T>, dims);
  const std::string r = product ? run_kernel(sequence::CumProdKernel(exclusive, reverse), {&in, &a}, {&out})
                                : run_kernel(sequence::CumSumKernel(exclusive, reverse), {&in, &a}, {&out});
  EXPECT_EQ(r, "ok");
  return out.values<T>();
}

TEST(Cumulative, OrdersAxesAndAccumulators) {
  using V = std::vector<float>;
  const V x = {1, 2, 3, 4};
  EXPECT_EQ(scan<float>(false, false, false, {4}, x), (V{1, 3, 6, 10}));
  // An exclusive scan starts from the identity and leaves out the current element, so the full
  // total of 10 never appears.
  EXPECT_EQ(scan<float>(false, true, false, {4}, x), (V{0, 1, 3, 6}));
  EXPECT_EQ(scan<float>(false, false, true, {4}, x), (V{10, 9, 7, 4}));
  // Reversed and exclusive, each element gets the sum of those after it: 2 + 3 + 4 = 9 comes first
  // and 0 last.
  EXPECT_EQ(scan<float>(false, true, true, {4}, x), (V{9, 7, 4, 0}));
  EXPECT_EQ(scan<float>(true, false, false, {4}, x), (V{1, 2, 6, 24}));
  // For products the identity is 1, so an exclusive scan starts with 1 instead of 0.
  EXPECT_EQ(scan<float>(true, true, false, {4}, x), (V{1, 1, 2, 6}));
  EXPECT_EQ(scan<float>(true, true, true, {4}, x), (V{24, 12, 4, 1}));
  const V m = {1, 2, 3, 4, 5, 6};
  // Along axis 1 the sum starts again in each row. Axis -2 below is axis 0, so there the second
  // row adds the first: 1 + 4, 2 + 5 and 3 + 6.
  EXPECT_EQ(scan<float>(false, false, false, {2, 3}, m, 1), (V{1, 3, 6, 4, 9, 15}));
  EXPECT_EQ(scan<float>(false, false, false, {2, 3}, m, -2), (V{1, 2, 3, 5, 7, 9}));
  // Integer totals wrap around at their own width: one past the int32 maximum becomes the minimum,
  // and 2^63 * 2 becomes 0 in uint64.
  EXPECT_EQ(scan<int32_t>(false, false, false, {2}, {2147483647, 1}), (std::vector<int32_t>{2147483647, -2147483647 - 1}));
  EXPECT_EQ(scan<uint64_t>(true, false, false, {2}, {uint64_t{1} << 63, 2}), (std::vector<uint64_t>{uint64_t{1} << 63, 0}));
  // Half precision cannot hold 2049, so a sum kept in f16 would stick at 2048. Reaching 4096
  // requires a wider accumulator that is rounded only when stored.
  const auto ones = std::vector<tarnel_ir::f16>(4096, tarnel_ir::f16::from_f32(1));
  EXPECT_EQ(scan<tarnel_ir::f16>(false, false, false, {4096}, ones).back().to_f32(), 4096.0f);
}

TEST(Cumulative, Refusals) {
  const HostTensor x = HostTensor::of<float>({2, 2}, {1, 2, 3, 4});
  // The axis may have any rank as long as it holds one element, so [1, 1] is accepted.
  const HostTensor a1 = HostTensor::of<int64_t>({1, 1}, {0});
  const HostTensor a2 = HostTensor::of<int64_t>({2}, {0, 1});
  // The complaint below is about the range and not the type, so an Int32 axis is readable. For
  // rank 2 the value 2 is one too large.
  const HostTensor a_out = HostTensor::of<int32_t>({}, {2});
  const HostTensor i8 = HostTensor::filled(DataType::Int8, {2});
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 2});
  HostTensor h = HostTensor::filled(DataType::Float16, {2, 2});
  HostTensor o8 = HostTensor::filled(DataType::Int8, {2});
  const sequence::CumSumKernel k(false, false);
  EXPECT_EQ(run_kernel(k, {&x, &a1}, {&out}), "ok");
  EXPECT_EQ(run_kernel(k, {&x, &a2}, {&out}), exec_error("CumSum: axis must contain exactly one element"));
  EXPECT_EQ(run_kernel(k, {&x, &a_out}, {&out}), exec_error("CumSum: axis out of range"));
  EXPECT_EQ(run_kernel(k, {&x, &a1}, {&h}), exec_error("CumSum: output dtype must match input"));
  EXPECT_EQ(run_kernel(sequence::CumProdKernel(false, false), {&i8, &a1}, {&o8}),
            exec_error("CumProd: unsupported dtype Int8"));
  // The scan runs along the axis of extent zero. There is no first element to start from, and the
  // kernel must succeed without reading or writing.
  const HostTensor empty = HostTensor::filled(DataType::Float32, {0, 3});
  HostTensor empty_out = HostTensor::filled(DataType::Float32, {0, 3});
  EXPECT_EQ(run_kernel(k, {&empty, &a1}, {&empty_out}), "ok");
}

}  // namespace generators_test
