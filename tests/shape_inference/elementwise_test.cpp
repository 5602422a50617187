// Known values through two-input arithmetic.
#include "shape_inference/handlers/elementwise.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"

namespace tarnel_shape_inference::handlers::elementwise {
namespace {

using namespace tarnel_shape_inference::test;

std::string combine(const char* op, const NodeIo& a, const NodeIo& b) {
  auto r = binary_shape_data(op, a.shape_data ? &*a.shape_data : nullptr, b.shape_data ? &*b.shape_data : nullptr);
  if (!r) return "none";
  NodeIo io;
  io.shape_data = std::move(*r);
  return render(std::vector<NodeIo>{io}).substr(2);  // drop the "- " of the missing type
}

TEST(BinaryShapeDataTest, PairsElements) {
  const Sym n{1};
  struct Case { const char* op; NodeIo a, b; const char* expected; };
  const Case cases[] = {
      {"Add", values({2, 3}), values({4, 5}), "={6, 8}"},
      {"Sub", scalar(10), values({1, 2}), "={9, 8}"},
      {"Sub", values({1, 2}), scalar(10), "={-9, -8}"},
      {"Div", values({6, 8}), scalar(2), "={3, 4}"},
      {"Div", values({6, 7}), scalar(2), "none"},
      {"Mul", scalar(n), scalar(2), "=2*s1"},
      {"Max", scalar(n), scalar(1), "none"},
      {"Min", values({3}), values({5}), "={3}"},
      {"Add", values({1, 2}), values({1, 2, 3}), "none"},
      {"Add", float_values({1.0}), values({1}), "none"},
      {"Pow", values({2}), values({3}), "none"},
      {"Add", values({1}), unknown(), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(combine(c.op, c.a, c.b), c.expected) << c.op;
  const NodeIo a = values({1}), b = scalar(1, DataType::Int32);
  auto typed = binary_shape_data("Add", &*a.shape_data, &*b.shape_data);
  EXPECT_EQ(typed->dtype, DataType::Int64);  // the element type of the first input
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::elementwise
