// The decode thread count's readings: the decode width and budget (raw
// parse), the persistent width rule, and the process bound (trimmed parse),
// the last in child processes since it acts once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ep_cpu/decode_affinity/thread_cpus.h"
#include "ep_cpu/kernels/matmul_nbits/decode_budget.h"
#include "ep_cpu/kernels/matmul_nbits/persistent_width.h"
#include "ep_cpu/kernels/matmul_nbits/process_bound.h"
#include "ep_cpu/system_files.h"
#include "ep_cpu/task_runtime/general_pool.h"
#include "ir/fault.h"
#include "support/child_process.h"
#include "topology_fixture.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using decode_affinity::CorePlacement;
using std::nullopt;

// The listed pairs fit ceil(log2 n) + 1 capped at 8, and they sit on both sides of the powers of
// two because the width steps there: 16 gives 5, 17 gives 6. At 1024 the formula alone would give
// 11, so that pair pins the cap.
TEST(DecodeBudget, DefaultWidthByCpuCount) {
  const std::pair<size_t, size_t> table[] = {{1, 1},  {2, 2},  {3, 3},  {4, 3},  {5, 4},   {8, 4},  {9, 5},
                                             {16, 5}, {17, 6}, {32, 6}, {33, 7}, {64, 7}, {65, 8}, {1024, 8}};
  for (auto [n, d] : table) EXPECT_EQ(default_decode_width(n), d) << n;
}

