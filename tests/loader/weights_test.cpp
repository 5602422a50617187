// The expert weight-region catalog and its overflow-detecting arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "loader/weights.h"

namespace tarnel_loader {
namespace {

// The first size above the signed 64-bit maximum. It fits in uint64_t, so it separates "exceeds
// isize::MAX" from a true 64-bit overflow.
constexpr uint64_t k2e63 = uint64_t{1} << 63;

// Turns a result into text so that an unexpected success shows up as "<ok>" in the failure
// message, instead of reading an error that is not there.
template <class T>
std::string error_of(const WeightRangeResult<T>& r) {
  return r.has_value() ? std::string("<ok>") : r.error().message;
}

// Entry i of a given size covers [i * size, (i + 1) * size), so index 3 of size 8 is 24 to 32.
// With size 2^63, index 2 already overflows at the start, index 1 only at the end (2^64), and
// index 0 ends at 2^63, which is representable but above the signed limit. A null error marks a
// row that must succeed.
TEST(WeightArithmeticTest, CheckedRange) {
  struct Case { uint64_t index, size; const char* error; uint64_t start = 0, end = 0; };
  const Case cases[] = {
      {3, 8, nullptr, 24, 32},
      {0, 0, nullptr, 0, 0},
      {0, k2e63 - 1, nullptr, 0, k2e63 - 1},
      {0, k2e63, "r exceeds isize::MAX"},
      {1, k2e63, "r end offset overflow"},
      {2, k2e63, "r start offset overflow"},
  };
  for (const auto& c : cases) {
    const auto r = checked_range(c.index, c.size, "r");
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.index << " x " << c.size;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, (std::pair{c.start, c.end}));
    }
  }
}

TEST(WeightArithmeticTest, CheckedProductAndByteCounts) {
  const std::vector<uint64_t> empty, with_zero{0, 5}, big_then_zero{uint64_t{1} << 40, uint64_t{1} << 40, 0},
      plain{3, 4, 5};
  // The product of no extents is 1, as for a scalar.
  EXPECT_EQ(*checked_product(empty, "p"), 1u);
  EXPECT_EQ(*checked_product(with_zero, "p"), 0u);
  // The running product overflows at 2^80 before the zero is reached, and that error stands.
  EXPECT_EQ(error_of(checked_product(big_then_zero, "p")), "p overflow");  // not 0
  EXPECT_EQ(*checked_product(plain, "p"), 60u);

  EXPECT_EQ(*checked_byte_count(3, 4, "b"), 12u);
  // 2^63 * 2 overflows 64 bits, while 2^63 * 1 fits and breaks only the signed limit. The two
  // cases have different messages.
  EXPECT_EQ(error_of(checked_byte_count(k2e63, 2, "b")), "b overflow");
  EXPECT_EQ(error_of(checked_byte_count(k2e63, 1, "b")), "b exceeds isize::MAX");

  struct Case { tarnel_ir::DataType dt; uint64_t count; const char* error; uint64_t bytes = 0; };
  using tarnel_ir::DataType;
  // Types narrower than a byte round up to whole bytes: five 4-bit elements are 20 bits, so 3
  // bytes, and five 2-bit ones take 2. Strings count as 0 bytes whatever their number. UINT64_MAX
  // 4-bit elements round up to 2^63 bytes, which exceeds the signed limit without overflowing on
  // the way.
  const Case cases[] = {
      {DataType::Int4, 5, nullptr, 3},          {DataType::Float4E2M1, 4, nullptr, 2},
      {DataType::Uint2, 5, nullptr, 2},         {DataType::Int2, 8, nullptr, 2},
      {DataType::String, UINT64_MAX, nullptr, 0}, {DataType::Float32, 3, nullptr, 12},
      {DataType::Complex128, 2, nullptr, 32},   {DataType::Undefined, 1, "s overflow"},
      {DataType::Float64, k2e63, "s overflow"}, {DataType::Uint8, k2e63, "s exceeds isize::MAX"},
      {DataType::Uint4, UINT64_MAX, "s exceeds isize::MAX"},
  };
  for (const auto& c : cases) {
    const auto r = checked_storage_byte_count(c.dt, c.count, "s");
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.dt;
    } else {
      // Compares whole results, so an unexpected error fails this row without being dereferenced
      // and the loop goes on.
      EXPECT_EQ(r, WeightRangeResult<uint64_t>(c.bytes)) << c.dt;
    }
  }
}

// The location is the same for all weights built here, so tests can tell a location carried over
// from the reference from one that is absent.
WeightRef mapped(std::vector<uint64_t> dims, uint64_t offset, uint64_t byte_len,
                 tarnel_ir::DataType dt = tarnel_ir::DataType::Float32) {
  return WeightRef::Mapped{"weights.bin", std::move(dims), offset, byte_len, dt};
}

