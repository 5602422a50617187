// Cutting a count of rows (or task indices) into the shares of the persistent
// SPMD pool's participants. Pure functions of the pool's shape: the same shape
// and count always give the same list, so a fixed-schedule dispatch over a
// matrix copied with place_rows hands every row to the participant that wrote
// (first touched) it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel_ep_cpu::decode_spmd {

// Rows [start, start + len).
struct RowSegment {
  uint64_t start = 0;
  uint64_t len = 0;
  bool operator==(const RowSegment&) const = default;
};

// Reordering of the shares within each shard's group of participants.
struct ChunkPermutation {
  enum class Kind { Identity, Rotate, Seed };
  Kind kind = Kind::Identity;
  uint64_t value = 0;  // k of Rotate(k), s of Seed(s)
  static ChunkPermutation identity() { return {}; }
  static ChunkPermutation rotate(uint64_t k) { return {Kind::Rotate, k}; }
  static ChunkPermutation seed(uint64_t s) { return {Kind::Seed, s}; }
  bool operator==(const ChunkPermutation& o) const {
    return kind == o.kind && (kind == Kind::Identity || value == o.value);
  }
};

// ZENDRA_CPU_DECODE_CHUNK_PERMUTATION, trimmed: "identity" (any case),
// "rotate:<k>" / "ROTATE:<k>", "seed:<s>" / "SEED:<s>"; anything else Identity.
ChunkPermutation parse_chunk_permutation(const std::optional<std::string>& value);

// What the cutting depends on.
struct SegmentShape {
  std::vector<uint64_t> node_participants;  // participants per shard, in shard order
  ChunkPermutation permutation;
  std::optional<uint64_t> steal_tiles_per_worker;  // none: 4
  uint64_t width() const;
};

// One consecutive segment per participant: rows shared among shards in
// proportion to their participants (left-overs to the last shard), evenly
// within a shard (the first ones one more). Not permuted.
std::vector<RowSegment> worker_row_segments_canonical(const SegmentShape& shape, uint64_t rows);
// The canonical list with inner boundaries moved to the nearest multiple of
// `align` (halves up), then permuted. align < 2: the permuted canonical list.
std::vector<RowSegment> worker_row_segments_aligned(const SegmentShape& shape, uint64_t rows, uint64_t align);
// Work-stealing tiles of at least 32 rows (rounded to the alignment), at most
// width x tiles-per-worker of them; the per-participant segments when there
// would not be more tiles than participants.
std::vector<RowSegment> work_stealing_segments_aligned(const SegmentShape& shape, uint64_t rows, uint64_t align);
// Reorders the entries of every shard group by the shape's permutation.
void permute_segments(const SegmentShape& shape, std::vector<RowSegment>& list);

}  // namespace tarnel_ep_cpu::decode_spmd
