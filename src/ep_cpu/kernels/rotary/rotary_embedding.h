// RotaryEmbedding in its ONNX (since 23) and com.microsoft (since 1) forms:
// rotates the first rotary_embedding_dim components of every head vector of X
// by the angles of a cosine and a sine cache row, copies the rest, and writes
// Y with X's shape. Computes in f32; other float types are widened on reading
// and narrowed on writing.
//
// The two forms differ only in the input order (ONNX: X, cos_cache,
// sin_cache, optional position_ids; com.microsoft: X, position_ids, cos_cache,
// sin_cache) and in whether position ids are required. Without position ids
// the caches hold one row per (batch, position).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::rotary_embedding {

class RotaryEmbeddingKernel final : public tarnel_ep_api::Kernel {
 public:
  uint64_t num_heads = 0;             // ignored for a 4-D X
  uint64_t rotary_embedding_dim = 0;  // 0: the whole head
  bool interleaved = false;           // pairs (2i, 2i + 1) instead of (i, i + R/2)
  bool contrib = false;               // the com.microsoft input order

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// The kernel from the node's attributes; no attribute can fail (negative or
// absent counts read as 0).
RotaryEmbeddingKernel rotary_kernel_from_node(const tarnel_ir::Node& node, bool contrib);

class RotaryEmbeddingFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

class RotaryEmbeddingContribFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The claim check of the com.microsoft form, from the static input shapes:
// position ids of rank 1 (the offset form) are taken only where they hold
// exactly one id per (batch, position); otherwise the display text of the
// element-count error the kernel would give.
std::optional<std::string> contrib_unsupported_reason(std::span<const std::vector<tarnel_ir::Dim>> shapes);

// One head vector: y[0, R) rotated by the cosine and sine rows c and s (R/2
// values each), y[R, D) = x[R, D). Every product is rounded on its own before
// the add or subtract, in the vector and the portable body alike. y may be x
// (rotated in place).
void rotate_head(const float* x, float* y, const float* c, const float* s, uint64_t rotary_dim, uint64_t head_size,
                 bool interleaved, bool simd);

// rotate_head of `heads` head vectors D floats apart, all by the same rows
// (one token's heads): the vector body is chosen once and runs every head.
void rotate_heads(const float* x, float* y, const float* c, const float* s, uint64_t rotary_dim, uint64_t head_size,
                  uint64_t heads, bool interleaved, bool simd);

// rotate_head (split pairs) of an IEEE half head vector, widened as it is
// read and narrowed to nearest, ties to even, as each value is written: the
// bits of widening x, rotating and narrowing y. x and y are f16 bits and
// must not overlap.
void rotate_head_f16(const uint16_t* x, uint16_t* y, const float* c, const float* s, uint64_t rotary_dim,
                     uint64_t head_size, bool simd);

}  // namespace tarnel_ep_cpu::kernels::rotary_embedding
