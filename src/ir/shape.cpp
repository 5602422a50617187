/*
 * Renders dimensions and shapes as text, shape_text relying on the stream operator for its
 * elements, and extracts plain extents from static shapes.
 */
#include "ir/shape.h"

#include "ir/text.h"

namespace tarnel_ir {

std::string to_string(const Dim& d) {
  if (auto e = d.as_static()) return cat("Static(", *e, ')');
  return cat("Symbolic(", *d.as_symbol(), ')');
}

std::ostream& operator<<(std::ostream& os, const Dim& d) { return os << to_string(d); }

std::string shape_text(std::span<const Dim> shape) { return list_text(shape); }

std::optional<std::vector<uint64_t>> as_static_shape(std::span<const Dim> shape) {
  std::vector<uint64_t> out;
  out.reserve(shape.size());
  for (const Dim& d : shape) {
    auto e = d.as_static();
    // One symbolic dimension rejects the whole shape, so no partial list gets out.
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

}  // namespace tarnel_ir
