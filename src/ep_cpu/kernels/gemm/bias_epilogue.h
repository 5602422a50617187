// The steps the fused matrix-product kernels apply after the product: a bias
// added with broadcasting (one add per element, bias first), and Relu.
#pragma once

#include <cstdint>
#include <span>

#include "ep_api/error.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::bias_epilogue {

// p[r*L + j] = bias[j] + p[r*L + j] for every whole row of L = bias.size()
// values in p; L = 0 adds nothing. Large products split by rows, which
// changes no value.
template <class T>
void add_rows(std::span<T> p, std::span<const T> bias) {
  const size_t L = bias.size();
  if (L == 0) return;
  constexpr size_t kTaskValues = 32'768;
  task_runtime::for_each_range(p.size() / L, kTaskValues / L + 1, [&](size_t first, size_t last) {
    for (size_t r = first; r < last; ++r) {
      T* row = p.data() + r * L;
      for (size_t j = 0; j < L; ++j) row[j] = bias[j] + row[j];
    }
  });
}

// p (row-major over `dims`) gets bias broadcast to dims added: one row at a
// time when the bias is a row over the last axis, else element by element.
// The broadcast error (bias dims, dims) is returned before anything is added.
template <class T>
tarnel_ep_api::Result<void> add_broadcast(std::span<T> p, std::span<const uint64_t> dims, std::span<const T> bias,
                                          std::span<const uint64_t> bias_dims);

extern template tarnel_ep_api::Result<void> add_broadcast<float>(std::span<float>, std::span<const uint64_t>,
                                                                 std::span<const float>, std::span<const uint64_t>);
extern template tarnel_ep_api::Result<void> add_broadcast<double>(std::span<double>, std::span<const uint64_t>,
                                                                  std::span<const double>, std::span<const uint64_t>);

// Every value below zero becomes +0; NaN and -0 stay.
template <class T>
void relu(std::span<T> p) {
  for (T& v : p) v = v < T(0) ? T(0) : v;
}

}  // namespace tarnel_ep_cpu::kernels::bias_epilogue
