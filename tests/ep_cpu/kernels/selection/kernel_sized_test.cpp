// NonMaxSuppression and Unique, the kernels that size their own outputs:
// their selections and groupings (zero, one and many rows), the requested-slot
// rules of execute_kernel_sized, plain execute against shaped outputs, and the
// failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/indexing/indexing_test_util.h"
#include "ep_cpu/kernels/selection/non_max_suppression.h"
#include "ep_cpu/kernels/selection/unique.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_api::KernelSizedOutput;
using tarnel_ep_cpu::kernels::selection::NonMaxSuppressionFactory;
using tarnel_ep_cpu::kernels::selection::NonMaxSuppressionKernel;
using tarnel_ep_cpu::kernels::unique::UniqueFactory;
using tarnel_ep_cpu::kernels::unique::UniqueKernel;

// Reads an output's raw bytes back as elements. T has to be the type the kernel produced, because
// the dtype is not checked here and a wrong T would regroup the bytes into other numbers. Copying
// with memcpy needs no alignment from the byte buffer, and the empty check avoids handing memcpy a
// null pointer from an empty vector.
template <class T>
std::vector<T> values_of(const KernelSizedOutput& o) {
  std::vector<T> v(o.bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), o.bytes.data(), o.bytes.size());
  return v;
}

// Six unit boxes, two opposite corners each, in three clusters that do not meet: 0 to 2, 3 and 4,
// and 5 alone. Within a cluster, a shift of 0.1 leaves an overlap of 0.9 over a union of 1.1,
// about 0.82; boxes 1 and 2 are 0.2 apart, giving 0.8 / 1.2, about 0.67. The thresholds used in
// the tests are chosen around these two ratios.
const std::vector<float> kBoxes = {0, 0, 1, 1, 0, 0.1f, 1, 1.1f, 0, -0.1f, 1, 0.9f, 0, 10, 1, 11, 0, 10.1f, 1, 11.1f,
                                   0, 100, 1, 101};
// By falling score the boxes come in the order 3, 0, 1, 2, 4, 5, so the best box of each cluster
// is 3, 0 and 5.
const std::vector<float> kScores = {0.9f, 0.75f, 0.6f, 0.95f, 0.5f, 0.3f};

// One call's inputs, with defaults that select three rows. The dims are kept apart from the
// values, so a test that changes the number of boxes must change both. Emptying an optional leaves
// that input out of the call.
struct NmsInputs {
  std::vector<float> boxes = kBoxes, scores = kScores;
  std::vector<uint64_t> boxes_dims = {1, 6, 4}, scores_dims = {1, 1, 6};
  std::optional<int64_t> max_boxes = 3;
  std::optional<float> iou = 0.5f, score = 0.0f;
};

// Rows as a flat list, or the error text.
std::string nms(uint64_t center_point_box, const NmsInputs& n, std::vector<int64_t>* rows) {
  // All five tensors are built even when an optional is empty; the 0 put in its place is never
  // passed on. The one-element inputs mix rank 0 and shape [1], so both scalar forms are
  // exercised.
  auto b = dense<float>(n.boxes_dims, n.boxes);
  auto s = dense<float>(n.scores_dims, n.scores);
  auto m = i64({1}, {n.max_boxes.value_or(0)});
  auto iou = dense<float>({}, {n.iou.value_or(0)});
  auto sc = dense<float>({1}, {n.score.value_or(0)});
  // Inputs are matched by position, so an absent limit or overlap threshold still needs a null
  // view to hold its slot. The score threshold comes last and is instead dropped from the list,
  // which covers the other way of omitting an input.
  std::vector<TensorView> in = {b->spec.in(), s->spec.in(), n.max_boxes ? m->spec.in() : TensorView{},
                                n.iou ? iou->spec.in() : TensorView{}};
  if (n.score) in.push_back(sc->spec.in());
  auto out = NonMaxSuppressionKernel(center_point_box).execute_kernel_sized(in, {true});
  // On failure the caller's rows keep their previous contents, so check for "ok" before comparing
  // them.
  if (!out) return out.error().message();
  EXPECT_EQ((*out)[0]->dtype, tarnel_ir::DataType::Int64);
  EXPECT_EQ((*out)[0]->dims.size(), 2u);
  *rows = values_of<int64_t>(*(*out)[0]);
  return "ok";
}

