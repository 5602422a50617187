// Reading configuration from the process environment with the project's
// parsing rules. Every library reads its variables through these helpers so the
// rules stay identical everywhere:
//   - a switch is on for exactly "1" (no trimming, no other spelling);
//   - a number is an unsigned decimal with at most one leading "+", digits only,
//     fitting 64 bits; most readings trim surrounding whitespace first, some
//     deliberately do not (the caller picks `parse_unsigned` or
//     `parse_unsigned_trimmed`);
//   - an unset variable and one whose value is not valid UTF-8 read as unset;
//   - an unparsable value falls back to the caller's default.
// Helpers read the environment on every call; a variable that is read once per
// process keeps its value in the caller's once-initialised cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel_ir::env {

// ASCII whitespace (space, \t, \n, \v, \f, \r) removed from both ends.
std::string_view trim(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// Unsigned decimal with an optional single leading "+", digits only, no
// surrounding whitespace, at most 2^64 - 1. "", "+", "-", "-4", " 4" and "4x"
// are rejected.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// As parse_unsigned after trimming whitespace from both ends.
std::optional<uint64_t> parse_unsigned_trimmed(std::string_view text);

// The variable's text; none when unset or not valid UTF-8.
std::optional<std::string> text(const char* name);

// Whether the variable is present at all (any value, even invalid UTF-8).
bool is_set(const char* name);

// On for exactly "1".
bool flag(const char* name);

// The trimmed numeric value; none when unset or unparsable.
std::optional<uint64_t> number(const char* name);

// The untrimmed (raw) numeric value; none when unset or unparsable.
std::optional<uint64_t> number_raw(const char* name);

// The trimmed numeric value, or `fallback` when unset or unparsable.
inline uint64_t number_or(const char* name, uint64_t fallback) {
  auto v = number(name);
  return v ? *v : fallback;
}

}  // namespace tarnel_ir::env
