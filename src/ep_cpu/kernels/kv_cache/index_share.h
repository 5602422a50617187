// IndexShare ("pkg.vorq"): attention of each query position over only the
// key/value positions its row of selected_indices lists (DsaIndexSelect's
// output format), with grouped key/value heads, an optional additive bias and
// a KV cache that either grows (present = past then new rows) or keeps a fixed
// capacity (present has the past's shape; the new rows end where the bias
// announces the valid length). All arithmetic is f32; Float16 and BFloat16
// operands are widened and results narrowed. Stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::index_share {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// "IndexShare: {message}".
EpError error(std::string_view message);
inline std::unexpected<EpError> fail(std::string message) { return std::unexpected(error(message)); }

struct Attributes {
  std::optional<float> scale;  // none: 1/sqrt(D) per call
  uint64_t num_heads = 0;
  uint64_t kv_num_heads = 0;
};

struct ClaimMetadata {
  std::span<const std::vector<tarnel_ir::Dim>> shapes;
  std::span<const DataType> dtypes;
};

// The attribute rules (a frozen set), then, with metadata, the static contract.
Result<Attributes> validate_metadata(const tarnel_ir::Node& node, std::optional<ClaimMetadata> metadata);

// The extents of one call. `capacity` selects the fixed-capacity cache, whose
// attended length L is the past's; otherwise L = T = S_past + S_kv.
struct RuntimeDims {
  uint64_t B = 0, H = 0, Hkv = 0, S_q = 0, S_kv = 0, S_past = 0, T = 0, D = 0, Hs = 0, K = 0, L = 0;
  bool capacity = false;
};

class IndexShareKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit IndexShareKernel(Attributes a) : attrs_(a) {}
  // Inputs: query [B, H, S_q, D], key and value [B, Hkv, S_kv, D], optional
  // past_key and past_value [B, Hkv, S_past, D] (together), selected_indices
  // Int32/Int64 [B, 1 or H, S_q, K], optional attention_bias (rank <= 4,
  // broadcast against [B, H, S_q, L]). Outputs: the result (query's shape),
  // optionally present_key and present_value.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  const Attributes& attributes() const { return attrs_; }

  // The run-time shape and type contract; chooses the cache mode.
  Result<RuntimeDims> validate_runtime(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const;

 private:
  Attributes attrs_;
};

class IndexShareFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The claim check: nothing when supported, else the refusal's display text.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const DataType> dtypes);

// Each batch's valid cache length in fixed-capacity mode: one past the last
// key position whose bias is finite for some head and query (0 when none).
// `bias` is dense with dims `bias_dims` (rank <= 4, right-aligned to
// [B, H, S_q, L]).
std::vector<uint64_t> capacity_valid_lens(std::span<const float> bias, std::span<const uint64_t> bias_dims,
                                          const RuntimeDims& d);

// Checks every row of selected_indices [B, Hs, S_q, K] against its batch's
// valid length: n >= 1 strictly increasing positions below it, then -1s.
Result<void> validate_indices(std::span<const int64_t> indices, const RuntimeDims& d,
                              std::span<const uint64_t> valid_lengths);

}  // namespace tarnel_ep_cpu::kernels::index_share
