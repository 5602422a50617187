// The half-precision decode GEMV route of MatMul: one activation row times a
// Float16 or BFloat16 weight, read in place or from the kernel's once-made
// transposed copy of a constant weight; the product returns as f32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/matmul/geometry.h"
#include "ep_cpu/kernels/matmul/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul {

// ZENDRA_CPU_MM_HALF_GEMV, read once: off for "0" or "off" (any case, trimmed).
bool half_decode_gemv_enabled();

// Not applicable (none) unless M = 1 with at most one output batch, B is 2-D
// and contiguous with K*N elements, the switch is on, A and B share a 16-bit
// type, the vector GEMV can run and A densifies to exactly K values. An
// invalid B view, or a failure of the prepack's dense A, is the error.
// Otherwise the N f32 products.
tarnel_ep_api::Result<std::optional<std::vector<float>>> try_half_decode_gemv(const MatMulPrepack& prepack,
                                                                              const tarnel_ep_api::TensorView& a,
                                                                              const tarnel_ep_api::TensorView& b,
                                                                              const MatMulGeometry& g);

// out[N] = x[K] x W with W stored K x N, or N x K when `w_is_nk`. A constant
// K x N weight (per the prepack) runs on the prepack's shared transposed
// copy when the transpose cache is enabled.
void half_decode_gemv_dispatch(tarnel_ir::DataType type, const MatMulPrepack& prepack,
                               const tarnel_ep_api::TensorView& w_view, std::span<const float> x,
                               std::span<const uint16_t> w, std::span<float> out, size_t K, size_t N, bool w_is_nk);

}  // namespace tarnel_ep_cpu::kernels::matmul
