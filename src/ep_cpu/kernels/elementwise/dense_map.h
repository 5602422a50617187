// y[i] = f(x[i]) over a dense input and output walked as flat arrays, split
// over the parallel loops by the rule of the broadcast engine's walks: the
// shared route of the typed one-input kernels (integer Clip, the Float64
// activations, Not, IsNaN, ...), whose general paths copy through vectors on
// one thread. Each element's result depends on that element alone, so the
// split never changes a bit.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_cpu/dtype.h"
#include "ir/try.h"
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Both valid, dense in row-major order, on host-accessible memory, of one
// element count, with element widths in_width and out_width; and their bytes
// either apart or (one width) exactly the same. A partial overlap would let
// one range overwrite what another still reads.
bool dense_map_fits(const TensorView& x, const TensorMut& y, uint64_t in_width, uint64_t out_width);

// When dense_map_fits, f(src, dst, count) over ranges of x and y (ranges of
// one call may run concurrently) and true; else false with nothing written.
template <class In, class Out, class F>
bool try_dense_map(const TensorView& x, const TensorMut& y, RunCost cost, const F& f) {
  if (!dense_map_fits(x, y, sizeof(In), sizeof(Out))) return false;
  const In* src = x.typed<In>();
  Out* dst = y.typed<Out>();
  for_each_element_range(x.numel(), cost, [&](size_t s, size_t e) { f(src + s, dst + s, e - s); });
  return true;
}

// dst[i] = f(src[i]) for i < n, src and dst apart or the same. At -O2 the
// compiler vectorises a loop only when the vector code needs neither an alias
// check nor a remainder loop: blocks of a fixed count, with dst declared free
// of dependences on src (true for the two placements allowed), give it both.
// f is copied first: a byte store could otherwise reach its captured state,
// which would then be read again for every element.
template <class In, class Out, class F>
void map_run(const In* src, Out* dst, size_t n, const F& fn) {
  const std::decay_t<F> f = fn;
  constexpr size_t kBlock = 64;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const In* a = src + i;
    Out* b = dst + i;
#pragma GCC ivdep
    for (size_t k = 0; k < kBlock; ++k) b[k] = f(a[k]);
  }
  for (; i < n; ++i) dst[i] = f(src[i]);
}

// try_dense_map of one element function.
template <class In, class Out, class F>
bool try_dense_map_each(const TensorView& x, const TensorMut& y, RunCost cost, const F& f) {
  return try_dense_map<In, Out>(x, y, cost, [&f](const In* src, Out* dst, size_t n) { map_run(src, dst, n, f); });
}

// y[i] = f(x[i]) for views of T's type in any layout: straight from x into y
// when they fit, else through a dense copy mapped in place (the general
// path's errors are read_strided's and write_strided's).
template <class T, class F>
Result<void> map_elements(const TensorView& x, const TensorMut& y, RunCost cost, const F& f) {
  const auto run = [&f](const T* src, T* dst, size_t n) { map_run(src, dst, n, f); };
  constexpr tarnel_ir::DataType kType = dtype::storage_dtype<T>;
  if (x.dtype == kType && y.dtype == kType && try_dense_map<T, T>(x, y, cost, run)) return {};
  std::vector<T> v = TARNEL_TRY(dtype::read_strided<T>(x));
  for_each_element_range(v.size(), cost, [&](size_t s, size_t e) { run(v.data() + s, v.data() + s, e - s); });
  return dtype::write_strided<T>(y, v);
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
