#include "ep_cpu/kernels/cast/cast.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/kernels/lanes/streaming_output.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/strided.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::cast {

using tarnel_ir::cat;

namespace {

// [start, start + len) and the other range share at least one byte.
bool overlaps(const uint8_t* a, uint64_t a_len, const uint8_t* b, uint64_t b_len) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  const uintptr_t top = std::numeric_limits<uintptr_t>::max();
  const uintptr_t x_end = a_len > top - x ? top : x + a_len;
  const uintptr_t y_end = b_len > top - y ? top : y + b_len;
  return x < y_end && y < x_end;
}

// Elements from which a dense conversion is split over the task runtime, and
// the least elements per task (whole staging runs).
constexpr uint64_t kParallelElements = uint64_t{1} << 16;
constexpr uint64_t kTaskElements = 16 * kRun;

// Elements [begin, end) through the vector pair or the fused lane loop;
// ranges share nothing, so they may run on several threads.
void dense_range(DataType src_type, DataType dst_type, const uint8_t* src, uint8_t* dst, uint64_t begin,
                 uint64_t end, bool stream) {
  const uint64_t sw = tarnel_ir::element_width(src_type), dw = tarnel_ir::element_width(dst_type);
  if (cast_contiguous_simd(src_type, dst_type, src + begin * sw, dst + begin * dw, end - begin, stream)) {
    if (stream) _mm_sfence();
    return;
  }
  convert_run(src_type, dst_type, src + begin * sw, dst + begin * dw, static_cast<size_t>(end - begin));
}

void dense_route(DataType src_type, DataType dst_type, const uint8_t* src, uint8_t* dst, uint64_t count) {
  if (count < kParallelElements) {
    dense_range(src_type, dst_type, src, dst, 0, count, false);
    return;
  }
  // The footprint that decides is one thread's share: split over the pool,
  // the shares of a 2^24-element f16 <-> f32 conversion (96 MiB) stay in the
  // caches the threads share, and streaming them out cost the whole call a
  // third (eight Zen 5 threads: f16 -> f32 0.45 -> 0.30 ms cached); on one
  // thread streaming still pays (2.1 ms streamed, 2.8 ms cached).
  const uint64_t participants = std::max<uint64_t>(task_runtime::loop_participants(), 1);
  const bool stream = stream_output(count * tarnel_ir::element_width(src_type) / participants,
                                    count * tarnel_ir::element_width(dst_type) / participants);
  // Ranges in whole runs of kRun, so every task but the last converts full runs.
  const uint64_t runs = (count + kRun - 1) / kRun;
  task_runtime::for_each_range(runs, kTaskElements / kRun, [&](size_t first, size_t last) {
    dense_range(src_type, dst_type, src, dst, first * kRun, std::min<uint64_t>(count, last * kRun), stream);
  });
}

// Reads every element through the input's strides before anything is
// written, so it is also the route for outputs that share the input's bytes.
Result<void> general_route(const TensorView& in, const TensorMut& out, DataType target) {
  TARNEL_TRY(in.validate());
  const uint64_t sw = TARNEL_TRY(elem_size(in.dtype));
  const uint64_t n = in.numel();
  std::vector<Num> values(n);
  if (n > 0) {
    // Named "Cast" for CastLike too: the conversion itself is Cast's.
    if (!is_lane(in.dtype)) return tarnel_ep_api::fail(cat("Cast: unsupported source dtype ", in.dtype));
    const uint8_t* first = in.bytes();
    strided::for_each_offset(in.dims, in.strides,
                             [&](uint64_t i, uint64_t off) { decode_run(in.dtype, first + off * sw, &values[i], 1); });
  }
  const uint64_t dw = TARNEL_TRY(elem_size(target));
  std::vector<uint8_t> bytes(n * dw);
  if (n > 0) {
    if (!is_lane(target)) return tarnel_ep_api::fail(cat("Cast: unsupported target dtype ", target));
    for (uint64_t start = 0; start < n; start += kRun) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(kRun, n - start));
      encode_run(target, values.data() + start, bytes.data() + start * dw, count);
    }
  }
  return write_dense_bytes(out, bytes);
}

}  // namespace

Result<void> cast_to(std::string_view op, std::span<const TensorView> inputs, std::span<const TensorMut> outputs,
                     DataType target) {
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  if (target == DataType::String || in.dtype == DataType::String) {
    return tarnel_ep_api::fail(cat(
        op, ": string conversion (from ", in.dtype, " to ", target,
        ") is unsupported on the CPU execution provider. WHY: ep-cpu stores string tensors out-of-band and Cast here "
        "operates on fixed-width numeric bytes, so a string source or target has no raw layout to read or write. HOW: "
        "keep Cast between numeric/bool dtypes on ep-cpu, or perform string (de)serialization outside the graph "
        "before running it on this provider."));
  }
  if (out.dtype != target) {
    return tarnel_ep_api::fail(cat(op, ": output dtype ", out.dtype, " does not match target dtype ", target));
  }
  if (in.is_contiguous() && out.is_contiguous() && in.numel() == out.numel()) {
    const uint64_t n = in.numel();
    if (n == 0) return {};
    if (is_lane(in.dtype) && is_lane(target)) {
      TARNEL_TRY(in.validate());
      TARNEL_TRY(out.validate());
      const uint64_t src_bytes = n * tarnel_ir::element_width(in.dtype);
      const uint64_t dst_bytes = n * tarnel_ir::element_width(target);
      if (!overlaps(in.bytes(), src_bytes, out.bytes(), dst_bytes)) {
        dense_route(in.dtype, target, in.bytes(), out.bytes(), n);
        return {};
      }
    }
  }
  return general_route(in, out, target);
}

Result<void> CastKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Cast", inputs.size(), 1, 1, outputs.size()));
  if (target_ == kNoTarget) return tarnel_ep_api::fail("Cast: missing or unsupported `to` attribute");
  return cast_to("Cast", inputs, outputs, static_cast<DataType>(target_));
}

Result<void> CastLikeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("CastLike", inputs.size(), 2, 2, outputs.size()));
  TARNEL_TRY(inputs[1].validate());
  return cast_to("CastLike", inputs, outputs, inputs[1].dtype);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> CastFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  const std::optional<int64_t> to = int_attr(node, "to");
  const uint8_t target = to && *to >= 1 && *to <= 26 ? static_cast<uint8_t>(*to) : kNoTarget;
  return std::make_unique<CastKernel>(target);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> CastLikeFactory::create(const tarnel_ir::Node&,
                                                                       std::span<const std::vector<int64_t>>) const {
  return std::make_unique<CastLikeKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::cast
