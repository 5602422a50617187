// Messages in the harness tests are checked for a telling part, not word for
// word.
#pragma once

#include <string>

namespace tarnel_host_harness {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace tarnel_host_harness
