// The kernel interface: one object per compiled graph node, created by a
// KernelFactory (ep_api/registry.h) and driven by the host binding.
//
// A kernel class overrides only `execute`; every other operation has the
// default defined here once. The binding calls set_constant_inputs and
// has_kernel_sized_outputs at compile time, and at compute time
// workspace_requirement + execute_with_workspace, or, for kernel-sized
// outputs, kernel_sized_output_policy + execute_kernel_sized. The remaining
// operations belong to the interface contract and keep their defaults here.
//
// Thread safety: kernels are shared by a compiled group and may be run from
// several host threads at once. `execute` and the queries are const; a kernel
// that keeps caches guards them itself. Only the setters (set_constant_inputs,
// adopt_shareable_constant_state, set_capture_seq_independent) mutate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_api/weight.h"
#include "ir/layout.h"
#include "ir/shape.h"

namespace tarnel_ep_api {

// One input of execute_with_inputs: a resident view or a lazy weight.
class KernelInput {
 public:
  static KernelInput resident(const TensorView& view) { return KernelInput(view); }
  static KernelInput lazy(const WeightHandle& weight) { return KernelInput(&weight); }

  bool is_lazy() const { return std::holds_alternative<const WeightHandle*>(v_); }
  // The view of a resident input, null for a lazy one.
  const TensorView* resident_view() const { return std::get_if<TensorView>(&v_); }
  // The weight of a lazy input, null for a resident one.
  const WeightHandle* lazy_weight() const {
    auto* w = std::get_if<const WeightHandle*>(&v_);
    return w ? *w : nullptr;
  }

 private:
  explicit KernelInput(const TensorView& v) : v_(v) {}
  explicit KernelInput(const WeightHandle* w) : v_(w) {}
  std::variant<TensorView, const WeightHandle*> v_;
};

// One input operand as the workspace queries see it, borrowed from its view.
// The binding caches workspace plans keyed on the list of these.
struct TensorMetadata {
  std::span<const uint64_t> dims;
  DataType dtype = DataType::Undefined;
  bool has_data = false;  // false for an absent optional input

  static TensorMetadata of(const TensorView& v) { return TensorMetadata{v.dims, v.dtype, v.data != nullptr}; }
  bool operator==(const TensorMetadata& o) const {
    return dtype == o.dtype && has_data == o.has_data && std::ranges::equal(dims, o.dims);
  }
};

// Scratch a kernel needs for one execution. The default (empty) requirement
// asks for nothing.
struct WorkspaceRequirement {
  uint64_t bytes = 0;
  uint64_t alignment = 1;  // non-zero power of two
  uint8_t placement = 1;   // stored with the binding's cached plan, otherwise unused
  bool skip_host_scratch = false;  // the binding allocates nothing and passes no workspace

  static constexpr WorkspaceRequirement empty() { return {}; }
  bool operator==(const WorkspaceRequirement&) const = default;
};

// Scratch handed to a kernel: start address (aligned as requested) and length.
using WorkspaceRegion = std::span<std::byte>;

enum class KernelSizedOutputPolicy : uint8_t {
  HostOwned = 0,        // execute_kernel_sized returns owned buffers; the binding copies them
  DeviceWorkspace = 1,  // sized in prepare_kernel_sized_device, written by materialize_kernel_sized_device
};
std::string_view to_string(KernelSizedOutputPolicy p);
std::ostream& operator<<(std::ostream& os, KernelSizedOutputPolicy p);

// An output whose shape only the kernel knows before running: the dense
// row-major elements and their shape.
struct KernelSizedOutput {
  DataType dtype = DataType::Undefined;
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
};

struct KernelSizedOutputMetadata {
  DataType dtype = DataType::Undefined;
  std::vector<uint64_t> dims;
};

// An output that aliases an input's memory instead of being copied.
struct OutputView {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> strides;  // in elements
  size_t input = 0;               // index of the aliased input
  uint64_t byte_offset = 0;       // into that input's bytes, including its own byte_offset
  bool operator==(const OutputView&) const = default;
};

// Operations no kernel of this provider overrides and nothing here calls
// carry these placeholder types; they exist so the interface is complete.
using DeviceGraphResource = std::shared_ptr<void>;
struct MoeTrafficSnapshot {};
enum class CaptureSupport : uint8_t { Supported, Unsupported };

// Base of every kernel: lets a holder of the interface recover the concrete
// class (through run-time type information).
class KernelType {
 public:
  virtual ~KernelType() = default;

