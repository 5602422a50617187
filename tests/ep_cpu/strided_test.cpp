// Strided reads and writes of every storage type, the odometer, and the shared
// unsupported-element-type error.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ep_cpu/dtype.h"
#include "ep_cpu/strided.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "test_views.h"

namespace tarnel_ep_cpu::dtype {
namespace {

using tarnel_test::ViewSpec;

// A distinct, bit-comparable value per index.
template <class T>
T value_of(size_t i) {
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    // Consecutive bit patterns are distinct by construction, whereas converting an integer to a
    // 16-bit float could round two indices to the same value.
    return T::from_bits(static_cast<uint16_t>(0x3C00 + i));
  } else {
    // Adding 1 keeps index 0 away from zero, which the write test uses to recognise untouched
    // gaps. The largest index used is 111, giving 112, which still fits int8_t.
    return static_cast<T>(i + 1);
  }
}
template <class T>
bool same_bits(const T& a, const T& b) {
  // Compares raw bytes, so equal NaN patterns match and 0.0 differs from -0.0, which `==` would
  // judge the other way round.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// An empty fixture: it only carries the type, so that each typed test below runs once for every
// entry in the list.
template <class T>
class StridedTyped : public ::testing::Test {};
using StorageTypes =
    ::testing::Types<bf16, f16, int8_t, double, float, uint8_t, int32_t, uint32_t, int16_t, uint16_t, int64_t, uint64_t>;
TYPED_TEST_SUITE(StridedTyped, StorageTypes);

// dims [2, 3, 2] with odd strides and an element offset: element (a, b, c) is at
// 3 + 17a + 5b + 2c; strides leave gaps that must stay untouched on write.
constexpr uint64_t kOff = 3;
// The highest position is 3 + 17 + 10 + 2 = 32, within the 48-element buffers. The twelve
// positions are all different, so no write hides another.
uint64_t pos(uint64_t a, uint64_t b, uint64_t c) { return kOff + 17 * a + 5 * b + 2 * c; }

TYPED_TEST(StridedTyped, ReadsAndWritesThroughOddStrides) {
  using T = TypeParam;
  constexpr DataType dt = storage_dtype<T>;
  std::vector<T> buf(48);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = value_of<T>(i);
  // The strides count elements, but the view's offset is in bytes, hence the multiplication by the
  // element size.
  ViewSpec spec({2, 3, 2}, {17, 5, 2}, buf.data(), dt, kOff * sizeof(T));

  auto read = read_strided<T>(spec.in());
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 12u);
  // Counts the elements in row-major order, with c changing fastest, which is the order in which
  // the reader must pack them.
  size_t i = 0;
  for (uint64_t a = 0; a < 2; ++a)
    for (uint64_t b = 0; b < 3; ++b)
      for (uint64_t c = 0; c < 2; ++c, ++i) EXPECT_TRUE(same_bits((*read)[i], buf[pos(a, b, c)])) << i;

  std::vector<T> out(48, T{});
  ViewSpec ospec({2, 3, 2}, {17, 5, 2}, out.data(), dt, kOff * sizeof(T));
  std::vector<T> values(12);
  // Starting at 100 keeps the written values apart from the zero fill, so a missed write cannot
  // pass for a correct one.
  for (size_t k = 0; k < 12; ++k) values[k] = value_of<T>(100 + k);
  ASSERT_TRUE(write_strided<T>(ospec.out(), values).has_value());
  std::vector<bool> touched(48, false);
  i = 0;
  for (uint64_t a = 0; a < 2; ++a)
    for (uint64_t b = 0; b < 3; ++b)
      for (uint64_t c = 0; c < 2; ++c, ++i) {
        EXPECT_TRUE(same_bits(out[pos(a, b, c)], values[i])) << i;
        touched[pos(a, b, c)] = true;
      }
  // The view covers 12 of the 48 elements. The other 36 lie before the offset, between the strides
  // or after the end, and must still be zero.
  for (size_t k = 0; k < 48; ++k) {
    if (!touched[k]) {
      EXPECT_TRUE(same_bits(out[k], T{})) << "gap " << k << " was written";
    }
  }
}

TYPED_TEST(StridedTyped, RejectsOtherElementTypes) {
  using T = TypeParam;
  // The view needs a type that differs from T. Float64 does for all but double, which gets Int64
  // instead.
  constexpr DataType other = std::is_same_v<T, double> ? DataType::Int64 : DataType::Float64;
  T x{};
  ViewSpec spec({0}, &x, other);  // empty: the type test still comes first
  auto r = read_strided<T>(spec.in());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), tarnel_ir::cat("invalid tensor view: expected ", storage_dtype<T>, " view, got ",
                                                other));
  // One value is offered to an output of zero elements, so the count is wrong as well. The
  // expected message shows that the type is checked before the count.
  auto w = write_strided<T>(spec.out(), std::span<const T>(&x, 1));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), tarnel_ir::cat("invalid tensor view: expected ", storage_dtype<T>,
                                                " output, got ", other));
}

