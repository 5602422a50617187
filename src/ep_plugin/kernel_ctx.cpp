/*
 * Turns what the host hands a compute call into plain records and back: inputs become OwnedInput,
 * outputs OwnedOutput, and host failures become error texts. Each entry of the host's function
 * table is tested for null before it is called, and every status goes through failed(). An input
 * passes from its reported type and extents through the dims checks to its data address and
 * device, and is appended only once all of these hold. Constant inputs take a shortcut through
 * ConstantInputs, the one piece of state that outlives a call and that several threads may share.
 */
#include "ep_plugin/kernel_ctx.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "ep_plugin/output_shape_rules.h"
#include "ep_plugin/status.h"
#include "ep_plugin/text.h"
#include "ir/env.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::kernel_ctx {

using tarnel_ir::cat;
using tarnel_ir::DeviceType;

namespace {

using status::failed;

// Only the address matters. Inputs and outputs without elements all share it, so nothing may be
// written here; the 64-byte alignment also satisfies any smaller power-of-two alignment.
alignas(64) const unsigned char kEmptyTensor[64] = {};

}  // namespace

const void* empty_tensor_address() { return kEmptyTensor; }

// The range is tested after the mapping, so a number the mapping does not bring into 1..26 gives
// nullopt and the cast to DataType never sees it.
std::optional<DataType> dtype_from_report(int reported) {
  const int code = static_cast<int>(ort::element_type_from_report(static_cast<ort::ONNXTensorElementDataType>(reported)));
  if (code < 1 || code > 26) return std::nullopt;
  return static_cast<DataType>(code);
}

// Example: extents {2, 3, 4} of a 4-byte type give dims {2, 3, 4}, count 24 and 96 bytes; no
// extents at all is a scalar with count 1. `dims` is cleared first, so a reused record keeps no
// old axes, and on a negative extent it holds just the axes before the bad one.
CtxResult<uint64_t> validate_dims_into(std::span<const int64_t> extents, DataType dtype, std::string_view context,
                                       DimVec& dims) {
  dims = DimVec();
  for (size_t axis = 0; axis < extents.size(); ++axis) {
    if (extents[axis] < 0)
      return failure(cat(context, " dim[", axis, "] is ", extents[axis],
                         " \xE2\x80\x94 negative dimensions are invalid at Compute time (symbolic/dynamic dims must be "
                         "resolved before execution)"));
    dims.push_back(static_cast<uint64_t>(extents[axis]));
  }
  uint64_t count = 1;
  for (uint64_t e : dims) {
    // A zero extent keeps the count at 0 from there on, but an overflow reached before the zero
    // still fails.
    if (__builtin_mul_overflow(count, e, &count))
      return failure(cat(context, " shape ", tarnel_ir::list_text(extents), " overflows usize in element count"));
  }
  // The width is 0 for String and the sub-byte types, so for them this second check always passes
  // and only the element count is bounded.
  const uint64_t width = tarnel_ir::element_width(dtype);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, width, &bytes))
    return failure(cat(context, " byte length overflows: ", count, " elements \xC3\x97 ", width, " bytes/element"));
  return count;
}

namespace {

// validate_dims_into's checks without its messages: true with `dims` and
// `count` written when every extent is non-negative and neither the element
// count nor the byte length overflows.
bool dims_fit(std::span<const int64_t> extents, DataType dtype, DimVec& dims, uint64_t& count) {
  // On false, `dims` may be partly filled and `count` is untouched. The caller then runs
  // validate_dims_into, which clears `dims` and words the error, so the two must go on refusing
  // the same extents.
  dims = DimVec();
  uint64_t n = 1;
  for (int64_t e : extents) {
    if (e < 0) return false;
    dims.push_back(static_cast<uint64_t>(e));
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(e), &n)) return false;
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, tarnel_ir::element_width(dtype), &bytes)) return false;
  count = n;
  return true;
}

}  // namespace

CtxResult<ValidatedDims> validate_dims(std::span<const int64_t> extents, DataType dtype, std::string_view context) {
  ValidatedDims out;
  out.element_count = TARNEL_TRY(validate_dims_into(extents, dtype, context, out.dims));
  // Cannot overflow: validate_dims_into has already tried this same product.
  out.byte_length = out.element_count * tarnel_ir::element_width(dtype);
  return out;
}

