// Settings of the persistent pool and the row segments its dispatches use.
#include <gtest/gtest.h>

#include "ep_cpu/scheduling/decode/spmd/segments.h"
#include "ep_cpu/scheduling/decode/spmd/settings.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::decode_spmd {
namespace {

using std::nullopt;
using Segs = std::vector<RowSegment>;

// Surrounding blanks and letter case are ignored for auto, and blanks for 0. Any other value that
// is set selects the pool, even off and 00. The default counts only when the variable is unset, so
// the 0 and non-auto rows pass a default that points the other way.
TEST(SpmdSettings, PersistenceModeTable) {
  struct Case {
    std::optional<std::string> value;
    bool default_on;
    PersistenceMode mode;
  };
  const Case cases[] = {
      {"auto", true, PersistenceMode::Adaptive}, {" AUTO ", false, PersistenceMode::Adaptive},
      {"aUtO", true, PersistenceMode::Adaptive}, {"0", true, PersistenceMode::Flat},
      {" 0 ", true, PersistenceMode::Flat},      {"1", false, PersistenceMode::SpmdPool},
      {"x", false, PersistenceMode::SpmdPool},   {"off", false, PersistenceMode::SpmdPool},
      {"00", false, PersistenceMode::SpmdPool},  {"", false, PersistenceMode::SpmdPool},
      {nullopt, true, PersistenceMode::SpmdPool}, {nullopt, false, PersistenceMode::Flat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(persistence_mode_from(c.value, c.default_on), c.mode) << c.value.value_or("<unset>");
  }
}

// Text that does not parse falls back to the default instead of failing, whereas a valid 0 is kept
// as a real setting.
TEST(SpmdSettings, TuningValues) {
  EXPECT_EQ(tuning::parse_blocktime(nullopt).count(), 500);
  EXPECT_EQ(tuning::parse_blocktime("abc").count(), 500);
  EXPECT_EQ(tuning::parse_blocktime("0").count(), 0);
  EXPECT_EQ(tuning::parse_blocktime(" +250 ").count(), 250);
  EXPECT_EQ(tuning::parse_dispatcher_yields(nullopt), 128u);
  EXPECT_EQ(tuning::parse_dispatcher_yields("0"), 0u);
  EXPECT_EQ(tuning::parse_dispatcher_yields("4294967295"), 4294967295u);
  // One more than the largest 32-bit value is treated as invalid and gives the default of 128; it
  // neither wraps to 0 nor stops at the maximum.
  EXPECT_EQ(tuning::parse_dispatcher_yields("4294967296"), 128u);
  for (const char* on : {"1", "on", "YES", " True "}) EXPECT_TRUE(tuning::parse_dispatcher_pin(std::string(on))) << on;
  // Only a fixed set of words turns the pin on, so even a number such as 2 leaves it off.
  for (const char* off : {"2", "", "enabled", "0"}) EXPECT_FALSE(tuning::parse_dispatcher_pin(std::string(off))) << off;
  EXPECT_FALSE(tuning::parse_dispatcher_pin(nullopt));
  // Zero tiles would leave no work to claim, so 0 counts as no setting, just like text that is not
  // a number.
  EXPECT_EQ(tuning::parse_steal_tiles("0"), nullopt);
  EXPECT_EQ(tuning::parse_steal_tiles(" 3"), 3u);
  EXPECT_EQ(tuning::parse_steal_tiles("x"), nullopt);
}

// Blanks around the text and after the colon are accepted, as is a plus sign. The keyword works in
// all lower or all upper case, but the mixed form Rotate gives the identity, as does a bad number.
TEST(SpmdSettings, ChunkPermutationParse) {
  EXPECT_EQ(parse_chunk_permutation("rotate:1"), ChunkPermutation::rotate(1));
  EXPECT_EQ(parse_chunk_permutation(" ROTATE: 2 "), ChunkPermutation::rotate(2));
  EXPECT_EQ(parse_chunk_permutation("Rotate:1"), ChunkPermutation::identity());
  EXPECT_EQ(parse_chunk_permutation("seed: 7"), ChunkPermutation::seed(7));
  EXPECT_EQ(parse_chunk_permutation("SEED:+7"), ChunkPermutation::seed(7));
  EXPECT_EQ(parse_chunk_permutation("seed:x"), ChunkPermutation::identity());
  EXPECT_EQ(parse_chunk_permutation("IDENTITY"), ChunkPermutation::identity());
  EXPECT_EQ(parse_chunk_permutation(nullopt), ChunkPermutation::identity());
}

// Both reports are made in one process, so the second meets a latch that the first has already
// set.
TEST(SpmdSettings, DISABLED_ChildReportsTheFirstFallbackOnly) {
  report_spmd_fallback("first reason");
  report_spmd_fallback("second reason");
}

TEST(SpmdSettings, FallbackReportIsOncePerProcess) {
  auto shown = tarnel_test::run_test_in_child("SpmdSettings.DISABLED_ChildReportsTheFirstFallbackOnly",
                                              {{"VORQ_CALIB_DEBUG", "1"}});
  ASSERT_TRUE(shown.passed()) << shown.output;
  EXPECT_NE(shown.output.find("zendra: persistent SPMD decode pool: first reason\n"), std::string::npos);
  EXPECT_EQ(shown.output.find("second reason"), std::string::npos);
  // Removing the variable, and not setting it to some value, is what makes the child silent,
  // whatever the runner's own environment holds.
  auto silent = tarnel_test::run_test_in_child("SpmdSettings.DISABLED_ChildReportsTheFirstFallbackOnly",
                                               {{"VORQ_CALIB_DEBUG", nullopt}});
  ASSERT_TRUE(silent.passed()) << silent.output;
  EXPECT_EQ(silent.output.find("zendra:"), std::string::npos);
}

// The list gives the number of participants in each shard, so {2, 3} means two shards and five
// participants. The last argument overrides the tiles per participant.
SegmentShape shape(std::vector<uint64_t> participants, ChunkPermutation p = {},
                   std::optional<uint64_t> tiles = nullopt) {
  return SegmentShape{std::move(participants), p, tiles};
}

// Rows are divided among the shards first and then within each shard, where the first participants
// take the remainder. Eleven rows over {2, 3} put the shard boundary at 11 * 2 / 5 = 4; the first
// shard splits 2 and 2, the second splits its 7 as 3, 2 and 2.
TEST(RowSegments, Canonical) {
  EXPECT_EQ(worker_row_segments_canonical(shape({3}), 10), (Segs{{0, 4}, {4, 3}, {7, 3}}));
  EXPECT_EQ(worker_row_segments_canonical(shape({2, 3}), 11), (Segs{{0, 2}, {2, 2}, {4, 3}, {7, 2}, {9, 2}}));
  EXPECT_EQ(worker_row_segments_canonical(shape({4}), 3), (Segs{{0, 1}, {1, 1}, {2, 1}, {3, 0}}));
  // The boundary is 1 * 2 / 4 = 0, so the only row goes to the second shard. Participants without
  // rows still keep an entry, because entries are matched to participants by position.
  EXPECT_EQ(worker_row_segments_canonical(shape({2, 2}), 1), (Segs{{0, 0}, {0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(worker_row_segments_canonical(shape({2, 1}), 0), (Segs{{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_TRUE(worker_row_segments_canonical(shape({}), 10).empty());
  // Saturating products: huge row counts still cover every row.
  auto big = worker_row_segments_canonical(shape({3, 5}), UINT64_MAX);
  uint64_t sum = 0;
  for (auto s : big) sum += s.len;
  EXPECT_EQ(sum, UINT64_MAX);
}

// Inner boundaries fall on multiples of the alignment and the last segment takes the tail, 36 rows
// of 100. The numbers agree with rounding each canonical start to the nearest multiple: ten rows
// over four start at 3, 6 and 8, which become 0, 8 and 8.
TEST(RowSegments, Aligned) {
  EXPECT_EQ(worker_row_segments_aligned(shape({3}), 100, 8), (Segs{{0, 32}, {32, 32}, {64, 36}}));
  EXPECT_EQ(worker_row_segments_aligned(shape({4}), 10, 8), (Segs{{0, 0}, {0, 8}, {8, 0}, {8, 2}}));
  // Alignments 0 and 1 both leave the canonical split of 4, 3 and 3 alone. The rotation then hands
  // out whole segments, so the first participant gets the one that starts at row 4.
  for (uint64_t align : {0, 1}) {
    EXPECT_EQ(worker_row_segments_aligned(shape({3}, ChunkPermutation::rotate(1)), 10, align),
              (Segs{{4, 3}, {7, 3}, {0, 4}}));
  }
}

// The list holds tiles to be claimed, not one entry per participant. Two participants get eight
// tiles for 1000 rows, four for 100 and two for 40, so small jobs are not cut into tiny pieces.
TEST(RowSegments, WorkStealingTiles) {
  auto tile_lengths = [](const Segs& s) {
    std::vector<uint64_t> l;
    for (auto x : s) l.push_back(x.len);
    return l;
  };
  EXPECT_EQ(tile_lengths(work_stealing_segments_aligned(shape({2}), 1000, 1)), std::vector<uint64_t>(8, 125));
  EXPECT_EQ(tile_lengths(work_stealing_segments_aligned(shape({2}), 100, 1)), std::vector<uint64_t>(4, 25));
  EXPECT_EQ(work_stealing_segments_aligned(shape({2}), 40, 1), (Segs{{0, 20}, {20, 20}}));
  // No rows still give one empty tile and not an empty list.
  EXPECT_EQ(work_stealing_segments_aligned(shape({2}), 0, 1), (Segs{{0, 0}}));
  // Rounding to 64 may leave a tile empty in the middle; whoever claims it must cope with a length
  // of zero.
  EXPECT_EQ(work_stealing_segments_aligned(shape({1}), 130, 64), (Segs{{0, 64}, {64, 0}, {64, 66}}));
  // An override of one tile per participant gives two tiles of 500 where the default gave eight of
  // 125.
  EXPECT_EQ(work_stealing_segments_aligned(shape({2}, {}, 1), 1000, 1), (Segs{{0, 500}, {500, 500}}));
}

TEST(RowSegments, Permutations) {
  // Entries named by their start: A=0, B=1, C=2, D=3 (one row each).
  auto letters = [](uint64_t n) {
    // One-row entries make the start serve as the entry's name, so the new order can be read
    // directly from the starts.
    Segs s;
    for (uint64_t i = 0; i < n; ++i) s.push_back({i, 1});
    return s;
  };
  auto starts = [](const Segs& s) {
    std::vector<uint64_t> v;
    for (auto x : s) v.push_back(x.start);
    return v;
  };
  struct Case {
    ChunkPermutation p;
    uint64_t n;
    std::vector<uint64_t> order;
  };
  // Rotating by k puts old entry (i + k) mod n at position i, so 5 on four entries acts like 1,
  // and 3 on three entries changes nothing. A seed gives a fixed order that also depends on the
  // number of entries. These orders are exact expectations, so changing the shuffle breaks them.
  const Case cases[] = {
      {ChunkPermutation::rotate(1), 3, {1, 2, 0}}, {ChunkPermutation::rotate(3), 3, {0, 1, 2}},
      {ChunkPermutation::rotate(5), 4, {1, 2, 3, 0}}, {ChunkPermutation::seed(0), 3, {2, 1, 0}},
      {ChunkPermutation::seed(0), 4, {2, 3, 1, 0}}, {ChunkPermutation::seed(42), 3, {2, 0, 1}},
      {ChunkPermutation::identity(), 4, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    Segs list = letters(c.n);
    // One shard of n participants makes the whole list a single group.
    permute_segments(shape({c.n}, c.p), list);
    EXPECT_EQ(starts(list), c.order);
  }
  // Two shards of three under one seed: both groups reordered alike, within the group.
  Segs six = letters(6);
  permute_segments(shape({3, 3}, ChunkPermutation::seed(0)), six);
  // The first group becomes 2, 1, 0 and the second the same order plus three. No entry crosses a
  // shard boundary, so rows stay with their node.
  EXPECT_EQ(starts(six), (std::vector<uint64_t>{2, 1, 0, 5, 4, 3}));
  // A one-participant shard keeps its entry.
  Segs mixed = letters(4);
  permute_segments(shape({1, 3}, ChunkPermutation::rotate(1)), mixed);
  // Entry 0 is alone in its shard and stays, while 1, 2 and 3 rotate to 2, 3 and 1.
  EXPECT_EQ(starts(mixed), (std::vector<uint64_t>{0, 2, 3, 1}));
  Segs one = letters(1);
  permute_segments(shape({1}, ChunkPermutation::seed(9)), one);
  EXPECT_EQ(starts(one), (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace tarnel_ep_cpu::decode_spmd
