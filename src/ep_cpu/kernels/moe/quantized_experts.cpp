/*
 * Validates a projection's stacked quantized weights against its declared sizes and expands a
 * chosen expert to f32. QuantizedExperts::create settles the geometry, builds one region catalog
 * per tensor, and only then decides whether to borrow the inputs or copy them. dequantize_expert
 * reads through packed(), scales() and zero_points(), so it works the same either way.
 * DequantizedExpert::load runs it for fc1, fc2 and an optional fc3 and can register the result in
 * the process-wide WeightOffloadMetrics, whose live count the move operations and destructor keep
 * balanced. Bad input comes back as a Result error, passed up by TARNEL_TRY.
 */
#include "ep_cpu/kernels/moe/quantized_experts.h"

#include <algorithm>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/matmul_nbits/packed_nbits.h"
#include "ep_cpu/kernels/moe/qmoe_checks.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/kernels/moe/weight_offload.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"
#include "ir/try_alloc.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using tarnel_ir::cat;
using tarnel_loader::ExpertQuant;
using tarnel_loader::ExpertTensorRequest;
using tarnel_loader::WeightRegionCatalog;

namespace {

// Gives owned and borrowed storage one read path. The span stays valid only as long as its
// backing: the vector inside the variant, or the input tensor it was borrowed from.
template <class T>
std::span<const T> view_of(const std::variant<std::vector<T>, std::span<const T>>& v) {
  if (const auto* owned = std::get_if<std::vector<T>>(&v)) return *owned;
  return std::get<std::span<const T>>(v);
}

// The tensors of a projection share experts, rows and quantization and differ in the view, the
// total and cols, which is the row width of that tensor: packed bytes, blocks or zero-point bytes.
WeightRegionCatalog catalog_of(const TensorView& view, uint64_t total, uint64_t bits, uint64_t block_size,
                               uint64_t blocks_per_row, uint64_t experts, uint64_t rows, uint64_t cols) {
  ExpertTensorRequest request;
  request.quant = ExpertQuant::block_quantized(bits, block_size, blocks_per_row);
  request.experts = experts;
  request.rows = rows;
  request.cols = cols;
  request.access_mode = 1;
  request.non_contiguous = !view.is_contiguous();
  return WeightRegionCatalog::for_mapped_tensor_view(view.dtype, view.dims, total, request);
}

// Rows of one expert's dequantization handed to the pool at once; below a
// few hundred thousand values a single thread is quicker than the hand-out.
constexpr uint64_t kParallelValues = uint64_t{1} << 18;

}  // namespace

std::optional<RegionPlacement> mapped_region(const TensorView& view) {
  if (view.backing.kind != tarnel_ep_api::TensorBacking::Kind::ExternalPacked) return std::nullopt;
  if (view.data == nullptr || !view.device.device_type.is_host_accessible()) return std::nullopt;
  uint64_t offset = 0;
  // The offset is absolute within the packed backing: a base of 4096 and a view offset of 256 give
  // 4352. On overflow the view counts as unmapped, which sends create to the copying branch.
  if (__builtin_add_overflow(view.backing.packed_base_offset, view.byte_offset, &offset)) return std::nullopt;
  return RegionPlacement{view.backing.packed_id, offset, view.byte_size()};
}

std::span<const uint8_t> QuantizedExperts::packed() const { return view_of(packed_); }
std::span<const float> QuantizedExperts::scales() const { return view_of(scales_); }
std::optional<std::span<const uint8_t>> QuantizedExperts::zero_points() const {
  // An empty result means the node has no zero points; dequantize_expert then leaves them unset
  // for each row.
  if (!zero_points_) return std::nullopt;
  return view_of(*zero_points_);
}

