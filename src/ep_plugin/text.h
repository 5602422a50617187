// Texts coming from the host: C strings that are not promised to be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarnel_ep_plugin {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The same for a host C string; null gives the empty text.
inline std::string lossy_c_str(const char* s) { return s ? lossy_utf8(s) : std::string(); }

}  // namespace tarnel_ep_plugin