TEST(StridedTest, RankZeroAndEmptyViews) {
  float buf[3] = {1.5f, 2.5f, 3.5f};
  // With no dimensions a view still holds one element. The byte offset 8 skips two 4-byte floats,
  // so that element is buf[2].
  ViewSpec scalar({}, {}, buf, DataType::Float32, 8);
  auto r = read_strided<float>(scalar.in());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<float>{3.5f});

  const float one[] = {9.0f}, two[] = {1.0f, 2.0f};
  ASSERT_TRUE(write_strided<float>(scalar.out(), one).has_value());
  EXPECT_EQ(buf[2], 9.0f);
  // The number of values must match the element count exactly; a surplus value is an error, not
  // something to ignore.
  auto bad = write_strided<float>(scalar.out(), two);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<EpError::Execution>());
  EXPECT_EQ(bad.error().message(), "kernel execution failed: output element count 1 does not match produced 2");

  // One zero dimension makes the count 2 * 0 = 0, so reading gives an empty list and writing no
  // values succeeds.
  ViewSpec empty({2, 0}, buf, DataType::Float32);
  auto e = read_strided<float>(empty.in());
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->empty());
  EXPECT_TRUE(write_strided<float>(empty.out(), std::span<const float>()).has_value());
  // An empty output is not a free pass: the count check still applies and rejects the single
  // value.
  auto nonempty = write_strided<float>(empty.out(), one);
  ASSERT_FALSE(nonempty.has_value());
  EXPECT_EQ(nonempty.error().message(), "kernel execution failed: output element count 0 does not match produced 1");
  EXPECT_EQ(buf[0], 1.5f);
}

TEST(StridedTest, ValidationComesFirst) {
  // The data pointer is null although the shape asks for two elements. The null check must win
  // over the type check in both directions, since each call also names the wrong type.
  ViewSpec null_data({2}, nullptr, DataType::Int64);
  auto r = read_strided<float>(null_data.in());  // wrong type too, but validation wins
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid tensor view: data pointer is null");
  const float one[] = {1.0f};
  auto w = write_strided<float>(null_data.out(), one);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "invalid tensor view: data pointer is null");
}

TEST(StridedTest, ZeroStrideBroadcastsOnReadAndKeepsLastOnWrite) {
  int32_t buf[4] = {7, 8, 9, 10};
  ViewSpec bcast({3, 2}, {0, 1}, buf, DataType::Int32);
  auto r = read_strided<int32_t>(bcast.in());
  ASSERT_TRUE(r.has_value());
  // Stride 0 keeps every row at the same place, so the offsets run 0, 1, 0, 1, 0, 1 and the pair
  // 7, 8 appears three times.
  EXPECT_EQ(*r, (std::vector<int32_t>{7, 8, 7, 8, 7, 8}));

  const int32_t vals[] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(write_strided<int32_t>(bcast.out(), vals).has_value());
  // The rows 1,2 then 3,4 then 5,6 all land on the first two elements, so the last row remains.
  // This depends on writing in row-major order.
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[1], 6);
  EXPECT_EQ(buf[2], 9);
}

TEST(StridedTest, U8ReaderServesBoolOnRequest) {
  uint8_t buf[2] = {1, 0};
  ViewSpec as_bool({2}, buf, DataType::Bool);
  ViewSpec as_u8({2}, buf, DataType::Uint8);
  // The second argument replaces the type the reader expects; it does not widen it. Asking for
  // Bool therefore rejects Uint8, and leaving it out rejects Bool, though both are stored as one
  // byte.
  auto ok = read_strided<uint8_t>(as_bool.in(), DataType::Bool);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<uint8_t>{1, 0}));
  auto bad = read_strided<uint8_t>(as_u8.in(), DataType::Bool);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid tensor view: expected Bool view, got Uint8");
  auto bad2 = read_strided<uint8_t>(as_bool.in());
  ASSERT_FALSE(bad2.has_value());
  EXPECT_EQ(bad2.error().message(), "invalid tensor view: expected Uint8 view, got Bool");
}

