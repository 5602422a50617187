// The half-precision route of MatMul: two contiguous operands of the same
// 16-bit type multiply with f32 accumulation into a new f32 buffer, per batch
// on the AVX-512 BF16 dot-product GEMM, the half prefill GEBP or the general
// half GEMM. Narrowing back to the output type is the caller's.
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

// Weight size K*N from which the half prefill GEBP takes a tile.
inline constexpr uint64_t kHalfGebpMinWeights = uint64_t{1} << 20;

// ZENDRA_CPU_MM_HALF_GEBP, read once: off for "0" or "off" (any case, trimmed).
bool half_prefill_gebp_enabled();

// Not applicable (none) unless A and B are both Float16 or both BFloat16 and
// both contiguous; a view that fails validation is the error. Otherwise the
// product, output_len f32 values (zeros when K = 0).
tarnel_ep_api::Result<std::optional<std::vector<float>>> try_matmul_half(const tarnel_ep_api::TensorView& a,
                                                                         const tarnel_ep_api::TensorView& b,
                                                                         const MatMulGeometry& g);

// try_matmul_half's product narrowed straight into a contiguous Float16 out
// apart from both operands, where that route runs the f32 engine on operands
// it reads in place: the same values, without the f32 copies of the operands
// and of the product. False, with nothing written, where any of that does
// not hold (out's element count included); a view that fails validation is
// the error.
tarnel_ep_api::Result<bool> try_matmul_f16_into(const tarnel_ep_api::TensorView& a, const tarnel_ep_api::TensorView& b,
                                                const MatMulGeometry& g, const tarnel_ep_api::TensorMut& out);

// try_matmul_half for a constant 2-D B that the half prefill GEBP takes, N a
// multiple of the panel width and two rows of A or more: the f32 engine on A
// widened and the prepack's widened panels of B, the bits of the half GEBP
// without widening the weight on every call. None where any of that does not
// hold.
tarnel_ep_api::Result<std::optional<std::vector<float>>> try_half_constant_b(const MatMulPrepack& prepack,
                                                                             const tarnel_ep_api::TensorView& a,
                                                                             const tarnel_ep_api::TensorView& b,
                                                                             const MatMulGeometry& g);

// try_half_constant_b narrowed into a contiguous out of A's type apart from
// both operands, each column task's rows as it finishes them: the same
// values, without a pass over the whole f32 result after the product. False,
// with nothing written, where try_half_constant_b does not apply or out does
// not qualify (its element count included).
tarnel_ep_api::Result<bool> try_half_constant_b_into(const MatMulPrepack& prepack, const tarnel_ep_api::TensorView& a,
                                                     const tarnel_ep_api::TensorView& b, const MatMulGeometry& g,
                                                     const tarnel_ep_api::TensorMut& out);

// Fills out batch by batch; a batch slice beyond its buffer is a fault.
void half_dense_into(tarnel_ir::DataType type, std::span<const uint16_t> a, std::span<const uint16_t> b,
                     const MatMulGeometry& g, std::span<float> out);

// half_gemm_tile for a constant B [K, N] (the stored weight, or its cached
// transpose: an address that lasts as long as the prepack's B) that the half
// prefill GEBP takes, N a multiple of the panel width and two rows of A or
// more: the f32 engine on A widened and the prepack's widened panels of B,
// the bits of the half GEBP without widening the weight on every call.
// False, with nothing written, where any of that does not hold.
bool half_gemm_tile_constant_b(const MatMulPrepack& prepack, tarnel_ir::DataType type, std::span<const uint16_t> a,
                               std::span<const uint16_t> b, std::span<float> out, size_t M, size_t K, size_t N);

// One batch: out[M, N] = A[M, K] x B[K, N], both row-major.
void half_gemm_tile(tarnel_ir::DataType type, std::span<const uint16_t> a, std::span<const uint16_t> b,
                    std::span<float> out, size_t M, size_t K, size_t N);

}  // namespace tarnel_ep_cpu::kernels::matmul
