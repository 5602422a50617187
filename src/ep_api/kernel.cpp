/*
 * Supplies the behaviour a kernel gets when it overrides nothing but execute, and estimates the
 * byte size of a node's inputs. Most defaults answer no, none or success without doing work; the
 * kernel-sized output operations fail instead, and the capture queries answer yes.
 * execute_with_workspace and execute_with_inputs both end in the virtual execute, so a kernel that
 * writes only execute can be run through either. The size estimate stands apart from the class: it
 * turns each shape and type into bytes and adds them up without letting the sum wrap.
 */
#include "ep_api/kernel.h"

#include <limits>

namespace tarnel_ep_api {

// Every value other than HostOwned prints as DeviceWorkspace, so a new enumerator needs a case of
// its own here.
std::string_view to_string(KernelSizedOutputPolicy p) {
  return p == KernelSizedOutputPolicy::HostOwned ? "HostOwned" : "DeviceWorkspace";
}
std::ostream& operator<<(std::ostream& os, KernelSizedOutputPolicy p) { return os << to_string(p); }

void Kernel::set_constant_inputs(const std::vector<bool>&) {}
Result<void> Kernel::prepare_constant_inputs(std::span<const TensorView>) { return {}; }
std::shared_ptr<void> Kernel::shareable_constant_state() const { return nullptr; }
Result<bool> Kernel::adopt_shareable_constant_state(std::shared_ptr<void> state) {
  state.reset();  // drop the offered reference now, not when the caller's copy goes
  return false;
}
std::optional<TensorView> Kernel::constant_input_override(size_t) const { return std::nullopt; }
std::vector<DeviceGraphResource> Kernel::device_graph_resources() const { return {}; }
Result<bool> Kernel::arm_block_quantized_moe_traffic() { return false; }
Result<void> Kernel::disarm_block_quantized_moe_traffic() { return {}; }
Result<std::optional<MoeTrafficSnapshot>> Kernel::snapshot_block_quantized_moe_traffic() const {
  return std::optional<MoeTrafficSnapshot>();
}
Result<void> Kernel::reset_block_quantized_moe_traffic() { return {}; }
void Kernel::set_capture_seq_independent(bool) {}

bool Kernel::has_kernel_sized_outputs() const { return false; }
KernelSizedOutputPolicy Kernel::kernel_sized_output_policy() const { return KernelSizedOutputPolicy::HostOwned; }
// Reached when a kernel answers true from has_kernel_sized_outputs, keeps the HostOwned policy and
// does not override this. An error shows that mismatch, where an empty list could pass for a run
// that produced nothing.
Result<std::vector<std::optional<KernelSizedOutput>>> Kernel::execute_kernel_sized(std::span<const TensorView>,
                                                                                    const std::vector<bool>&) const {
  return fail("kernel does not implement kernel-sized outputs");
}
Result<std::vector<std::optional<KernelSizedOutputMetadata>>> Kernel::prepare_kernel_sized_device(
    std::span<const TensorView>, const std::vector<bool>&) const {
  return fail("kernel does not implement device-workspace kernel-sized outputs");
}
Result<void> Kernel::materialize_kernel_sized_device(std::span<const TensorView>, std::span<const TensorMut>,
                                                     std::optional<WorkspaceRegion>) const {
  return fail("kernel does not implement device-workspace materialization");
}

bool Kernel::asks_workspace() const { return false; }
Result<WorkspaceRequirement> Kernel::workspace_requirement(std::span<const TensorMetadata>) const {
  return WorkspaceRequirement::empty();
}
Result<WorkspaceRequirement> Kernel::workspace_requirement_for_execution(std::span<const TensorView>) const {
  return WorkspaceRequirement::empty();
}
// The region is dropped here, so a kernel that states a workspace requirement must override this
// too or it never sees its scratch.
Result<void> Kernel::execute_with_workspace(std::span<const TensorView> inputs, std::span<const TensorMut> outputs,
                                            std::optional<WorkspaceRegion>) const {
  return execute(inputs, outputs);
}
// Every input is checked before execute runs, so a lazy input in any position fails the call with
// the outputs untouched. The views keep the order and number of the inputs. They live in a local
// vector, so execute must not keep the span after it returns.
Result<void> Kernel::execute_with_inputs(std::span<const KernelInput> inputs,
                                         std::span<const TensorMut> outputs) const {
  std::vector<TensorView> views;
  views.reserve(inputs.size());
  for (const KernelInput& in : inputs) {
    const TensorView* v = in.resident_view();
    if (v == nullptr) return fail("kernel received a lazy WeightHandle without implementing execute_with_inputs");
    views.push_back(*v);
  }
  return execute(views, outputs);
}

std::optional<uint64_t> Kernel::estimated_flops() const { return std::nullopt; }
std::optional<std::vector<OutputView>> Kernel::view_outputs(std::span<const TensorView>,
                                                            std::span<const TensorMetadata>, size_t) const {
  return std::nullopt;
}
bool Kernel::may_produce_views() const { return false; }
bool Kernel::can_run_in_place(size_t) const { return false; }
bool Kernel::supports_strided_input(size_t) const { return false; }
std::optional<tarnel_ir::TensorLayout> Kernel::preferred_output_layout(size_t) const { return std::nullopt; }
// This and cuda_graph_compatible default to the permissive answer, so a kernel that cannot be
// captured has to override them.
CaptureSupport Kernel::capture_support() const { return CaptureSupport::Supported; }
bool Kernel::cuda_graph_compatible() const { return true; }
bool Kernel::take_relu(DataType) { return false; }
bool Kernel::take_sibling(Kernel&) { return false; }
bool Kernel::take_erf_gelu() { return false; }
bool Kernel::take_divided_masked_input(size_t) { return false; }
bool Kernel::take_residual(DataType, size_t) { return false; }
bool Kernel::take_max_pool(const Kernel&) { return false; }

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The builtin reports whether the exact product fits in 64 bits: 2^62 times 4 does not, and gives
// kMax.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// Rounds up without forming n + d - 1, which could wrap for a large n: 5 over 2 is 2 + 1 = 3. d
// must not be zero.
uint64_t ceil_div(uint64_t n, uint64_t d) { return n / d + (n % d != 0); }

// Sub-byte types are packed, so three Int4 elements take 2 bytes and five Int2 elements also take
// 2.
uint64_t input_bytes(uint64_t count, DataType dt) {
  switch (dt) {
    case DataType::Uint8: case DataType::Int8: case DataType::Bool: case DataType::Float8E4M3FN:
    case DataType::Float8E4M3FNUZ: case DataType::Float8E5M2: case DataType::Float8E5M2FNUZ:
    case DataType::Float8E8M0:
      return count;
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      return saturating_mul(count, 2);
    case DataType::Float32: case DataType::Int32: case DataType::Uint32:
      return saturating_mul(count, 4);
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64:
      return saturating_mul(count, 8);
    case DataType::Complex128:
      return saturating_mul(count, 16);
    case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1:
      return ceil_div(count, 2);
    case DataType::Uint2: case DataType::Int2:
      return ceil_div(count, 4);
    case DataType::String:
      return 0;
    case DataType::Undefined:
      return kMax;
  }
  // Reached only for a value outside the enumerators handled above; it counts as the maximum, like
  // Undefined.
  return kMax;
}

}  // namespace

// Shapes [2, N, 3] and [5] with types Float32 and Int4 give 6 * 4 = 24 and 3 bytes, 27 in all. A
// rank-0 shape counts one element, and a zero extent makes its input count nothing.
uint64_t structural_input_bytes(std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                std::span<const DataType> dtypes) {
  const size_t n = std::min(shapes.size(), dtypes.size());
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t count = 1;  // symbolic extents count as 1; the product wraps like the shape routines
    for (const tarnel_ir::Dim& d : shapes[i]) count *= d.as_static().value_or(1);
    const uint64_t bytes = input_bytes(count, dtypes[i]);
    // Comparing with the room left avoids a wrapping addition. Once total is kMax it stays there,
    // whatever the later inputs add.
    total = bytes > kMax - total ? kMax : total + bytes;
  }
  return total;
}

}  // namespace tarnel_ep_api
