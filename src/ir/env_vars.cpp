/*
 * Turns a row of the variable table into a switch state, a number or text. The readers on and
 * number fetch the text from the environment and pass it to on_from and number_from, which hold
 * the rules, so text supplied by a caller is judged like text just read. Nothing is cached here.
 */
#include "ir/env_vars.h"

#include <cstdlib>

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ir::env {

namespace {

// Folds only A to Z, so the locale has no effect and bytes outside ASCII must match exactly.
bool same_word(std::string_view a, std::string_view b, bool any_case) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (any_case) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

void require_kind(const Variable& v, Kind a, Kind b, const char* what) {
  if (v.kind != a && v.kind != b) fault(cat(v.name, " is not ", what));
}

}  // namespace

std::optional<std::string> text(const Variable& v) { return text(c_name(v)); }

const char* raw(const Variable& v) { return std::getenv(c_name(v)); }

bool on(const Variable& v) {
  require_kind(v, Kind::Switch, Kind::Presence, "a switch");
  // Asked before text(), which would report a set variable with invalid UTF-8 as unset.
  if (v.kind == Kind::Presence) return is_set(c_name(v));
  const std::optional<std::string> t = text(v);
  // The view points into t, which lives until on_from has returned.
  return on_from(v, t ? std::optional<std::string_view>(*t) : std::nullopt);
}

bool on_from(const Variable& v, std::optional<std::string_view> t) {
  require_kind(v, Kind::Switch, Kind::Presence, "a switch");
  if (v.kind == Kind::Presence) return t.has_value();
  if (!t) return v.unset_gives;
  const std::string_view s = v.trimmed ? trim(*t) : *t;
  for (std::string_view w : v.words) {
    if (same_word(s, w, v.any_case)) return v.words_give;
  }
  // With words "0" and "off" giving false, "off" returns false and "2" returns true.
  return !v.words_give;
}

std::optional<uint64_t> number(const Variable& v) {
  const std::optional<std::string> t = text(v);
  if (!t) return std::nullopt;
  return number_from(v, *t);
}

std::optional<uint64_t> number_from(const Variable& v, std::string_view t) {
  require_kind(v, Kind::Number, Kind::Number, "a number");
  return v.trimmed ? parse_unsigned_trimmed(t) : parse_unsigned(t);
}

uint64_t fallback_of(const Variable& v) {
  if (!v.fallback) fault(cat(v.name, " has no fixed default"));
  return *v.fallback;
}

uint64_t number_or_fallback(const Variable& v) {
  const std::optional<uint64_t> n = number(v);
  return n ? *n : fallback_of(v);
}

std::string shown_default(const Variable& v) {
  if (v.kind == Kind::Switch) return v.unset_gives ? "on" : "off";
  if (v.kind == Kind::Number && v.fallback) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // 4194304 prints as "4 MiB", 300000000 in decimal; the lower bound keeps 0 from becoming "0
    // MiB".
    if (*v.fallback >= kMiB && *v.fallback % kMiB == 0) return cat(*v.fallback / kMiB, " MiB");
    return cat(*v.fallback);
  }
  return std::string(v.default_text);
}

}  // namespace tarnel_ir::env
