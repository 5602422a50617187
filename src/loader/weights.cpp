/*
 * Turns a weight and a caller's expectations into either a list of absolute byte ranges, one per
 * expert, or the reason there is none. classify first checks the request and the dimensions, then
 * derives the size of one expert and of the whole tensor, and only then lays out the regions. The
 * checked_* helpers return errors as values, which classify turns into InvalidRange verdicts
 * carrying their text. A tensor view takes the same path, wrapped as a mapped weight at offset 0.
 */
#include "loader/weights.h"

#include "ir/text.h"
#include "ir/try_alloc.h"

namespace tarnel_loader {

using tarnel_ir::cat;

namespace {

// The largest signed 64-bit value; a result equal to it still passes, since the checks use a
// strict comparison.
constexpr uint64_t kIsizeMax = (uint64_t{1} << 63) - 1;

std::unexpected<WeightRangeError> range_error(std::string_view label, const char* what) {
  return std::unexpected(WeightRangeError{cat(label, what)});
}

}  // namespace

// Index 3 with size 32 gives [96, 128). Checking the end against the limit covers the start too,
// which is never larger.
WeightRangeResult<std::pair<uint64_t, uint64_t>> checked_range(uint64_t index, uint64_t size, std::string_view label) {
  uint64_t start = 0, end = 0;
  if (__builtin_mul_overflow(index, size, &start)) return range_error(label, " start offset overflow");
  if (__builtin_add_overflow(start, size, &end)) return range_error(label, " end offset overflow");
  if (end > kIsizeMax) return range_error(label, " exceeds isize::MAX");
  return std::pair{start, end};
}

WeightRangeResult<uint64_t> checked_product(std::span<const uint64_t> values, std::string_view label) {
  uint64_t product = 1;
  bool zero = false;
  for (uint64_t v : values) {
    if (v == 0) {
      // A zero is remembered instead of returned at once, so the result does not depend on where
      // it stands: {0, 2^40, 2^40} and {2^40, 2^40, 0} both report an overflow, while {0, 5} gives
      // 0.
      zero = true;
      continue;
    }
    if (__builtin_mul_overflow(product, v, &product)) return range_error(label, " overflow");
  }
  return zero ? 0 : product;
}

WeightRangeResult<uint64_t> checked_byte_count(uint64_t count, uint64_t element_size, std::string_view label) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element_size, &bytes)) return range_error(label, " overflow");
  if (bytes > kIsizeMax) return range_error(label, " exceeds isize::MAX");
  return bytes;
}

WeightRangeResult<uint64_t> checked_storage_byte_count(DataType data_type, uint64_t count, std::string_view label) {
  uint64_t bytes = 0;
  switch (data_type) {
    // An undefined type has no element size to multiply by, so it is refused with the overflow
    // text.
    case DataType::Undefined: return range_error(label, " overflow");
    case DataType::String: return 0;
    case DataType::Uint4:
    case DataType::Int4:
    // Two elements share a byte: 5 elements take 2 + 1 = 3 bytes. Adding the remainder after
    // dividing cannot overflow, whereas count + 1 could for the largest count.
    case DataType::Float4E2M1: bytes = count / 2 + count % 2; break;
    case DataType::Uint2:
    case DataType::Int2: bytes = count / 4 + (count % 4 != 0); break;
    default:
      if (__builtin_mul_overflow(count, tarnel_ir::element_width(data_type), &bytes)) {
        return range_error(label, " overflow");
      }
  }
  if (bytes > kIsizeMax) return range_error(label, " exceeds isize::MAX");
  return bytes;
}

std::ostream& operator<<(std::ostream& os, const Pageability& p) {
  struct Visitor {
    std::ostream& os;
    void operator()(const Pageability::Pageable&) const { os << "Pageable"; }
    void operator()(const Pageability::NotMapped&) const { os << "NotMapped"; }
    void operator()(const Pageability::UnsupportedAccess& a) const {
      os << "UnsupportedAccess(" << a.access_mode << ")";
    }
    void operator()(const Pageability::NonContiguous&) const { os << "NonContiguous"; }
    void operator()(const Pageability::DimsMismatch& d) const {
      os << "DimsMismatch { expected: " << tarnel_ir::list_text(std::span<const uint64_t>(d.expected))
         << ", actual: " << tarnel_ir::list_text(d.actual) << " }";
    }
    void operator()(const Pageability::InvalidLayout& l) const {
      os << "InvalidLayout(" << tarnel_ir::debug_quote(l.message) << ")";
    }
    void operator()(const Pageability::InvalidRange& r) const {
      os << "InvalidRange(" << tarnel_ir::debug_quote(r.message) << ")";
    }
    void operator()(const Pageability::ByteLengthMismatch& m) const {
      os << "ByteLengthMismatch { expected: " << m.expected << ", actual: " << m.actual << " }";
    }
  };
  std::visit(Visitor{os}, p.v);
  return os;
}

