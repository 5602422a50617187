// A node's kept view answer: a call whose inputs differ from the kept ones in
// anything a view is placed by (extents, strides, offsets, the values of a
// small integer operand) or whose output shape differs asks the kernel again;
// one that differs only in the values of its data gets the kept answer.
#include "ep_plugin/view_memo.h"

#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

// Dense strides for the extents, as the binding's views carry them.
In dense(In in) {
  in.strides.assign(in.dims.size(), 1);
  for (size_t a = in.dims.size(); a-- > 1;) in.strides[a - 1] = in.strides[a] * in.dims[a];
  return in;
}

In dense_f32(std::vector<float> v, std::vector<uint64_t> dims) { return dense(values(v, dims, DataType::Float32)); }
In shape(std::vector<int64_t> v) { return dense(I64(std::move(v))); }

// An answer made from the inputs themselves, so a kept answer for other
// inputs shows: the offset adds up the integer operands' values and the
// data's byte offset.
ViewMemo::Answer answer_of(std::span<const TensorView> inputs) {
  uint64_t sum = inputs[0].byte_offset;
  for (const TensorView& v : inputs.subspan(1))
    for (size_t i = 0; i < v.dims[0]; ++i) sum += static_cast<uint64_t>(v.typed<int64_t>()[i]);
  return {0, sum};
}

TEST(ViewMemo, AsksAgainWhenWhatPlacesTheViewChanges) {
  struct Call {
    std::vector<In> inputs;
    std::vector<uint64_t> out_shape;
    uint64_t byte_offset = 0;  // of the data input
    bool asks;
  };
  const In data = dense_f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const In other_values = dense_f32({9, 9, 9, 9, 9, 9}, {2, 3});
  const Call calls[] = {
      {{data, shape({3, 2})}, {3, 2}, 0, true},
      {{data, shape({3, 2})}, {3, 2}, 0, false},
      {{other_values, shape({3, 2})}, {3, 2}, 0, false},
      {{data, shape({2, 3})}, {2, 3}, 0, true},        // an operand's values
      {{data, shape({2, 3})}, {6}, 0, true},           // the output shape
      {{data, shape({2, 3})}, {6}, 16, true},          // the data's offset
      {{strided(data, {2, 3}, {1, 2}), shape({2, 3})}, {6}, 16, true},  // its strides
      {{data, shape({2, 3}), shape({1})}, {6}, 16, true},               // one more input
      {{data, shape({2, 3}), shape({1})}, {6}, 16, false},
  };
  ViewMemo memo;
  for (size_t c = 0; c < std::size(calls); ++c) {
    const Call& call = calls[c];
    Inputs in(call.inputs);
    std::vector<TensorView> views(in.views().begin(), in.views().end());
    views[0].byte_offset = call.byte_offset;
    int asked = 0;
    const auto got = memo.get(views, call.out_shape, [&] {
      ++asked;
      return std::optional<ViewMemo::Answer>(answer_of(views));
    });
    EXPECT_EQ(asked, call.asks ? 1 : 0) << "call " << c;
    ASSERT_TRUE(got) << "call " << c;
    EXPECT_EQ(*got, answer_of(views)) << "call " << c;
  }
}

TEST(ViewMemo, KeepsNoAnswerAsWellAndNothingItCannotCompare) {
  ViewMemo memo;
  Inputs in({dense_f32({1, 2}, {2}), shape({2})});
  int asked = 0;
  auto none = [&] {
    ++asked;
    return std::optional<ViewMemo::Answer>();
  };
  EXPECT_FALSE(memo.get(in.views(), std::vector<uint64_t>{2}, none));
  EXPECT_FALSE(memo.get(in.views(), std::vector<uint64_t>{2}, none));
  EXPECT_EQ(asked, 1);

  // An integer operand that cannot be read in place, or is too large to
  // keep, leaves every call asking; large integer data is no operand.
  const std::vector<int64_t> many(40, 1);
  struct Case {
    const char* name;
    std::vector<In> inputs;
    bool kept;
  } cases[] = {
      {"operand on a device", {dense_f32({1, 2}, {2}), on(shape({2}), kCuda)}, false},
      {"operand past the kept size", {dense_f32({1, 2}, {2}), shape(many)}, false},
      {"integer data past the kept size", {shape(many), shape({2})}, true},
  };
  for (const Case& c : cases) {
    ViewMemo m;
    Inputs views(c.inputs);
    asked = 0;
    for (int i = 0; i < 2; ++i) m.get(views.views(), std::vector<uint64_t>{2}, none);
    EXPECT_EQ(asked, c.kept ? 1 : 2) << c.name;
    EXPECT_EQ(m.holds(), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