// Sizes, shapes and row ranges are all checked before any weight is copied or borrowed, so a
// mismatched node fails without the cost of a copy.
Result<QuantizedExperts> QuantizedExperts::create(std::string_view name, const TensorView& packed,
                                                  const TensorView& scales, const TensorView* zero_points,
                                                  uint64_t num_experts, uint64_t rows, uint64_t in_features,
                                                  uint64_t bits, uint64_t block_size, bool weight_offload) {
  // Codes per byte: 4 bits give 2, 8 bits give 1. Widths of 0 or above 8 give 0, which the next
  // test accepts only when in_features is 0, so no later division or modulo meets a zero divisor.
  const uint64_t pack = bits == 0 || bits > 8 ? 0 : 8 / bits;
  if (pack == 0 ? in_features != 0 : in_features % pack != 0) {
    return std::unexpected(
        error(cat(name, " input features ", in_features, " must be divisible by pack_size ", pack)));
  }
  if (block_size == 0 ? in_features != 0 : in_features % block_size != 0) {
    return std::unexpected(
        error(cat(name, " input features ", in_features, " must be divisible by block_size ", block_size)));
  }
  QuantizedExperts q;
  q.num_experts = num_experts;
  q.rows = rows;
  q.in_features = in_features;
  q.bits = bits;
  q.block_size = block_size;
  q.packed_cols = pack == 0 ? 0 : in_features / pack;
  const uint64_t expert_rows_dims[] = {num_experts, rows};
  // Experts are stacked along the rows, so 8 experts of 128 rows are handled as 1024 consecutive
  // rows from here on.
  const uint64_t expert_rows = TARNEL_TRY(checked_product(expert_rows_dims, cat(name, " expert-row count")));

  const uint64_t packed_dims[] = {expert_rows, q.packed_cols};
  const uint64_t packed_count = TARNEL_TRY(checked_product(packed_dims, cat(name, " packed-weight element count")));
  TARNEL_TRY(checked_byte_count(packed_count, 1, cat(name, " packed-weight byte count")));
  const uint64_t packed_shape[] = {num_experts, rows, q.packed_cols};
  TARNEL_TRY(require_exact_shape(cat(name, "_experts_weights"), packed.dims, packed_shape));

  q.blocks_per_row = block_size == 0 ? 0 : in_features / block_size;
  const uint64_t scale_dims[] = {expert_rows, q.blocks_per_row};
  const uint64_t scale_count = TARNEL_TRY(checked_product(scale_dims, cat(name, " scale element count")));
  const uint64_t scale_bytes = TARNEL_TRY(checked_byte_count(scale_count, 4, cat(name, " scale byte count")));
  const uint64_t scale_shape[] = {num_experts, rows, q.blocks_per_row};
  TARNEL_TRY(require_exact_shape(cat(name, "_scales"), scales.dims, scale_shape));

  uint64_t zp_sum = 0;
  // Rounds up to whole bytes, since a row's last zero-point byte may be partly filled. With 96
  // inputs, blocks of 32 and 4 bits there are 3 blocks, and (3 + 1) / 2 gives 2 bytes.
  if (__builtin_add_overflow(q.blocks_per_row, pack == 0 ? 0 : pack - 1, &zp_sum)) {
    return std::unexpected(error(cat(name, " zero-point row byte count overflow")));
  }
  q.zero_point_cols = pack == 0 ? 0 : zp_sum / pack;
  const uint64_t zp_dims[] = {expert_rows, q.zero_point_cols};
  const uint64_t zp_count = TARNEL_TRY(checked_product(zp_dims, cat(name, " zero-point element count")));
  if (zero_points) {
    TARNEL_TRY(checked_byte_count(zp_count, 1, cat(name, " zero-point byte count")));
    const uint64_t zp_shape[] = {num_experts, rows, q.zero_point_cols};
    TARNEL_TRY(require_exact_shape(cat(name, "_zero_points"), zero_points->dims, zp_shape));
  }

  TARNEL_TRY(preflight_row_ranges(expert_rows, q.packed_cols, cat(name, " packed-weight")));
  TARNEL_TRY(preflight_row_ranges(expert_rows, q.blocks_per_row, cat(name, " scale")));
  // Runs even without zero points, because dequantize_expert computes a zero-point range for each
  // row in either case.
  TARNEL_TRY(preflight_row_ranges(expert_rows, q.zero_point_cols, cat(name, " zero-point")));

  const uint64_t elem_dims[] = {rows, in_features};
  q.expert_elements = TARNEL_TRY(checked_product(elem_dims, cat(name, " per-expert dequantized element count")));
  TARNEL_TRY(checked_byte_count(q.expert_elements, 4, cat(name, " per-expert dequantized byte count")));
  TARNEL_TRY(preflight_row_ranges(rows, in_features, cat(name, " dequantized output")));

  q.catalogs.push_back(
      catalog_of(packed, packed_count, bits, block_size, q.blocks_per_row, num_experts, rows, q.packed_cols));
  // The total is in bytes, so the scales need scale_bytes (4 per element); codes and zero points
  // take one byte each, so their element counts already are byte counts.
  q.catalogs.push_back(
      catalog_of(scales, scale_bytes, bits, block_size, q.blocks_per_row, num_experts, rows, q.blocks_per_row));
  if (zero_points) {
    q.catalogs.push_back(
        catalog_of(*zero_points, zp_count, bits, block_size, q.blocks_per_row, num_experts, rows, q.zero_point_cols));
  }

  // Same order as the catalogs: packed, scales, then zero points. placements and kWhat follow it
  // too.
  std::vector<const TensorView*> sources = {&packed, &scales};
  if (zero_points) sources.push_back(zero_points);
  // Borrowing is all or nothing: offload must be requested, each catalog pageable and each view
  // mapped. One tensor that fails makes the whole projection use owned copies and leaves
  // placements empty.
  bool borrow = weight_offload;
  for (const WeightRegionCatalog& c : q.catalogs) borrow = borrow && c.pageability.is_pageable();
  for (const TensorView* v : sources) borrow = borrow && mapped_region(*v).has_value();

  if (borrow) {
    q.borrowed = true;
    q.packed_ = TARNEL_TRY(contiguous_u8_slice(packed));
    q.scales_ = TARNEL_TRY(contiguous_f32_slice(scales));
    if (zero_points) q.zero_points_ = TARNEL_TRY(contiguous_u8_slice(*zero_points));
    static constexpr const char* kWhat[] = {"pageable packed mmap", "pageable scale mmap", "pageable zero-point mmap"};
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::optional<RegionPlacement> r = mapped_region(*sources[i]);
      // The borrow decision already found a region for each source, so a miss here is a broken
      // invariant and not an input error.
      if (!r) tarnel_ir::fault(kWhat[i]);
      q.placements.push_back(*r);
    }
  } else {
    q.packed_ = TARNEL_TRY(to_dense_bytes(packed));
    q.scales_ = TARNEL_TRY(to_dense_f32(scales));
    if (zero_points) q.zero_points_ = TARNEL_TRY(to_dense_bytes(*zero_points));
  }
  return q;
}