WeightRegionCatalog WeightRegionCatalog::classify(const WeightRef& weight, const ExpertTensorRequest& request) {
  WeightRegionCatalog out;
  out.request = request;
  out.data_type = weight.data_type();
  // An inline weight ends here whatever the request says. Its byte_len counts raw_data only, so
  // elements held in string_data do not contribute.
  if (const auto* inline_data = weight.as_inline()) {
    out.pageability = Pageability::NotMapped{};
    out.byte_len = inline_data->raw_data.size();
    return out;
  }
  const WeightRef::Mapped& mapped = *weight.as_mapped();
  out.location = mapped.location;
  out.offset = mapped.offset;
  out.byte_len = mapped.byte_len;
  // Moves the catalog out, so each call must be the last use of `out`. The location, offset and
  // length set above stay in a refused catalog, while its regions stay empty.
  auto verdict = [&out](Pageability p) -> WeightRegionCatalog {
    out.pageability = std::move(p);
    return std::move(out);
  };

  // The first failing check decides the verdict, so reordering these changes which reason callers
  // see.
  if (request.access_mode != 1) return verdict(Pageability::UnsupportedAccess{request.access_mode});
  if (request.non_contiguous) return verdict(Pageability::NonContiguous{});
  const std::array<uint64_t, 3> expected{request.experts, request.rows, request.cols};
  if (mapped.dims.size() != 3 || mapped.dims[0] != expected[0] || mapped.dims[1] != expected[1] ||
      mapped.dims[2] != expected[2]) {
    return verdict(Pageability::DimsMismatch{expected, mapped.dims});
  }
  if (request.quant.kind == ExpertQuant::Kind::BlockQuantized) {
    const ExpertQuant& q = request.quant;
    // A power of two shares no bit with its predecessor, so 1, 2, 4 and 8 pass, while 6 & 5 = 4
    // refuses 6. Zero needs its own test because it would pass the mask.
    const bool bits_ok = q.bits != 0 && q.bits < 16 && (q.bits & (q.bits - 1)) == 0;
    if (!bits_ok || q.block_size == 0 || q.blocks_per_row == 0) {
      return verdict(Pageability::InvalidLayout{
          cat("bits=", q.bits, ", block_size=", q.block_size, ", blocks_per_row=", q.blocks_per_row)});
    }
  }

  const uint64_t rows_cols[2] = {request.rows, request.cols};
  const auto elements = checked_product(rows_cols, "per-expert element count");
  if (!elements) return verdict(Pageability::InvalidRange{elements.error().message});
  // Packing is rounded up per expert, so every expert starts on a whole byte: two experts of 3 x 3
  // Int4 take 5 bytes each, 10 in all, where 18 elements packed together would take 9.
  const auto per_expert = checked_storage_byte_count(out.data_type, *elements, "per-expert byte count");
  if (!per_expert) return verdict(Pageability::InvalidRange{per_expert.error().message});
  const auto total = checked_byte_count(request.experts, *per_expert, "expert tensor byte count");
  if (!total) return verdict(Pageability::InvalidRange{total.error().message});
  // The length must match exactly; a longer mapping is refused as well as a shorter one.
  if (*total != mapped.byte_len) return verdict(Pageability::ByteLengthMismatch{*total, mapped.byte_len});

  uint64_t end = 0;
  if (__builtin_add_overflow(mapped.offset, mapped.byte_len, &end)) {
    return verdict(Pageability::InvalidRange{"expert tensor absolute endpoint overflow"});
  }
  if (end > kIsizeMax) return verdict(Pageability::InvalidRange{"expert tensor absolute endpoint exceeds isize::MAX"});

  const uint64_t bytes = *per_expert;
  std::vector<ExternalMmapRegion> regions;
  // With zero rows or columns the total is 0 for any expert count, so the length check does not
  // bound this reservation. A refused allocation becomes a verdict, and reserving up front keeps
  // push_back from reallocating outside try_alloc.
  if (auto reserved = tarnel_ir::try_alloc([&] { regions.reserve(request.experts); }); !reserved)
    return verdict(Pageability::InvalidRange{cat("expert region allocation failed: ", reserved.error().what)});
  // With offset 100 and three experts of 32 bytes, the regions start at 100, 132 and 164, and the
  // last stops at 196, the end computed above.
  for (uint64_t i = 0; i < request.experts; ++i) {
    const auto range = checked_range(i, bytes, "expert byte range");
    if (!range) return verdict(Pageability::InvalidRange{range.error().message});
    uint64_t start = 0, stop = 0;
    if (__builtin_add_overflow(mapped.offset, range->first, &start)) {
      return verdict(Pageability::InvalidRange{"expert absolute offset overflow"});
    }
    if (__builtin_add_overflow(start, bytes, &stop)) {
      return verdict(Pageability::InvalidRange{"expert absolute endpoint overflow"});
    }
    // Equality with `end` is allowed because the last expert stops exactly there.
    if (stop > kIsizeMax || stop > end) {
      return verdict(Pageability::InvalidRange{"expert absolute endpoint exceeds validated tensor range"});
    }
    regions.push_back(ExternalMmapRegion{i, start, bytes});
  }
  out.regions = std::move(regions);
  return verdict(Pageability::Pageable{});
}

WeightRegionCatalog WeightRegionCatalog::for_mapped_tensor_view(DataType data_type, std::span<const uint64_t> dims,
                                                                uint64_t byte_len,
                                                                const ExpertTensorRequest& request) {
  WeightRef::Mapped mapped;
  mapped.dims.assign(dims.begin(), dims.end());
  mapped.byte_len = byte_len;
  mapped.data_type = data_type;
  WeightRegionCatalog out = classify(WeightRef(std::move(mapped)), request);
  // classify copied the empty location of the temporary weight; resetting it makes the location
  // absent rather than an empty string.
  out.location.reset();
  return out;
}

}  // namespace tarnel_loader
