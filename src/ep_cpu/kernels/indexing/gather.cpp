#include "ep_cpu/kernels/indexing/gather.h"

#include <algorithm>
#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::gather {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr uint64_t kSerialBytes = 262'144;
// Rows per task: a quarter megabyte each. Smaller tasks woke more of the
// host's threads than the copy could pay for (128 rows of 16 KiB at eight
// threads: 64 KiB tasks 19 us, 256 KiB tasks 13 us).
constexpr uint64_t kChunkBytes = 262'144;
// Below this much output a copy is over before the last of all the host's
// threads has started: three quarters of them finish first (eight threads,
// 128 rows: f32 2 MiB in five tasks 16-17 us, four 18-20 us, eight 19-21 us,
// three 32-35 us; f16 1 MiB in four tasks, as the quarter-megabyte floor
// leaves it, 11-12 us, eight 16-17 us). At 8 MiB four tasks were 1.6x slower
// than eight or more.
constexpr uint64_t kFewerThreadsBytes = 4'194'304;

bool dense_row_major(std::span<const uint64_t> dims, std::span<const uint64_t> strides) {
  return tarnel_ep_api::dims_strides_contiguous(dims, strides);
}

// The failure text is built out of line, so that each checked product below
// stays a flag test where a one-row call pays for it.
[[gnu::cold, gnu::noinline]] std::unexpected<tarnel_ep_api::EpError> overflowed(const char* what) {
  return fail(cat("Gather: axis-0 ", what, " overflowed"));
}

inline Result<uint64_t> mul(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]] return overflowed(what);
  return r;
}

inline Result<uint64_t> add(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]] return overflowed(what);
  return r;
}

// Axis 0 over dense views: whole rows copied from the data to the output.
Result<void> row_copy(const TensorView& data, const TensorMut& out, std::span<const int64_t> indices, uint64_t s) {
  TARNEL_TRY(data.validate());
  TARNEL_TRY(out.validate());
  const uint64_t n = indices.size();
  const uint64_t extent = data.dims[0];
  const uint64_t row = TARNEL_TRY(checked_product(data.dims.subspan(1), "axis-0 row element count"));
  const uint64_t expected = TARNEL_TRY(mul(n, row, "output element count"));
  const uint64_t dest = TARNEL_TRY(checked_product(out.dims, "destination element count"));
  if (dest != expected) {
    return fail(cat("Gather: axis-0 destination has ", dest, " elements, expected ", expected, " for ", n,
                    " indices and ", row, " elements per row"));
  }
  const uint64_t row_bytes = TARNEL_TRY(mul(row, s, "row byte count"));
  const uint64_t src_elems = TARNEL_TRY(mul(extent, row, "source element count"));
  const uint64_t src_bytes = TARNEL_TRY(mul(src_elems, s, "source byte count"));
  const uint64_t out_bytes = TARNEL_TRY(mul(expected, s, "output byte count"));
  if (n == 0) return {};
  // Every offset is checked before any copy, so the copy loop below cannot fail
  // and can split over the task runtime.
  for (int64_t i : indices) {
    const uint64_t v = TARNEL_TRY(normalize_index(i, extent));
    const uint64_t from = TARNEL_TRY(mul(v, row_bytes, "source byte offset"));
    const uint64_t from_end = TARNEL_TRY(add(from, row_bytes, "source row end"));
    if (from_end > src_bytes) return fail("Gather: axis-0 row copy exceeds validated tensor bounds");
  }

  const uint8_t* src = data.bytes();
  uint8_t* dst = out.bytes();
  auto copy_rows = [&](size_t first, size_t last) {
    for (size_t m = first; m < last; ++m) {
      const uint64_t v = *indexing::wrap_index(indices[m], extent);
      std::memcpy(dst + m * row_bytes, src + v * row_bytes, row_bytes);
    }
  };
  // A few hundred kilobytes of rows is where waking workers starts paying;
  // below that one thread finishes first.
  if (out_bytes < kSerialBytes || row_bytes == 0) {
    copy_rows(0, n);
    return {};
  }
  size_t min_rows = static_cast<size_t>((kChunkBytes + row_bytes - 1) / row_bytes);
  if (out_bytes < kFewerThreadsBytes) {
    const size_t most = task_runtime::loop_participants() * 3 / 4;
    if (most >= 2) min_rows = std::max<size_t>(min_rows, (n + most - 1) / most);
  }
  task_runtime::for_each_range(n, min_rows, copy_rows);
  return {};
}

