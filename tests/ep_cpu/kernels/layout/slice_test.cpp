// Slice: the per-axis plan (clamping, negative steps, repeated axes, the
// errors), execute over block and strided walks, and the view form.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/layout/slice.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::slice::slice_plan;
using tarnel_ep_cpu::kernels::slice::SliceAxisPlan;
using tarnel_ep_cpu::kernels::slice::SliceKernel;
using tarnel_ir::DataType;

// The limits serve as open ends and as extreme steps. Negating kMin does not fit in int64_t, so a
// count for a backward step cannot rest on a plain -step.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SlicePlan, ClampingStepsAndErrors) {
  struct Case {
    std::vector<uint64_t> extents;
    // Parallel lists: entry i of each describes one slice, and lists of unequal length are
    // refused.
    std::vector<int64_t> starts, ends, axes, steps;
    // One entry per input axis, in the order start, step, count; axes that are not named keep
    // their full extent.
    std::vector<SliceAxisPlan> plan;  // empty when `error` is set
    std::string error;
  };
  // On extent 5 an end of -1 means 4, so 1 to 4 gives three elements. A forward start of 10 clamps
  // to 5 and selects none, while a backward start of kMax clamps to 4, the last element. Backward
  // from 4, an end of kMin lies before element 0, so all five are taken. Step 2 from 0 visits 0, 2
  // and 4. Axis -1 of rank 3 is axis 2. Where axis 0 is named twice, the first entry alone would
  // give {0, 1, 6}; the second narrows it to {2, 1, 2}.
  const std::vector<Case> cases = {
      {{5}, {1}, {-1}, {0}, {1}, {{1, 1, 3}}, ""},
      {{5}, {-1}, {kMin}, {0}, {-1}, {{4, -1, 5}}, ""},
      {{5}, {10}, {20}, {0}, {1}, {{5, 1, 0}}, ""},
      {{5}, {0}, {5}, {0}, {2}, {{0, 2, 3}}, ""},
      {{5}, {0}, {kMax}, {0}, {kMax}, {{0, kMax, 1}}, ""},
      {{5}, {kMax}, {kMin}, {0}, {kMin}, {{4, kMin, 1}}, ""},
      {{2, 3, 4}, {1}, {3}, {-1}, {1}, {{0, 1, 2}, {0, 1, 3}, {1, 1, 2}}, ""},
      {{6}, {0, 2}, {6, 4}, {0, 0}, {1, 1}, {{2, 1, 2}}, ""},
      {{0}, {0}, {-1}, {0}, {-1}, {{0, -1, 0}}, ""},
      {{5}, {0}, {5}, {0}, {0}, {}, "Slice: step must be non-zero"},
      {{2, 3, 4}, {0}, {1}, {3}, {1}, {}, "Slice: axis 3 out of range for rank 3"},
      {{5}, {0, 1}, {1}, {0}, {1}, {}, "Slice: starts/ends/axes/steps length mismatch"},
  };
  for (const Case& c : cases) {
    auto plan = slice_plan(c.extents, c.starts, c.ends, c.axes, c.steps);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the assertion fails, so error() is not called
      // on a plan that succeeded.
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      EXPECT_EQ(*plan, c.plan);
    } else {
      // This has to stop the test on failure, because the next line reads the error, which exists
      // only without a plan.
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message(), exec_error(c.error));
    }
  }
}