TEST(NonMaxSuppression, SelectsByScoreAndOverlap) {
  std::vector<int64_t> rows;
  NmsInputs n;
  ASSERT_EQ(nms(0, n, &rows), "ok");
  // Each row is batch, class, box. Box 3 (0.95) is taken first and removes 4, then box 0 (0.9)
  // removes 1 and 2 at 0.82 > 0.5, and box 5 meets nothing.
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 0, 3, 0, 0, 0, 0, 0, 5}));
  // The centre-point encoding of the same boxes, and corners given in either order.
  NmsInputs centred;
  // Here a box is x centre, y centre, width, height, while the corner form puts y first. Box 1,
  // with corners (0, 0.1) and (1, 1.1), becomes 0.6, 0.5, 1, 1.
  centred.boxes = {0.5f, 0.5f, 1, 1, 0.6f, 0.5f, 1, 1, 0.4f, 0.5f, 1, 1, 10.5f, 0.5f, 1, 1, 10.6f, 0.5f, 1, 1,
                   100.5f, 0.5f, 1, 1};
  ASSERT_EQ(nms(1, centred, &rows), "ok");
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 0, 3, 0, 0, 0, 0, 0, 5}));
  NmsInputs flipped;
  for (size_t i = 0; i < kBoxes.size(); i += 4) {
    // Swaps the two corners of each box: elements 2 and 3 go to places 0 and 1, and 0 and 1 go to
    // 2 and 3. Box 1 turns from 0, 0.1, 1, 1.1 into 1, 1.1, 0, 0.1, so the kernel has to order the
    // coordinates itself.
    for (size_t j : {2, 3, 0, 1}) flipped.boxes.at(i + (j + 2) % 4) = kBoxes[i + j];
  }
  ASSERT_EQ(nms(0, flipped, &rows), "ok");
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 0, 3, 0, 0, 0, 0, 0, 5}));
}

TEST(NonMaxSuppression, ZeroOneAndManyRows) {
  struct Case {
    const char* what;
    NmsInputs in;
    size_t rows;
  };
  // Starts each case from the defaults, so a case states just what it changes.
  auto with = [](auto change) {
    NmsInputs n;
    change(n);
    return n;
  };
  // Cases that probe suppression raise the limit to 6, the number of boxes, so the limit cannot be
  // what cuts the result. With 0.95 all six stay since the largest overlap is about 0.82; with no
  // threshold one box per cluster is left. The score test is strict: 0.95 drops even box 3, and
  // 0.92 keeps it alone.
  const Case cases[] = {
      {"max boxes absent", with([](NmsInputs& n) { n.max_boxes.reset(); }), 0},
      {"max boxes 0", with([](NmsInputs& n) { n.max_boxes = 0; }), 0},
      {"no boxes", with([](NmsInputs& n) { n.boxes.clear(), n.scores.clear(), n.boxes_dims = {1, 0, 4}, n.scores_dims = {1, 1, 0}; }), 0},
      {"a score equal to the threshold is out", with([](NmsInputs& n) { n.score = 0.95f; }), 0},
      {"one box above the threshold", with([](NmsInputs& n) { n.score = 0.92f; }), 1},
      {"a NaN threshold keeps one per class", with([](NmsInputs& n) { n.iou = kNaN, n.max_boxes = 6; }), 1},
      {"a zero threshold suppresses any overlap", with([](NmsInputs& n) { n.iou.reset(), n.max_boxes = 6; }), 3},
      {"a high threshold suppresses nothing", with([](NmsInputs& n) { n.iou = 0.95f, n.max_boxes = 6; }), 6},
      {"no score threshold", with([](NmsInputs& n) { n.score.reset(); }), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> rows;
    ASSERT_EQ(nms(0, c.in, &rows), "ok");
    // The list is flat with three numbers per row.
    EXPECT_EQ(rows.size(), 3 * c.rows);
  }
  // Equal scores take the lower box first; two identical empty boxes both
  // stay, and so do boxes that only touch, under a zero threshold.
  NmsInputs tie;
  // Boxes 0 and 1 are the same point, on a corner of box 2, and box 3 begins at the edge where box
  // 2 ends. Every shared area is therefore zero, which an absent threshold does not suppress.
  tie.boxes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 2, 1};
  tie.scores = {0.5f, 0.5f, 0.5f, 0.5f};
  tie.boxes_dims = {1, 4, 4};
  tie.scores_dims = {1, 1, 4};
  tie.iou.reset();
  tie.max_boxes = 4;
  std::vector<int64_t> rows;
  ASSERT_EQ(nms(0, tie, &rows), "ok");
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3}));
  // NaN scores are never selected; two classes of two batches keep their order.
  NmsInputs two;
  two.boxes = {0, 0, 1, 1, 0, 2, 1, 3, 0, 0, 1, 1, 0, 2, 1, 3};
  two.boxes_dims = {2, 2, 4};
  // Scores run by batch, then class, then box. Batch 0 has {0.1, NaN} and {0.2, 0.3}; batch 1 has
  // {0.4, 0.5} and a class of NaNs that yields no row.
  two.scores = {0.1f, kNaN, 0.2f, 0.3f, 0.4f, 0.5f, kNaN, kNaN};
  two.scores_dims = {2, 2, 2};
  ASSERT_EQ(nms(0, two, &rows), "ok");
  // The limit of 3 applies per class, so five rows in total are allowed. Within a class the higher
  // score comes first, hence box 1 before box 0 in three-number rows 2 and 4.
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0}));
}

