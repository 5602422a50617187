// Talking to the host's kernel context during one compute call: reading the
// bound inputs, asking for outputs of given shapes, and scratch memory.
//
// Nothing here keeps state but the constant inputs a compute info keeps;
// the compute call puts its context in front of every failure. Views made from these records borrow their dims and
// strides, so a record must not move while a view of it is in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_plugin/dim_vec.h"
#include "ep_plugin/error.h"
#include "host_api/ort_api.h"
#include "ir/device.h"
#include "ir/dtype.h"

namespace tarnel_ep_plugin::kernel_ctx {

namespace ort = zendra_ort_sys;
using tarnel_ir::DataType;
using tarnel_ir::DeviceId;

template <class T>
using CtxResult = PluginResult<T>;

// One kernel-context input, in host order.
struct OwnedInput {
  DimVec dims;
  DimVec strides;  // row-major, in elements
  const void* data = nullptr;
  DeviceId device = DeviceId::cpu();
  DataType dtype = DataType::Float32;

  tarnel_ep_api::TensorView view() const {
    tarnel_ep_api::TensorView v;
    view_into(v);
    return v;
  }
  // The view written field by field into `v`, as the compute path fills its
  // lists: a view built aside and copied in is stored in halves and loaded
  // back whole, a store the load must wait out, on every operand of every node.
  void view_into(tarnel_ep_api::TensorView& v) const {
    v.backing = tarnel_ep_api::TensorBacking::host();
    v.dims = dims.span();
    v.strides = strides.span();
    v.data = data;
    v.byte_offset = 0;
    v.device = device;
    v.dtype = dtype;
  }
};

// One output obtained from the host.
struct OwnedOutput {
  DimVec dims;
  DimVec strides;
  void* data = nullptr;
  const ort::OrtMemoryInfo* memory_info = nullptr;  // only when asked for
  DataType dtype = DataType::Undefined;

  tarnel_ep_api::TensorMut view_mut() const {
    tarnel_ep_api::TensorMut m;
    view_mut_into(m);
    return m;
  }
  // As OwnedInput::view_into.
  void view_mut_into(tarnel_ep_api::TensorMut& m) const {
    m.dims = dims.span();
    m.strides = strides.span();
    m.data = data;
    m.byte_offset = 0;
    m.device = DeviceId::cpu();
    m.dtype = dtype;
    m.absent = false;
  }
};

struct ValidatedDims {
  DimVec dims;
  uint64_t element_count = 0;
  uint64_t byte_length = 0;
};

// The inputs a compute info's host passes as the same tensor on every call:
// the group's constant initializers. The shape and type of each are read
// through the host once and then kept for as long as the host hands over the
// same memory (the value that holds it is made anew for each run), since a
// group of small nodes spends more on reading its constants than on its
// arithmetic. Calls of one compute info may run at once on several threads:
// the first to read an input keeps it, the others read it again meanwhile.
class ConstantInputs {
 public:
  ConstantInputs() = default;
  explicit ConstantInputs(const std::vector<bool>& constant);

  bool is_constant(size_t input) const { return input < count_ && kept_[input].constant; }
  // The record kept for `input` when it was read from this very memory.
  const OwnedInput* find(size_t input, const void* data) const;
  void keep(size_t input, const OwnedInput& read);

 private:
  struct Kept {
    bool constant = false;
    std::atomic<uint8_t> state{0};  // 0 empty, 1 being written, 2 ready
    OwnedInput input;
  };
  std::unique_ptr<Kept[]> kept_;
  size_t count_ = 0;
};

// Appends one OwnedInput per kernel-context input (unbound ones included: no
// dims, null data, Cpu 0, Float). On failure the records read so far stay.
// `host_resident`: the provider's tensors all live in host memory, so every
// input is on Cpu 0 and its memory information is not read.
// `constants`: where the constant inputs are kept between calls (none: every
// input is read).
CtxResult<void> read_inputs_into(const ort::OrtApi& api, const ort::OrtKernelContext* context,
                                 std::vector<OwnedInput>& inputs, bool host_resident = false,
                                 ConstantInputs* constants = nullptr);

// Host extents to dims, with the element count and byte length (0 bytes for
// String and the sub-byte types). `context` names the tensor in messages.
CtxResult<ValidatedDims> validate_dims(std::span<const int64_t> extents, DataType dtype, std::string_view context);
// The same written into `dims`, for the per-call input reading; answers the
// element count.
CtxResult<uint64_t> validate_dims_into(std::span<const int64_t> extents, DataType dtype, std::string_view context,
                                       DimVec& dims);

// The device a memory info describes: by its name first ("cuda", "rocm",
// "coreml", "mlx"/"metal", "webgpu"/"webgpu_buffer", "qnn", "openvino"), else
// Cpu for host device type 0 and Custom(type) otherwise.
CtxResult<DeviceId> device_from_memory_info(const ort::OrtApi& api, const ort::OrtMemoryInfo* info,
                                            std::string_view context);

// Asks the host for output `index` with these extents and element type.
CtxResult<OwnedOutput> allocate_output(const ort::OrtApi& api, ort::OrtKernelContext* context, size_t index,
                                       std::span<const uint64_t> extents, DataType dtype, bool want_memory_info);
// The same written into `out` (left partly written on failure), for the
// compute path: the record is two lists of eight dims, and returned by value
// it was copied twice on its way into the call's list.
CtxResult<void> allocate_output_into(const ort::OrtApi& api, ort::OrtKernelContext* context, size_t index,
                                     std::span<const uint64_t> extents, DataType dtype, bool want_memory_info,
                                     OwnedOutput& out);

// The same for a caller that keeps the extents in the host's signed form
// and the element count: only the output's address, written by the host.
// `value_out`, when given, receives the host's value.
CtxResult<void*> allocate_output_data(const ort::OrtApi& api, ort::OrtKernelContext* context, size_t index,
                                      std::span<const int64_t> shape, uint64_t count, DataType dtype,
                                      const ort::OrtValue** value_out = nullptr);

using GetScratchBufferFn = decltype(ort::OrtApi::KernelContext_GetScratchBuffer);

// Host scratch memory of at least one byte, valid until Compute returns and
// never freed by us.
CtxResult<void*> alloc_scratch(GetScratchBufferFn get_scratch, const ort::OrtKernelContext* context,
                               const ort::OrtMemoryInfo* memory_info, size_t bytes);

// The host element type number of a type (the same numbers in both
// directions for 1..26).
inline ort::ONNXTensorElementDataType to_host_element_type(DataType dt) {
  return static_cast<ort::ONNXTensorElementDataType>(static_cast<int>(dt));
}

// A reported host element type as our type: 24-26 come back in the host's
// header order and are mapped; none outside 1..26.
std::optional<DataType> dtype_from_report(int reported);

// Address given to a tensor with no elements when the host hands out no
// memory for it: never dereferenced, but not null, since a null data pointer
// means "absent" to kernels.
const void* empty_tensor_address();

}  // namespace tarnel_ep_plugin::kernel_ctx
