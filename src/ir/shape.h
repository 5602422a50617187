// Dimensions and shapes: a dimension is a static extent or a named symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ir/ids.h"

namespace tarnel_ir {

class Dim {
 public:
  enum class Kind : uint8_t { Static, Symbolic };

  // A default Dim is Static(0).
  constexpr Dim() = default;
  static constexpr Dim Static(uint64_t extent) { return Dim(extent); }
  static constexpr Dim Symbolic(SymbolId symbol) { return Dim(symbol); }

  constexpr Kind kind() const { return v_.index() == 0 ? Kind::Static : Kind::Symbolic; }
  constexpr bool is_static() const { return v_.index() == 0; }
  constexpr bool is_symbolic() const { return v_.index() == 1; }
  constexpr std::optional<uint64_t> as_static() const {
    if (auto* e = std::get_if<uint64_t>(&v_)) return *e;
    return std::nullopt;
  }
  constexpr std::optional<SymbolId> as_symbol() const {
    if (auto* s = std::get_if<SymbolId>(&v_)) return *s;
    return std::nullopt;
  }

  // Static equals Static of the same extent, Symbolic equals Symbolic of the
  // same symbol; a Static never equals a Symbolic.
  constexpr bool operator==(const Dim&) const = default;

 private:
  constexpr explicit Dim(uint64_t e) : v_(e) {}
  constexpr explicit Dim(SymbolId s) : v_(s) {}
  std::variant<uint64_t, SymbolId> v_;
};

using Shape = std::vector<Dim>;

// "Static(4)", "Symbolic(SymbolId(2))".
std::string to_string(const Dim& d);
std::ostream& operator<<(std::ostream& os, const Dim& d);
// "[Static(1), Symbolic(SymbolId(0))]".
std::string shape_text(std::span<const Dim> shape);

// The extents when every dimension is static; an empty shape gives an empty list.
std::optional<std::vector<uint64_t>> as_static_shape(std::span<const Dim> shape);

// Constraints recorded for one symbolic dimension. Nothing in the system
// records any yet; the record is kept so graphs round-trip it.
struct SymbolConstraints {
  std::optional<uint64_t> min;
  std::optional<uint64_t> max;
  bool operator==(const SymbolConstraints&) const = default;
};

}  // namespace tarnel_ir