// A broadcast view can claim more elements than any list can hold; that is a
// fault of the caller, raised before anything is allocated.
TEST(StridedTest, ImpossibleCountIsACapacityFault) {
  int64_t one = 1;
  // 2^61 elements of 8 bytes make 2^64 bytes, just past what 64 bits can count. Stride 0 lets a
  // single integer stand behind all of them.
  ViewSpec huge({1ull << 61}, {0}, &one, DataType::Int64);
  EXPECT_THROW((void)read_strided<int64_t>(huge.in()), tarnel_ir::Fault);
}

// Rank 10 exceeds the walker's inline index; offsets must still match the
// explicit sum over the odometer positions.
TEST(StridedTest, HighRankWalkMatchesOdometer) {
  std::vector<uint64_t> dims{2, 1, 3, 1, 2, 2, 1, 2, 1, 3};
  // Axes of length 1 have strides such as 7, 9 and 3 on purpose: their index stays 0, so these
  // values must not enter any offset.
  std::vector<uint64_t> strides{1000, 7, 300, 0, 50, 20, 9, 5, 3, 1};
  std::vector<uint64_t> index(dims.size(), 0), expected;
  // The body runs before the first advance because the all-zero index is itself a position, and
  // `next_index` returns false once it wraps back to it.
  do {
    uint64_t off = 0;
    for (size_t a = 0; a < dims.size(); ++a) off += index[a] * strides[a];
    expected.push_back(off);
  } while (strided::next_index(dims, index));
  std::vector<uint64_t> got;
  strided::for_each_offset(dims, strides, [&](uint64_t i, uint64_t off) {
    // The walker's first argument must be the running element number, without gaps, so a caller
    // can use it as an index into packed data.
    EXPECT_EQ(i, got.size());
    got.push_back(off);
  });
  EXPECT_EQ(got, expected);
  // The product of the dimensions, 2 * 3 * 2 * 2 * 2 * 3, is 144.
  EXPECT_EQ(got.size(), 144u);
}

TEST(NextIndexTest, WalksRowMajorAndWraps) {
  const std::vector<uint64_t> shape{2, 3};
  std::vector<uint64_t> idx{0, 0};
  std::vector<std::vector<uint64_t>> seen;
  while (strided::next_index(shape, idx)) seen.push_back(idx);
  // Only five of the six positions appear, because the loop advances before it records and so
  // leaves out the starting {0, 0}.
  EXPECT_EQ(seen, (std::vector<std::vector<uint64_t>>{{0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  // The call that returns false also resets the index to zeros, so the same vector can start
  // another walk.
  EXPECT_EQ(idx, (std::vector<uint64_t>{0, 0}));

  const std::vector<uint64_t> with_zero{2, 0};
  // The zero-length axis cannot advance, so the step carries into the first axis. A true result
  // therefore does not prove that the shape has any elements.
  EXPECT_TRUE(strided::next_index(with_zero, idx));
  EXPECT_EQ(idx, (std::vector<uint64_t>{1, 0}));
  EXPECT_FALSE(strided::next_index(with_zero, idx));

  std::vector<uint64_t> untouched{5};
  // Without axes there is nothing to advance, and the surplus index entry is left alone. An index
  // shorter than the shape is a fault instead, as checked below.
  EXPECT_FALSE(strided::next_index({}, untouched));
  EXPECT_EQ(untouched[0], 5u);

  std::vector<uint64_t> short_index{0};
  EXPECT_THROW(strided::next_index(shape, short_index), tarnel_ir::Fault);
}

TEST(UnsupportedDtypeTest, FillsTheTemplate) {
  EpError e = unsupported_dtype("Mod", DataType::Int32);
  ASSERT_TRUE(e.is<EpError::Execution>());
  // Compares the stored text itself. For the Execution errors above, `message()` begins with
  // "kernel execution failed: ", which is not part of this field.
  EXPECT_EQ(e.get_if<EpError::Execution>()->message,
            "Mod: unsupported element type Int32 (WHAT: this CPU kernel was asked to run Mod on a Int32 tensor). "
            "WHY: ONNX does not define Mod for Int32, or arithmetic on it is not implemented by this execution "
            "provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. Float32) before Mod, or run the op on "
            "an EP that implements Int32.");
}

}  // namespace
}  // namespace tarnel_ep_cpu::dtype
