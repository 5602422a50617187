// Opt-in timing of each of our kernels inside the fused nodes the host runs
// (TARNEL_PROFILE_KERNELS=1, read once): the host's own profiler sees one
// fused node and cannot tell which of our kernels is slow. Off, it costs one
// branch per node. On, every execution adds to a process-wide table keyed by
// (op type, input types and shapes), and so does the binding's own share of
// each fused node (the call less its kernels); the table is printed at exit,
// or by the exported report function whenever a tool asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "ep_api/tensor.h"

namespace tarnel_ep_plugin::kernel_profile {

bool enabled();

// "f32[1,4096] u8[4096,128,16] -": type and extents per input, "-" for an
// absent one.
std::string signature(std::span<const tarnel_ep_api::TensorView> inputs);

// Adds one timed execution to the table.
void record(std::string_view op_type, std::string signature, std::chrono::nanoseconds elapsed);

// Prints the table, largest total first, to `out` and empties it.
void report(std::FILE* out);

// Times one kernel execution while in scope, when profiling is on.
class KernelScope {
 public:
  KernelScope(std::string_view op_type, std::span<const tarnel_ep_api::TensorView> inputs) {
    if (enabled()) [[unlikely]] {
      op_type_ = op_type;
      inputs_ = inputs;
      start_ = std::chrono::steady_clock::now();
      active_ = true;
    }
  }
  ~KernelScope() {
    if (active_) [[unlikely]] stop();
  }
  KernelScope(const KernelScope&) = delete;
  KernelScope& operator=(const KernelScope&) = delete;

 private:
  void stop();
  std::string_view op_type_;
  std::span<const tarnel_ep_api::TensorView> inputs_;
  std::chrono::steady_clock::time_point start_;
  bool active_ = false;
};

// Times one fused-node call while in scope, when profiling is on, and
// records the part its kernels did not take.
class CallScope {
 public:
  // `first_op` and `nodes` name the fused node in the table.
  CallScope(std::string_view first_op, uint64_t nodes) {
    if (enabled()) [[unlikely]] start(first_op, nodes);
  }
  ~CallScope() {
    if (entered_) [[unlikely]] stop();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  void start(std::string_view first_op, uint64_t nodes);
  void stop();
  std::string_view first_op_;
  uint64_t nodes_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds kernels_before_{0};
  bool entered_ = false;
  bool outermost_ = false;
};

}  // namespace tarnel_ep_plugin::kernel_profile
