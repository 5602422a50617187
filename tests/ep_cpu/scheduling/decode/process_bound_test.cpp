// The process bound to the decode budget: its reading of the decode thread
// count (trimmed parse), and the bound itself in child processes since it
// acts once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ep_cpu/scheduling/decode/process_bound.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ep_cpu/scheduling/topology/topology_fixture.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using std::nullopt;

// The expectations fix the order of reading: a nonzero first argument wins over the text, the text
// counts only if all of it after trimming is a positive number, and the last argument caps the
// result.
TEST(ProcessBound, BudgetReading) {
  EXPECT_EQ(process_bound_budget(0, " 4", 8), 4u);
  // The request is lowered to the CPU count rather than refused: min(12, 8) = 8.
  EXPECT_EQ(process_bound_budget(0, "12", 8), 8u);
  EXPECT_EQ(process_bound_budget(0, "0", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, "-4", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, "4x", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, "", 8), nullopt);
  EXPECT_EQ(process_bound_budget(0, nullopt, 8), nullopt);
  // 16 is capped to 8. Had the text been used, the result would be 2, so 8 also shows which source
  // won.
  EXPECT_EQ(process_bound_budget(16, "2", 8), 8u);
  EXPECT_EQ(prefill_worker_name(3), "kelt-prefill-3");
}

// Child: applies the bound (twice) and reports what it did on stdout.
TEST(ProcessBound, DISABLED_ChildAppliesTheBound) {
  // The root has to be replaced before the bound runs, since the bound's count of physical cores
  // must come from the fixture's files.
  if (const char* root = std::getenv("TARNEL_TEST_SYSROOT")) system_files::testing::set_root(root);
  // Asking for the thread count builds the pool at its default width, so the bound below meets a
  // pool that it can no longer resize.
  if (std::getenv("TARNEL_USE_POOL_FIRST")) general_pool::num_threads();
  auto first = try_bound_process_to_decode_budget();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = try_bound_process_to_decode_budget();
  ASSERT_TRUE(second.has_value());
  auto cpus = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(cpus.has_value());
  // is_built() is asked first because num_threads() would itself build the pool. A printed pool=0
  // therefore means that the bound left the pool unbuilt.
  std::printf("mask=%zu pool=%zu\n", cpus->size(), general_pool::is_built() ? general_pool::num_threads() : 0);
}

// Depends on the environment the parent test passes in: a budget of 2, placement `wide` and
// affinity `off`. The DISABLED_ prefix keeps it out of ordinary runs, where those settings are
// missing.
TEST(ProcessBound, DISABLED_ChildRejectsInvalidConfiguration) {
  auto first = try_bound_process_to_decode_budget();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "ZENDRA_CPU_DECODE_PLACEMENT=`wide` is not a recognized placement mode; accepted modes are `compact` "
            "(default), `spread`");
  // The latch was not taken: once fixed, the bound acts.
  setenv("ZENDRA_CPU_DECODE_PLACEMENT", "compact", 1);
  ASSERT_TRUE(try_bound_process_to_decode_budget().has_value());
  // Checked before num_threads(), which would build the pool and hide a bound that had not done
  // so.
  EXPECT_TRUE(general_pool::is_built());
  EXPECT_EQ(general_pool::num_threads(), 2u);
}

// Counts matches by restarting one character after each hit, so overlapping matches count too:
// "aa" occurs twice in "aaa". A needle that is not found gives 0.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// One child run: its environment changes, the substrings its output must hold exactly once, and
// those it must not hold. Output matching neither list is accepted, so a string here must be
// specific enough to occur only once.
struct BoundCase {
  const char* name;
  tarnel_test::EnvChanges env;
  std::vector<std::string> expect_in_output;
  std::vector<std::string> expect_absent;
};

TEST(ProcessBound, OnceWithItsDiagnostics) {
  size_t n = system_files::available_parallelism();
  // The cases use a budget of 2, which must be smaller than the full mask for a confined process
  // to be told from an untouched one.
  if (n < 4) GTEST_SKIP() << "confining the process needs at least four CPUs, the runner has " << n;
  // The runner's CPUs taken two by two as SMT siblings: half as many physical
  // cores (the mask need not start at CPU 0 nor be contiguous).
  auto runner = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(runner.has_value()) << runner.error();
  tarnel_test::TopologyFixture smt;
  const std::vector<size_t>& cpus = *runner;
  for (size_t i = 0; i < cpus.size(); ++i) {
    // Clearing the lowest bit gives both members of a pair the same start. With CPUs {2, 3, 6, 7},
    // i = 3 gives first = 2, so CPU 7 is listed with siblings "6,7".
    const size_t first = i & ~size_t{1};
    // With an odd number of CPUs the last has no partner and is listed as its own only sibling.
    smt.cpu(cpus[i], first + 1 < cpus.size() ? std::to_string(cpus[first]) + "," + std::to_string(cpus[first + 1])
                                             : std::to_string(cpus[first]));
  }
  // Rounded up to count that unpaired CPU as a core: 5 CPUs make 3 cores.
  const std::string cores = std::to_string((n + 1) / 2);
  const std::string all = "mask=" + std::to_string(n);
  // An absent "zendra:" means that no diagnostic at all was printed. Only the physical-core case
  // reads the fixture; on 8 CPUs its budget of 8 exceeds 4 cores, so the message must suggest 4.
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
  for (const auto& c : cases) {
    // The child test is chosen by its full gtest name, so renaming it means changing this string
    // as well.
    auto r = tarnel_test::run_test_in_child("ProcessBound.DISABLED_ChildAppliesTheBound", c.env);
    // A failed assertion in the child ends this test at once, as its output would say nothing
    // reliable about the strings below.
    ASSERT_TRUE(r.passed()) << c.name << "\n" << r.output;
    // Each expected line exactly once although the bound was called twice.
    for (const auto& s : c.expect_in_output) EXPECT_EQ(count_of(r.output, s), 1u) << c.name << ": " << s << "\n"
                                                                                  << r.output;
    for (const auto& s : c.expect_absent) EXPECT_EQ(count_of(r.output, s), 0u) << c.name << ": " << s;
  }
  // Affinity `off` keeps the process mask out of this run, so the child has only the pool's width
  // to check once the placement is accepted.
  auto invalid = tarnel_test::run_test_in_child("ProcessBound.DISABLED_ChildRejectsInvalidConfiguration",
                                                {{"ZENDRA_CPU_DECODE_THREADS", "2"},
                                                 {"ZENDRA_CPU_DECODE_PLACEMENT", "wide"},
                                                 {"ZENDRA_CPU_DECODE_AFFINITY", "off"}});
  EXPECT_TRUE(invalid.passed()) << invalid.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
