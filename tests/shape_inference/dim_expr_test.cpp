// Canonical form, overflow to opaque, and exact division of dimension expressions.
#include "shape_inference/dim_expr.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnel_shape_inference {
namespace {

// Exercises dimension expressions, which are polynomials over symbols with 64-bit coefficients, by
// comparing their stored canonical terms. Small helpers build constants and symbols and map the
// usual operators onto the named functions, so the cases read as algebra. Fixed cases settle the
// stored form, the opaque result of an overflow and which divisions are exact. A seeded generator
// then checks the ring laws, and that dividing undoes multiplying, on random polynomials.
DimExpr c(int64_t v) { return DimExpr::constant(v); }
DimExpr s(uint32_t id) { return DimExpr::symbol(SymbolId(id)); }
DimExpr operator+(const DimExpr& a, const DimExpr& b) { return DimExpr::add(a, b); }
DimExpr operator-(const DimExpr& a, const DimExpr& b) { return DimExpr::sub(a, b); }
DimExpr operator*(const DimExpr& a, const DimExpr& b) { return DimExpr::mul(a, b); }

TEST(DimExprTest, CanonicalForm) {
  const DimExpr a = s(1), b = s(2);
  EXPECT_TRUE(c(0).terms().empty());
  // The cancelled term must be erased, not kept with coefficient 0, or equal expressions would
  // compare unequal.
  EXPECT_EQ(a - a, c(0));
  EXPECT_EQ((a - a).as_const(), 0);
  EXPECT_EQ(DimExpr(), c(0));
  // b·a is stored as a·b: one term, smaller id first.
  DimExpr ba = b * a;
  EXPECT_EQ(ba, a * b);
  ASSERT_EQ(ba.terms().size(), 1u);
  EXPECT_EQ(ba.terms().begin()->first, (DimExpr::Monomial{SymbolId(1), SymbolId(2)}));
  // Powers keep repeats; the constant term comes first in the order.
  DimExpr aa = a * a + c(3);
  ASSERT_EQ(aa.terms().size(), 2u);
  EXPECT_TRUE(aa.terms().begin()->first.empty());
  EXPECT_EQ(std::next(aa.terms().begin())->first, (DimExpr::Monomial{SymbolId(1), SymbolId(1)}));
  // Not constant: a symbol plus a constant.
  EXPECT_FALSE((a + c(3)).as_const().has_value());
  EXPECT_FALSE((a + c(3)).is_const());
  EXPECT_EQ(a.as_symbol(), SymbolId(1));
  // Only a lone symbol with coefficient 1 counts as a symbol; 2*s1 does not.
  EXPECT_FALSE((c(2) * a).as_symbol().has_value());
  EXPECT_EQ(to_string(c(6) * a + c(1)), "1 + 6*s1");
}

TEST(DimExprTest, OverflowMakesOpaque) {
  // The second and third cases both need 2^63, one more than INT64_MAX. In the last, the
  // coefficient of s1 reaches INT64_MAX + 1 while the product is being summed.
  const DimExpr cases[] = {
      c(INT64_MAX) + c(1),
      c(0) - c(INT64_MIN),
      c(INT64_MIN) * c(-1),
      // The overflow of an intermediate sum counts even if a later pair would cancel it.
      (s(1) + c(INT64_MAX)) * (s(1) + c(1)) - s(1),
  };
  for (const DimExpr& e : cases) {
    EXPECT_TRUE(e.is_opaque()) << e;
    // An opaque expression has no terms, just like 0, so callers must ask is_opaque() before
    // reading an empty map as zero.
    EXPECT_TRUE(e.terms().empty());
  }
  const DimExpr o = DimExpr::opaque_value();
  EXPECT_TRUE((o + c(1)).is_opaque());
  EXPECT_TRUE((c(0) - o).is_opaque());
  // Opaque absorbs everything, even a product with 0.
  EXPECT_TRUE((o * c(0)).is_opaque());
  EXPECT_FALSE(DimExpr::checked_div(o, c(1)).has_value());
  EXPECT_FALSE(DimExpr::checked_div(c(4), o).has_value());
  EXPECT_FALSE(o.as_const().has_value());
  EXPECT_FALSE(o.is_const());
  // Opaque values compare equal however they arose, so their equality does not show that two
  // extents are the same.
  EXPECT_EQ(o, c(INT64_MAX) + c(1));
  EXPECT_NE(o, c(0));
  EXPECT_EQ(std::hash<DimExpr>{}(o), std::hash<DimExpr>{}(c(INT64_MIN) * c(-1)));
  // Both have empty term maps, so the hash has to take the opaque state into account.
  EXPECT_NE(std::hash<DimExpr>{}(o), std::hash<DimExpr>{}(c(0)));
}

TEST(DimExprTest, CheckedDivision) {
  const DimExpr a = s(1), b = s(2);
  struct Case { DimExpr num, den; std::optional<DimExpr> quotient; };
  // Each term of the numerator is divided by the single term of the divisor, and every coefficient
  // must divide evenly: (6*a + 3) / 3 is 2*a + 1, but 6*a + 1 fails. A divisor of two terms is
  // refused even when it equals the numerator. A zero numerator gives 0, also over 0. INT64_MIN /
  // -1 is refused because 2^63 does not fit.
  const Case cases[] = {
      {c(6) * a * b, c(2) * a, c(3) * b},
      {c(6) * a + c(3), c(3), c(2) * a + c(1)},
      {a * a, a, a},
      {c(-6), c(3), c(-2)},
      {c(0), c(0), c(0)},
      {c(0), a + b, c(0)},
      {c(6) * a + c(1), c(3), std::nullopt},
      {a, b, std::nullopt},
      {a + b, a + b, std::nullopt},
      {c(5), c(0), std::nullopt},
      {c(7), c(2), std::nullopt},
      {c(INT64_MIN), c(-1), std::nullopt},
      {c(INT64_MIN), c(1), c(INT64_MIN)},
  };
  for (const Case& k : cases) EXPECT_EQ(DimExpr::checked_div(k.num, k.den), k.quotient) << k.num << " / " << k.den;
}

TEST(DimExprTest, Product) {
  // The empty product is 1, which matches the element count of a scalar.
  EXPECT_EQ(DimExpr::product({}), c(1));
  const DimExpr items[] = {c(2), s(1), c(3)};
  EXPECT_EQ(DimExpr::product(items), c(6) * s(1));
  const DimExpr zero[] = {s(1), c(0)};
  EXPECT_EQ(DimExpr::product(zero), c(0));
}

// Random polynomials over three symbols with small coefficients, so nothing
// overflows and the ring laws must hold exactly in canonical form.
class DimExprLaws : public ::testing::Test {
 protected:
  // The absolute coefficients of one result sum to at most 4 * 9 = 36, so a product of three stays
  // within 36^3 = 46656. Zero terms, zero coefficients and repeated monomials can occur, which
  // exercises the merging and erasing of terms.
  DimExpr random_poly() {
    DimExpr e;
    int terms = std::uniform_int_distribution<int>(0, 4)(rng_);
    for (int t = 0; t < terms; ++t) {
      DimExpr term = c(std::uniform_int_distribution<int64_t>(-9, 9)(rng_));
      int degree = std::uniform_int_distribution<int>(0, 3)(rng_);
      for (int d = 0; d < degree; ++d) term = term * s(std::uniform_int_distribution<uint32_t>(1, 3)(rng_));
      e = e + term;
    }
    return e;
  }
  // The fixed seed makes failures repeatable; gtest builds a new fixture for each test, so each
  // starts from the same state.
  std::mt19937_64 rng_{20240611};
};

TEST_F(DimExprLaws, RingLawsHoldInCanonicalForm) {
  for (int i = 0; i < 500; ++i) {
    DimExpr a = random_poly(), b = random_poly(), d = random_poly();
    EXPECT_EQ(a + b, b + a);
    EXPECT_EQ(a * b, b * a);
    EXPECT_EQ((a + b) + d, a + (b + d));
    EXPECT_EQ((a * b) * d, a * (b * d));
    EXPECT_EQ(a * (b + d), a * b + a * d);
    EXPECT_EQ((a + b) - b, a);
    EXPECT_EQ(a - a, c(0));
    EXPECT_EQ(std::hash<DimExpr>{}(a + b), std::hash<DimExpr>{}(b + a));
    const DimExpr ab = a * b;
    for (const auto& [m, coef] : ab.terms()) {
      EXPECT_NE(coef, 0);
      EXPECT_TRUE(std::is_sorted(m.begin(), m.end()));
    }
  }
}

TEST_F(DimExprLaws, DivisionUndoesMultiplicationByOneTerm) {
  for (int i = 0; i < 500; ++i) {
    DimExpr a = random_poly();
    // The divisor must be one nonzero term, since checked_div refuses sums and division by 0. Its
    // sign alternates with i and its degree runs through 0, 1 and 2: i = 5 gives a positive
    // coefficient and two symbols.
    DimExpr t = c(std::uniform_int_distribution<int64_t>(1, 5)(rng_) * (i % 2 ? 1 : -1));
    for (int d = i % 3; d > 0; --d) t = t * s(std::uniform_int_distribution<uint32_t>(1, 3)(rng_));
    EXPECT_EQ(DimExpr::checked_div(a * t, t), a) << a << " * " << t;
  }
}

}  // namespace
}  // namespace tarnel_shape_inference
