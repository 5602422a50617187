/*
 * Turns a row count into contiguous segments, either one share per participant or a list of tiles
 * to be claimed one by one. The canonical cut is the base: the aligned cut shifts its inner
 * boundaries and then permutes it, and the tile cut falls back to the aligned cut when there are
 * too few tiles. Callers of the canonical cut must permute the list themselves. No state is kept
 * between calls, so equal arguments give equal lists.
 */
#include "ep_cpu/scheduling/decode/spmd/segments.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "ir/env.h"

namespace tarnel_ep_cpu::decode_spmd {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMinTileRows = 32;
constexpr uint64_t kDefaultTilesPerWorker = 4;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Saturates instead of wrapping, so a huge product still acts as a very large bound; a wrapped one
// could come out tiny.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// Adds the remainder test rather than computing a + b - 1, which could overflow. b must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

struct SplitMix64 {
  uint64_t x;
  uint64_t next() {
    x += kGolden;
    uint64_t z = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

}  // namespace

// Malformed numbers and mixed-case prefixes such as "Rotate:2" fall through to identity.
ChunkPermutation parse_chunk_permutation(const std::optional<std::string>& value) {
  if (!value) return ChunkPermutation::identity();
  std::string_view t = tarnel_ir::env::trim(*value);
  auto number_after = [&](size_t prefix) { return tarnel_ir::env::parse_unsigned_trimmed(t.substr(prefix)); };
  if (t.starts_with("rotate:") || t.starts_with("ROTATE:")) {
    if (auto k = number_after(7)) return ChunkPermutation::rotate(*k);
  } else if (t.starts_with("seed:") || t.starts_with("SEED:")) {
    if (auto s = number_after(5)) return ChunkPermutation::seed(*s);
  }
  return ChunkPermutation::identity();
}

uint64_t SegmentShape::width() const {
  return std::accumulate(node_participants.begin(), node_participants.end(), uint64_t{0});
}

std::vector<RowSegment> worker_row_segments_canonical(const SegmentShape& shape, uint64_t rows) {
  const auto& p = shape.node_participants;
  const uint64_t w = shape.width();
  std::vector<RowSegment> out;
  if (p.empty() || w == 0) return out;
  out.reserve(w);
  std::vector<uint64_t> shard_rows(p.size());
  uint64_t given = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    // Rounds down, so the sum never exceeds rows. Participants {3, 2} with 11 rows give 33 / 5 = 6
    // rows to the first shard and 5 to the last, cut into lengths 2, 2, 2 and 3, 2.
    shard_rows[i] = sat_mul(p[i], rows) / w;
    given += shard_rows[i];
  }
  shard_rows.back() = rows - given;
  uint64_t at = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == 0) continue;
    uint64_t base = shard_rows[i] / p[i], extra = shard_rows[i] % p[i];
    for (uint64_t k = 0; k < p[i]; ++k) {
      uint64_t len = base + (k < extra ? 1 : 0);
      out.push_back({at, len});
      at += len;
    }
  }
  return out;
}

std::vector<RowSegment> worker_row_segments_aligned(const SegmentShape& shape, uint64_t rows, uint64_t align) {
  std::vector<RowSegment> list = worker_row_segments_canonical(shape, rows);
  if (align >= 2 && !list.empty()) {
    std::vector<uint64_t> bounds(list.size() + 1);
    bounds[0] = 0;
    uint64_t end = 0;
    for (size_t i = 1; i < list.size(); ++i) {
      end += list[i - 1].len;
      uint64_t x = end + align / 2;
      uint64_t b = x - x % align;
      // Rounding may step back or pass the end, so the clamp keeps bounds ascending and within
      // rows. Canonical ends 2, 4, 6, 9 of 11 rows with align 4 become 4, 4, 8, 8, giving lengths
      // 4, 0, 4, 0, 3; empty shares are therefore normal.
      bounds[i] = std::clamp(b, bounds[i - 1], rows);
    }
    bounds[list.size()] = rows;
    for (size_t i = 0; i < list.size(); ++i) list[i] = {bounds[i], bounds[i + 1] - bounds[i]};
  }
  permute_segments(shape, list);
  return list;
}

std::vector<RowSegment> work_stealing_segments_aligned(const SegmentShape& shape, uint64_t rows, uint64_t align) {
  const uint64_t t = shape.steal_tiles_per_worker.value_or(kDefaultTilesPerWorker);
  if (rows == 0) return {RowSegment{0, 0}};
  align = std::max<uint64_t>(1, align);
  const uint64_t min_tile = sat_mul(align, ceil_div(kMinTileRows, align));
  const uint64_t w = shape.width();
  // For 100 rows, align 8, two participants and 4 tiles each, min_tile is 32, so the count is
  // min(100, 4, 8) = 4. The inner cuts 25, 50, 75 then round to 24, 48, 72. The lower limits of 1
  // leave a shape of width 0 with one tile holding all rows.
  const uint64_t tiles =
      std::min({rows, std::max<uint64_t>(1, ceil_div(rows, min_tile)), std::max<uint64_t>(1, sat_mul(w, t))});
  if (w >= tiles) return worker_row_segments_aligned(shape, rows, align);
  std::vector<RowSegment> out;
  out.reserve(tiles);
  uint64_t prev = 0;
  for (uint64_t i = 1; i <= tiles; ++i) {
    uint64_t e = rows;
    if (i < tiles) {
      uint64_t x = ceil_div(sat_mul(rows, i), tiles) + align / 2;
      e = std::clamp(x - x % align, prev, rows);
    }
    out.push_back({prev, e - prev});
    prev = e;
  }
  return out;
}

// Changes which participant gets a segment, never the segment itself. Entries stay inside their
// shard's group, which relies on the list having one entry per participant in shard order.
void permute_segments(const SegmentShape& shape, std::vector<RowSegment>& list) {
  if (list.size() <= 1 || shape.permutation.kind == ChunkPermutation::Kind::Identity) return;
  size_t b = 0;
  for (uint64_t participants : shape.node_participants) {
    if (b >= list.size()) break;
    size_t end = static_cast<size_t>(std::min<uint64_t>(list.size(), b + participants));
    size_t n = end - b;
    if (n >= 2) {
      std::vector<size_t> order(n);
      std::iota(order.begin(), order.end(), size_t{0});
      if (shape.permutation.kind == ChunkPermutation::Kind::Rotate) {
        // Rotate(1) turns the group a, b, c into b, c, a; the modulo keeps the offset inside the
        // group.
        std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shape.permutation.value % n),
                    order.end());
      } else {
        // The generator restarts for each group, so groups of equal size are shuffled alike.
        SplitMix64 rng{shape.permutation.value ^ kGolden};
        for (size_t i = n - 1; i >= 1; --i) {
          size_t j = static_cast<size_t>(rng.next() % (i + 1));
          std::swap(order[i], order[j]);
        }
      }
      std::vector<RowSegment> group(list.begin() + static_cast<std::ptrdiff_t>(b),
                                    list.begin() + static_cast<std::ptrdiff_t>(end));
      for (size_t j = 0; j < n; ++j) list[b + j] = group[order[j]];
    }
    b = end;
  }
}

}  // namespace tarnel_ep_cpu::decode_spmd
