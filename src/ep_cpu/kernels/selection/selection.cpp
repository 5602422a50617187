/*
 * Forwards axis normalisation to the indexing helper, so selection kernels resolve negative axes
 * by its rule.
 */
#include "ep_cpu/kernels/selection/selection.h"

#include "ep_cpu/kernels/indexing/indexing.h"

namespace tarnel_ep_cpu::kernels::selection {

tarnel_ep_api::Result<uint64_t> axis(std::string_view op, int64_t axis, uint64_t rank) {
  return indexing::normalize_axis(op, axis, rank);
}

}  // namespace tarnel_ep_cpu::kernels::selection
