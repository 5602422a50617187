// DFT: the discrete Fourier transform of every line of a signal along one
// axis. The signal's last extent is 1 (real samples) or 2 (real, imaginary);
// each line is zero-padded or cut to the transform length (dft_length, else
// the axis extent) and written as all bins or, for real input with
// `onesided`, bins 0 .. n / 2, as (real, imaginary) pairs. The axis comes
// from input 2 when given, else the `axis` attribute, else -2 for nodes of
// opset 20 on and 1 before. Float32, Float16, BFloat16 and Float64 tensors,
// computed in f32 on the calling thread (DftPlan). Immutable after creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::dft {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class DftKernel final : public tarnel_ep_api::Kernel {
 public:
  DftKernel(std::optional<int64_t> axis, int64_t default_axis, bool inverse, bool onesided)
      : axis_(axis), default_axis_(default_axis), inverse_(inverse), onesided_(onesided) {}

  std::optional<int64_t> axis() const { return axis_; }
  int64_t default_axis() const { return default_axis_; }
  bool inverse() const { return inverse_; }
  bool onesided() const { return onesided_; }

  // Inputs [signal, dft_length?, axis?], outputs [output]. Besides the
  // operator's own checks, an output whose rank or extents differ from the
  // transform's and an empty dft_length or axis tensor are refused, and so
  // is a one-sided transform of length 0 (it would have one bin and no
  // sample to give it).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  std::optional<int64_t> axis_;
  int64_t default_axis_;
  bool inverse_;
  bool onesided_;
};

// Reads `inverse`, `onesided` and `axis` (Int attributes; other kinds count
// as absent) and the node's own opset version. Never fails.
class DftFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::dft
