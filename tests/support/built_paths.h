// Where the build put a plug-in that a test loads. The sanitizer pass runs the
// same compiled tests against the sanitized plug-ins, whose paths its test
// registration puts in the environment (TARNEL_TEST_PLUGIN and friends).
#pragma once

#include <cstdlib>

namespace tarnel_test {

// The path named by `variable` when it is set and not empty, else `built`.
inline const char* built_path(const char* variable, const char* built) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0' ? v : built;
}

}  // namespace tarnel_test
