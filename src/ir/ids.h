// Graph ids: 32-bit slot indices into the node and value arenas, and symbol ids
// naming symbolic dimensions. Each is its own type so they cannot be mixed up.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace tarnel_ir {

template <class Tag>
struct Id {
  uint32_t value = 0;
  constexpr Id() = default;
  constexpr explicit Id(uint32_t v) : value(v) {}
  constexpr auto operator<=>(const Id&) const = default;
  constexpr uint32_t index() const { return value; }
};

struct NodeIdTag { static constexpr const char* name = "NodeId"; };
struct ValueIdTag { static constexpr const char* name = "ValueId"; };
struct SymbolIdTag { static constexpr const char* name = "SymbolId"; };

using NodeId = Id<NodeIdTag>;
using ValueId = Id<ValueIdTag>;
using SymbolId = Id<SymbolIdTag>;

// Text form: the type name with the number in parentheses, e.g. "NodeId(3)".
template <class Tag>
std::string to_string(Id<Tag> id) {
  return std::string(Tag::name) + "(" + std::to_string(id.value) + ")";
}
template <class Tag>
std::ostream& operator<<(std::ostream& os, Id<Tag> id) {
  return os << Tag::name << '(' << id.value << ')';
}

}  // namespace tarnel_ir

template <class Tag>
struct std::hash<tarnel_ir::Id<Tag>> {
  size_t operator()(tarnel_ir::Id<Tag> id) const noexcept { return std::hash<uint32_t>{}(id.value); }
};
