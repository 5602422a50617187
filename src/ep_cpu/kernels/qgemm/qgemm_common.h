// What the row-major and the packed int8 GEMM share: the size from which a
// product goes to the pool, and the checks of the caller's spans.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::qgemm_native::common {

// Products of at least this many multiply-adds spread over the pool.
inline constexpr uint64_t kParallelWork = 65536;

// v rounded up to a multiple of q (q > 0).
inline size_t round_up(size_t v, size_t q) { return (v + q - 1) / q * q; }

// A fault naming `what` when it holds fewer than `need` values.
void require(size_t have, size_t need, const char* what);

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::common
