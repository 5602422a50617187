// Gather: the row-copy route against the general route over every layout, the
// index and axis forms, empty and zero-extent cases, and the failure texts
// (with the output left untouched).
#include <gtest/gtest.h>

#include <limits>

#include "ep_cpu/kernels/indexing/gather.h"
#include "indexing_test_util.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::gather::checked_product;
using tarnel_ep_cpu::kernels::gather::GatherFactory;
using tarnel_ep_cpu::kernels::gather::GatherKernel;

// Reference: output block (o, j) = data block (o, wrapped index j).
std::vector<float> reference(const std::vector<uint64_t>& dims, const std::vector<float>& data, size_t axis,
                             const std::vector<int64_t>& idx) {
  // `outer` counts the blocks before the axis and `inner` the elements after it. For dims [4, 3,
  // 5] and axis 1 they are 4 and 5.
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= dims[i];
  for (size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
  const int64_t d = static_cast<int64_t>(dims[axis]);
  std::vector<float> out;
  for (uint64_t o = 0; o < outer; ++o) {
    for (int64_t j : idx) {
      // A negative index counts from the end, so -1 on an extent of 4 is 3. Nothing is
      // range-checked here, so callers must pass valid indices only.
      const uint64_t v = static_cast<uint64_t>(j < 0 ? j + d : j);
      // For dims [4, 3, 5] and axis 1, block o = 2 with index 1 starts at (2 * 3 + 1) * 5 = 35.
      for (uint64_t e = 0; e < inner; ++e) out.push_back(data[(o * dims[axis] + v) * inner + e]);
    }
  }
  return out;
}

// Every axis, both index types, each layout of data and output: dense views
// at axis 0 take the row-copy route, everything else the general one, and all
// must agree with the reference.
TEST(Gather, RoutesAgreeOverAxesAndLayouts) {
  const std::vector<uint64_t> dims = {4, 3, 5};
  const auto data = sample_values<float>(60, 7);
  // The list suits an extent of 4, using both its ends, 3 and -4, and repeating row 3.
  const std::vector<int64_t> idx = {3, -1, 0, 3, -4, 2};
  for (int64_t axis : {0, 1, 2, -3, -1}) {
    const size_t a = static_cast<size_t>(axis < 0 ? axis + 3 : axis);
    std::vector<int64_t> local;
    for (int64_t j : idx) {
      // The axes have different extents, so indices that do not fit are dropped. Extent 3 keeps
      // -1, 0 and 2, while extents 4 and 5 keep all six.
      if (j < static_cast<int64_t>(dims[a]) && j >= -static_cast<int64_t>(dims[a])) local.push_back(j);
    }
    // The output has the shape of the data, with the extent of the axis replaced by the number of
    // indices.
    std::vector<uint64_t> od = dims;
    od[a] = local.size();
    const auto want = reference(dims, data, a, local);
    for (Layout dl : {Layout::Dense, Layout::EveryOther, Layout::Transposed}) {
      for (Layout ol : {Layout::Dense, Layout::EveryOther}) {
        for (bool wide : {true, false}) {
          SCOPED_TRACE(testing::Message() << "axis " << axis << " data " << layout_name(dl) << " out "
                                          << layout_name(ol) << (wide ? " Int64" : " Int32"));
          auto t = make_tensor<float>(dims, data, dl);
          auto i64t = make_tensor<int64_t>({local.size()}, local, Layout::Dense);
          // The Int32 indices are laid out with gaps while the Int64 ones are dense, so switching
          // the type also tests reading indices through a stride.
          auto i32t = make_tensor<int32_t>({local.size()}, std::vector<int32_t>(local.begin(), local.end()),
                                           Layout::EveryOther);
          const TensorView in[2] = {t->spec.in(), wide ? i64t->spec.in() : i32t->spec.in()};
          // The kernel receives the axis as written, negative or not, and must wrap it itself. The
          // values come back in logical order, so one expected list serves both output layouts.
          auto got = run_into<float>(GatherKernel(axis), in, od, ol);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(*got, want);
        }
      }
    }
  }
}

// Enough rows that the row copy splits over the task runtime, with repeated
// and negative indices landing in different tasks' ranges.
TEST(Gather, LargeRowCopySplitsAcrossTasks) {
  const std::vector<uint64_t> dims = {300, 1000};
  const auto data = sample_values<float>(300 * 1000, 3);
  std::vector<int64_t> idx;
  // Every third index is negative: j = 3 gives -4, which is row 296. The others jump about, j = 10
  // giving 370 % 300 = 70. The lowest is -100, so all are in range.
  for (int64_t j = 0; j < 100; ++j) idx.push_back(j % 3 == 0 ? -1 - j : (j * 37) % 300);
  auto t = make_tensor<float>(dims, data, Layout::Dense);
  auto it = make_tensor<int64_t>({idx.size()}, idx, Layout::Dense);
  auto got = run_into<float>(GatherKernel(0), {idx.size(), 1000}, Layout::Dense, *t, *it);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, reference(dims, data, 0, idx));
}

