// Reading known values from stored tensors and the per-element value arithmetic.
#include "shape_inference/shape_data.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarnel_shape_inference {
namespace {

// Checks how ShapeData decodes raw tensor bytes into known element values, and how binary_element
// combines two such values. Tests turn literals into bytes with bytes_of, pass them to from_tensor
// with a type and dims, and unwrap the integers through consts. An empty optional means that the
// tensor was refused or the operation has no known result.
template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// Requires every element to be a constant, because the result of as_const() is dereferenced
// unchecked. The symbolic element in ScalarAndVector is compared as a DimExpr instead.
std::vector<int64_t> consts(const ShapeData& d) {
  std::vector<int64_t> out;
  for (const auto& v : d.ints) out.push_back(*v.as_const());
  return out;
}

TEST(ShapeDataTest, ReadsIntegerElementsWithTheirSignedness) {
  struct Case { DataType dt; std::vector<uint8_t> bytes; int64_t value; };
  // The byte 0xFF must read as -1 for Int8 but 255 for Uint8. Values are held as int64_t, so
  // UINT64_MAX keeps its bits and turns into -1, while the largest Uint32 fits unchanged.
  const Case cases[] = {
      {DataType::Int64, bytes_of<int64_t>({7}), 7},
      {DataType::Uint64, bytes_of<uint64_t>({UINT64_MAX}), -1},
      {DataType::Int8, {0xFF}, -1},
      {DataType::Uint8, {0xFF}, 255},
      {DataType::Bool, {0x01}, 1},
      {DataType::Int16, bytes_of<int16_t>({-300}), -300},
      {DataType::Uint16, bytes_of<uint16_t>({65535}), 65535},
      {DataType::Int32, bytes_of<int32_t>({-5}), -5},
      {DataType::Uint32, bytes_of<uint32_t>({4294967295u}), 4294967295},
  };
  for (const Case& k : cases) {
    // Empty dims describe a scalar, so exactly one element is read.
    auto d = ShapeData::from_tensor(k.dt, {}, k.bytes);
    ASSERT_TRUE(d.has_value()) << k.dt;
    EXPECT_TRUE(d->dims.empty());
    EXPECT_EQ(consts(*d), std::vector<int64_t>{k.value}) << k.dt;
    EXPECT_FALSE(d->floats.has_value());
    EXPECT_EQ(d->dtype, k.dt);
  }
}

TEST(ShapeDataTest, SizeAndTypeLimits) {
  // Holds enough bytes for 1025 Int32 elements, so the refusal of `n1025` below comes from the
  // element limit of 1024 and not from short data.
  std::vector<uint8_t> many(1025 * 4);
  const uint64_t n1024[] = {1024}, n1025[] = {1025}, one_by_one[] = {1, 1}, three[] = {3};
  auto d = ShapeData::from_tensor(DataType::Int32, n1024, many);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ints.size(), 1024u);
  EXPECT_EQ(d->dims, std::vector<uint64_t>{1024});
  EXPECT_FALSE(ShapeData::from_tensor(DataType::Int32, n1025, many).has_value());
  // Rank 2 is refused even though there is just one element.
  EXPECT_FALSE(ShapeData::from_tensor(DataType::Int32, one_by_one, many).has_value());
  EXPECT_FALSE(ShapeData::from_tensor(DataType::Float16, {}, many).has_value());
  EXPECT_FALSE(ShapeData::from_tensor(DataType::String, {}, many).has_value());
  // Three Int64 elements need 24 bytes; one byte less is refused.
  EXPECT_FALSE(ShapeData::from_tensor(DataType::Int64, three, std::vector<uint8_t>(23)).has_value());
}

TEST(ShapeDataTest, ReadsFloats) {
  const uint64_t three[] = {3};
  // The fourth value lies beyond the three elements that the dims declare and must be ignored.
  std::vector<uint8_t> f = bytes_of<float>({1.5f, 2.0f, -1.0f, 99.0f});
  EXPECT_FALSE(ShapeData::from_tensor(DataType::Float32, three, std::span(f).first(8)).has_value());
  auto d = ShapeData::from_tensor(DataType::Float32, three, f);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->ints.empty());
  EXPECT_EQ(*d->floats, (std::vector<double>{1.5, 2.0, -1.0}));
  // The byte vector is a temporary that is gone after this statement, so the checks below rely on
  // `s` holding decoded values of its own.
  auto s = ShapeData::from_tensor(DataType::Float64, {}, bytes_of<double>({1.5}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s->floats, std::vector<double>{1.5});
  EXPECT_TRUE(s->dims.empty());
}

TEST(ShapeDataTest, ScalarAndVector) {
  auto s = ShapeData::scalar(DataType::Int64, DimExpr::constant(4));
  EXPECT_TRUE(s.is_scalar());
  EXPECT_EQ(consts(s), std::vector<int64_t>{4});
  auto v = ShapeData::vector(DataType::Int32, {DimExpr::constant(1), DimExpr::symbol(SymbolId(3))});
  EXPECT_EQ(v.dims, std::vector<uint64_t>{2});
  EXPECT_EQ(v.ints[1], DimExpr::symbol(SymbolId(3)));
  EXPECT_FALSE(v.floats.has_value());
}

TEST(ShapeDataTest, ElementArithmetic) {
  const DimExpr n = DimExpr::symbol(SymbolId(9));
  auto k = [](int64_t v) { return DimExpr::constant(v); };
  struct Case { const char* op; DimExpr a, b; std::optional<DimExpr> out; };
  // Division is known only when exact: 6 / 3 gives 2, 6 / 4 gives nothing. Max with a symbol
  // cannot be decided. Overflow yields an opaque value instead of wrapping, and operator names are
  // case-sensitive.
  const Case cases[] = {
      {"Add", k(2), k(4), k(6)},
      {"Sub", k(2), k(4), k(-2)},
      {"Mul", n, k(2), DimExpr::mul(n, k(2))},
      {"Div", k(6), k(4), std::nullopt},
      {"Div", k(6), k(3), k(2)},
      {"Min", k(6), k(3), k(3)},
      {"Max", k(6), k(3), k(6)},
      {"Max", n, k(1), std::nullopt},
      {"Add", k(INT64_MAX), k(1), DimExpr::opaque_value()},
      {"Pow", k(2), k(3), std::nullopt},
      {"add", k(2), k(3), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(binary_element(c.op, c.a, c.b), c.out) << c.op << " " << c.a << " " << c.b;
}

}  // namespace
}  // namespace tarnel_shape_inference