CtxResult<DeviceId> device_from_memory_info(const ort::OrtApi& api, const ort::OrtMemoryInfo* info,
                                            std::string_view context) {
  if (!api.MemoryInfoGetDeviceType) return failure("OrtApi.MemoryInfoGetDeviceType is null");
  if (!api.MemoryInfoGetName) return failure("OrtApi.MemoryInfoGetName is null");
  if (!api.MemoryInfoGetId) return failure("OrtApi.MemoryInfoGetId is null");
  if (!info) return failure(cat(context, " has null OrtMemoryInfo"));
  // The call below reports no status, so the result starts from a defined value.
  ort::OrtMemoryInfoDeviceType host_type = ort::OrtMemoryInfoDeviceType_CPU;
  api.MemoryInfoGetDeviceType(info, &host_type);
  const char* raw_name = nullptr;
  if (failed(api.MemoryInfoGetName(info, &raw_name)) || !raw_name)
    return failure(cat("MemoryInfoGetName failed for ", context));
  int id = 0;
  // A negative id is refused here because the return casts it to unsigned, where -1 would become
  // 4294967295.
  if (failed(api.MemoryInfoGetId(info, &id)) || id < 0)
    return failure(cat("MemoryInfoGetId failed for ", context, " or returned invalid id ", id));

  // Read for every input of every call: compared in place, without copying.
  // The names are ASCII, so bytes that are not UTF-8 can match none of them.
  const std::string_view name = tarnel_ir::env::trim(raw_name);
  // Only the host's name is folded to lower case, so `lower` must be written in lower case.
  // Lengths must agree too: "CUDA" matches "cuda", "cuda:0" does not.
  auto is = [name](std::string_view lower) {
    return std::ranges::equal(name, lower, [](char c, char l) {
      return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
    });
  };
  DeviceType type;
  if (is("cuda")) {
    type = DeviceType::Cuda;
  } else if (is("rocm")) {
    type = DeviceType::Rocm;
  } else if (is("coreml")) {
    type = DeviceType::CoreMl;
  } else if (is("mlx") || is("metal")) {
    type = DeviceType::Mlx;
  } else if (is("webgpu") || is("webgpu_buffer")) {
    type = DeviceType::WebGpu;
  } else if (is("qnn")) {
    type = DeviceType::Qnn;
  } else if (is("openvino")) {
    // The host's device type is consulted only after every name has failed, so a memory named
    // "cuda" is Cuda even if the host reports type CPU. An unknown name on a non-CPU type keeps
    // the host's type number inside Custom.
    type = DeviceType::OpenVino;
  } else if (host_type == ort::OrtMemoryInfoDeviceType_CPU) {
    type = DeviceType::Cpu;
  } else {
    type = DeviceType(DeviceType::Custom, static_cast<uint32_t>(host_type));
  }
  return DeviceId{type, static_cast<uint32_t>(id)};
}

// The atomic in Kept makes it neither copyable nor movable, hence a fixed array rather than a
// vector. The `constant` flags are written only here, which lets is_constant read them from
// several threads without synchronization.
ConstantInputs::ConstantInputs(const std::vector<bool>& constant)
    : kept_(std::make_unique<Kept[]>(constant.size())), count_(constant.size()) {
  for (size_t i = 0; i < count_; ++i) kept_[i].constant = constant[i];
}

// The state must be tested before the record is looked at: until it is 2 another thread may be
// writing `input`. The acquire load pairs with the release store in keep, so a reader that sees 2
// sees the whole record. A ready record is never rewritten, so the pointer stays good as long as
// this object does.
const OwnedInput* ConstantInputs::find(size_t input, const void* data) const {
  if (!is_constant(input)) return nullptr;
  const Kept& k = kept_[input];
  return k.state.load(std::memory_order_acquire) == 2 && k.input.data == data ? &k.input : nullptr;
}

