/*
 * Prints a DimVec as a bracketed, comma-separated list; an empty one gives "[]".
 */
#include "ep_plugin/dim_vec.h"

namespace tarnel_ep_plugin {

std::ostream& operator<<(std::ostream& os, const DimVec& v) {
  os << '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) os << ", ";
    os << v[i];
  }
  return os << ']';
}

}  // namespace tarnel_ep_plugin