// Expected values are the width and then the budget. The width is capped at n while the budget
// keeps the number as asked: "12" on 8 CPUs reads as width 8, budget 12. A lone "0" leaves both
// empty. Text the raw parse rejects, such as a leading space, a minus sign, a trailing letter or
// 21 digits that overflow, acts like an unset variable and yields the default width with no
// budget.
TEST(DecodeBudget, WidthAndBudgetReadings) {
  struct Case {
    // Zero means no override. A nonzero value wins over the text, so 6 against "2" on 4 CPUs reads
    // as width 4, budget 6.
    size_t override_value;
    std::optional<std::string> text;
    size_t n;
    DecodeThreadsReading expect;
  };
  const Case cases[] = {
      {0, nullopt, 16, {5, nullopt}},
      {0, nullopt, 1, {1, nullopt}},
      {0, "0", 16, {nullopt, nullopt}},
      {0, "12", 8, {8, 12}},
      {0, " 4", 16, {5, nullopt}},
      {0, "+4", 16, {4, 4}},
      {0, "-4", 16, {5, nullopt}},
      {0, "4x", 16, {5, nullopt}},
      {0, "", 16, {5, nullopt}},
      {0, "123456789012345678901", 16, {5, nullopt}},
      {6, "2", 4, {4, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_decode_threads(c.override_value, c.text, c.n), c.expect) << c.text.value_or("<unset>");
  }
}

TEST(PersistentWidth, RuleTable) {
  // Each inner list holds the CPUs of one core, so the eight allowed CPUs cover four cores with
  // two CPUs each. Allowing just CPUs 0 and 1 leaves a single core, and the automatic width then
  // comes out as 1.
  core_topology::CoreTopology four_cores{{{0, 1}, {2, 3}, {4, 5}, {6, 7}}};
  std::vector<size_t> eight{0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    size_t override_value;
    std::optional<std::string> text;
    size_t n;
    std::optional<std::vector<size_t>> allowed;
    std::optional<core_topology::CoreTopology> topology;
    CorePlacement placement;
    // The flag comes first, then the width. Only the exact text "0" without an override clears the
    // flag; "00" and "+0" keep it set and still give the default width. The 7 expected for n = 16,
    // like the 3 for n = 8 without a topology, fits n / 2 - 1.
    PersistentWidth expect;
  };
  const Case cases[] = {
      {"opt out", 0, "0", 16, eight, four_cores, CorePlacement::Compact, {false, 7}},
      {"00 is the default", 0, "00", 16, eight, four_cores, CorePlacement::Compact, {true, 7}},
      {"+0 is the default", 0, "+0", 16, eight, four_cores, CorePlacement::Compact, {true, 7}},
      {"digit", 0, "3", 16, eight, four_cores, CorePlacement::Compact, {true, 3}},
      {"capped at n", 0, "64", 8, eight, four_cores, CorePlacement::Compact, {true, 8}},
      {"leading space is automatic", 0, " 4", 8, eight, four_cores, CorePlacement::Compact, {true, 3}},
      {"automatic compact", 0, nullopt, 8, eight, four_cores, CorePlacement::Compact, {true, 3}},
      {"automatic spread", 0, nullopt, 8, eight, four_cores, CorePlacement::Spread, {true, 4}},
      {"automatic no topology", 0, nullopt, 8, eight, nullopt, CorePlacement::Compact, {true, 3}},
      {"automatic no list", 0, nullopt, 8, nullopt, nullopt, CorePlacement::Compact, {true, 3}},
      {"automatic two cpus", 0, nullopt, 8, std::vector<size_t>{0, 1}, four_cores, CorePlacement::Compact, {true, 1}},
      {"override", 5, "0", 16, eight, four_cores, CorePlacement::Compact, {true, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(persistent_width_rule(c.override_value, c.text, c.n, c.allowed, c.topology, c.placement), c.expect)
        << c.name;
  }
  // A placement that failed to parse matters only when the automatic width has to consult it. With
  // no text the rule throws, while an explicit "4" decides the width alone and the bad placement
  // goes unnoticed.
  std::expected<CorePlacement, std::string> bad = std::unexpected(std::string("bad"));
  EXPECT_THROW(persistent_width_rule(0, nullopt, 8, eight, four_cores, bad), tarnel_ir::Fault);
  EXPECT_EQ(persistent_width_rule(0, "4", 8, eight, four_cores, bad), (PersistentWidth{true, 4}));
}

// Unlike the decode reading above, this one trims, so " 4" counts as 4 here and as no budget
// there. It also caps the budget itself: "12" on 8 CPUs gives 8, where the other reading keeps 12.
// An override is capped in the same way, 16 becoming 8. Zero and unparsable text both mean that
// there is no bound.
TEST(ProcessBound, BudgetReading) {
  EXPECT_EQ(process_bound_budget(0, " 4", 8), 4u);
  EXPECT_EQ(process_bound_budget(0, "12", 8), 8u);
  EXPECT_EQ(process_bound_budget(0, "0", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, "-4", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, "4x", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, "", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, nullopt, 8), nullopt);
  EXPECT_EQ(process_bound_budget(16, "2", 8), 8u);
  EXPECT_EQ(prefill_worker_name(3), "kelt-prefill-3");
}

// Child: applies the bound (twice) and reports what it did on stdout.
TEST(ProcessBound, DISABLED_ChildAppliesTheBound) {
  // The fixture root has to be in place before the bound runs, since the bound's physical core
  // count is meant to come from it.
  if (const char* root = std::getenv("TARNEL_TEST_SYSROOT")) system_files::testing::set_root(root);
  // Asking for the thread count builds the pool, which puts the process in the state where the
  // bound comes too late to resize it.
  if (std::getenv("TARNEL_USE_POOL_FIRST")) general_pool::num_threads();
  auto first = try_bound_process_to_decode_budget();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The repeat call must succeed too. That it prints nothing further is checked by the parent,
  // which counts each diagnostic line.
  auto second = try_bound_process_to_decode_budget();
  ASSERT_TRUE(second.has_value());
  auto cpus = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(cpus.has_value());
  // The pool is tested with is_built first because num_threads would build it and hide the unbuilt
  // state. An unbuilt pool is reported as pool=0, which the parent expects whenever there is no
  // budget.
  std::printf("mask=%zu pool=%zu\n", cpus->size(), general_pool::is_built() ? general_pool::num_threads() : 0);
}

// Relies on the environment the parent passes: a budget of 2, a bad placement and affinity off.
// The pool size of 2 checked at the end comes from that budget.
TEST(ProcessBound, DISABLED_ChildRejectsInvalidConfiguration) {
  auto first = try_bound_process_to_decode_budget();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "ZENDRA_CPU_DECODE_PLACEMENT=`wide` is not a recognized placement mode; accepted modes are `compact` "
            "(default), `spread`");
  // The latch was not taken: once fixed, the bound acts.
  setenv("ZENDRA_CPU_DECODE_PLACEMENT", "compact", 1);
  ASSERT_TRUE(try_bound_process_to_decode_budget().has_value());
  EXPECT_TRUE(general_pool::is_built());
  EXPECT_EQ(general_pool::num_threads(), 2u);
}

// Resumes one character after each match, so overlapping matches count as well: "aa" occurs three
// times in "aaaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

struct BoundCase {
  const char* name;
  // Every case names both the budget and the affinity variable, with nullopt for unset, so that
  // settings in the runner's own environment don't change the result.
  tarnel_test::EnvChanges env;
  // Substrings of the child's combined output. Each must occur exactly once, so a string that also
  // matches part of another message would fail the case.
  std::vector<std::string> expect_in_output;
  std::vector<std::string> expect_absent;
};

TEST(ProcessBound, OnceWithItsDiagnostics) {
  size_t n = system_files::available_parallelism();
  // A budget of 2 must be smaller than the CPU count, or a confined mask could not be told from an
  // untouched one.
  if (n < 4) GTEST_SKIP() << "confining the process needs at least four CPUs, the runner has " << n;
  // The runner's CPUs taken two by two as SMT siblings: half as many physical
  // cores (the mask need not start at CPU 0 nor be contiguous).
  auto runner = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(runner.has_value()) << runner.error();
  tarnel_test::TopologyFixture smt;
  const std::vector<size_t>& cpus = *runner;
  for (size_t i = 0; i < cpus.size(); ++i) {
    // Clearing the lowest bit gives both members of a pair the same starting index: 4 and 5 both
    // map to 4 and so get the same sibling list. With an odd CPU count the last one has no partner
    // and is listed alone.
    const size_t first = i & ~size_t{1};
    smt.cpu(cpus[i], first + 1 < cpus.size() ? std::to_string(cpus[first]) + "," + std::to_string(cpus[first + 1])
                                             : std::to_string(cpus[first]));
  }
  // Rounds up to count that unpaired CPU as a core of its own: 5 CPUs make 3 cores, 8 make 4. The
  // surplus warning must name this number twice, as the cores available and as the suggested
  // budget.
  const std::string cores = std::to_string((n + 1) / 2);
  const std::string all = "mask=" + std::to_string(n);
  const BoundCase cases[] = {
      {"unset",
       {{"ZENDRA_CPU_DECODE_THREADS", nullopt}, {"ZENDRA_CPU_DECODE_AFFINITY", nullopt}},
       {all + " pool=0"},
       {"zendra:"}},
      {"zero",
       {{"ZENDRA_CPU_DECODE_THREADS", "0"}, {"ZENDRA_CPU_DECODE_AFFINITY", nullopt}},
       {all + " pool=0"},
       {"zendra:"}},
      {"trimmed budget confines the thread",
       {{"ZENDRA_CPU_DECODE_THREADS", " 2 "}, {"ZENDRA_CPU_DECODE_AFFINITY", nullopt}},
       {"mask=2 pool=2", "zendra: CPU decode budget 2 confined the process to 2 CPUs [",
        "zendra: CPU decode budget 2 bounded the global general thread pool (prefill and matrix parallelism capped "
        "at 2 workers)"},
       {}},
      {"budget beyond the cpu count",
       {{"ZENDRA_CPU_DECODE_THREADS", "100000"}, {"ZENDRA_CPU_DECODE_AFFINITY", nullopt}},
       {"pool=" + std::to_string(n), "zendra: CPU decode budget " + std::to_string(n) + " bounded the global"},
       {}},
      {"explicit affinity leaves the mask",
       {{"ZENDRA_CPU_DECODE_THREADS", "2"}, {"ZENDRA_CPU_DECODE_AFFINITY", "off"}},
       {all + " pool=2",
        "zendra: CPU decode budget 2 bounds the general thread pool used for prefill and matrix work; process CPU "
        "affinity is left to the explicit ZENDRA_CPU_DECODE_AFFINITY setting"},
       {"confined"}},
      {"blank affinity counts as unset",
       {{"ZENDRA_CPU_DECODE_THREADS", "2"}, {"ZENDRA_CPU_DECODE_AFFINITY", "   "}},
       {"mask=2 pool=2"},
       {}},
      {"pool already in use",
       {{"ZENDRA_CPU_DECODE_THREADS", "2"}, {"ZENDRA_CPU_DECODE_AFFINITY", "off"}, {"TARNEL_USE_POOL_FIRST", "1"}},
       {"pool=" + std::to_string(n),
        "zendra: CPU decode budget 2: the global general thread pool was already built and cannot be resized (the "
        "general thread pool already exists with " + std::to_string(n) + " threads); set the budget"},
       {"bounded the global"}},
      {"budget beyond the physical cores",
       {{"ZENDRA_CPU_DECODE_THREADS", std::to_string(n)},
        {"ZENDRA_CPU_DECODE_AFFINITY", nullopt},
        {"TARNEL_TEST_SYSROOT", smt.root().string()}},
       {"zendra: CPU decode budget " + std::to_string(n) + " exceeds the " + cores +
            " physical cores available to this process; the surplus workers are SMT siblings that contend rather "
            "than add throughput, and they cost both CPU per inference and a larger one-off pool construction. "
            "Consider ZENDRA_CPU_DECODE_THREADS=" + cores + " unless a measurement on this host says otherwise"},
       {}},
      {"unparsable budget",
       {{"ZENDRA_CPU_DECODE_THREADS", "4x"}, {"ZENDRA_CPU_DECODE_AFFINITY", nullopt}},
       {all + " pool=0"},
       {"zendra:"}},
  };
  // Each case needs a fresh process because the CPU mask, the pool and the once-only latch all
  // outlive a call and would carry over into the next case.
  for (const auto& c : cases) {
    auto r = tarnel_test::run_test_in_child("ProcessBound.DISABLED_ChildAppliesTheBound", c.env);
    ASSERT_TRUE(r.passed()) << c.name << "\n" << r.output;
    // Each expected line exactly once although the bound was called twice.
    for (const auto& s : c.expect_in_output) EXPECT_EQ(count_of(r.output, s), 1u) << c.name << ": " << s << "\n"
                                                                                  << r.output;
    for (const auto& s : c.expect_absent) EXPECT_EQ(count_of(r.output, s), 0u) << c.name << ": " << s;
  }
  // Affinity is off here, yet the bad placement must still be reported, so an explicit affinity
  // setting does not bypass that check.
  auto invalid = tarnel_test::run_test_in_child("ProcessBound.DISABLED_ChildRejectsInvalidConfiguration",
                                                {{"ZENDRA_CPU_DECODE_THREADS", "2"},
                                                 {"ZENDRA_CPU_DECODE_PLACEMENT", "wide"},
                                                 {"ZENDRA_CPU_DECODE_AFFINITY", "off"}});
  EXPECT_TRUE(invalid.passed()) << invalid.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
