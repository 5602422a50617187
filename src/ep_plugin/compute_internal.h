// Internal to the compute path: the per-thread scratch record and the pieces
// the single-node, routed and kernel-sized paths share.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ep_plugin/compute.h"
#include "ep_plugin/kernel_ctx.h"
#include "ep_plugin/kernel_profile.h"
#include "ep_plugin/status.h"

namespace tarnel_ep_plugin::compute {

using kernel_ctx::OwnedInput;
using kernel_ctx::OwnedOutput;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

template <class T>
using Expected = PluginResult<T>;

// Storage of an intermediate's bytes: left as it is when made or grown,
// since the kernel that writes the value writes all of it (as it does into
// the host's outputs), and zeroing megabytes per node cost more than many a
// kernel; aligned to a cache line for the kernels' vector loads.
template <class T>
struct UninitAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const UninitAllocator<U>&) const noexcept {
    return true;
  }
};
using HostBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// An intermediate of a routed group: owned host bytes (or host scratch), or
// a view of memory that outlives it (a graph input of the call).
struct IntermediateBuf {
  // User-provided, so that making one in a table slot does not zero all of
  // it first.
  IntermediateBuf() {}  // NOLINT(modernize-use-equals-default)

  DimVec dims;
  DimVec strides;
  HostBytes bytes;
  void* scratch = nullptr;
  const void* borrowed = nullptr;
  uint64_t byte_offset = 0;  // of a view into its bytes or the borrowed memory
  tarnel_ir::DeviceId device = tarnel_ir::DeviceId::cpu();
  DataType dtype = DataType::Undefined;

  // An intermediate without elements owns no bytes; it still needs an
  // address, since a null one means "absent" to kernels.
  void* data() {
    if (scratch) return scratch;
    if (borrowed) return const_cast<void*>(borrowed);
    return bytes.empty() ? const_cast<void*>(kernel_ctx::empty_tensor_address()) : static_cast<void*>(bytes.data());
  }
  TensorView view() {
    TensorView v;
    view_into(v);
    return v;
  }
  TensorMut view_mut() {
    TensorMut m;
    view_mut_into(m);
    return m;
  }
  // Field by field, as OwnedInput::view_into.
  void view_into(TensorView& v) {
    v.backing = tarnel_ep_api::TensorBacking::host();
    v.dims = dims.span();
    v.strides = strides.span();
    v.data = data();
    v.byte_offset = byte_offset;
    v.device = device;
    v.dtype = dtype;
  }
  void view_mut_into(TensorMut& m) {
    m.dims = dims.span();
    m.strides = strides.span();
    m.data = data();
    m.byte_offset = 0;
    m.device = device;
    m.dtype = dtype;
    m.absent = false;
  }
};

// At most 8 byte buffers kept between calls for intermediates. A request
// takes the smallest kept buffer that holds it, unless that one exceeds four
// times its size by more than 64 KiB, and a full pool gives up its smallest
// buffer for a larger one: a group's large values then find kept buffers on
// every call, where a fresh one costs its page faults again.
class HostPool {
 public:
  static constexpr size_t kCapacity = 8;
  static constexpr size_t kSmallBytes = size_t{64} << 10;
  // A buffer of `bytes` uninitialised bytes (a kept one when one is big
  // enough), moved straight into `out`: returned by value, its three words
  // were stored apart and loaded back as one.
  void take_into(HostBytes& out, uint64_t bytes);
  HostBytes take(uint64_t bytes) {
    HostBytes b;
    take_into(b, bytes);
    return b;
  }
  void recycle_intermediate(IntermediateBuf&& buf);
  size_t size() const { return buffers_.size(); }
  // Capacities of the kept buffers, in no order.
  std::vector<size_t> capacities() const;

 private:
  std::vector<HostBytes> buffers_;
};

// An output slot of a node that the host does not bind gets zeroed memory of
// its own that the kernel may write and nobody reads.
struct DiscardBuffer {
  uint64_t slot = 0;
  std::vector<uint8_t> bytes;
  DimVec strides;
  DataType dtype = DataType::Undefined;
};

enum class SlotKind : uint8_t { Host, Intermediate, Absent };
struct Slot {
  SlotKind kind = SlotKind::Host;
  size_t index = 0;  // Absent: the discard buffer
};