// Each value equals its own row-major position, so expected results can be read as source
// positions.
std::vector<int32_t> iota(size_t n) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(SliceKernel, BlocksStepsAndStridedInput) {
  const HostTensor data = HostTensor::of<int32_t>({4, 256}, iota(1024));
  const HostTensor starts = HostTensor::of<int64_t>({1}, {1});
  const HostTensor ends = HostTensor::of<int64_t>({1}, {3});
  HostTensor rows = HostTensor::filled(DataType::Int32, {2, 256});
  // No axes are passed, so the single range applies to axis 0: rows 1 and 2 of 256 elements, which
  // are the values 256 to 767.
  ASSERT_EQ(run_kernel(SliceKernel(), {&data, &starts, &ends}, {&rows}), "ok");
  const std::vector<int32_t> all = iota(1024);
  EXPECT_EQ(rows.values<int32_t>(), std::vector<int32_t>(all.begin() + 256, all.begin() + 768));

  // A middle axis: each outer row copies its adjacent blocks as one.
  const HostTensor cube = HostTensor::of<int32_t>({2, 4, 8}, iota(64));
  const HostTensor axis1 = HostTensor::of<int64_t>({1}, {1});
  HostTensor middle = HostTensor::filled(DataType::Int32, {2, 2, 8});
  ASSERT_EQ(run_kernel(SliceKernel(), {&cube, &starts, &ends, &axis1}, {&middle}), "ok");
  // One outer row of the cube is 4 * 8 = 32 elements. Its middle rows 1 and 2 are the values 8 to
  // 23, and those of the second outer row start at 32 + 8 = 40.
  std::vector<int32_t> want_middle(all.begin() + 8, all.begin() + 24);
  want_middle.insert(want_middle.end(), all.begin() + 40, all.begin() + 56);
  EXPECT_EQ(middle.values<int32_t>(), want_middle);

  // Both axes backwards, every other column, starts and ends as Int32.
  const HostTensor small = HostTensor::of<int32_t>({3, 4}, iota(12));
  const HostTensor s32 = HostTensor::of<int32_t>({2}, {-1, 3});
  // With 3 rows, -10 still lies before row 0 after adding the extent, so the backward walk
  // includes row 0. On the columns the end 0 is exclusive and the walk takes 3 and 1. Row 2
  // therefore yields 11 and 9.
  const HostTensor e32 = HostTensor::of<int32_t>({2}, {-10, 0});
  const HostTensor axes = HostTensor::of<int64_t>({2}, {0, 1});
  const HostTensor steps = HostTensor::of<int64_t>({2}, {-1, -2});
  HostTensor back = HostTensor::filled(DataType::Int32, {3, 2});
  ASSERT_EQ(run_kernel(SliceKernel(), {&small, &s32, &e32, &axes, &steps}, {&back}), "ok");
  EXPECT_EQ(back.values<int32_t>(), (std::vector<int32_t>{11, 9, 7, 5, 3, 1}));

  // The same input read through transposed strides.
  HostTensor cm = HostTensor::of<int32_t>({3, 4}, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11});
  // Index (r, c) lies at r + 3 * c, so (1, 2) reads position 7, which holds 6, the same value as
  // in the dense tensor.
  cm.spec.strides = {1, 3};
  HostTensor back2 = HostTensor::filled(DataType::Int32, {3, 2});
  ASSERT_EQ(run_kernel(SliceKernel(), {&cm, &s32, &e32, &axes, &steps}, {&back2}), "ok");
  EXPECT_EQ(back2.values<int32_t>(), back.values<int32_t>());

  // An empty selection writes nothing and succeeds.
  const HostTensor far = HostTensor::of<int64_t>({1}, {10});
  const HostTensor farther = HostTensor::of<int64_t>({1}, {20});
  HostTensor none = HostTensor::filled(DataType::Int32, {0, 256});
  EXPECT_EQ(run_kernel(SliceKernel(), {&data, &far, &farther}, {&none}), "ok");
}

