/*
 * Lists the unordered use set in sorted order, so results do not depend on hashing.
 */
#include "ir/value.h"

#include <algorithm>

namespace tarnel_ir {

std::vector<Use> Consumers::uses() const {
  std::vector<Use> out(set_.begin(), set_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<NodeId> Consumers::nodes() const {
  std::vector<NodeId> out;
  out.reserve(set_.size());
  for (const Use& u : set_) out.push_back(u.node);
  std::sort(out.begin(), out.end());
  // unique drops only adjacent duplicates, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tarnel_ir
