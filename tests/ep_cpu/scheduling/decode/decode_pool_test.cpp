// The dedicated decode pool and its entry points, the decode row split, and
// the NUMA-split pools. The process-wide cells are exercised in child
// processes with their own environment; the NUMA pools are built from
// fixture topologies over this host's real CPUs, so their workers really pin.
#include "ep_cpu/scheduling/decode/decode_pool.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <set>

#include "ep_cpu/scheduling/decode/decode_numa.h"
#include "ep_cpu/scheduling/pools/current_pool.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ep_cpu/scheduling/topology/topology_fixture.h"
#include "ir/env.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using decode_affinity::CpuList;
using decode_affinity::NumaTopology;
using std::nullopt;

// The work is rows x k, and a split needs at least 65536 of it per thread, with no fewer than
// eight threads counted. Width 4 therefore needs 524288, which 64 x 8192 meets exactly and is
// split, while width 16 needs 1048576. No chunk means the rows run serially.
TEST(DecodeRowSplit, Table) {
  struct Case {
    size_t width, rows, k;
    std::optional<size_t> chunk;
  };
  const Case cases[] = {
      {1, 4096, 4096, nullopt},    // one thread
      {4, 16, 2047, nullopt},      // 32752 < 8 x 65536
      {4, 40, 8192, nullopt},      // 327680 < 8 x 65536: serial on a narrow pool too
      {4, 1024, 4096, 128},        // T = min(1024, 8, 128) = 8 -> 128 rows
      {4, 64, 8192, 16},           // T = min(64, 8, 16) = 8 -> 16 rows
      {4, 40, 16384, 16},          // T = 8, chunk max(16, 5) = 16 < 40
      {4, 16, 32768, nullopt},     // chunk max(16, 2) = 16 is not below 16 rows
      {16, 64, 8192, nullopt},     // 524288 < 16 x 65536
      {8, 2, 1 << 20, nullopt},    // two rows: chunk 2 >= rows
      {64, 4096, 4096, 64},        // W >= 49: T = min(4096, 64, 512)
      {64, 100, 4096, nullopt},    // 409600 < 64 x 65536
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_row_chunk(c.width, c.rows, c.k), c.chunk) << c.width << " " << c.rows << " " << c.k;
  }
}

// Records the thread names a loop's bodies ran on.
struct NameLog {
  std::mutex m;
  std::set<std::string> names;
  void add() {
    std::lock_guard lock(m);
    names.insert(system_files::current_thread_name());
  }
  bool all_start_with(const std::string& prefix) {
    for (const auto& n : names) {
      if (n.rfind(prefix, 0) != 0) return false;
    }
    // An empty log counts as a failure; otherwise a loop whose body was not called would pass the
    // name check.
    return !names.empty();
  }
};