  const KernelType& as_any() const { return *this; }
  // The kernel as K, or null when it is another class.
  template <class K>
  const K* as() const {
    return dynamic_cast<const K*>(this);
  }

 protected:
  KernelType() = default;
  KernelType(const KernelType&) = default;
  KernelType& operator=(const KernelType&) = default;
};

class Kernel : public KernelType {
 public:
  // 1. One flag per input: true for a constant initializer known at compile time.
  virtual void set_constant_inputs(const std::vector<bool>& constant_mask);
  // 2.
  virtual Result<void> prepare_constant_inputs(std::span<const TensorView> inputs);
  // 3. Type-erased state other kernels of the same weights may share; null for none.
  virtual std::shared_ptr<void> shareable_constant_state() const;
  // 4. Default: releases the offered reference and answers false.
  virtual Result<bool> adopt_shareable_constant_state(std::shared_ptr<void> state);
  // 5.
  virtual std::optional<TensorView> constant_input_override(size_t input) const;
  // 6.
  virtual std::vector<DeviceGraphResource> device_graph_resources() const;
  // 7-10.
  virtual Result<bool> arm_block_quantized_moe_traffic();
  virtual Result<void> disarm_block_quantized_moe_traffic();
  virtual Result<std::optional<MoeTrafficSnapshot>> snapshot_block_quantized_moe_traffic() const;
  virtual Result<void> reset_block_quantized_moe_traffic();
  // 11.
  virtual void set_capture_seq_independent(bool independent);

  // 12. Inputs and outputs are the node's, in node order. Every kernel writes this.
  virtual Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const = 0;

  // 13-17. Outputs whose shapes only the kernel knows. A kernel answering true
  // from has_kernel_sized_outputs implements execute_kernel_sized (HostOwned).
  virtual bool has_kernel_sized_outputs() const;
  virtual KernelSizedOutputPolicy kernel_sized_output_policy() const;
  // One entry per output; absent for an output the kernel did not produce.
  virtual Result<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView> inputs, const std::vector<bool>& requested_outputs) const;
  virtual Result<std::vector<std::optional<KernelSizedOutputMetadata>>> prepare_kernel_sized_device(
      std::span<const TensorView> inputs, const std::vector<bool>& requested_outputs) const;
  virtual Result<void> materialize_kernel_sized_device(std::span<const TensorView> inputs,
                                                       std::span<const TensorMut> outputs,
                                                       std::optional<WorkspaceRegion> workspace) const;

  // 18-21. Workspace and the execution entry points of the binding.
  // A kernel that overrides workspace_requirement answers true here: the
  // binding asks the requirement of no other kernel, which spares every node
  // of every call the lookup of an answer that is always "none".
  virtual bool asks_workspace() const;
  virtual Result<WorkspaceRequirement> workspace_requirement(std::span<const TensorMetadata> inputs) const;
  virtual Result<WorkspaceRequirement> workspace_requirement_for_execution(std::span<const TensorView> inputs) const;
  // Default: execute(inputs, outputs); the workspace is ignored.
  virtual Result<void> execute_with_workspace(std::span<const TensorView> inputs, std::span<const TensorMut> outputs,
                                              std::optional<WorkspaceRegion> workspace) const;
  // Default: refuses the first lazy input, else execute() on the resident views.
  virtual Result<void> execute_with_inputs(std::span<const KernelInput> inputs,
                                           std::span<const TensorMut> outputs) const;