// The state moves 0, 1, 2 and never back, so the first record kept is final. If the host later
// passes the constant at another address, find misses and the input is simply read on each such
// call.
void ConstantInputs::keep(size_t input, const OwnedInput& read) {
  if (!is_constant(input)) return;
  Kept& k = kept_[input];
  // A plain load first, so that calls after the first do not pay for an atomic exchange.
  if (k.state.load(std::memory_order_relaxed) != 0) return;
  uint8_t empty = 0;
  // Of several threads that saw 0, one wins the exchange and writes; the rest return without
  // waiting, since each already holds its own read of the input.
  if (!k.state.compare_exchange_strong(empty, 1, std::memory_order_acquire)) return;
  k.input = read;
  k.state.store(2, std::memory_order_release);
}

CtxResult<void> read_inputs_into(const ort::OrtApi& api, const ort::OrtKernelContext* context,
                                 std::vector<OwnedInput>& inputs, bool host_resident, ConstantInputs* constants) {
  if (!api.KernelContext_GetInputCount) return failure("OrtApi.KernelContext_GetInputCount is null");
  if (!api.KernelContext_GetInput) return failure("OrtApi.KernelContext_GetInput is null");
  const bool direct = api.GetTensorElementTypeAndShapeDataReference != nullptr;
  // All five are needed together, the release included, since the info object each read obtains
  // must be given back.
  const bool family = api.GetTensorTypeAndShape && api.GetTensorElementType && api.GetDimensionsCount &&
                      api.GetDimensions && api.ReleaseTensorTypeAndShapeInfo;
  if (!direct && !family)
    return failure(
        "OrtApi exposes neither GetTensorElementTypeAndShapeDataReference nor the GetTensorTypeAndShape family; "
        "input shapes cannot be read");
  if (!api.GetTensorData) return failure("OrtApi.GetTensorData is null");

  size_t count = 0;
  if (failed(api.KernelContext_GetInputCount(context, &count))) return failure("KernelContext_GetInputCount failed");
  // Room for every input is made at once, so the appends below do not move records already in the
  // list.
  inputs.reserve(inputs.size() + count);

  for (size_t i = 0; i < count; ++i) {
    const ort::OrtValue* value = nullptr;
    if (failed(api.KernelContext_GetInput(context, i, &value))) return failure(cat("KernelContext_GetInput(", i, ") failed"));
    if (!value) {
      // An unbound input still takes a place, so positions in the list keep matching the host's
      // input numbers.
      inputs.push_back(OwnedInput{});
      continue;
    }
    // A constant's memory is asked first: where it is the kept one, so are
    // its shape and type.
    const void* data = nullptr;
    const bool constant = constants && constants->is_constant(i);
    if (constant) {
      if (failed(api.GetTensorData(value, &data))) return failure(cat("GetTensorData failed for input ", i));
      if (const OwnedInput* kept = constants->find(i, data)) {
        // The copy brings strides, type and device along, so neither the shape nor the memory info
        // is asked again.
        inputs.push_back(*kept);
        continue;
      }
    }

    int reported = 0;
    // Declared outside the branch that fills it, because `extents` may point into it until the
    // dims are checked.
    std::vector<int64_t> family_extents;
    std::span<const int64_t> extents;
    if (direct) {
      ort::ONNXTensorElementDataType t = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      const int64_t* shape = nullptr;
      size_t rank = 0;
      if (failed(api.GetTensorElementTypeAndShapeDataReference(value, &t, &shape, &rank)))
        return failure(cat("GetTensorElementTypeAndShapeDataReference failed for input ", i));
      reported = static_cast<int>(t);
      // Rank 0 leaves `extents` empty, which the checks below count as a scalar with one element.
      if (shape && rank != 0) extents = std::span<const int64_t>(shape, rank);
    } else {
      ort::OrtTensorTypeAndShapeInfo* info = nullptr;
      if (failed(api.GetTensorTypeAndShape(value, &info)) || !info)
        return failure(cat("GetTensorTypeAndShape failed for input ", i));
      ort::ONNXTensorElementDataType t = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      if (failed(api.GetTensorElementType(info, &t))) {
        api.ReleaseTensorTypeAndShapeInfo(info);
        return failure(cat("GetTensorElementType failed for input ", i));
      }
      size_t rank = 0;
      if (failed(api.GetDimensionsCount(info, &rank))) {
        api.ReleaseTensorTypeAndShapeInfo(info);
        return failure(cat("GetDimensionsCount failed for input ", i));
      }
      family_extents.assign(rank, 0);
      // The outcome is held back so that the info is released once, before either path goes on.
      const bool dims_failed = failed(api.GetDimensions(info, family_extents.data(), rank));
      api.ReleaseTensorTypeAndShapeInfo(info);
      if (dims_failed) return failure(cat("GetDimensions failed for input ", i));
      reported = static_cast<int>(t);
      extents = family_extents;
    }

    const std::optional<DataType> dtype = dtype_from_report(reported);
    if (!dtype) return failure(cat("unsupported element type ", reported, " for input ", i));
    // Read in place; an input that fails to read leaves the list as it was.
    OwnedInput& in = inputs.emplace_back();
    // Covers every early return below, including those inside TARNEL_TRY. Nothing else is appended
    // before the end of the iteration, so the last element is the unfinished one.
    struct DropUnlessRead {
      std::vector<OwnedInput>& list;
      bool read = false;
      ~DropUnlessRead() {
        if (!read) list.pop_back();
      }
    } drop{inputs};
    // The input's name is written only for a message: valid extents, as
    // every call brings, are checked without it.
    uint64_t element_count = 0;
    if (!dims_fit(extents, *dtype, in.dims, element_count)) {
      const NumberedText label("input ", i);
      element_count = TARNEL_TRY(validate_dims_into(extents, *dtype, label.view(), in.dims));
    }

    // A constant's address was already fetched above for the lookup.
    if (!constant && failed(api.GetTensorData(value, &data)))
      return failure(cat("GetTensorData failed for input ", i));
    if (!data) {
      if (element_count != 0)
        return failure(cat("input ", i, " data pointer is null (device-only memory not supported)"));
      // An input with no elements gets a non-null address, so it is not taken for an absent one.
      // For a constant the kept address is then this one, so a host that passes null again misses
      // in find and the input is read anew.
      data = empty_tensor_address();
    }

    DeviceId device = DeviceId::cpu();
    if (!host_resident) {
      if (!api.GetTensorMemoryInfo) return failure("OrtApi.GetTensorMemoryInfo is null");
      const ort::OrtMemoryInfo* mem = nullptr;
      if (failed(api.GetTensorMemoryInfo(value, &mem)) || !mem)
        return failure(cat("GetTensorMemoryInfo failed for input ", i));
      device = TARNEL_TRY(device_from_memory_info(api, mem, NumberedText("input ", i).view()));
    }

    contiguous_strides_into(in.dims.span(), in.strides);
    in.data = data;
    in.device = device;
    in.dtype = *dtype;
    drop.read = true;
    // Comes last, since other threads may copy the kept record as soon as it is published; it has
    // to be complete by then.
    if (constant) constants->keep(i, in);
  }
  return {};
}

