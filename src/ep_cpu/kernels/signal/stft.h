// STFT: the short-time Fourier transform of a signal [batch, length, 1|2]:
// complete, unpadded frames of F samples every frame_step samples, each
// multiplied by the window (or by 1 when only frame_length is given) and
// transformed forward, written as [batch, frames, bins, 2] with bins
// F / 2 + 1 (`onesided`, real input) or F. Float32, Float16 and BFloat16
// signals, window and output of one type, computed in f32 on the calling
// thread (DftPlan). Immutable after creation.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::stft {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class StftKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit StftKernel(bool onesided) : onesided_(onesided) {}
  bool onesided() const { return onesided_; }

  // Inputs [signal, frame_step, window?, frame_length?], outputs [output].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  bool onesided_;
};

// `onesided` (Int, 0 or 1; absent or of another kind: 1).
class StftFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::stft