// Any axis, any layout: gathered into a scratch buffer, written at the end.
Result<void> general(const TensorView& data, const TensorMut& out, std::span<const int64_t> indices, uint64_t axis,
                     uint64_t s) {
  const indexing::DenseBytes dense = TARNEL_TRY(indexing::DenseBytes::of(data));
  const uint8_t* src = dense.data();
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= data.dims[i];
  for (size_t i = axis + 1; i < data.dims.size(); ++i) inner *= data.dims[i];
  const uint64_t extent = data.dims[axis];
  const uint64_t n = indices.size();
  const uint64_t block = inner * s;
  std::vector<uint8_t> result(outer * n * block);
  if (outer != 0 && n != 0) {
    uint8_t* dst = result.data();
    for (uint64_t o = 0; o < outer; ++o) {
      for (int64_t index : indices) {
        const uint64_t v = TARNEL_TRY(normalize_index(index, extent));
        if (block != 0) std::memcpy(dst, src + (o * extent + v) * block, block);
        dst += block;
      }
    }
  }
  return write_dense_bytes(out, result);
}

}  // namespace

Result<uint64_t> normalize_index(int64_t index, uint64_t extent) {
  if (auto v = indexing::wrap_index(index, extent)) return *v;
  return fail(cat("Gather: index ", index, " out of range for axis dim ", extent));
}

Result<uint64_t> checked_product(std::span<const uint64_t> dims, std::string_view label) {
  uint64_t n = 1;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return fail(cat("Gather: ", label, " overflowed for shape ", tarnel_ir::list_text(dims)));
  }
  return n;
}

Result<void> GatherKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(indexing::check_counts("Gather", inputs.size(), 2, 2, outputs.size()));
  const TensorView& data = inputs[0];
  const TensorMut& out = outputs[0];
  if (out.dtype != data.dtype) return fail(cat("Gather: output dtype ", out.dtype, " must match data dtype ", data.dtype));
  const uint64_t s = TARNEL_TRY(elem_size(data.dtype));
  // Contiguous Int64 indices (the usual ids tensor) are read where they lie:
  // copying them into a vector was a fifth of a one-row Gather's own time.
  const TensorView& ids = inputs[1];
  std::vector<int64_t> owned;
  std::span<const int64_t> indices;
  if (ids.dtype == tarnel_ir::DataType::Int64 && ids.is_contiguous() && ids.validate().has_value() &&
      reinterpret_cast<uintptr_t>(ids.bytes()) % alignof(int64_t) == 0) {
    indices = {reinterpret_cast<const int64_t*>(ids.bytes()), static_cast<size_t>(ids.numel())};
  } else {
    owned = TARNEL_TRY(to_dense_i64(ids));
    indices = owned;
  }
  const uint64_t rank = data.dims.size();
  if (rank == 0) return fail("Gather: data must have rank >= 1");
  const int64_t a = axis_ < 0 ? axis_ + static_cast<int64_t>(rank) : axis_;
  if (a < 0 || static_cast<uint64_t>(a) >= rank) return fail(cat("Gather: axis ", axis_, " out of range for rank ", rank));
  if (a == 0 && dense_row_major(data.dims, data.strides) && dense_row_major(out.dims, out.strides)) {
    return row_copy(data, out, indices, s);
  }
  return general(data, out, indices, static_cast<uint64_t>(a), s);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GatherFactory::create(const tarnel_ir::Node& node,
                                                                     std::span<const std::vector<int64_t>>) const {
  return std::make_unique<GatherKernel>(indexing::int_attr(node, "axis").value_or(0));
}

}  // namespace tarnel_ep_cpu::kernels::gather