namespace {

// An overflow turns the count into 0, and it stays 0 through the remaining factors. No extents
// give 1.
uint64_t element_count(std::span<const uint64_t> extents) {
  uint64_t n = 1;
  for (uint64_t e : extents) n = __builtin_mul_overflow(n, e, &n) ? 0 : n;
  return n;
}

// The host's default allocator keeps no arena: an output past the C
// library's largest mapping threshold (32 MiB) arrives as fresh pages on
// every run, and faulting them in 4 KiB at a time (costly under a
// hypervisor) can take longer than the kernel's own work. Huge pages make
// that a few faults. Only a hint; memory already in use keeps its pages.
constexpr uint64_t kHugeOutputBytes = uint64_t{32} << 20;

// The range is rounded inward to 2 MiB borders, so the advice never touches memory outside the
// output. Example: 64 MiB at 0x7f0000100000 becomes 0x7f0000200000 to 0x7f0004000000, which is 62
// MiB or 31 huge pages. The result of madvise is ignored, as a refusal only costs speed.
void prefer_huge_pages(void* data, uint64_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  if (bytes < kHugeOutputBytes) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

// `count` must be the product of `shape`: it decides whether a null address is acceptable and
// whether huge pages are considered.
CtxResult<void*> allocate_output_data(const ort::OrtApi& api, ort::OrtKernelContext* context, size_t index,
                                      std::span<const int64_t> shape, uint64_t count, DataType dtype,
                                      const ort::OrtValue** value_out) {
  if (!api.KernelContext_GetOutput) return failure("OrtApi.KernelContext_GetOutput is null");
  if (!api.GetTensorMutableData) return failure("OrtApi.GetTensorMutableData is null");
  ort::OrtValue* value = nullptr;
  if (failed(api.KernelContext_GetOutput(context, index, shape.data(), shape.size(), &value)))
    return failure(cat("KernelContext_GetOutput(", index, ") failed"));
  if (!value) return failure(cat("KernelContext_GetOutput(", index, ") returned null"));
  void* data = nullptr;
  if (failed(api.GetTensorMutableData(value, &data))) return failure(cat("GetTensorMutableData failed for output ", index));
  if (!data) {
    if (count != 0) return failure(cat("output ", index, " data pointer is null (device-only memory not supported)"));
    data = const_cast<void*>(empty_tensor_address());
  }
  // No type takes more than 16 bytes an element, so nearly every output is
  // ruled out by its count alone, without asking its type's storage size.
  if (count >= kHugeOutputBytes / 16) prefer_huge_pages(data, tarnel_ir::storage_bytes(dtype, count));
  if (value_out) *value_out = value;
  return data;
}

CtxResult<void> allocate_output_into(const ort::OrtApi& api, ort::OrtKernelContext* context, size_t index,
                                     std::span<const uint64_t> extents, DataType dtype, bool want_memory_info,
                                     OwnedOutput& out) {
  // The host takes signed extents; up to 8 are passed without touching the heap.
  int64_t inline_shape[DimVec::kInline];
  // Lives as long as the function because `shape` may point into it; left empty, it allocates
  // nothing.
  std::vector<int64_t> heap_shape;
  int64_t* shape = inline_shape;
  if (extents.size() > DimVec::kInline) {
    heap_shape.resize(extents.size());
    shape = heap_shape.data();
  }
  for (size_t k = 0; k < extents.size(); ++k) shape[k] = static_cast<int64_t>(extents[k]);
  const ort::OrtValue* value = nullptr;
  void* data = TARNEL_TRY(allocate_output_data(api, context, index, std::span<const int64_t>(shape, extents.size()),
                                               element_count(extents), dtype, &value));
  // `out` is written only after the host has delivered, so a failed request leaves it as it was.
  // The pointer is cleared first because a reused record could still carry an earlier one.
  out.memory_info = nullptr;
  if (want_memory_info && api.GetTensorMemoryInfo) {
    const ort::OrtMemoryInfo* mem = nullptr;
    // A failed query is not an error here; the caller sees a null memory_info instead.
    if (!failed(api.GetTensorMemoryInfo(value, &mem))) out.memory_info = mem;
  }
  // Cleared before the append, which would otherwise add to the axes of an earlier use.
  out.dims = DimVec();
  out.dims.append(extents);
  contiguous_strides_into(extents, out.strides);
  out.data = data;
  out.dtype = dtype;
  return {};
}

CtxResult<OwnedOutput> allocate_output(const ort::OrtApi& api, ort::OrtKernelContext* context, size_t index,
                                       std::span<const uint64_t> extents, DataType dtype, bool want_memory_info) {
  OwnedOutput out;
  TARNEL_TRY(allocate_output_into(api, context, index, extents, dtype, want_memory_info, out));
  return out;
}

CtxResult<void*> alloc_scratch(GetScratchBufferFn get_scratch, const ort::OrtKernelContext* context,
                               const ort::OrtMemoryInfo* memory_info, size_t bytes) {
  if (!get_scratch) return failure("OrtApi.KernelContext_GetScratchBuffer is null");
  void* p = nullptr;
  // A request for 0 bytes is raised to 1, so the host is never asked for an empty buffer and a
  // null answer can be treated as a failure.
  if (failed(get_scratch(context, memory_info, bytes == 0 ? 1 : bytes, &p)))
    return failure("KernelContext_GetScratchBuffer failed");
  if (!p) return failure("KernelContext_GetScratchBuffer returned null");
  return p;
}

}  // namespace tarnel_ep_plugin::kernel_ctx