Result<ExpertWeights> QuantizedExperts::dequantize_expert(uint64_t expert, ExpertWeights recycled) const {
  if (expert >= num_experts) {
    return std::unexpected(error(cat("routed expert ", expert, " is out of range for ", num_experts, " experts")));
  }
  ExpertWeights out;
  // Only an exact size match is reused, because the rows below fill exactly expert_elements values
  // and callers rely on the buffer's size. Any other buffer is dropped and a new one allocated.
  if (recycled.size() == expert_elements) {
    out = std::move(recycled);
  } else {
    // Every value is written below, so nothing is zeroed first.
    auto fresh = tarnel_ir::try_alloc([&] { return ExpertWeights(expert_elements, ExpertWeights::Init::Uninit); });
    if (!fresh) return std::unexpected(error(cat("failed to allocate dequantized expert: ", fresh.error().what)));
    out = std::move(*fresh);
  }
  uint64_t first_row = 0;
  // First row of this expert in the stacked tensors: expert 3 with 128 rows each starts at row
  // 384.
  if (__builtin_mul_overflow(expert, rows, &first_row)) return std::unexpected(error("expert-row offset overflow"));
  // Every range is checked before any row is written, so the parallel body
  // cannot fail.
  struct Ranges {
    // Only the start of each pair is used in the row body; the lengths come from the column
    // counts.
    std::pair<uint64_t, uint64_t> packed, scales, zp, out;
  };
  std::vector<Ranges> ranges(rows);
  const std::span<const uint8_t> codes = packed();
  const std::span<const float> scale = scales();
  const std::optional<std::span<const uint8_t>> zps = zero_points();
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t g = 0;
    if (__builtin_add_overflow(first_row, r, &g)) return std::unexpected(error("expert-row offset overflow"));
    ranges[r].packed = TARNEL_TRY(checked_range(g, packed_cols, "packed-weight expert row"));
    ranges[r].scales = TARNEL_TRY(checked_range(g, blocks_per_row, "scale expert row"));
    ranges[r].zp = TARNEL_TRY(checked_range(g, zero_point_cols, "zero-point expert row"));
    // Indexed by r and not by g, because the output holds a single expert while the sources hold
    // all of them.
    ranges[r].out = TARNEL_TRY(checked_range(r, in_features, "dequantized output row"));
  }
  auto row = [&](size_t r) {
    const Ranges& rg = ranges[r];
    matmul_nbits::PackedNBitsRow pr{codes.subspan(rg.packed.first, packed_cols),
                                    scale.subspan(rg.scales.first, blocks_per_row), std::nullopt, bits, block_size};
    if (zps) pr.zero_points = zps->subspan(rg.zp.first, zero_point_cols);
    pr.dequantize_into(out.span().subspan(rg.out.first, in_features));
  };
  // Each row is written by one task alone, so the values do not depend on
  // the split.
  general_for_if(expert_elements >= kParallelValues, rows, row);
  return out;
}

