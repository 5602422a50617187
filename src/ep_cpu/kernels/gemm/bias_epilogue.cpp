/*
 * Adds a bias to a product buffer in place, taking one of two routes by the bias's effective
 * strides. A bias that fills the last axis and repeats over the others goes to add_rows, which can
 * run in parallel; other broadcastable shapes are walked one offset at a time.
 */
#include "ep_cpu/kernels/gemm/bias_epilogue.h"

#include <algorithm>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::bias_epilogue {

template <class T>
tarnel_ep_api::Result<void> add_broadcast(std::span<T> p, std::span<const uint64_t> dims, std::span<const T> bias,
                                          std::span<const uint64_t> bias_dims) {
  // For dims {2, 3}, a bias of {3} gives strides {0, 1} and takes the row route, while {2, 1}
  // gives {1, 0} and is walked.
  const std::vector<uint64_t> strides = TARNEL_TRY(add::broadcast_effective_strides(bias_dims, dims));
  // A bias that varies only along the last axis is one row repeated.
  const bool row = !dims.empty() && strides.back() == 1 && bias.size() == dims.back() &&
                   std::all_of(strides.begin(), strides.end() - 1, [](uint64_t s) { return s == 0; });
  if (row) {
    add_rows<T>(p, bias);
    return {};
  }
  add::for_each_broadcast_offset(strides, dims, [&](uint64_t j, uint64_t off) { p[j] = bias[off] + p[j]; });
  return {};
}

template tarnel_ep_api::Result<void> add_broadcast<float>(std::span<float>, std::span<const uint64_t>,
                                                          std::span<const float>, std::span<const uint64_t>);
template tarnel_ep_api::Result<void> add_broadcast<double>(std::span<double>, std::span<const uint64_t>,
                                                           std::span<const double>, std::span<const uint64_t>);

}  // namespace tarnel_ep_cpu::kernels::bias_epilogue