// Elements are opaque: 1, 2, 8 and 16-byte types move bit for bit.
TEST(Gather, MovesAnyFixedWidthType) {
  // The bytes 2, 3 and 255 are not ordinary bool values. They must arrive unchanged, which rules
  // out reading and rewriting them as true or false.
  auto d8 = bools({3, 2}, {1, 0, 2, 3, 0, 255});
  auto i8 = i64({2}, {2, -3});
  auto o8 = bools({2, 2}, {9, 9, 9, 9});
  ASSERT_EQ(outcome(GatherKernel(0), {d8->spec.in(), i8->spec.in()}, {o8->spec.out()}), "ok");
  // Row 2 comes first, then row 0 from index -3. The fifth byte lies past the four output
  // elements, and its 0 shows that the copy stopped in time.
  EXPECT_EQ(o8->storage, (std::vector<uint8_t>{0, 255, 1, 0, 0}));

  std::vector<uint64_t> c128 = {1, 2, 3, 4, 5, 6};  // three Complex128 elements
  const ViewSpec dc({3}, c128.data(), tarnel_ir::DataType::Complex128);
  // Each 16-byte element spans two words, so the two output elements need four. Index 2 selects
  // words 4 and 5, which hold 5 and 6.
  std::vector<uint64_t> oc(4);
  const ViewSpec out({2}, oc.data(), tarnel_ir::DataType::Complex128);
  auto ic = i64({2}, {2, 0});
  ASSERT_EQ(outcome(GatherKernel(0), {dc.in(), ic->spec.in()}, {out.out()}), "ok");
  EXPECT_EQ(oc, (std::vector<uint64_t>{5, 6, 1, 2}));
}

TEST(Gather, IndexFormsAndEmptyCases) {
  auto data = dense<float>({5, 3}, sample_values<float>(15, 1));
  // A rank-0 index picks one row; the output has its three elements.
  auto scalar = i64({}, {4});
  // Index 4 with three elements per row starts at 4 * 3 = 12. The index adds no dimension of its
  // own, so the output is [3] and not [1, 3].
  auto got = run_into<float>(GatherKernel(0), {3}, Layout::Dense, *data, *scalar);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<float>{data->storage[12], data->storage[13], data->storage[14]}));
  // No indices: nothing to write on either route, whatever the index type.
  auto none = make_tensor<float>({0}, {}, Layout::Dense);
  // Axis 0 takes the row-copy route and axis 1 the general one. The index tensor is Float32, which
  // is refused as soon as it holds an element.
  for (int64_t axis : {0, 1}) {
    auto out = zeroed<float>(axis == 0 ? std::vector<uint64_t>{0, 3} : std::vector<uint64_t>{5, 0});
    EXPECT_EQ(outcome(GatherKernel(axis), {data->spec.in(), none->spec.in()}, {out->spec.out()}), "ok");
  }
  // A zero extent before the axis: the indices are never looked at.
  auto empty_outer = dense<float>({0, 3}, {});
  // Index 7 is far outside the extent of 3, so an "ok" here shows that the range check is skipped
  // when there is nothing to gather.
  auto bad = i64({1}, {7});
  auto out = zeroed<float>({0, 1});
  EXPECT_EQ(outcome(GatherKernel(1), {empty_outer->spec.in(), bad->spec.in()}, {out->spec.out()}), "ok");
}

