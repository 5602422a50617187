// Texts coming from the host: C strings that are not promised to be UTF-8.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel_ep_plugin {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The same for a host C string; null gives the empty text.
inline std::string lossy_c_str(const char* s) { return s ? lossy_utf8(s) : std::string(); }

// An address as "0x" and lower-case hexadecimal, as messages and traces show it.
std::string address_text(const void* p);

// "{prefix}{n}" without a string stream: built on every compute call for
// messages that are rarely shown.
inline std::string numbered(std::string_view prefix, uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  std::string s;
  s.reserve(prefix.size() + static_cast<size_t>(end - digits));
  s.append(prefix).append(digits, end);
  return s;
}

// The same text held in place, for names built on every call that are only
// read when something fails.
class NumberedText {
 public:
  NumberedText(std::string_view prefix, uint64_t n) {
    const size_t kept = prefix.size() < kPrefixCap ? prefix.size() : kPrefixCap;
    prefix.copy(buf_, kept);
    len_ = static_cast<size_t>(std::to_chars(buf_ + kept, buf_ + sizeof buf_, n).ptr - buf_);
  }
  std::string_view view() const { return {buf_, len_}; }

 private:
  static constexpr size_t kPrefixCap = 40;
  char buf_[kPrefixCap + 20];
  size_t len_;
};

}  // namespace tarnel_ep_plugin