struct PendingIntermediate {
  uint64_t buffer = 0;
  IntermediateBuf buf;
};

struct RunScratch {
  std::vector<OwnedInput> inputs;
  std::vector<OwnedOutput> outputs;
  std::vector<Slot> slot_kinds;
  std::vector<DimVec> output_shapes;
  HostPool host_pool;
  // Per-node lists of both paths, kept here so their storage is reused.
  std::vector<TensorView> in_views;
  std::vector<TensorMut> out_views;
  std::vector<DiscardBuffer> discards;
  std::vector<PendingIntermediate> pending;
  std::vector<std::pair<uint64_t, uint64_t>> pending_slots;  // (buffer, output slot) of the node in progress
  std::vector<std::optional<IntermediateBuf>> intermediates;
  std::vector<TensorView> sibling_views;
  std::vector<DimVec> sibling_shapes;

  // Empties the per-call lists, releasing storage that grew large.
  void clear_after_call();
};

// Everything a path needs about the call in progress.
struct CallContext {
  const ort::OrtApi& api;
  ort::OrtKernelContext* context;
  ExportedComputeInfo& info;
  RunScratch& scratch;
  bool memos = false;  // this call holds info.memos_taken
  bool records_plan = false;  // this call records info.shape_plan (it holds the memos)
};

// A zeroed discard buffer for an unbound output slot: 8 bytes per element
// (16 for Complex128), at least one element. Fails for a type without a
// fixed width.
Expected<DiscardBuffer> make_discard_buffer(uint64_t slot, std::span<const uint64_t> dims,
                                            const std::vector<DataType>& output_dtypes);
TensorMut discard_view(const DiscardBuffer& buffer, std::span<const uint64_t> dims);

// Output shapes of entry n on these inputs, through its shape memo when the
// call holds the memos.
ShapeResult<void> node_shapes(const CallContext& call, size_t n, std::span<const TensorView> inputs,
                              std::vector<DimVec>& out);
// The same answered in place (ShapeMemo::infer_ref): the memo's kept shapes,
// or `scratch` filled.
ShapeResult<const std::vector<DimVec>*> node_shapes_ref(const CallContext& call, size_t n,
                                                        std::span<const TensorView> inputs,
                                                        std::vector<DimVec>& scratch);

// A count or byte size computed for memory we make must fit a signed 64-bit
// size; anything larger is a broken invariant.
uint64_t checked_product(std::span<const uint64_t> dims, uint64_t factor);

Expected<void> run_single(CallContext& call);
Expected<void> run_routed(CallContext& call);

// "Compute: kernel execution failed: " and the kernel's reason: an Execution
// error's own message, since its display text would repeat the phrase; any
// other error's display text.
PluginError kernel_failure(const tarnel_ep_api::EpError& e);

// The kernel-sized path of a single node and of routed node n.
Expected<void> run_single_kernel_sized(CallContext& call, const CompiledKernelEntry& entry);
Expected<void> run_routed_kernel_sized(CallContext& call, size_t node, const CompiledKernelEntry& entry,
                                       std::span<const TensorView> views, std::vector<PendingIntermediate>& pending,
                                       CallMemoryInfo& call_memory);

// Stages the host-resident graph inputs of routed node `node` (with the
// outputs allocated for it so far).
Expected<void> stage_routed_inputs(CallContext& call, const DeviceStaging& staging, size_t node,
                                   const CompiledKernelEntry& entry, std::span<const NodeInputSource> sources,
                                   std::span<const OwnedOutput> outputs);

// The kernel-sized pieces, exposed for the tests.
Expected<std::vector<std::optional<tarnel_ep_api::KernelSizedOutput>>> run_kernel_sized(
    const ExportedComputeInfo& info, const tarnel_ep_api::Kernel& kernel, std::span<const TensorView> inputs,
    const std::vector<bool>& requested, const std::vector<DataType>& output_dtypes, std::string_view context_text);
Expected<void> validate_kernel_sized_outputs(
    const std::vector<std::optional<tarnel_ep_api::KernelSizedOutput>>& outputs, const std::vector<bool>& requested,
    const std::vector<DataType>& output_dtypes, std::string_view context_text);
Expected<void> materialize_kernel_sized(const OwnedOutput& out, const tarnel_ep_api::KernelSizedOutput& record,
                                        uint64_t slot);

}  // namespace tarnel_ep_plugin::compute