  // 22-29. Queries.
  virtual std::optional<uint64_t> estimated_flops() const;
  // Outputs as aliases of input memory, or none when they need a copy.
  virtual std::optional<std::vector<OutputView>> view_outputs(std::span<const TensorView> inputs,
                                                              std::span<const TensorMetadata> output_hints,
                                                              size_t num_outputs) const;
  virtual bool may_produce_views() const;
  virtual bool can_run_in_place(size_t input) const;
  virtual bool supports_strided_input(size_t input) const;
  virtual std::optional<tarnel_ir::TensorLayout> preferred_output_layout(size_t output) const;
  virtual CaptureSupport capture_support() const;
  virtual bool cuda_graph_compatible() const;

  // 30. Asked once, before any execution, when output 0 of type `output` is
  // read by one Relu node and nothing else: true when the kernel applies
  // that Relu (+0 where 0 > x, NaN and -0 kept) to output 0 as it writes it
  // from now on, so the Relu need not run. Default false.
  virtual bool take_relu(DataType output);

  // 31. Asked once, before any execution, when `sibling`'s node reads this
  // node's input 0 as its own input 0 and may run when this one does: true
  // when from now on execute() takes, after this node's inputs, the inputs
  // of every sibling taken so far but their first, and after this node's
  // outputs, their outputs, in the order taken, and writes each sibling's
  // outputs with the bits its own kernel would give, so the sibling's node
  // need not run. A kernel that takes `sibling` may mark it taken, so that
  // no other node takes it too. Products that read one input start one
  // parallel loop instead of one each. Default false.
  virtual bool take_sibling(Kernel& sibling);

  // 32. Asked once, before any execution, when output 0, of type Float32, is
  // the y of the erf form of GELU written as its exporters do,
  // Mul(Mul(x, Add(Erf(y), a)), h) with x this node's input 0 and a and h of
  // one element each, every value between read by the next node alone: true
  // when from now on execute() takes a and h after this node's inputs and
  // writes the last Mul's value as output 0, with the bits the five nodes
  // give, so the other four need not run. One pass then serves what five
  // passes over the widest activations of a transformer did. Default false.
  virtual bool take_erf_gelu();

  // 33. Asked once, before any execution, when input 0, of type Float32 and
  // rank `rank`, is Add(Div(s, c), mask) with c of one element, every value
  // between read by the next node alone, and the Add's output shaped like s:
  // true when from now on execute() takes s, c and mask in place of input 0
  // and writes the bits the Div, the Add and this node give, so the two need
  // not run. The scaled and masked scores of attention then make one pass
  // instead of three. Default false.
  virtual bool take_divided_masked_input(size_t rank);

  // 34. Asked once, before any execution, when output 0, of type `output`,
  // is read by one Add node alone, as its input `slot`, and the Add's other
  // input r has output 0's extents: true when from now on execute() takes r
  // after this node's inputs and writes the Add's output as output 0 (the
  // sum in the Add's operand order), so the Add need not run. A residual
  // connection then costs no pass of its own. Default false.
  virtual bool take_residual(DataType output, size_t slot);

  // 35. Asked once, before any execution, when output 0, of type Float32, is
  // read by one MaxPool node alone, whose kernel is `pool` and whose one
  // output, of type Float32, holds the pooled values, and the graph knows
  // every extent of input 0 and of the pooled values: true when from now on
  // execute() writes the pooled values as output 0, with the bits `pool`
  // gives, and refuses input 0 of other extents, so the MaxPool need not run.
  // A kernel that pools what it has just summed never stores its whole
  // output nor reads it back. Default false.
  virtual bool take_max_pool(const Kernel& pool);

 protected:
  Kernel() = default;
  Kernel(const Kernel&) = default;
  Kernel& operator=(const Kernel&) = default;
};

// Total byte size of inputs with static shapes: pairs shapes and types up to
// the shorter list; a symbolic dimension counts as 1; sub-byte types round up
// to whole bytes, String counts 0 and Undefined makes the total the maximum.
// Products and the sum saturate at the maximum unsigned 64-bit value.
uint64_t structural_input_bytes(std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                std::span<const DataType> dtypes);

}  // namespace tarnel_ep_api
