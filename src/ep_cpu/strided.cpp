/*
 * Steps an index like an odometer: in shape {2,3}, {0,2} overflows the last axis and carries to
 * {1,0}, while {1,2} wraps to {0,0} and returns false.
 */
#include "ep_cpu/strided.h"

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::strided {

bool next_index(std::span<const uint64_t> shape, std::span<uint64_t> index) {
  if (shape.empty()) return false;
  if (index.size() < shape.size()) {
    tarnel_ir::fault(tarnel_ir::cat("index out of bounds: the len is ", index.size(), " but the index is ",
                                    shape.size() - 1));
  }
  for (size_t a = shape.size(); a-- > 0;) {
    if (++index[a] < shape[a]) return true;
    index[a] = 0;
  }
  return false;
}

}  // namespace tarnel_ep_cpu::strided
