// ScatterND and ScatterElements: a copy of the data in which the positions the
// indices name are replaced by, or combined with, the updates.
//
// Updates are applied strictly in order (tuples for ScatterND, row-major update
// positions for ScatterElements), so with duplicate targets the last update
// wins under `None` and every update is folded in, in order, under a
// reduction. Every index is checked before anything is written, so a failing
// call leaves the output untouched; dense data is then copied straight into a
// dense output and updated there (in place when they share memory), any other
// layout through a private copy. Serial; the kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::indexing {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The combining rule of the "reduction" attribute. Integers wrap; Float16 and
// BFloat16 compute in f32 and round once; Max and Min give the positive quiet
// NaN when either side is a NaN and the update on equal values.
enum class ScatterReduction : uint8_t { None = 0, Add = 1, Mul = 2, Max = 3, Min = 4 };

// "none", "add", "mul", "max" or "min" (case-sensitive); an absent attribute,
// one of another kind or one that is not UTF-8 reads as None; any other text
// fails with "{op}: unsupported reduction \"{text}\"".
Result<ScatterReduction> parse_scatter_reduction(std::string_view op, const tarnel_ir::Node& node);

// stored combined with update under `r`, for the twelve numeric storage types
// and for Bool bytes (None only).
template <class T>
T scatter_combine(ScatterReduction r, T stored, T update);

class ScatterNDKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ScatterNDKernel(ScatterReduction r) : reduction_(r) {}
  // Inputs: data (twelve numeric types), indices (Int64, rank >= 1, last
  // extent k <= data rank), updates (indices dims without the last, then the
  // data dims from k on). Output 0: the data's type and dims.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  ScatterReduction reduction() const { return reduction_; }

 private:
  ScatterReduction reduction_;
};

class ScatterElementsKernel final : public tarnel_ep_api::Kernel {
 public:
  ScatterElementsKernel(int64_t axis, ScatterReduction r) : axis_(axis), reduction_(r) {}
  // Inputs: data (twelve numeric types, or Bool without a reduction),
  // indices (Int64 or Int32) and updates of one shape and the data's rank; no
  // indices extent off the axis may exceed the data's. Output 0: the data's
  // type and dims.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  ScatterReduction reduction() const { return reduction_; }

 private:
  int64_t axis_;
  ScatterReduction reduction_;
};

// Reads "reduction"; fails on an unknown reduction text.
class ScatterNDFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// Reads "axis" (default 0) and "reduction"; fails on an unknown reduction text.
class ScatterElementsFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::indexing
