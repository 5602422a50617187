/*
 * Reads environment variables as text, flags or unsigned numbers. The flag and number readers go
 * through `text`, which treats an unset variable and one that is not valid UTF-8 alike, as absent;
 * `is_set` checks presence alone, so it can be true where `text` gives nothing. Malformed numbers
 * also come back empty, leaving the fallback to the caller.
 */
#include "ir/env.h"

#include <cstdlib>

namespace tarnel_ir::env {

namespace {
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected before its bytes are read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= UINT64_MAX without overflowing: after 1844674407370955161, a 5 is
    // accepted and a 6 refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_unsigned_trimmed(std::string_view text) {
  return parse_unsigned(trim(text));
}

std::optional<std::string> text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!is_utf8(s)) return std::nullopt;
  return std::string(s);
}

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

bool flag(const char* name) {
  auto v = text(name);
  return v && *v == "1";
}

std::optional<uint64_t> number(const char* name) {
  auto v = text(name);
  return v ? parse_unsigned_trimmed(*v) : std::nullopt;
}

// Unlike `number`, surrounding whitespace makes the value invalid: " 8" gives nothing here.
std::optional<uint64_t> number_raw(const char* name) {
  auto v = text(name);
  return v ? parse_unsigned(*v) : std::nullopt;
}

}  // namespace tarnel_ir::env
