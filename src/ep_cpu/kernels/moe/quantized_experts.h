// One QMoE projection's stacked quantized weights (packed codes [E, rows,
// in / pack], f32 block scales [E, rows, in / block_size], optional packed
// zero points [E, rows, ceil(blocks / pack)]), checked against the layout the
// node implies, kept as borrowed ranges of memory-mapped inputs (weight
// offload on) or as owned copies, and dequantized one expert at a time.
//
// A QuantizedExperts lives for one execute call: borrowed ranges point into
// that call's input tensors. Reading is const and may run from several
// threads at once (the prefetch worker and the executing thread do).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "loader/weights.h"
#include "memory_api/region.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorView;
using RegionPlacement = tarnel_memory_api::ExternalMmapRegion;
// The f32 weights of one expert projection. Expert-sized buffers are fresh
// on every call; on huge pages they cost one page fault per 2 MiB.
using ExpertWeights = AlignedBuffer<float>;

// The memory-mapped region behind a view: an external packed weight on
// host-accessible memory (its identity, its absolute offset, its bytes);
// none for plain host memory and for memory the CPU cannot read.
std::optional<RegionPlacement> mapped_region(const TensorView& view);

class QuantizedExperts {
 public:
  // `name` is "fc1", "fc2" or "fc3"; the views' types are checked by the
  // caller (Uint8, Float32, Uint8).
  static Result<QuantizedExperts> create(std::string_view name, const TensorView& packed, const TensorView& scales,
                                         const TensorView* zero_points, uint64_t num_experts, uint64_t rows,
                                         uint64_t in_features, uint64_t bits, uint64_t block_size,
                                         bool weight_offload);

  // Expert `expert` as rows x in_features f32 values, row-major. A
  // `recycled` buffer of exactly that size is written instead of a new one.
  Result<ExpertWeights> dequantize_expert(uint64_t expert, ExpertWeights recycled = {}) const;

  // The bytes of `expert`'s regions summed over the catalogs; 0 for none.
  static Result<uint64_t> expert_source_bytes(std::span<const tarnel_loader::WeightRegionCatalog> catalogs,
                                              uint64_t expert);

  std::vector<tarnel_loader::WeightRegionCatalog> catalogs;
  std::vector<RegionPlacement> placements;  // empty unless borrowed
  uint64_t num_experts = 0, rows = 0, in_features = 0, packed_cols = 0, blocks_per_row = 0, zero_point_cols = 0;
  uint64_t expert_elements = 0, bits = 0, block_size = 0;
  bool borrowed = false;

  std::span<const uint8_t> packed() const;
  std::span<const float> scales() const;
  std::optional<std::span<const uint8_t>> zero_points() const;

 private:
  // Owned copies, or spans into the call's inputs.
  std::variant<std::vector<uint8_t>, std::span<const uint8_t>> packed_;
  std::variant<std::vector<float>, std::span<const float>> scales_;
  std::optional<std::variant<std::vector<uint8_t>, std::span<const uint8_t>>> zero_points_;
};

// The f32 weights of one expert's projections. A `counted` copy is part of
// the weight-offload metrics' live-expert count until it is destroyed.
class DequantizedExpert {
 public:
  ExpertWeights fc1, fc2;
  std::optional<ExpertWeights> fc3;

  // `recycled`, when given, lends its buffers (an expert of the same node
  // loaded before and no longer needed): the memory of one expert is then
  // faulted in once per call rather than once per routed expert.
  static Result<DequantizedExpert> load(uint64_t expert, const QuantizedExperts& fc1, const QuantizedExperts& fc2,
                                        const QuantizedExperts* fc3, bool counted,
                                        DequantizedExpert* recycled = nullptr);
  // Host bytes of one loaded expert: 4 per element of fc1, fc2 and fc3.
  static Result<uint64_t> expanded_bytes(uint64_t fc1_elements, uint64_t fc2_elements, const QuantizedExperts* fc3);

  bool counted() const { return counted_; }

  DequantizedExpert() = default;
  DequantizedExpert(DequantizedExpert&& o) noexcept;
  DequantizedExpert& operator=(DequantizedExpert&& o) noexcept;
  DequantizedExpert(const DequantizedExpert&) = delete;
  ~DequantizedExpert();

 private:
  bool counted_ = false;
};

}  // namespace tarnel_ep_cpu::kernels::qmoe
