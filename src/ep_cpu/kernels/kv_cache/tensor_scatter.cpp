/*
 * Produces an updated cache by copying the past cache and overwriting part of one axis with new
 * entries, starting at a separate position for each batch. Attributes are parsed once when the
 * kernel is created, and the claim check uses the same parser. Execution validates types, shapes
 * and axis, then works on dense byte copies, so elements are moved by width and never interpreted.
 * Positions either wrap around the axis or must stay inside it, depending on the mode. The output
 * is written last, so an earlier failure leaves it unchanged.
 */
#include "ep_cpu/kernels/kv_cache/tensor_scatter.h"

#include <algorithm>
#include <cstring>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::tensor_scatter {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Width of the element types the kernel moves; none for every other type.
std::optional<uint64_t> moved_width(DataType t) {
  switch (t) {
    case DataType::Int8: case DataType::Uint8:
      return 1;
    case DataType::Float16: case DataType::BFloat16: case DataType::Int16: case DataType::Uint16:
      return 2;
    case DataType::Float32: case DataType::Int32: case DataType::Uint32:
      return 4;
    case DataType::Float64: case DataType::Int64: case DataType::Uint64:
      return 8;
    default:
      return std::nullopt;
  }
}

// These defaults apply when the attributes are absent: the second-to-last axis, and linear writes
// that do not wrap.
struct Config {
  int64_t axis = -2;
  bool circular = false;
};

Result<Config> read_config(const tarnel_ir::Node& node) {
  Config c;
  if (const tarnel_ir::Attribute* m = node.attr("mode")) {
    if (const std::optional<std::string_view> text = m->as_str()) {
      if (*text == "circular") {
        c.circular = true;
      } else if (*text != "linear") {
        return fail(cat("TensorScatter: unsupported mode ", tarnel_ir::debug_quote(*text),
                        " (expected \"linear\" or \"circular\")"));
      }
    }
  }
  if (const tarnel_ir::Attribute* a = node.attr("axis"); a && a->as_int()) c.axis = *a->as_int();
  return c;
}

}  // namespace

// For index 6, offset 3 and capacity 8 the sum is 9: circular mode returns 1, linear mode fails.
// Circular mode divides by the capacity, so the caller must rule out zero first, as execute does.
Result<uint64_t> resolve_write_position(int64_t write_index, uint64_t offset, uint64_t capacity, bool circular) {
  if (write_index < 0) return fail(cat("TensorScatter: write index ", write_index, " must not be negative"));
  // The sum is formed in 128 bits so that it cannot wrap before it is reduced or compared.
  const unsigned __int128 p = static_cast<unsigned __int128>(write_index) + offset;
  if (circular) return static_cast<uint64_t>(p % capacity);
  if (p < capacity) return static_cast<uint64_t>(p);
  // p < 2^64 here: both terms are below 2^63.
  return fail(cat("TensorScatter: linear write position ", static_cast<uint64_t>(p), " exceeds cache capacity ",
                  capacity, "; use mode=\"circular\" for a ring buffer"));
}

std::vector<uint64_t> contiguous(std::span<const uint64_t> dims) {
  std::vector<uint64_t> strides(dims.size(), 1);
  // Fills from the back, each stride being the next one times the next extent: dims [2, 3, 4] give
  // [12, 4, 1]. The loop test also ends at once for rank 0 and rank 1.
  for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  return strides;
}

