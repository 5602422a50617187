// Small text helpers for building messages (the toolchain has no std::format).
#pragma once

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel_ir {

// Concatenates the stream forms of all arguments.
template <class... Args>
std::string cat(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}

// Debug form of a text: double quotes, with backslash, quote and control
// characters escaped ("\n", "\t", "\r", "\0", "\u{1b}").
std::string debug_quote(std::string_view text);

// "[a, b, c]" from any list whose elements stream or have a to_string overload.
template <class T>
std::string list_text(std::span<const T> items) {
  std::ostringstream os;
  os << '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) os << ", ";
    os << items[i];
  }
  os << ']';
  return os.str();
}
template <class T>
std::string list_text(const std::vector<T>& items) {
  return list_text(std::span<const T>(items));
}

}  // namespace tarnel_ir