TEST(NonMaxSuppression, SlotsShapesAndFailures) {
  auto b = dense<float>({1, 6, 4}, kBoxes);
  auto s = dense<float>({1, 1, 6}, kScores);
  auto m = i64({}, {3});
  auto m32 = dense<int32_t>({}, {3});
  auto pair = dense<float>({2}, {0.5f, 0.5f});
  const NonMaxSuppressionKernel k(0);
  auto sized = [&](std::vector<TensorView> in, std::vector<bool> requested) {
    auto r = k.execute_kernel_sized(in, requested);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(sized({b->spec.in(), s->spec.in()}, {false}),
            kExec + "NonMaxSuppression: required selected_indices output must be present; got requested slots [false]");
  // The request must be exactly one wanted slot; a surplus slot is refused with the same text as
  // an unwanted one.
  EXPECT_EQ(sized({b->spec.in(), s->spec.in()}, {true, true}),
            kExec + "NonMaxSuppression: required selected_indices output must be present; got requested slots [true, true]");
  EXPECT_EQ(sized({b->spec.in()}, {true}), kExec + "NonMaxSuppression: expected 2..=5 inputs, got 1");
  EXPECT_EQ(sized({b->spec.in(), TensorView{}}, {true}),
            kExec + "NonMaxSuppression: required boxes and scores inputs must be present");
  EXPECT_EQ(sized({b->spec.in(), s->spec.in(), m32->spec.in()}, {true}),
            kExec + "NonMaxSuppression: max_output_boxes_per_class must be Int64, got Int32");
  EXPECT_EQ(sized({b->spec.in(), s->spec.in(), m->spec.in(), m->spec.in()}, {true}),
            kExec + "NonMaxSuppression: iou_threshold must be Float32, got Int64");
  EXPECT_EQ(sized({b->spec.in(), s->spec.in(), m->spec.in(), pair->spec.in()}, {true}),
            kExec + "NonMaxSuppression iou_threshold: expected a Float32 scalar");
  // The scores tensor stands in for the boxes: its rank is right, but its last dimension is 6 and
  // not 4.
  EXPECT_EQ(sized({s->spec.in(), s->spec.in()}, {true}),
            kExec + "NonMaxSuppression: boxes must have shape [batch, spatial_dimension, 4], got [1, 1, 6]");
  EXPECT_EQ(sized({b->spec.in(), b->spec.in()}, {true}),
            kExec + "NonMaxSuppression: scores shape [1, 6, 4] must be [batch, classes, spatial_dimension] matching "
                    "boxes shape [1, 6, 4]");
  auto neg = i64({1}, {-1});
  EXPECT_EQ(sized({b->spec.in(), s->spec.in(), neg->spec.in()}, {true}),
            kExec + "NonMaxSuppression: max_output_boxes_per_class must be non-negative");
  // A copy of the boxes view with just the device changed. It goes in slot 4 behind an absent slot
  // 3, so the text also shows that absent inputs still count in the numbering. Its shape is no
  // scalar either, so the device must be checked before the score threshold's shape.
  TensorView gpu = b->spec.in();
  gpu.device = tarnel_ir::DeviceId{tarnel_ir::DeviceType::Cuda, 0};
  EXPECT_TRUE(sized({b->spec.in(), s->spec.in(), m->spec.in(), TensorView{}, gpu}, {true})
                  .starts_with(kExec + "NonMaxSuppression: kernel-sized output execution is host-only, but input slot 4 is on"));

  // Plain execute: exactly the produced shape.
  auto good = zeroed<int64_t>({3, 3}, Layout::EveryOther);
  // The strided output makes execute honour the view's strides when it stores the rows. Both
  // thresholds are omitted here, and the zero overlap default still leaves boxes 3, 0 and 5.
  EXPECT_EQ(outcome(k, {b->spec.in(), s->spec.in(), m->spec.in()}, {good->spec.out()}), "ok");
  EXPECT_EQ(good->logical(), (std::vector<int64_t>{0, 0, 3, 0, 0, 0, 0, 0, 5}));
  // A larger buffer is refused too: the row count must match exactly, with no padding.
  EXPECT_EQ(outcome(k, {b->spec.in(), s->spec.in(), m->spec.in()}, {zeroed<int64_t>({4, 3})->spec.out()}),
            kExec + "NonMaxSuppression: selected_indices output must be Int64 with shape [3, 3], got [4, 3] with "
                    "dtype Int64");
  EXPECT_EQ(build<NonMaxSuppressionFactory>({{"center_point_box", int_attr(2)}}).error().message(),
            kExec + "NonMaxSuppression: center_point_box must be 0 or 1, got 2");
  EXPECT_TRUE(kernel<NonMaxSuppressionFactory>({{"center_point_box", float_attr(1)}})->has_kernel_sized_outputs());
}

// The four outputs in slot order: Y with its shape, the first index of each group, the group of
// each input item, and the group sizes.
struct Groups {
  std::vector<uint64_t> y_dims;
  std::vector<float> y;
  std::vector<int64_t> first, inverse, counts;
};

// Asks for all four slots and feeds a transposed layout, so the kernel must read by strides rather
// than in memory order. A failed call is reported here and returns empty groups, which keeps the
// caller from dereferencing an error. Y is read as floats, so other types need a direct call.
Groups unique(const UniqueKernel& k, const std::vector<uint64_t>& dims, const std::vector<float>& x) {
  auto t = make_tensor<float>(dims, x, Layout::Transposed);
  auto out = k.execute_kernel_sized(std::vector<TensorView>{t->spec.in()}, {true, true, true, true});
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return {};
  return {(*out)[0]->dims, values_of<float>(*(*out)[0]), values_of<int64_t>(*(*out)[1]),
          values_of<int64_t>(*(*out)[2]), values_of<int64_t>(*(*out)[3])};
}

TEST(Unique, GroupsSortedAndInFirstOccurrenceOrder) {
  const std::vector<float> x = {2, 1, 1, 3, 4, 3};
  Groups g = unique(UniqueKernel(std::nullopt, true), {6}, x);
  EXPECT_EQ(g.y, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(g.first, (std::vector<int64_t>{1, 0, 3, 4}));
  // Looking up Y at these positions rebuilds the input: 1, 0, 0, 2, 3, 2 gives 2, 1, 1, 3, 4, 3.
  EXPECT_EQ(g.inverse, (std::vector<int64_t>{1, 0, 0, 2, 3, 2}));
  EXPECT_EQ(g.counts, (std::vector<int64_t>{2, 1, 2, 1}));
  // Unsorted, groups are numbered as they first appear, so 2 becomes group 0 and the first indices
  // rise.
  g = unique(UniqueKernel(std::nullopt, false), {6}, x);
  EXPECT_EQ(g.y, (std::vector<float>{2, 1, 3, 4}));
  EXPECT_EQ(g.first, (std::vector<int64_t>{0, 1, 3, 4}));
  EXPECT_EQ(g.inverse, (std::vector<int64_t>{0, 1, 1, 2, 3, 2}));
  EXPECT_EQ(g.counts, (std::vector<int64_t>{1, 2, 2, 1}));
  // NaNs form one group above every number; -0 and +0 one group shown by the first.
  g = unique(UniqueKernel(std::nullopt, true), {5}, {kNaN, 1, kNaN, -0.0f, 0.0f});
  ASSERT_EQ(g.y.size(), 3u);
  // Equality cannot tell -0 from +0 and fails for NaN against itself, so both are tested by their
  // bits or class.
  EXPECT_TRUE(std::signbit(g.y[0]));
  EXPECT_TRUE(std::isnan(g.y[2]));
  EXPECT_EQ(g.first, (std::vector<int64_t>{3, 1, 0}));
  EXPECT_EQ(g.counts, (std::vector<int64_t>{2, 1, 2}));
}

TEST(Unique, SlicesAlongAnAxis) {
  Groups g = unique(UniqueKernel(0, true), {3, 3}, {1, 0, 0, 1, 0, 0, 2, 3, 4});
  EXPECT_EQ(g.y_dims, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(g.y, (std::vector<float>{1, 0, 0, 2, 3, 4}));
  EXPECT_EQ(g.inverse, (std::vector<int64_t>{0, 0, 1}));
  // Columns compared top to bottom; Y keeps the rows.
  g = unique(UniqueKernel(-1, true), {2, 3}, {2, 1, 2, 5, 9, 5});
  // The columns are (2, 5), (1, 9) and (2, 5). Two are distinct and (1, 9) sorts first, so column
  // 1 maps to group 0 and the others to group 1.
  EXPECT_EQ(g.y_dims, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(g.y, (std::vector<float>{1, 2, 9, 5}));
  EXPECT_EQ(g.inverse, (std::vector<int64_t>{1, 0, 1}));
  // Empty slices are all equal.
  g = unique(UniqueKernel(1, true), {0, 3}, {});
  // Three columns without elements fall into one group of three: Y has one column yet still holds
  // no values.
  EXPECT_EQ(g.y_dims, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(g.inverse, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(g.counts, (std::vector<int64_t>{3}));
}

TEST(Unique, ZeroOneAndManyItems) {
  Groups g = unique(UniqueKernel(std::nullopt, true), {0}, {});
  EXPECT_EQ(g.y_dims, (std::vector<uint64_t>{0}));
  EXPECT_TRUE(g.first.empty() && g.inverse.empty() && g.counts.empty());
  // A rank 0 input is treated as one item, and Y comes back with shape [1].
  g = unique(UniqueKernel(std::nullopt, true), {}, {7});
  EXPECT_EQ(g.y_dims, (std::vector<uint64_t>{1}));
  EXPECT_EQ(g.counts, (std::vector<int64_t>{1}));
  // Integer orders: signed and unsigned.
  auto i8 = dense<int8_t>({2}, {1, -1});
  auto out = UniqueKernel(std::nullopt, true).execute_kernel_sized(std::vector<TensorView>{i8->spec.in()}, {true});
  // -1 and 255 share the byte 0xFF, so the two checks together show that the order follows the
  // type and not the raw bytes.
  EXPECT_EQ(values_of<int8_t>(*(*out)[0]), (std::vector<int8_t>{-1, 1}));
  auto u8 = dense<uint8_t>({2}, {255, 1});
  out = UniqueKernel(std::nullopt, true).execute_kernel_sized(std::vector<TensorView>{u8->spec.in()}, {true, false});
  EXPECT_EQ(values_of<uint8_t>(*(*out)[0]), (std::vector<uint8_t>{1, 255}));
  // An unrequested slot keeps its place in the result but holds nothing.
  EXPECT_FALSE((*out)[1].has_value());
}

TEST(Unique, SlotsViewsAndFailures) {
  auto x = dense<float>({2, 3}, {1, 2, 1, 2, 1, 2});
  const UniqueKernel flat(std::nullopt, true);
  auto sized = [&](const UniqueKernel& k, std::vector<TensorView> in, std::vector<bool> requested) {
    auto r = k.execute_kernel_sized(in, requested);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(sized(flat, {x->spec.in()}, {false, true}), kExec + "Unique: required output Y (slot 0) is absent");
  EXPECT_EQ(sized(flat, {x->spec.in()}, {true, true, true, true, true}),
            kExec + "Unique: expected 1 input and 1..=4 output slots, got 1 inputs and 5 slots");
  EXPECT_EQ(sized(UniqueKernel(2, true), {x->spec.in()}, {true}), kExec + "Unique: axis 2 is out of range for rank 2");
  // The text reports the axis after the rank is added: -3 + 2 = -1.
  EXPECT_EQ(sized(UniqueKernel(-3, true), {x->spec.in()}, {true}), kExec + "Unique: axis -1 is out of range for rank 2");
  TensorView gpu = x->spec.in();
  gpu.device = tarnel_ir::DeviceId{tarnel_ir::DeviceType::Cuda, 1};
  EXPECT_TRUE(sized(flat, {gpu}, {true}).starts_with(kExec + "Unique: kernel-sized output execution is host-only"));
  // Plain execute: views must match the produced outputs; absent slots skipped.
  auto y = zeroed<float>({2});
  auto counts = zeroed<int64_t>({2}, Layout::EveryOther);
  // The absent slots keep counts at position 3. Flattened, the input is 1, 2 three times over, so
  // Y needs two elements and both counts are 3.
  EXPECT_EQ(outcome(flat, {x->spec.in()}, {y->spec.out(), TensorMut::absent_slot(), TensorMut::absent_slot(),
                                           counts->spec.out()}),
            "ok");
  EXPECT_EQ(counts->logical(), (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(outcome(flat, {x->spec.in()}, {zeroed<float>({3})->spec.out()}),
            kExec + "Unique: Y must have dtype Float32 and shape [2], got Float32[3]");
  EXPECT_EQ(build<UniqueFactory>({{"sorted", int_attr(2)}}).error().message(),
            kExec + "Unique: `sorted` must be 0 or 1, got 2");
  EXPECT_EQ(build<UniqueFactory>({{"axis", float_attr(0)}}).error().message(), kExec + "Unique: `axis` must be an integer");
}

}  // namespace