TEST(Gather, FailuresLeaveTheOutputUntouched) {
  auto data = dense<float>({3, 2}, {1, 2, 3, 4, 5, 6});
  auto empty_axis = dense<float>({0, 2}, {});
  auto scalar_data = dense<float>({}, {1});
  auto f32_idx = dense<float>({1}, {0});
  auto i16_data = dense<int16_t>({3, 2}, {1, 2, 3, 4, 5, 6});
  // `data` is a plain pointer into the tensors created above, which must outlive the table.
  struct Case {
    const char* what;
    int64_t axis;
    const Tensor<float>* data;
    std::vector<int64_t> idx;
    std::vector<uint64_t> out_dims;
    std::string text;
  };
  // The last two cases have valid indices and a wrong output size. On axis 0, two rows of 2 make 4
  // elements against 6 offered. On axis 1, three floats make 12 bytes against 24.
  const Case cases[] = {
      {"below -D", 0, data.get(), {0, -4}, {2, 2}, kExec + "Gather: index -4 out of range for axis dim 3"},
      {"at D", 0, data.get(), {3}, {1, 2}, kExec + "Gather: index 3 out of range for axis dim 3"},
      {"general route", 1, data.get(), {2}, {3, 1}, kExec + "Gather: index 2 out of range for axis dim 2"},
      {"empty axis", 0, empty_axis.get(), {0}, {1, 2}, kExec + "Gather: index 0 out of range for axis dim 0"},
      {"axis", 2, data.get(), {0}, {3, 2}, kExec + "Gather: axis 2 out of range for rank 2"},
      {"axis below", -3, data.get(), {0}, {3, 2}, kExec + "Gather: axis -3 out of range for rank 2"},
      {"rank 0", 0, scalar_data.get(), {0}, {1}, kExec + "Gather: data must have rank >= 1"},
      {"row-copy count", 0, data.get(), {0, 1}, {3, 2},
       kExec + "Gather: axis-0 destination has 6 elements, expected 4 for 2 indices and 2 elements per row"},
      {"general count", 1, data.get(), {0}, {3, 2}, kExec + "output byte count 24 does not match produced 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto idx = i64({c.idx.size()}, c.idx);
    // The output starts at -9, which does not occur in the data, so any element copied before the
    // refusal would show. In the first case index 0 is valid and -4 is not, so all indices must be
    // checked before the first copy.
    auto out = make_tensor<float>(c.out_dims, std::vector<float>(numel(c.out_dims), -9.0f), Layout::Dense);
    EXPECT_EQ(outcome(GatherKernel(c.axis), {c.data->spec.in(), idx->spec.in()}, {out->spec.out()}), c.text);
    // The storage has one element more than the view covers, so the loop stops before the last.
    for (size_t i = 0; i + 1 < out->storage.size(); ++i) EXPECT_EQ(out->storage[i], -9.0f);
  }
  auto out = zeroed<float>({1, 2});
  // The index type is checked before the data's rank and the axis.
  EXPECT_EQ(outcome(GatherKernel(5), {scalar_data->spec.in(), f32_idx->spec.in()}, {out->spec.out()}),
            kView + "index tensor must be Int64 or Int32, got Float32");
  // The index type is wrong here too, but the text is about the output dtype, so that comparison
  // comes before the index type.
  EXPECT_EQ(outcome(GatherKernel(0), {i16_data->spec.in(), f32_idx->spec.in()}, {out->spec.out()}),
            kExec + "Gather: output dtype Float32 must match data dtype Int16");
  EXPECT_EQ(outcome(GatherKernel(0), {data->spec.in()}, {out->spec.out()}),
            kExec + "Gather: expected 2..=2 inputs, got 1");
  // The Float32 index would also be refused, but the number of inputs and outputs is checked
  // before any type.
  EXPECT_EQ(outcome(GatherKernel(0), {data->spec.in(), f32_idx->spec.in()}, {}),
            kExec + "Gather: expected at least 1 output(s), got 0");
}

// The label and the full shape both go into the text. The product here is 2^81, which would wrap
// to 0 if it were not checked.
TEST(Gather, SizeProductsAreChecked) {
  const uint64_t big = uint64_t{1} << 40;
  const std::vector<uint64_t> dims = {big, big, 2};
  EXPECT_EQ(checked_product(dims, "axis-0 row element count").error().message(),
            kExec + "Gather: axis-0 row element count overflowed for shape [1099511627776, 1099511627776, 2]");
  // With no dimensions the product is 1, not 0: a row of rank-1 data is a single element.
  EXPECT_EQ(*checked_product(std::vector<uint64_t>{}, "x"), 1u);
}

// A negative axis is stored as given, because the rank needed to wrap it is known only when the
// kernel runs. A float axis is ignored in favour of the default 0, where EyeLike refuses a float
// `k`.
TEST(Gather, FactoryReadsAnIntegerAxisOnly) {
  auto axis_of = [](const Attrs& a) { return kernel<GatherFactory>(a)->as<GatherKernel>()->axis(); };
  EXPECT_EQ(axis_of({}), 0);
  EXPECT_EQ(axis_of({{"axis", int_attr(-2)}}), -2);
  EXPECT_EQ(axis_of({{"axis", float_attr(1.0f)}}), 0);
}

}  // namespace
