// The readers of small integer inputs, DimVec and contiguous strides.
#include "ep_plugin/output_shape_rules.h"
#include "ir/text.h"
#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

// Works on a copy: the extents and bytes stay, and only the pointer that view() hands out becomes
// null. A reader's null check can thus be tested apart from its element count.
In null(In in) {
  in.null_data = true;
  return in;
}

// Success maps to a marker text, so a reader that wrongly accepts its input fails the comparison
// instead of having error() called on a result that holds a value.
template <class T>
std::string error_of(const ShapeResult<T>& r) {
  return r.has_value() ? std::string("<success>") : r.error().message();
}

TEST(ShapeValues, ReadI64Tensor) {
  // The view borrows from `in`, which dies with the call, so the result must own its values.
  auto read = [](In in) { return read_i64_tensor(in.view()); };
  EXPECT_EQ(read(I64({3, -1, 7})), (std::vector<int64_t>{3, -1, 7}));
  // With no extents the element count is the empty product, 1, so a rank-0 tensor yields one
  // value.
  EXPECT_EQ(read(I64({5}, std::vector<uint64_t>{})), (std::vector<int64_t>{5}));
  EXPECT_EQ(read(I64({1, 2, 3, 4, 5, 6}, std::vector<uint64_t>{2, 3})), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  // Strided views are read element by element: a transposed 2x3 and a
  // broadcast (stride 0) vector.
  EXPECT_EQ(read(strided(I64({1, 2, 3, 4, 5, 6}), {3, 2}, {1, 3})), (std::vector<int64_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(read(strided(I64({9}), {4}, {0})), (std::vector<int64_t>{9, 9, 9, 9}));
  // The extent here is 0, yet this reader still refuses a null pointer. read_i64_vec accepts the
  // same input below.
  EXPECT_EQ(error_of(read(null(I64({})))), "tensor data pointer is null");
  // Int32 is refused here, while read_i64_vec and read_scalar_i64 widen it.
  EXPECT_EQ(error_of(read(I32({1}))), "expected Int64 tensor, got Int32");
  EXPECT_EQ(read(on(I64({1}), DeviceId{DeviceType::Mlx, 0})), (std::vector<int64_t>{1}));
  EXPECT_EQ(error_of(read(on(I64({1}), kCuda))),
            "shape operand is on DeviceId { device_type: Cuda, index: 0 }, which the plugin host cannot dereference; "
            "the device EP must decline this value-driven shape rule or provide an explicit bounded metadata transfer");
  // 2^32 * 2^32 is 2^64, one past the uint64_t range, and would wrap to 0. The count has to be
  // refused before any read, since only one value is stored.
  EXPECT_EQ(error_of(read(strided(I64({1}), {uint64_t{1} << 32, uint64_t{1} << 32}, {}))),
            "shape operand element count overflow");
}

TEST(ShapeValues, ReadI64VecAndScalar) {
  // The label becomes the start of each error message, so the expected texts below depend on it.
  auto vec = [](In in) { return read_i64_vec(in.view(), "Tile repeats"); };
  EXPECT_EQ(vec(I32({-5, 7})), (std::vector<int64_t>{-5, 7}));
  // Strides count elements, not bytes: stride 2 over three entries picks indexes 0, 2 and 4.
  EXPECT_EQ(vec(strided(I32({1, 0, 2, 0, 3, 0}), {3}, {2})), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(vec(null(I64({}))), std::vector<int64_t>{});  // nothing to read, so no pointer needed
  EXPECT_EQ(error_of(vec(null(I64({1})))), "Tile repeats has a null data pointer");
  // Uint64 has the width of Int64 but is still refused, so the check is on the type and not on the
  // size.
  EXPECT_EQ(error_of(vec(T({2}, DataType::Uint64))), "Tile repeats must be Int32 or Int64, got Uint64");
  EXPECT_EQ(error_of(vec(on(I64({1}), kCuda))),
            "Tile repeats is on DeviceId { device_type: Cuda, index: 0 }, which the host cannot read during shape "
            "inference. An EP with device-resident inputs must copy it to the host before Compute.");

  auto scalar = [](In in) { return read_scalar_i64(in.view(), "DFT axis"); };
  // Only the first element is read; the 9 after it is ignored and is not an error.
  EXPECT_EQ(scalar(I64({-2, 9})), -2);
  EXPECT_EQ(scalar(I32({-3}, std::vector<uint64_t>{})), -3);
  // The fixture keeps padding bytes behind an empty vector, so the pointer is valid and this error
  // comes from the element count alone.
  EXPECT_EQ(error_of(scalar(I64({}))), "DFT axis holds no element");
  EXPECT_EQ(error_of(scalar(null(I64({1})))), "DFT axis has a null data pointer");
  EXPECT_EQ(error_of(scalar(T({}, DataType::Int16))), "DFT axis must be Int32 or Int64, got Int16");
  EXPECT_EQ(error_of(scalar(on(I64({1}), kCuda))),
            "DFT axis is on DeviceId { device_type: Cuda, index: 0 }, which the host cannot read during shape "
            "inference. An EP with device-resident inputs must copy it to the host before Compute.");
}

TEST(ShapeValues, CountTrue) {
  auto count = [](In in) { return count_true(in.view()); };
  // The result lists the positions of the true entries, not how many there are. Any nonzero byte
  // counts as true, so the 2 at index 4 is included.
  EXPECT_EQ(count(Bools({0, 1, 1, 0, 2})), (std::vector<uint64_t>{1, 2, 4}));
  // The view sees bytes 0, 2 and 4, which hold 1, 0, 1. The positions returned are those within
  // the view, 0 and 2, not the byte offsets 0 and 4.
  EXPECT_EQ(count(strided(Bools({1, 0, 0, 1, 1, 0}), {3}, {2})), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(count(Bools({})), std::vector<uint64_t>{});
  // A rank-0 condition gives no positions even though its byte is 1, unlike the integer readers,
  // which take empty extents as one element.
  EXPECT_EQ(count(strided(Bools({1}), {}, {})), std::vector<uint64_t>{});
  EXPECT_EQ(error_of(count(I64({1}))), "Compress: condition must be Bool, got Int64");
  EXPECT_EQ(error_of(count(null(Bools({1})))), "Compress: condition has a null data pointer");
  EXPECT_EQ(error_of(count(on(Bools({1}), kCuda))),
            "Compress: condition is on DeviceId { device_type: Cuda, index: 0 }, which the host cannot read during "
            "shape inference. Compress needs the condition's values to size its output; an EP with device-resident "
            "inputs must copy it to the host before Compute.");
}

TEST(ShapeValues, DimVecInlineAndHeap) {
  const std::vector<uint64_t> eight{1, 2, 3, 4, 5, 6, 7, 8}, nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Eight entries are the most that fit inline; the ninth forces the heap form.
  const DimVec a = DimVec::from_slice(eight), b = DimVec::from_slice(nine);
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_EQ(std::vector<uint64_t>(b.begin(), b.end()), nine);

  DimVec grown = a;
  grown.push_back(9);  // spills to the heap with its entries intact
  EXPECT_FALSE(grown.is_inline());
  EXPECT_EQ(grown, b);
  EXPECT_NE(grown, a);

  EXPECT_EQ(tarnel_ir::cat(DimVec{2, 3}), "[2, 3]");
  EXPECT_EQ(tarnel_ir::cat(DimVec{}), "[]");
}

// Every copy and move between every pair of forms (empty, inline, exactly
// full inline, spilled) leaves the destination with the source's entries, a
// copied source as it was, and the destination free to grow on its own.
TEST(ShapeValues, DimVecCopiesAndMovesBetweenInlineAndHeapForms) {
  // Entries are pushed one at a time, so the longer lists cross from inline to heap while being
  // built. `first` keeps source entries (from 100) apart from the old destination entries (from
  // 7), so a leftover shows up.
  auto list_of = [](size_t n, uint64_t first) {
    DimVec v;
    for (size_t i = 0; i < n; ++i) v.push_back(first + i);
    return v;
  };
  auto entries = [](const DimVec& v) { return std::vector<uint64_t>(v.begin(), v.end()); };
  // kInline and kInline + 1 sit on either side of the spill, where a wrong choice of form would
  // show.
  const size_t sizes[] = {0, 3, DimVec::kInline, DimVec::kInline + 1, 20};
  for (size_t from : sizes) {
    for (size_t to : sizes) {
      SCOPED_TRACE(::testing::Message() << from << " entries over " << to);
      const DimVec source = list_of(from, 100);
      // A plain vector snapshot, so the checks do not rely on DimVec's own equality.
      const std::vector<uint64_t> want = entries(source);

      EXPECT_EQ(entries(DimVec(source)), want);
      // A separate copy is moved from, because `source` is const and is needed again; what the
      // moved-from list holds afterwards is not checked.
      DimVec moved_from = source;
      EXPECT_EQ(entries(DimVec(std::move(moved_from))), want);

      DimVec assigned = list_of(to, 7);
      assigned = source;
      EXPECT_EQ(entries(assigned), want);
      DimVec move_assigned = list_of(to, 7);
      DimVec donor = source;
      move_assigned = std::move(donor);
      EXPECT_EQ(entries(move_assigned), want);

      // If the copy shared storage with `source`, growing it could disturb the original, so both
      // are compared after the push.
      assigned.push_back(1);
      std::vector<uint64_t> longer = want;
      longer.push_back(1);
      EXPECT_EQ(entries(assigned), longer);
      EXPECT_EQ(entries(source), want);
    }
  }
}

TEST(ShapeValues, ContiguousStrides) {
  // Built from the last axis back: 1, then 4, then 3 * 4 = 12. The first extent, 2, does not enter
  // any stride.
  EXPECT_EQ(contiguous_strides(std::vector<uint64_t>{2, 3, 4}), (DimVec{12, 4, 1}));
  // A zero extent is multiplied in as it is: 1, then 3, then 0 * 3 = 0.
  EXPECT_EQ(contiguous_strides(std::vector<uint64_t>{2, 0, 3}), (DimVec{0, 3, 1}));
  EXPECT_EQ(contiguous_strides(std::vector<uint64_t>{5}), (DimVec{1}));
  EXPECT_TRUE(contiguous_strides(std::vector<uint64_t>{}).empty());
  // Nine axes exceed the inline capacity, so the result must spill without losing an entry.
  EXPECT_EQ(contiguous_strides(std::vector<uint64_t>{1, 1, 1, 1, 1, 1, 1, 1, 2}).size(), 9u);

  // Written over one list in turn, as a reused record is: whatever it held
  // before (longer, shorter, on the heap) leaves nothing behind.
  const std::vector<std::vector<uint64_t>> shapes{
      {2, 3, 4, 5, 6, 7, 8}, {9}, {}, {1, 2, 1, 2, 1, 2, 1, 2, 3}, {4, 5}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {3, 0, 2}};
  // Declared outside the loop so that each pass starts with the previous result still in it; the
  // order of `shapes` makes it shrink, empty and grow again.
  DimVec reused;
  for (const auto& dims : shapes) {
    contiguous_strides_into(dims, reused);
    EXPECT_EQ(reused, contiguous_strides(dims)) << tarnel_ir::list_text(dims);
    EXPECT_TRUE(same_dims(reused, contiguous_strides(dims)));
  }
  // A shared prefix is not enough: the lengths must match too.
  EXPECT_FALSE(same_dims(DimVec{1, 2}, DimVec{1, 2, 3}));
  EXPECT_FALSE(same_dims(DimVec{1, 2, 3}, DimVec{1, 2, 4}));
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