// Regions are indexed by expert, so a catalog with too few of them is an error and not a silent
// zero.
Result<uint64_t> QuantizedExperts::expert_source_bytes(std::span<const WeightRegionCatalog> catalogs,
                                                       uint64_t expert) {
  uint64_t total = 0;
  for (const WeightRegionCatalog& c : catalogs) {
    if (expert >= c.regions.size()) return std::unexpected(error(cat("missing catalog range for expert ", expert)));
    if (__builtin_add_overflow(total, c.regions[expert].length, &total)) {
      return std::unexpected(error("per-expert source byte count overflow"));
    }
  }
  return total;
}

// The count travels with the buffers: the source's flag is cleared so that only one of the two
// destructors subtracts it, and the live total does not change.
DequantizedExpert::DequantizedExpert(DequantizedExpert&& o) noexcept
    : fc1(std::move(o.fc1)), fc2(std::move(o.fc2)), fc3(std::move(o.fc3)), counted_(o.counted_) {
  o.counted_ = false;
}

DequantizedExpert& DequantizedExpert::operator=(DequantizedExpert&& o) noexcept {
  // Without this test a self-move would give up the count and then clear the flag of an object
  // that still holds its weights.
  if (this == &o) return *this;
  // The weights being overwritten leave the live count here; the incoming ones were already
  // counted when loaded.
  if (counted_) WeightOffloadMetrics::global().live_dequantized_experts.fetch_sub(1);
  fc1 = std::move(o.fc1);
  fc2 = std::move(o.fc2);
  fc3 = std::move(o.fc3);
  counted_ = o.counted_;
  o.counted_ = false;
  return *this;
}

DequantizedExpert::~DequantizedExpert() {
  if (counted_) WeightOffloadMetrics::global().live_dequantized_experts.fetch_sub(1);
}

// Counting comes last, so a failed projection destroys d uncounted and leaves the metrics alone.
// Buffers already lent by recycled are not given back. recycled also keeps its own flag: a counted
// one stays in the live total until it is destroyed or assigned over, so loading its replacement
// briefly counts two.
Result<DequantizedExpert> DequantizedExpert::load(uint64_t expert, const QuantizedExperts& fc1,
                                                  const QuantizedExperts& fc2, const QuantizedExperts* fc3,
                                                  bool counted, DequantizedExpert* recycled) {
  DequantizedExpert d;
  auto lend = [&](ExpertWeights DequantizedExpert::*field) {
    return recycled ? std::move(recycled->*field) : ExpertWeights{};
  };
  d.fc1 = TARNEL_TRY(fc1.dequantize_expert(expert, lend(&DequantizedExpert::fc1)));
  d.fc2 = TARNEL_TRY(fc2.dequantize_expert(expert, lend(&DequantizedExpert::fc2)));
  if (fc3) {
    // The spare may come from an expert without fc3, so the optional is tested before it is
    // dereferenced.
    ExpertWeights spare = recycled && recycled->fc3 ? std::move(*recycled->fc3) : ExpertWeights{};
    d.fc3 = TARNEL_TRY(fc3->dequantize_expert(expert, std::move(spare)));
  }
  if (counted) {
    WeightOffloadMetrics& m = WeightOffloadMetrics::global();
    // fetch_add returns the previous value, so the 1 added makes this expert part of the total.
    const uint64_t now = m.live_dequantized_experts.fetch_add(1) + 1;
    uint64_t peak = m.peak_dequantized_experts.load();
    // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
    // least as high: with now at 5 and a concurrent 6, nothing is written.
    while (peak < now && !m.peak_dequantized_experts.compare_exchange_weak(peak, now)) {
    }
    d.counted_ = true;
  }
  return d;
}

// Works from element counts alone, so a caller can learn the size before loading: 1000 elements in
// each of three projections give 12000 bytes.
Result<uint64_t> DequantizedExpert::expanded_bytes(uint64_t fc1_elements, uint64_t fc2_elements,
                                                   const QuantizedExperts* fc3) {
  const uint64_t a = TARNEL_TRY(checked_byte_count(fc1_elements, 4, "per-expert expanded byte count"));
  const uint64_t b = TARNEL_TRY(checked_byte_count(fc2_elements, 4, "per-expert expanded byte count"));
  uint64_t total = 0;
  if (__builtin_add_overflow(a, b, &total)) return std::unexpected(error("selected expert expanded byte count overflow"));
  if (fc3) {
    const uint64_t c = TARNEL_TRY(checked_byte_count(fc3->expert_elements, 4, "per-expert expanded byte count"));
    if (__builtin_add_overflow(total, c, &total)) {
      return std::unexpected(error("selected expert expanded byte count overflow"));
    }
  }
  // Limits the sum to 2^63 - 1, the largest signed 64-bit value; it can pass that without
  // overflowing uint64_t.
  if (total > (uint64_t{1} << 63) - 1) {
    return std::unexpected(error("selected expert expanded byte count exceeds isize::MAX"));
  }
  return total;
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
