/*
 * Does exact arithmetic on tensor dimensions held as sums of integer coefficients times products
 * of symbols. Addition, subtraction and multiplication build a term map and pass it through
 * from_terms, which drops zeros so that equal polynomials have equal maps. An opaque operand or a
 * coefficient overflow turns the result opaque, while division answers nullopt instead.
 */
#include "shape_inference/dim_expr.h"

#include <algorithm>
#include <sstream>

namespace tarnel_shape_inference {

DimExpr DimExpr::constant(int64_t value) {
  DimExpr e;
  // Zero is the empty map, the same form that cancelling terms leave behind, so s1 - s1 equals
  // constant(0).
  if (value != 0) e.terms_.emplace(Monomial{}, value);
  return e;
}

DimExpr DimExpr::symbol(SymbolId id) {
  DimExpr e;
  e.terms_.emplace(Monomial{id}, 1);
  return e;
}

DimExpr DimExpr::opaque_value() {
  DimExpr e;
  e.opaque_ = true;
  return e;
}

DimExpr DimExpr::from_terms(Terms terms) {
  DimExpr e;
  e.terms_ = std::move(terms);
  return prune(std::move(e));
}

DimExpr DimExpr::prune(DimExpr e) {
  std::erase_if(e.terms_, [](const auto& t) { return t.second == 0; });
  return e;
}

DimExpr DimExpr::add_signed(const DimExpr& a, const DimExpr& b, bool subtract) {
  if (a.opaque_ || b.opaque_) return opaque_value();
  Terms terms = a.terms_;
  for (const auto& [m, c] : b.terms_) {
    // A missing monomial starts at 0, so subtracting 3*s2 from s1 yields s1 with a new term of
    // -3*s2.
    int64_t& slot = terms[m];
    bool overflow = subtract ? __builtin_sub_overflow(slot, c, &slot) : __builtin_add_overflow(slot, c, &slot);
    if (overflow) return opaque_value();
  }
  return from_terms(std::move(terms));
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, false); }
DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) { return add_signed(a, b, true); }

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  if (a.opaque_ || b.opaque_) return opaque_value();
  Terms terms;
  for (const auto& [m1, c1] : a.terms_) {
    for (const auto& [m2, c2] : b.terms_) {
      int64_t c = 0;
      if (__builtin_mul_overflow(c1, c2, &c)) return opaque_value();
      Monomial m;
      m.reserve(m1.size() + m2.size());
      // Merging two sorted lists keeps the ascending order and the repeats: s1*s3 times s1*s2
      // becomes s1*s1*s2*s3.
      std::merge(m1.begin(), m1.end(), m2.begin(), m2.end(), std::back_inserter(m));
      // Different pairs can land on one monomial, so products are summed: (s1 + 1) * (s1 + 1)
      // meets s1 twice and stores 2*s1.
      int64_t& slot = terms[std::move(m)];
      if (__builtin_add_overflow(slot, c, &slot)) return opaque_value();
    }
  }
  return from_terms(std::move(terms));
}

std::optional<DimExpr> DimExpr::checked_div(const DimExpr& dividend, const DimExpr& divisor) {
  if (dividend.opaque_ || divisor.opaque_) return std::nullopt;
  // Tested ahead of the divisor's form, so 0 divided by s1 + 1 is 0 although that divisor has two
  // terms.
  if (dividend.terms_.empty()) return DimExpr();
  if (divisor.terms_.size() != 1) return std::nullopt;
  const auto& [md, cd] = *divisor.terms_.begin();
  if (cd == 0) return std::nullopt;
  Terms terms;
  for (const auto& [m, c] : dividend.terms_) {
    // This quotient does not fit int64_t, and the remainder below would be undefined for the same
    // pair, so the test must come first.
    if (c == INT64_MIN && cd == -1) return std::nullopt;
    if (c % cd != 0) return std::nullopt;
    Monomial q = m;
    // One occurrence is removed per divisor symbol, which lowers a power by one: 6*s1*s1 over 3*s1
    // leaves 2*s1.
    for (SymbolId id : md) {
      auto it = std::find(q.begin(), q.end(), id);
      if (it == q.end()) return std::nullopt;
      q.erase(it);
    }
    // Distinct dividend terms can share a quotient monomial only if they
    // shared the monomial already, so this never overwrites.
    terms[std::move(q)] = c / cd;
  }
  return from_terms(std::move(terms));
}

DimExpr DimExpr::product(std::span<const DimExpr> items) {
  DimExpr acc = constant(1);
  // Once acc is opaque it stays so, even if a later item is 0.
  for (const DimExpr& e : items) acc = mul(acc, e);
  return acc;
}

std::optional<int64_t> DimExpr::as_const() const {
  if (opaque_) return std::nullopt;
  if (terms_.empty()) return 0;
  if (terms_.size() == 1 && terms_.begin()->first.empty()) return terms_.begin()->second;
  return std::nullopt;
}

std::optional<SymbolId> DimExpr::as_symbol() const {
  if (opaque_ || terms_.size() != 1) return std::nullopt;
  const auto& [m, c] = *terms_.begin();
  if (c != 1 || m.size() != 1) return std::nullopt;
  return m[0];
}

std::string to_string(const DimExpr& e) {
  if (e.is_opaque()) return "?";
  if (e.terms().empty()) return "0";
  std::ostringstream os;
  bool first = true;
  for (const auto& [m, c] : e.terms()) {
    if (!first) os << " + ";
    first = false;
    // A coefficient of 1 is printed only for the constant term. The empty monomial sorts first, so
    // a constant leads the text.
    if (m.empty() || c != 1) {
      os << c;
      if (!m.empty()) os << '*';
    }
    for (size_t i = 0; i < m.size(); ++i) os << (i ? "*s" : "s") << m[i].value;
  }
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const DimExpr& e) { return os << to_string(e); }

}  // namespace tarnel_shape_inference

size_t std::hash<tarnel_shape_inference::DimExpr>::operator()(const tarnel_shape_inference::DimExpr& e) const noexcept {
  // Opaque values all compare equal and have no terms, so the flag alone
  // separates them from the constant 0.
  size_t h = e.is_opaque() ? 0x9e3779b97f4a7c15ull : 0;
  // The mixing depends on order, which is sound because equal expressions iterate their sorted
  // maps identically.
  for (const auto& [m, c] : e.terms()) {
    size_t t = std::hash<int64_t>{}(c);
    for (auto id : m) t = t * 31 + id.value;
    h ^= t + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}