// Every other element, from an even and an odd start, over row lengths around
// the vector widths of 2- and 4-byte elements, two rows so that the second
// starts where the first's selection ends.
TEST(SliceKernel, EveryOtherElement) {
  for (const uint64_t len : {1, 2, 3, 31, 32, 33, 63, 64, 65, 66, 127, 130, 301}) {
    for (const int64_t start : {0, 1}) {
      // Length 1 with start 1 would select nothing, so that pair is left out.
      if (static_cast<uint64_t>(start) >= len) continue;
      const HostTensor starts = HostTensor::of<int64_t>({1}, {start});
      const HostTensor ends = HostTensor::of<int64_t>({1}, {static_cast<int64_t>(len)});
      const HostTensor axes = HostTensor::of<int64_t>({1}, {1});
      const HostTensor steps = HostTensor::of<int64_t>({1}, {2});
      // Half the remaining length, rounded up: length 33 gives 17 elements from start 0 and 16
      // from start 1.
      const uint64_t per_row = (len - static_cast<uint64_t>(start) + 1) / 2;
      std::vector<int32_t> want;
      for (uint64_t r = 0; r < 2; ++r) {
        for (uint64_t k = 0; k < per_row; ++k) want.push_back(static_cast<int32_t>(r * len + start + 2 * k));
      }
      const HostTensor d32 = HostTensor::of<int32_t>({2, len}, iota(2 * len));
      HostTensor o32 = HostTensor::filled(DataType::Int32, {2, per_row});
      ASSERT_EQ(run_kernel(SliceKernel(), {&d32, &starts, &ends, &axes, &steps}, {&o32}), "ok");
      EXPECT_EQ(o32.values<int32_t>(), want) << "Int32, length " << len << ", start " << start;
      // The largest value is 2 * 301 - 1 = 601, so the data and the narrowed expectation both fit
      // int16_t exactly.
      std::vector<int16_t> i16(2 * len);
      std::iota(i16.begin(), i16.end(), int16_t{0});
      const HostTensor d16 = HostTensor::of<int16_t>({2, len}, i16);
      HostTensor o16 = HostTensor::filled(DataType::Int16, {2, per_row});
      ASSERT_EQ(run_kernel(SliceKernel(), {&d16, &starts, &ends, &axes, &steps}, {&o16}), "ok");
      EXPECT_EQ(o16.values<int16_t>(), std::vector<int16_t>(want.begin(), want.end()))
          << "Int16, length " << len << ", start " << start;
    }
  }
}

TEST(SliceKernel, ErrorTexts) {
  const HostTensor data = HostTensor::of<float>({5}, {1, 2, 3, 4, 5});
  const HostTensor s = HostTensor::of<int64_t>({1}, {0});
  const HostTensor fs = HostTensor::of<float>({1}, {0});
  HostTensor out = HostTensor::filled(DataType::Float32, {5});
  EXPECT_EQ(run_kernel(SliceKernel(), {&data}, {&out}), exec_error("Slice: expected 3..=5 inputs, got 1"));
  // Three inputs satisfy the count, so the refusal comes from reading the Float32 starts as
  // indices.
  EXPECT_EQ(run_kernel(SliceKernel(), {&data, &fs, &s}, {&out}),
            view_error("index tensor must be Int64 or Int32, got Float32"));
  HostTensor small = HostTensor::filled(DataType::Float32, {4});
  const HostTensor e = HostTensor::of<int64_t>({1}, {5});
  // The range 0 to 5 selects all five elements, 20 bytes, while the output has room for four.
  EXPECT_EQ(run_kernel(SliceKernel(), {&data, &s, &e}, {&small}),
            exec_error("output byte count 16 does not match produced 20"));
}

TEST(SliceKernel, ViewForm) {
  HostTensor data = HostTensor::filled(DataType::Float32, {4, 6});
  data.spec.byte_offset = 16;
  const HostTensor starts = HostTensor::of<int64_t>({2}, {1, 5});
  const HostTensor ends = HostTensor::of<int64_t>({2}, {3, 0});
  const HostTensor axes = HostTensor::of<int64_t>({2}, {0, 1});
  // Each step scales the input's stride, {6, 1} here, giving 6 and -2. Strides are kept as
  // unsigned values, so the backward one is expected in its wrapped form.
  const HostTensor steps = HostTensor::of<int64_t>({2}, {1, -2});
  std::vector<tarnel_ep_api::TensorView> in = {data.in(), starts.in(), ends.in(), axes.in(), steps.in()};
  const auto v = SliceKernel().view_outputs(in, {}, 1);
  ASSERT_TRUE(v.has_value());
  // Rows 1..2, columns 5, 3, 1: offset (1 * 6 + 5) elements past the input's own.
  EXPECT_EQ((*v)[0], (tarnel_ep_api::OutputView{{2, 3}, {6, static_cast<uint64_t>(-2)}, 0, 16 + 11 * 4}));
  const HostTensor far = HostTensor::of<int64_t>({2}, {10, 0});
  in[1] = far.in();
  EXPECT_FALSE(SliceKernel().view_outputs(in, {}, 1).has_value());  // a zero count
  // Only the data and the starts remain, fewer than the three inputs the kernel needs;
  // view_outputs answers with no view instead of an error text.
  in.resize(2);
  EXPECT_FALSE(SliceKernel().view_outputs(in, {}, 1).has_value());
}

}  // namespace
