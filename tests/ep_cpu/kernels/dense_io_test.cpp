// Operand bytes without staging: when an input is borrowed in place, when an
// output is written in place, and that an output reaching into an input's
// memory (by any strides, negative ones included) is staged so the result is
// the same as with separate buffers.
#include <gtest/gtest.h>

#include <numeric>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/slice.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::DenseInput;
using tarnel_ep_cpu::kernels::DenseOutput;
using tarnel_ep_cpu::kernels::views_meet;
using tarnel_ir::DataType;

TEST(DenseIo, BorrowsAndWritesInPlaceOnlyWhenSafe) {
  HostTensor a = HostTensor::of<int32_t>({2, 3}, {0, 1, 2, 3, 4, 5});
  const auto dense = DenseInput::of(a.in());
  ASSERT_TRUE(dense.has_value());
  EXPECT_EQ(dense->data(), a.bytes.data());
  HostTensor cm = a;
  cm.spec.strides = {1, 2};
  const auto copied = DenseInput::of(cm.in());
  ASSERT_TRUE(copied.has_value());
  EXPECT_NE(copied->data(), cm.bytes.data());
  EXPECT_EQ(std::vector<uint8_t>(copied->bytes().begin(), copied->bytes().end()),
            HostTensor::of<int32_t>({6}, {0, 2, 4, 1, 3, 5}).bytes);

  HostTensor out = HostTensor::filled(DataType::Int32, {6});
  const tarnel_ep_api::TensorView ins[] = {a.in()};
  EXPECT_TRUE(DenseOutput::in_place(out.out(), 24, ins));
  EXPECT_FALSE(DenseOutput::in_place(out.out(), 20, ins));  // another size: the writer reports it
  HostTensor alias = a;
  alias.spec.data = a.bytes.data();
  EXPECT_FALSE(DenseOutput::in_place(alias.out(), 24, ins));
}

TEST(DenseIo, ViewsMeetByTheirReach) {
  std::vector<float> buf(64);
  struct Case {
    ViewSpec a, b;
    bool meet;
  };
  const std::vector<Case> cases = {
      {ViewSpec({4}, buf.data(), DataType::Float32), ViewSpec({4}, buf.data() + 4, DataType::Float32), false},
      {ViewSpec({5}, buf.data(), DataType::Float32), ViewSpec({4}, buf.data() + 4, DataType::Float32), true},
      // Every other element of the first 8 against elements 8..: apart.
      {ViewSpec({4}, {2}, buf.data(), DataType::Float32), ViewSpec({4}, buf.data() + 8, DataType::Float32), false},
      // A backward view (stride -1) starting at element 10 reaches down to 7.
      {ViewSpec({4}, {static_cast<uint64_t>(-1)}, buf.data() + 10, DataType::Float32),
       ViewSpec({2}, buf.data() + 6, DataType::Float32), true},
      {ViewSpec({4}, {static_cast<uint64_t>(-1)}, buf.data() + 10, DataType::Float32),
       ViewSpec({2}, buf.data() + 5, DataType::Float32), false},
      // No element: meets nothing.
      {ViewSpec({0}, buf.data(), DataType::Float32), ViewSpec({4}, buf.data(), DataType::Float32), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(views_meet(cases[i].a.in(), cases[i].b.out()), cases[i].meet) << i;
}

// A Slice whose output is written over its own input's bytes still selects
// from the input as it was.
TEST(DenseIo, OutputOverItsInputIsStaged) {
  std::vector<int32_t> v(12);
  std::iota(v.begin(), v.end(), 0);
  HostTensor data = HostTensor::of<int32_t>({12}, v);
  const HostTensor starts = HostTensor::of<int64_t>({1}, {11});
  const HostTensor ends = HostTensor::of<int64_t>({1}, {-100});
  const HostTensor axes = HostTensor::of<int64_t>({1}, {0});
  const HostTensor steps = HostTensor::of<int64_t>({1}, {-2});
  HostTensor alias = data;
  alias.spec.data = data.bytes.data();
  alias.spec.dims = {6};
  alias.spec.strides = {1};
  ASSERT_EQ(run_kernel(tarnel_ep_cpu::kernels::slice::SliceKernel(), {&data, &starts, &ends, &axes, &steps}, {&alias}),
            "ok");
  const std::vector<int32_t> got = data.values<int32_t>();
  EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 6), (std::vector<int32_t>{11, 9, 7, 5, 3, 1}));
}

}  // namespace