// The fixed values 1 and false, for access mode and non_contiguous, are the accepted combination.
// Tests of those two refusals change the fields afterwards.
ExpertTensorRequest request(uint64_t e, uint64_t r, uint64_t c, ExpertQuant q = ExpertQuant::plain()) {
  return ExpertTensorRequest{q, e, r, c, 1, false};
}

TEST(WeightRegionCatalogTest, PageableTensorGetsOneRegionPerExpert) {
  // One expert is 2 * 3 floats, or 24 bytes, and four of them make exactly the 96 bytes declared.
  // Region offsets are absolute: expert 2 starts at 1000 + 2 * 24 = 1048.
  const auto cat = WeightRegionCatalog::classify(mapped({4, 2, 3}, 1000, 96), request(4, 2, 3));
  ASSERT_TRUE(cat.pageability.is_pageable());
  const std::vector<ExternalMmapRegion> expected{{0, 1000, 24}, {1, 1024, 24}, {2, 1048, 24}, {3, 1072, 24}};
  EXPECT_EQ(cat.regions, expected);
  EXPECT_EQ(cat.location, std::optional<std::string>("weights.bin"));
  EXPECT_EQ(cat.offset, 1000u);
  EXPECT_EQ(cat.byte_len, 96u);
  EXPECT_EQ(cat.data_type, tarnel_ir::DataType::Float32);
  EXPECT_EQ(cat.request, request(4, 2, 3));

  // Packed 4-bit experts: 3 x 3 elements take 5 bytes each.
  const auto packed = WeightRegionCatalog::classify(mapped({2, 3, 3}, 0, 10, tarnel_ir::DataType::Uint4),
                                                    request(2, 3, 3, ExpertQuant::block_quantized(4, 32, 1)));
  ASSERT_TRUE(packed.pageability.is_pageable());
  // Rounding happens per expert, so expert 1 starts on a whole byte at 5 and the tensor needs 10
  // bytes. Packing all 18 elements together would take 9 and let the two experts share a byte.
  EXPECT_EQ(packed.regions, (std::vector<ExternalMmapRegion>{{0, 0, 5}, {1, 5, 5}}));
}