Result<void> TensorScatterKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.size() < 2 || inputs.size() > 3) {
    return fail(cat("TensorScatter: expected 2..=3 inputs, got ", inputs.size()));
  }
  if (outputs.empty()) return fail("TensorScatter: expected at least 1 output(s), got 0");
  const TensorView& past = inputs[0];
  const TensorView& update = inputs[1];
  const TensorMut& present = outputs[0];
  const std::optional<uint64_t> width = moved_width(past.dtype);
  if (!width) return std::unexpected(dtype::unsupported_dtype("TensorScatter", past.dtype));
  if (update.dtype != past.dtype || present.dtype != past.dtype) {
    return fail("TensorScatter: past_cache, update, and present_cache must share a dtype");
  }
  if (!std::ranges::equal(present.dims, past.dims)) return fail("TensorScatter: present_cache shape must match past_cache");
  const size_t r = past.rank();
  if (update.rank() != r) return fail(cat("TensorScatter: update rank ", update.rank(), " must match past_cache rank ", r));
  // A negative axis counts from the end, so -2 at rank 4 becomes 2. Rank 0 fails the range check
  // for any axis, which is why dims[0] can be read further down.
  const int64_t signed_axis = axis_ < 0 ? axis_ + static_cast<int64_t>(r) : axis_;
  if (signed_axis < 0 || signed_axis >= static_cast<int64_t>(r)) {
    return fail(cat("TensorScatter: axis ", axis_, " is out of range for rank ", r));
  }
  const size_t a = static_cast<size_t>(signed_axis);
  if (a == 0) return fail("TensorScatter: axis must not select the batch dimension");
  for (size_t i = 0; i < r; ++i) {
    if (i != a && update.dims[i] != past.dims[i]) {
      return fail(cat("TensorScatter: update dimension ", update.dims[i], " at index ", i,
                      " must match past_cache dimension ", past.dims[i], " (only the sequence axis ", a,
                      " may differ)"));
    }
  }
  const uint64_t S = update.dims[a], C = past.dims[a], B = past.dims[0];
  // With S no larger than C, the S consecutive positions of one update stay distinct even after
  // wrapping, so no entry overwrites another from the same update.
  if (S > C) return fail(cat("TensorScatter: update sequence length ", S, " exceeds cache capacity ", C));
  if (C == 0) return fail("TensorScatter: cache capacity must be non-zero");
  // Without write indices, each batch writes from position 0.
  std::vector<int64_t> writes(B, 0);
  if (inputs.size() == 3) {
    if (inputs[2].dtype != DataType::Int64) return fail("TensorScatter: write_indices must be Int64");
    writes = TARNEL_TRY(to_dense_i64(inputs[2]));
    if (writes.size() != B) {
      return fail(cat("TensorScatter: write_indices has ", writes.size(), " entries but the batch is ", B));
    }
  }
  // Starting from a full copy of the past cache keeps every position the update does not reach.
  std::vector<uint8_t> out = TARNEL_TRY(to_dense_bytes(past));
  const std::vector<uint8_t> upd = TARNEL_TRY(to_dense_bytes(update));
  // The axes after `a` have equal extents in both tensors, so every (outer
  // index, sequence offset) pair moves one contiguous run of inner elements.
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < a; ++i) outer *= past.dims[i];
  for (size_t i = a + 1; i < r; ++i) inner *= past.dims[i];
  // For Float32 past [2, 4, 8, 16] and axis 2, outer is 8, inner is 16 and a run is 64 bytes.
  const uint64_t run = inner * *width;
  // Skips the loop when there is nothing to move. This also avoids dividing by a batch size of 0,
  // since outer is 0 in that case.
  if (outer * S * inner != 0) {
    const uint64_t per_batch = outer / B;  // outer rows of one batch entry
    for (uint64_t o = 0; o < outer; ++o) {
      // Outer rows of one batch are adjacent, so the division recovers the batch: with 4 rows per
      // batch, row 5 belongs to batch 1.
      const int64_t w = writes[o / per_batch];
      for (uint64_t s = 0; s < S; ++s) {
        // The position is resolved for every step because an update can wrap midway: start 6, S =
        // 3 and C = 8 write to 6, 7 and 0.
        const uint64_t p = TARNEL_TRY(resolve_write_position(w, s, C, circular_));
        // Source and destination rows differ in length, S against C entries. In the example above,
        // row 5 and position 3 land at byte (5 * 8 + 3) * 64 = 2752.
        std::memcpy(out.data() + (o * C + p) * run, upd.data() + (o * S + s) * run, run);
      }
    }
  }
  return write_dense_bytes(present, out);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> TensorScatterFactory::create(const tarnel_ir::Node& node,
                                                                            std::span<const std::vector<int64_t>>) const {
  // Input shapes are not consulted here, so an axis that does not fit the rank is reported only by
  // execute.
  const Config c = TARNEL_TRY(read_config(node));
  return std::make_unique<TensorScatterKernel>(c.axis, c.circular);
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node) {
  // Only the attributes are examined; element types and shapes do not affect the answer.
  auto c = read_config(node);
  if (c) return std::nullopt;
  return c.error().message();
}

}  // namespace tarnel_ep_cpu::kernels::tensor_scatter