// Child with the default decode width: routes run on decode workers, lazy
// routes on the caller with the deferred width, and row loops in the pool.
TEST(DecodePool, DISABLED_ChildEntryPoints) {
  auto width = configured_decode_threads();
  ASSERT_TRUE(width.has_value());
  NameLog route_threads;
  // 99 can't be mistaken for the expected 0, so the check below also proves that the route ran and
  // wrote the value.
  size_t deferred_in_route = 99, pool_threads = 0;
  auto r = with_decode_pool([&] {
    route_threads.add();
    deferred_in_route = deferred_decode_width();
    pool_threads = task_runtime::current_pool_threads();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(route_threads.all_start_with("zendra-decode-"));
  // The route already runs on a decode worker, so no pool entry is left to defer.
  EXPECT_EQ(deferred_in_route, 0u);
  EXPECT_EQ(pool_threads, *width);

  // A route that fails with a value passes the error through.
  auto failing = with_decode_pool([]() -> tarnel_ep_api::Result<void> { return tarnel_ep_api::fail("MatMulNBits: x"); });
  ASSERT_FALSE(failing.has_value());
  // The prefix appears once: the pool hands the route's error on without wrapping it again.
  EXPECT_EQ(failing.error().message(), "kernel execution failed: MatMulNBits: x");

  // Lazy: on the caller, deferred width set for the route, then restored.
  const std::string me = system_files::current_thread_name();
  size_t lazy_width = 0;
  std::string lazy_thread = "?";
  // The lazy entry doesn't move the route to another thread. It publishes the decode width for the
  // route's duration, and the row loop inside uses that to enter the pool itself.
  ASSERT_TRUE(with_decode_pool_lazy([&] {
                lazy_width = deferred_decode_width();
                lazy_thread = system_files::current_thread_name();
                // Its row loop enters the decode pool with the width cleared.
                std::vector<float> out(4096);
                NameLog rows;
                std::atomic<size_t> cleared{0};
                // The body gets the index of its first row and the part of `out` that begins
                // there, so start + i is the global position of an element.
                run_decode_row_loop(std::span<float>(out), 4096, [&](size_t start, std::span<float> part) {
                  rows.add();
                  if (deferred_decode_width() == 0) cleared++;
                  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<float>(start + i);
                });
                // A wrong start, a gap or a part written by the wrong call would show here. The
                // assertion returns from this lambda only; the checks after the route still run.
                for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i));
                EXPECT_TRUE(rows.all_start_with("zendra-decode-"));
                EXPECT_GT(cleared.load(), 0u);
              }).has_value());
  EXPECT_EQ(lazy_width, *width);
  EXPECT_EQ(lazy_thread, me);
  EXPECT_EQ(deferred_decode_width(), 0u);

  // install_deferred_decode_pool: every chunk once, the last one short.
  std::vector<float> out(1000);
  std::atomic<int> chunks{0};
  // 1000 elements in chunks of 64 make fifteen full chunks, 960 elements, and a last one of 40.
  // That is sixteen calls, each with a span that starts at i * 64.
  install_deferred_decode_pool(std::span<float>(out), 64, [&](size_t i, std::span<float> chunk) {
    chunks++;
    EXPECT_EQ(chunk.data(), out.data() + i * 64);
    EXPECT_EQ(chunk.size(), i == 15 ? 40u : 64u);
  });
  EXPECT_EQ(chunks.load(), 16);

  // Index tasks outside SPMD scope run on the caller's pool.
  std::vector<std::atomic<int>> hits(37);
  // One counter per index, so both a skipped and a repeated index are found. With zero tasks,
  // checked below, the body must not be called.
  decode_parallel_index_tasks(hits.size(), [&](size_t i) { hits[i]++; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  decode_parallel_index_tasks(0, [&](size_t) { ADD_FAILURE(); });

  // A route that throws reaches the caller.
  EXPECT_THROW((void)with_decode_pool([] { tarnel_ir::fault("route fault"); }), tarnel_ir::Fault);
}

TEST(DecodePool, DISABLED_ChildWithoutDecodePool) {
  // The parent sets the thread count to 0, which is an opt-out and gives no width at all, as
  // opposed to a width of zero.
  EXPECT_EQ(configured_decode_threads(), nullopt);
  // The caller's thread has an empty name, so the start value has to be something else to show
  // that the route ran.
  std::string route_thread = "?";
  ASSERT_TRUE(with_decode_pool([&] { route_thread = system_files::current_thread_name(); }).has_value());
  EXPECT_EQ(route_thread, "");  // inline on the (unnamed) caller
  size_t lazy = 99;
  ASSERT_TRUE(with_decode_pool_lazy([&] { lazy = deferred_decode_width(); }).has_value());
  // Without a pool there is no width to defer, so the lazy route sees 0 as well.
  EXPECT_EQ(lazy, 0u);
  // The cell has several states: a null cell pointer means not built yet, and a built cell holds
  // an error, a pool, or, as here, a null pool for the opt-out.
  const DecodePoolCell* cell = decode_pool_if_built();
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(cell->has_value());
  EXPECT_EQ(**cell, nullptr);
}

TEST(DecodePool, DISABLED_ChildStoredBuildError) {
  // Counts the routes that really ran. It has to stay at 1 after the lazy call, since a failed
  // build must refuse the route instead of running it on the caller.
  int ran = 0;
  auto lazy_before = with_decode_pool_lazy([&] { ++ran; });  // the cell is not built yet
  EXPECT_TRUE(lazy_before.has_value());
  // The first entry that needs the pool builds it, and the bad affinity setting surfaces here. The
  // lazy call above ran without touching it.
  auto r = with_decode_pool([&] { ++ran; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "kernel execution failed: MatMulNBits: ZENDRA_CPU_DECODE_AFFINITY=`sideways` is not a usable "
            "decode-affinity selector; accepted modes are `off`, `compact`, `node:<index>`, `numa-split`; NUMA "
            "topology is unavailable on this host (single NUMA node or a platform without discoverable NUMA "
            "topology), so no node selector can be honored");
  EXPECT_EQ(ran, 1);
  // The error is now stored in the cell, so even the lazy entry refuses, although the same call
  // succeeded before the build.
  EXPECT_FALSE(with_decode_pool_lazy([&] { ++ran; }).has_value());
  EXPECT_FALSE(with_decode_pool([&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 1);
  // The row loop falls back to the caller's pool without a message.
  std::vector<float> out(100);
  std::atomic<int> chunks{0};
  install_deferred_decode_pool(std::span<float>(out), 10, [&](size_t, std::span<float>) { chunks++; });
  EXPECT_EQ(chunks.load(), 10);
}

// Child on a two-node fixture (CPUs 0-3 and 4-7): the automatic compact plan
// pins the decode workers to one node; worker indices beyond the list wrap.
TEST(DecodePool, DISABLED_ChildPinnedWorkers) {
  // Has to come before the first question about the pool, which is built once from the topology
  // found at that time.
  system_files::testing::set_root(std::getenv("TARNEL_TEST_SYSROOT"));
  auto width = configured_decode_threads();
  ASSERT_EQ(width, 6u);
  const DecodePoolCell& cell = decode_pool();
  ASSERT_TRUE(cell.has_value());
  ASSERT_NE(*cell, nullptr);
  std::mutex m;
  std::map<std::string, CpuList> masks;
  // Each body waits here until six have arrived, so no worker can take a second index and six
  // distinct threads report. With fewer than six workers the loop would not finish.
  std::barrier sync(6);
  (*cell)->for_each_index(6, [&](size_t) {
    // Read inside the body, because the mask belongs to the worker that runs it and not to the
    // test's thread.
    auto cpus = decode_affinity::linux_thread_cpus();
    {
      std::lock_guard lock(m);
      masks[system_files::current_thread_name()] = *cpus;
    }
    sync.arrive_and_wait();  // every index on its own worker
  });
  ASSERT_EQ(masks.size(), 6u);
  // Node 1 (the larger-or-equal node with the higher index) in compact order.
  const CpuList targets{4, 5, 6, 7};
  // Six workers over four CPUs wrap around: workers 4 and 5 share CPUs 4 and 5 with workers 0 and
  // 1. Each mask holds exactly one CPU.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(masks["zendra-decode-" + std::to_string(i)], (CpuList{targets[i % 4]})) << i;
  }
}

TEST(DecodePool, DISABLED_ChildSpmdScope) {
  // The scope object has to live through the calls below; it is what sends index tasks to the SPMD
  // pool instead of the caller's pool.
  SpmdScope scope;
  decode_spmd::SpmdDecodePools* pool = decode_spmd::pools();
  ASSERT_NE(pool, nullptr);
  ASSERT_GE(pool->width(), 2u);
  EXPECT_EQ(active_decode_worker_count(), pool->width());
  const std::string me = system_files::current_thread_name();
  std::string single = "?";
  // A single task isn't worth a dispatch and runs on the calling thread.
  decode_parallel_index_tasks(1, [&](size_t) { single = system_files::current_thread_name(); });
  EXPECT_EQ(single, me);
  NameLog names;
  std::vector<std::atomic<int>> hits(64);
  decode_parallel_index_tasks(hits.size(), [&](size_t i) {
    hits[i]++;
    names.add();
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  size_t spmd_workers = 0;
  // Adds one for each name that begins with the SPMD prefix. How the 64 tasks spread over the
  // threads is left open, so one such worker is enough.
  for (const auto& n : names.names) spmd_workers += n.rfind("zendra-spmd-", 0) == 0;
  EXPECT_GT(spmd_workers, 0u);
  // Two calls were made but one dispatch is counted, which confirms that the single task bypassed
  // the pool.
  EXPECT_EQ(pool->shared().dispatches.load(), 1u);
}

TEST(DecodePool, EntryPointsInChildProcesses) {
  auto normal = tarnel_test::run_test_in_child("DecodePool.DISABLED_ChildEntryPoints",
                                               {{"ZENDRA_CPU_DECODE_THREADS", nullopt},
                                                {"ZENDRA_CPU_DECODE_AFFINITY", nullopt}});
  EXPECT_TRUE(normal.passed()) << normal.output;
  auto none = tarnel_test::run_test_in_child("DecodePool.DISABLED_ChildWithoutDecodePool",
                                             {{"ZENDRA_CPU_DECODE_THREADS", "0"}});
  EXPECT_TRUE(none.passed()) << none.output;
  auto broken = tarnel_test::run_test_in_child("DecodePool.DISABLED_ChildStoredBuildError",
                                               {{"ZENDRA_CPU_DECODE_THREADS", "2"},
                                                {"ZENDRA_CPU_DECODE_AFFINITY", "sideways"}});
  EXPECT_TRUE(broken.passed()) << broken.output;
  // The build error travels through results only; nothing of it may be written to the child's
  // output.
  EXPECT_EQ(broken.output.find("zendra:"), std::string::npos) << broken.output;
  auto spmd = tarnel_test::run_test_in_child("DecodePool.DISABLED_ChildSpmdScope",
                                             {{"ZENDRA_CPU_DECODE_PERSISTENT_POOL", "1"},
                                              {"ZENDRA_CPU_DECODE_THREADS", "3"},
                                              {"ZENDRA_CPU_DECODE_AFFINITY", nullopt}});
  EXPECT_TRUE(spmd.passed()) << spmd.output;

  size_t n = system_files::available_parallelism();
  // Placed after the children that run on smaller hosts, so skipping leaves out just the pinned
  // case, whose workers need real CPUs 0-7.
  if (n < 8) GTEST_SKIP() << "pinning over a two-node fixture needs CPUs 0-7";
  tarnel_test::TopologyFixture two;
  two.node(0, "0-3").node(1, "4-7").cpus(0, 7);
  auto pinned = tarnel_test::run_test_in_child("DecodePool.DISABLED_ChildPinnedWorkers",
                                               {{"TARNEL_TEST_SYSROOT", two.root().string()},
                                                {"ZENDRA_CPU_DECODE_THREADS", "6"},
                                                {"ZENDRA_CPU_DECODE_AFFINITY", nullopt},
                                                {"ZENDRA_CPU_DECODE_PLACEMENT", nullopt}});
  EXPECT_TRUE(pinned.passed()) << pinned.output;
  // The automatic choice has to be announced in the output, in contrast to the silent failure
  // above.
  EXPECT_NE(pinned.output.find("zendra: native CPU worker affinity policy: ZENDRA_CPU_DECODE_AFFINITY unset and "
                               "host has 2 usable NUMA nodes; auto-enabling `compact`"),
            std::string::npos)
      << pinned.output;
}

// --- NUMA-split pools ------------------------------------------------------

NumaTopology two_nodes() { return NumaTopology{{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}}}; }

TEST(NumaPools, RowLengthsFollowTheWorkers) {
  // Filled in by hand: row_lengths needs just the worker counts, so no threads are started here.
  decode_numa::NumaDecodePools pools;
  pools.nodes.resize(2);
  pools.nodes[0].workers = 3;
  pools.nodes[1].workers = 5;
  pools.total_workers = 8;
  // The first node gets floor(100 x 3 / 8) = 37 rows and the last one the remainder. With equal
  // nodes, 7 rows split into 3 and 4, and a single row goes to the last node.
  EXPECT_EQ(pools.row_lengths(100), (std::vector<size_t>{37, 63}));
  pools.nodes[0].workers = 4;
  pools.nodes[1].workers = 4;
  EXPECT_EQ(pools.row_lengths(7), (std::vector<size_t>{3, 4}));
  EXPECT_EQ(pools.row_lengths(1), (std::vector<size_t>{0, 1}));
  // SIZE_MAX times a worker count doesn't fit in size_t, so this checks that the two lengths still
  // add up to the total when the product is that large.
  EXPECT_EQ(pools.row_lengths(SIZE_MAX)[1], SIZE_MAX - pools.row_lengths(SIZE_MAX)[0]);
  EXPECT_TRUE(decode_numa::NumaDecodePools{}.row_lengths(5).empty());
}

TEST(NumaPools, DISABLED_ChildSplitsRowsAcrossPinnedNodes) {
  auto all = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(all.has_value());
  // The flag says that the worker count is bounded; passing false is one of the fallbacks at the
  // end. The topology is made up, but its CPUs are the host's own, so pinning really takes place.
  auto pools = decode_numa::build_with(true, 4, "numa-split", two_nodes(), *all);
  ASSERT_NE(pools, nullptr);
  ASSERT_EQ(pools->nodes.size(), 2u);
  EXPECT_EQ(pools->total_workers, 4u);

  // Rows are written by workers of the node that owns them, pinned there.
  std::vector<float> out(4096);
  std::mutex m;
  std::map<size_t, std::string> first_writer;
  bool pinned_to_node = true;
  pools->dispatch_output_rows(std::span<float>(out), 4096, [&](size_t start, std::span<float> part) {
    auto cpus = decode_affinity::linux_thread_cpus();
    std::string name = system_files::current_thread_name();
    // Both nodes have the same number of workers, so the 4096 rows divide at 2048.
    size_t expected_node = start < 2048 ? 0 : 1;
    for (size_t c : *cpus) pinned_to_node = pinned_to_node && (c / 4 == expected_node);
    std::lock_guard lock(m);
    first_writer[start] = name;
    for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<float>(start + i);
  });
  EXPECT_TRUE(pinned_to_node);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i));
  for (const auto& [start, name] : first_writer) {
    EXPECT_EQ(name.rfind(start < 2048 ? "zendra-decode-n0-" : "zendra-decode-n1-", 0), 0u) << start << " " << name;
  }

  // 6 x 10 matrix over node pools of 1 and 2 workers: node 0 copies rows 0-1.
  auto uneven = decode_numa::build_with(true, 4, "numa-split", NumaTopology{{{0, {0}}, {1, {4, 5}}}}, *all);
  ASSERT_NE(uneven, nullptr);
  // Four workers were asked for, but the nodes have one and two CPUs, so three remain. Node 0 gets
  // floor(6 x 1 / 3) = 2 rows and node 1 the other 4.
  EXPECT_EQ(uneven->row_lengths(6), (std::vector<size_t>{2, 4}));
  std::vector<float> matrix(60);
  std::iota(matrix.begin(), matrix.end(), 0.0f);
  auto placed = uneven->place_rows(std::span<const float>(matrix), 6);
  // Placement may decide which node copies a row but must not change the order or the values of
  // the matrix.
  EXPECT_TRUE(std::equal(placed.begin(), placed.end(), matrix.begin(), matrix.end()));
  EXPECT_TRUE(uneven->place_rows(std::span<const float>(), 6).empty());

  // A node without rows still calls the body once, empty.
  std::vector<float> one(1);
  std::atomic<int> calls{0}, empty_calls{0};
  uneven->dispatch_output_rows(std::span<float>(one), 8, [&](size_t, std::span<float> part) {
    calls++;
    if (part.empty()) empty_calls++;
  });
  // The one row goes to node 1, since floor(1 x 1 / 3) = 0 for node 0. Both nodes still call the
  // body, so bodies have to cope with an empty span.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(empty_calls.load(), 1);

  // Fallbacks: only the first reason of the process is written.
  EXPECT_EQ(decode_numa::build_with(true, 4, "compact", two_nodes(), *all), nullptr);
  // Differs from the successful call above just in the bounded flag. This is the first fallback
  // with a reason to report; asking for `compact` is not one, as the parent's output check shows.
  EXPECT_EQ(decode_numa::build_with(false, 4, "numa-split", two_nodes(), *all), nullptr);
  EXPECT_EQ(decode_numa::build_with(true, 4, "numa-split", std::nullopt, *all), nullptr);
}

TEST(NumaPools, BuiltOverRealCpusInAChildProcess) {
  if (system_files::available_parallelism() < 8) GTEST_SKIP() << "needs CPUs 0-7";
  auto r = tarnel_test::run_test_in_child("NumaPools.DISABLED_ChildSplitsRowsAcrossPinnedNodes");
  EXPECT_TRUE(r.passed()) << r.output;
  // The text of the unbounded case. The later call without a topology fails too, but its message
  // must be missing, because one reason per process is written.
  const std::string r1 =
      "zendra: numa-split decode unavailable; ZENDRA_CPU_DECODE_THREADS=0 opts out of the bounded pool; numa-split "
      "needs a bounded worker count -- using the global pool\n";
  EXPECT_NE(r.output.find(r1), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("host exposes no multi-node topology"), std::string::npos);
}

TEST(NumaPools, DISABLED_ChildWorkerCountByScope) {
  // The root is optional: one parent run supplies a two-node fixture, the other leaves it out and
  // gets the host's own topology.
  if (const char* root = std::getenv("TARNEL_TEST_SYSROOT")) system_files::testing::set_root(root);
  // Taken before the scope exists, where the count has to match the caller's pool.
  size_t plain = active_decode_worker_count();
  EXPECT_EQ(plain, task_runtime::current_pool_threads());
  NumaScope scope;
  // Printed instead of asserted, because the right number depends on the environment that the
  // parent chose; the parent searches the output for it.
  std::printf("numa-scope workers=%zu plain=%zu\n", active_decode_worker_count(), plain);
}

TEST(NumaPools, WorkerCountFollowsTheScope) {
  if (system_files::available_parallelism() < 8) GTEST_SKIP() << "needs CPUs 0-7";
  tarnel_test::TopologyFixture two;
  two.node(0, "0-3").node(1, "4-7").cpus(0, 7);
  auto split = tarnel_test::run_test_in_child("NumaPools.DISABLED_ChildWorkerCountByScope",
                                              {{"TARNEL_TEST_SYSROOT", two.root().string()},
                                               {"ZENDRA_CPU_DECODE_AFFINITY", "numa-split"},
                                               {"ZENDRA_CPU_DECODE_THREADS", "6"}});
  EXPECT_TRUE(split.passed()) << split.output;
  // Inside the scope the count is the sum over both nodes: six workers fit into the eight CPUs of
  // the fixture.
  EXPECT_NE(split.output.find("numa-scope workers=6"), std::string::npos) << split.output;
  auto single = tarnel_test::run_test_in_child("NumaPools.DISABLED_ChildWorkerCountByScope",
                                               {{"ZENDRA_CPU_DECODE_AFFINITY", "numa-split"},
                                                {"ZENDRA_CPU_DECODE_THREADS", "6"}});
  EXPECT_TRUE(single.passed()) << single.output;
  // Without the fixture, numa-split falls back on a host that has one node, and the reason has to
  // be reported. The child still passes, so the fallback isn't an error.
  EXPECT_NE(single.output.find("zendra: numa-split decode unavailable; host exposes no multi-node topology"),
            std::string::npos)
      << single.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