// A refusal is reported as data in the catalog, not as an error or a fault. Several rows break
// more than one rule, so the table also fixes the order of the checks: access mode comes before
// contiguity and dims, and dims before byte length. Reordering the checks in classify would change
// these verdicts.
TEST(WeightRegionCatalogTest, EveryRefusalIsAVerdict) {
  using P = Pageability;
  // Two extents of this size multiply to 2^80, past 64 bits, without any large allocation, since
  // only the numbers are examined.
  const uint64_t big = uint64_t{1} << 40;
  struct Case {
    const char* name;
    WeightRef weight;
    ExpertTensorRequest request;
    Pageability verdict;
  };
  ExpertTensorRequest strided = request(4, 2, 3);
  strided.non_contiguous = true;
  ExpertTensorRequest other_access = request(4, 2, 3);
  other_access.access_mode = 2;
  // The range rows overflow at successive stages. 2^40 * 2^22 floats is 2^62 elements but 2^64
  // bytes. 2^58 elements of 16 bytes give 2^62 per expert, and two experts reach 2^63, just over
  // the signed limit. An offset of 2^63 - 2 plus 4 bytes passes that limit at the endpoint,
  // although the tensor itself is tiny.
  const Case cases[] = {
      {"byte length", mapped({4, 2, 3}, 1000, 95), request(4, 2, 3), P::ByteLengthMismatch{96, 95}},
      {"access", mapped({4, 2, 3}, 0, 96), other_access, P::UnsupportedAccess{2}},
      {"access before contiguity", mapped({4, 2}, 0, 96), [&] { auto r = strided; r.access_mode = 0; return r; }(),
       P::UnsupportedAccess{0}},
      {"strided", mapped({4, 2, 3}, 0, 96), strided, P::NonContiguous{}},
      {"rank", mapped({8, 4}, 0, 64), request(8, 4, 2), P::DimsMismatch{{8, 4, 2}, {8, 4}}},
      {"extent", mapped({8, 4, 3}, 0, 64), request(8, 4, 2), P::DimsMismatch{{8, 4, 2}, {8, 4, 3}}},
      {"bits 16", mapped({4, 2, 3}, 0, 96), request(4, 2, 3, ExpertQuant::block_quantized(16, 32, 1)),
       P::InvalidLayout{"bits=16, block_size=32, blocks_per_row=1"}},
      {"bits 3", mapped({4, 2, 3}, 0, 96), request(4, 2, 3, ExpertQuant::block_quantized(3, 32, 1)),
       P::InvalidLayout{"bits=3, block_size=32, blocks_per_row=1"}},
      {"bits 0", mapped({4, 2, 3}, 0, 96), request(4, 2, 3, ExpertQuant::block_quantized(0, 32, 1)),
       P::InvalidLayout{"bits=0, block_size=32, blocks_per_row=1"}},
      {"block size 0", mapped({4, 2, 3}, 0, 96), request(4, 2, 3, ExpertQuant::block_quantized(8, 0, 1)),
       P::InvalidLayout{"bits=8, block_size=0, blocks_per_row=1"}},
      {"blocks per row 0", mapped({4, 2, 3}, 0, 96), request(4, 2, 3, ExpertQuant::block_quantized(2, 8, 0)),
       P::InvalidLayout{"bits=2, block_size=8, blocks_per_row=0"}},
      {"element count", mapped({1, big, big}, 0, 0), request(1, big, big),
       P::InvalidRange{"per-expert element count overflow"}},
      {"per-expert bytes", mapped({1, big, 1 << 22}, 0, 0), request(1, big, 1 << 22),
       P::InvalidRange{"per-expert byte count overflow"}},
      {"undefined element", mapped({1, 2, 2}, 0, 0, tarnel_ir::DataType::Undefined), request(1, 2, 2),
       P::InvalidRange{"per-expert byte count overflow"}},
      {"tensor bytes", mapped({big, big, 4}, 0, 0), request(big, big, 4),
       P::InvalidRange{"expert tensor byte count overflow"}},
      {"tensor exceeds", mapped({2, uint64_t{1} << 29, uint64_t{1} << 29}, 0, 0, tarnel_ir::DataType::Complex128),
       request(2, uint64_t{1} << 29, uint64_t{1} << 29), P::InvalidRange{"expert tensor byte count exceeds isize::MAX"}},
      {"endpoint overflow", mapped({1, 1, 1}, UINT64_MAX, 4), request(1, 1, 1),
       P::InvalidRange{"expert tensor absolute endpoint overflow"}},
      {"endpoint exceeds", mapped({1, 1, 1}, k2e63 - 2, 4), request(1, 1, 1),
       P::InvalidRange{"expert tensor absolute endpoint exceeds isize::MAX"}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure output, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const auto cat = WeightRegionCatalog::classify(c.weight, c.request);
    EXPECT_EQ(cat.pageability, c.verdict);
    // A refused tensor exposes no regions at all, not even those of experts that would have
    // fitted, while request and location stay filled in for diagnosis.
    EXPECT_TRUE(cat.regions.empty());
    EXPECT_EQ(cat.request, c.request);
    EXPECT_EQ(cat.location, std::optional<std::string>("weights.bin"));
  }
}

// Inline data has no mapped range to page, so the verdict is NotMapped and offset stays 0. Size
// and type are still reported: four two-byte elements, 8 bytes.
TEST(WeightRegionCatalogTest, InlineWeightIsNotMapped) {
  tarnel_ir::TensorData data;
  data.data_type = tarnel_ir::DataType::Float16;
  data.dims = {2, 1, 2};
  data.raw_data.assign(8, 0);
  const auto cat = WeightRegionCatalog::classify(WeightRef(data), request(2, 1, 2));
  EXPECT_EQ(cat.pageability, Pageability(Pageability::NotMapped{}));
  EXPECT_FALSE(cat.location.has_value());
  EXPECT_EQ(cat.offset, 0u);
  EXPECT_EQ(cat.byte_len, 8u);
  EXPECT_EQ(cat.data_type, tarnel_ir::DataType::Float16);
}

TEST(WeightRegionCatalogTest, MappedTensorViewHasNoLocation) {
  const uint64_t dims[] = {2, 2, 4};
  ExpertTensorRequest r = request(2, 2, 4);
  // This entry point gets type, dims and length directly, with no location or offset, so regions
  // count from 0: each expert has 2 * 4 one-byte elements, giving offsets 0 and 8.
  auto cat = WeightRegionCatalog::for_mapped_tensor_view(tarnel_ir::DataType::Int8, dims, 16, r);
  ASSERT_TRUE(cat.pageability.is_pageable());
  EXPECT_FALSE(cat.location.has_value());
  EXPECT_EQ(cat.regions, (std::vector<ExternalMmapRegion>{{0, 0, 8}, {1, 8, 8}}));
  r.non_contiguous = true;
  cat = WeightRegionCatalog::for_mapped_tensor_view(tarnel_ir::DataType::Int8, dims, 16, r);
  // The view goes through the contiguity check as well; the same dims and length were accepted
  // just before.
  EXPECT_EQ(cat.pageability, Pageability(Pageability::NonContiguous{}));
  EXPECT_FALSE(cat.location.has_value());
}

}  // namespace
}  // namespace tarnel_loader
