#include "ep_plugin/text.h"

#include <cstdint>

namespace tarnel_ep_plugin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence led by `lead`, 0 for a byte that cannot
// lead one.
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range allowed for the byte right after the lead (excludes overlong
// forms, surrogates and code points above U+10FFFF).
bool second_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    const size_t len = sequence_length(lead);
    if (len == 1) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t good = 1;
    while (good < len && i + good < bytes.size()) {
      const auto b = static_cast<uint8_t>(bytes[i + good]);
      const bool ok = good == 1 ? second_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

std::string address_text(const void* p) {
  char digits[2 + 2 * sizeof(uintptr_t)];
  const auto end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(p), 16).ptr;
  return "0x" + std::string(digits, end);
}

}  // namespace tarnel_ep_plugin
