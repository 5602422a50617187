// try_alloc: a refused allocation becomes a value; every other exception
// stays the fault it is.
#include "ir/try_alloc.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "ir/expect_fault.h"
#include "ir/fault.h"

namespace tarnel_ir {
namespace {

TEST(TryAlloc, RefusalsAreValuesAndFaultsPassThrough) {
  EXPECT_EQ(*try_alloc([] { return std::vector<int>(3, 7); }), std::vector<int>(3, 7));
  int touched = 0;
  EXPECT_TRUE(try_alloc([&] { touched = 1; }).has_value());
  EXPECT_EQ(touched, 1);

  auto refused = try_alloc([]() -> std::vector<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what, "std::bad_alloc");
  // A size beyond what a vector can hold is refused before any allocation.
  auto too_long = try_alloc([] { return std::vector<uint64_t>(std::vector<uint64_t>().max_size() + 1); });
  ASSERT_FALSE(too_long.has_value());
  EXPECT_FALSE(too_long.error().what.empty());

  EXPECT_FAULT(try_alloc([] { fault("broken invariant"); }), "broken invariant");
}

}  // namespace
}  // namespace tarnel_ir
