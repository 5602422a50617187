// Kernels for the binding's unit tests only: each does one small thing the
// compute path must handle (compute, fail, fault, size its own outputs, ask
// for a workspace) and records what it was given.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ep_api/kernel.h"
#include "ir/fault.h"

namespace tarnel_ep_plugin::testing {

using tarnel_ep_api::Kernel;
using tarnel_ep_api::KernelSizedOutput;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMetadata;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ep_api::WorkspaceRegion;
using tarnel_ep_api::WorkspaceRequirement;

// Runs a function of its views; counts calls and workspace questions.
class LambdaKernel : public Kernel {
 public:
  using Body = std::function<Result<void>(std::span<const TensorView>, std::span<const TensorMut>,
                                          std::optional<WorkspaceRegion>)>;
  explicit LambdaKernel(Body body, WorkspaceRequirement ws = {}) : body_(std::move(body)), ws_(ws) {}

  // Passes nullopt as the region, so both entry points run the same body and share one call count.
  Result<void> execute(std::span<const TensorView> in, std::span<const TensorMut> out) const override {
    return execute_with_workspace(in, out, std::nullopt);
  }
  Result<void> execute_with_workspace(std::span<const TensorView> in, std::span<const TensorMut> out,
                                      std::optional<WorkspaceRegion> ws) const override {
    // Counted before the body runs, so a call that fails or faults is counted too. The counters
    // are mutable because the kernel interface is const.
    ++calls;
    return body_(in, out, ws);
  }
  // True even for a default requirement, so a caller that goes by this answer still puts the
  // question and workspace_questions records it.
  bool asks_workspace() const override { return true; }
  Result<WorkspaceRequirement> workspace_requirement(std::span<const TensorMetadata>) const override {
    ++workspace_questions;
    return ws_;
  }
  void set_constant_inputs(const std::vector<bool>& mask) override { constant_mask = mask; }

  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> workspace_questions{0};
  std::vector<bool> constant_mask;

 private:
  Body body_;
  WorkspaceRequirement ws_;
};

// out[i] = sum of the float inputs at i (broadcast-free), plus `add`.
inline std::unique_ptr<LambdaKernel> float_sum_kernel(float add = 0.0f) {
  return std::make_unique<LambdaKernel>(
      [add](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
        // The first output sets the element count, so there must be one, and an input with data
        // must hold at least that many floats in a row. With add = 1, inputs {1, 2} and {10, 20}
        // give {12, 23}.
        const uint64_t n = out[0].numel();
        float* y = out[0].typed<float>();
        for (uint64_t i = 0; i < n; ++i) {
          float acc = add;
          for (const TensorView& v : in)
            if (v.data) acc += v.typed<float>()[i];
          // Stored after the inputs have been read at i, so an output laid exactly over an input
          // still gets the right sum.
          y[i] = acc;
        }
        return {};
      });
}

// The lambda keeps its own copy of the message, so the kernel can outlive the caller's string and
// gives the same error on every call. Outputs are left untouched.
inline std::unique_ptr<LambdaKernel> failing_kernel(std::string message) {
  return std::make_unique<LambdaKernel>([message](auto, auto, auto) -> Result<void> {
    return std::unexpected(tarnel_ep_api::EpError::execution(message));
  });
}

inline std::unique_ptr<LambdaKernel> faulting_kernel() {
  return std::make_unique<LambdaKernel>([](auto, auto, auto) -> Result<void> { tarnel_ir::fault("broken invariant"); });
}

// Drops the first element of a 1-D float input: a copy when it runs, and a
// view `stride` elements apart when asked for one.
class DropFirstKernel : public LambdaKernel {
 public:
  explicit DropFirstKernel(uint64_t stride = 1)
      : LambdaKernel([](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
          // The output's extent drives the loop, and the input must hold one element more: {5, 6,
          // 7} into an output of two gives {6, 7}.
          for (uint64_t i = 0; i < out[0].numel(); ++i) out[0].typed<float>()[i] = in[0].typed<float>()[i + 1];
          return {};
        }),
        stride_(stride) {}
  bool may_produce_views() const override { return true; }
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(std::span<const TensorView> in,
                                                                     std::span<const TensorMetadata>,
                                                                     size_t) const override {
    // The extent shrinks by one and the start moves by one float, in bytes: four elements at
    // offset 8 become three at offset 12. The input needs at least one element, since 0 - 1 would
    // wrap. The stride counts elements and is handed on unchecked.
    return std::vector<tarnel_ep_api::OutputView>{
        {{in[0].dims[0] - 1}, {stride_}, 0, in[0].byte_offset + sizeof(float)}};
  }

 private:
  uint64_t stride_;
};

// Sizes its outputs itself: returns `records` as they are.
class SizedKernel : public Kernel {
 public:
  explicit SizedKernel(std::vector<std::optional<KernelSizedOutput>> records) : records_(std::move(records)) {}
  // An error here makes a caller that takes the ordinary path, instead of execute_kernel_sized,
  // show up as a failed call.
  Result<void> execute(std::span<const TensorView>, std::span<const TensorMut>) const override {
    return std::unexpected(tarnel_ep_api::EpError::execution("SizedKernel: execute is not the entry"));
  }
  bool has_kernel_sized_outputs() const override { return opted_in; }
  Result<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView>, const std::vector<bool>& requested) const override {
    // Kept for the test to inspect; the records returned are not filtered by it.
    last_requested = requested;
    return records_;
  }
  bool opted_in = true;
  mutable std::vector<bool> last_requested;

 private:
  std::vector<std::optional<KernelSizedOutput>> records_;
};

template <class T>
KernelSizedOutput sized_output(tarnel_ir::DataType dt, std::vector<uint64_t> dims, const std::vector<T>& values) {
  KernelSizedOutput o;
  o.dtype = dt;
  o.dims = std::move(dims);
  o.bytes.resize(values.size() * sizeof(T));
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes. The
  // dims are not checked against the values, so a test can also build a record whose two parts
  // disagree.
  if (!values.empty()) std::memcpy(o.bytes.data(), values.data(), o.bytes.size());
  return o;
}

}  // namespace tarnel_ep_plugin::testing
