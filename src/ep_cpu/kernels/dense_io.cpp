#include "ep_cpu/kernels/dense_io.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels {

namespace {

// Copies from this size go to the task runtime, in chunks of this size.
constexpr uint64_t kParallelCopyBytes = 4u << 20;
constexpr uint64_t kCopyChunkBytes = 256u << 10;
// On the host's pool the source is mostly the output of a kernel that ran
// over the session's threads and still sits in their caches: one thread
// copying it reads at a fraction of its own cache's speed, the cores that
// hold it together at several times that. Measured on 8 Zen 5 cores: a
// 384 KiB Reshape copy in a BERT block 17 us serially, 10 us in 32 KiB chunks.
constexpr uint64_t kHostParallelCopyBytes = 128u << 10;
constexpr uint64_t kHostCopyChunkBytes = 32u << 10;

struct Reach {
  bool empty = false;    // no element: touches nothing
  bool unknown = false;  // the reach cannot be worked out: assume it touches everything
  __int128 lo = 0, hi = 0;  // [lo, hi) in bytes from address 0
};

// The bytes a view's elements can touch; strides are two's-complement
// element counts, so a negative one reaches below the first element.
Reach reach(const void* data, uint64_t offset, tarnel_ir::DataType dtype, std::span<const uint64_t> dims,
            std::span<const uint64_t> strides) {
  const uint64_t width = tarnel_ir::element_width(dtype);
  if (width == 0 || dims.size() != strides.size()) return Reach{false, true};
  __int128 lo = 0, hi = 0;
  for (size_t a = 0; a < dims.size(); ++a) {
    if (dims[a] == 0) return Reach{true};
    const __int128 span = static_cast<__int128>(static_cast<int64_t>(strides[a])) * (dims[a] - 1);
    (span < 0 ? lo : hi) += span;
  }
  const __int128 base = static_cast<__int128>(reinterpret_cast<uintptr_t>(data)) + offset;
  return Reach{false, false, base + lo * width, base + (hi + 1) * width};
}

}  // namespace

bool views_meet(const tarnel_ep_api::TensorView& a, const tarnel_ep_api::TensorMut& b) {
  const Reach ra = reach(a.data, a.byte_offset, a.dtype, a.dims, a.strides);
  const Reach rb = reach(b.data, b.byte_offset, b.dtype, b.dims, b.strides);
  if (ra.empty || rb.empty) return false;
  if (ra.unknown || rb.unknown) return true;
  return ra.lo < rb.hi && rb.lo < ra.hi;
}

tarnel_ep_api::Result<DenseInput> DenseInput::of(const tarnel_ep_api::TensorView& view) {
  DenseInput d;
  TARNEL_TRY(view.validate());
  const uint64_t width = TARNEL_TRY(elem_size(view.dtype));
  if (view.is_contiguous() && view.device.device_type.is_host_accessible()) {
    uint64_t bytes = 0;
    if (!__builtin_mul_overflow(view.numel(), width, &bytes) &&
        bytes <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      d.bytes_ = std::span<const uint8_t>(view.bytes(), bytes);
      return d;
    }
  }
  d.owned_ = TARNEL_TRY(to_dense_bytes(view));
  d.bytes_ = d.owned_;
  return d;
}

DenseOutput::DenseOutput(const tarnel_ep_api::TensorMut& out, uint64_t bytes,
                         std::span<const tarnel_ep_api::TensorView> inputs, bool zeroed)
    : out_(out) {
  direct_ = in_place(out, bytes, inputs);
  if (direct_) {
    bytes_ = std::span<uint8_t>(out.bytes(), bytes);
    if (zeroed && bytes > 0) std::memset(bytes_.data(), 0, bytes);
  } else {
    staged_.assign(bytes, 0);
    bytes_ = staged_;
  }
}

bool DenseOutput::in_place(const tarnel_ep_api::TensorMut& out, uint64_t bytes,
                           std::span<const tarnel_ep_api::TensorView> inputs) {
  uint64_t own = 0;
  const uint64_t width = tarnel_ir::element_width(out.dtype);
  return out.validate().has_value() && width > 0 && out.is_contiguous() &&
         out.device.device_type.is_host_accessible() && !__builtin_mul_overflow(out.numel(), width, &own) &&
         own == bytes && std::ranges::none_of(inputs, [&](const tarnel_ep_api::TensorView& in) {
           return in.data != nullptr && views_meet(in, out);
         });
}

void copy_bytes(uint8_t* dst, const uint8_t* src, uint64_t n) {
  const bool host = task_runtime::loop_home() == task_runtime::LoopHome::Host;
  if (n < (host ? kHostParallelCopyBytes : kParallelCopyBytes)) {
    if (n > 0) std::memcpy(dst, src, n);
    return;
  }
  const uint64_t chunk = host ? kHostCopyChunkBytes : kCopyChunkBytes;
  task_runtime::chunk_runs_mut(std::span<uint8_t>(dst, n), chunk, [&](size_t first, std::span<uint8_t> run) {
    std::memcpy(run.data(), src + first * chunk, run.size());
  });
}

tarnel_ep_api::Result<void> copy_dense(const tarnel_ep_api::TensorView& in, const tarnel_ep_api::TensorMut& out) {
  const DenseInput src = TARNEL_TRY(DenseInput::of(in));
  if (DenseOutput::in_place(out, src.size(), std::span(&in, 1))) {
    copy_bytes(out.bytes(), src.data(), src.size());
    return {};
  }
  return write_dense_bytes(out, src.bytes());
}

tarnel_ep_api::Result<void> DenseOutput::finish() const {
  if (direct_) return {};
  return write_dense_bytes(out_, staged_);
}

}  // namespace tarnel_ep_cpu::kernels
