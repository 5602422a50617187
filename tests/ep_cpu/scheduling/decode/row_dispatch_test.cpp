// The decode row dispatch on every executor: the calling thread's pool, the
// task runtime from 16 threads, the dedicated decode pool (a lazy route's
// deferred width), the persistent SPMD pool and the NUMA-split pools in their
// decode scopes. The process-wide pools are built in child processes; there
// the whole kernel runs its single-row routes on them too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "ep_api/host_parallel.h"
#include "ep_cpu/kernels/matmul_nbits/nbits_test_util.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/topology_fixture.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

// Runs a dispatch over `rows` outputs and records the pieces and threads.
struct Record {
  std::mutex m;
  std::vector<std::pair<size_t, size_t>> pieces;  // (first, length)
  std::set<std::string> threads;
  std::set<std::thread::id> thread_ids;
  std::vector<float> out;

  void dispatch(size_t rows, const RowDispatch& d) {
    out.assign(rows, 0.0f);
    parallel_output_rows_repeated(std::span<float>(out), d, [&](size_t first, std::span<float> part) {
      for (size_t i = 0; i < part.size(); ++i) part[i] += static_cast<float>(first + i + 1);
      std::lock_guard lock(m);
      pieces.emplace_back(first, part.size());
      threads.insert(system_files::current_thread_name());
      thread_ids.insert(std::this_thread::get_id());
    });
  }
  // Every row written exactly once, by the piece that covers it.
  bool complete() const {
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != static_cast<float>(i + 1)) return false;
    }
    return true;
  }
  bool all_threads_named(const std::string& prefix) const {
    return !threads.empty() &&
           std::ranges::all_of(threads, [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
  }
};

TEST(DecodeRowDispatch, SplitsByTheRuleOnTheCallersPool) {
  const size_t width = dispatch_width();
  for (DispatchOrder order : {DispatchOrder::SplitFirst, DispatchOrder::AllowThenSplit, DispatchOrder::ScopeFirst}) {
    Record r;
    r.dispatch(4096, {order, 4096, true, 0});
    EXPECT_TRUE(r.complete());
    const auto chunk = decode_split(4096, 4096, width);
    EXPECT_EQ(r.pieces.size(), chunk ? (4096 + *chunk - 1) / *chunk : 1u);
  }
  // Too little work, or a caller that forbids nesting: one call on the caller.
  Record small;
  small.dispatch(16, {DispatchOrder::SplitFirst, 100000, true, 0});
  EXPECT_EQ(small.pieces.size(), 1u);
  for (DispatchOrder order : {DispatchOrder::AllowThenSplit, DispatchOrder::ScopeFirst}) {
    Record nested;
    nested.dispatch(4096, {order, 4096, false, 0});
    EXPECT_EQ(nested.pieces, (std::vector<std::pair<size_t, size_t>>{{0, 4096}}));
  }
}

// A host pool that runs the even tasks on the caller after the odd ones on a
// helper thread have finished: the caller's own runs come late, as a host
// thread that picks its task up last.
struct LateHost {
  std::vector<size_t> counts;
  static void parallel_for(void* ctx, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                           const tarnel_ep_api::HostParallel& hp) {
    static_cast<LateHost*>(ctx)->counts.push_back(n);
    std::thread helper([&] {
      for (size_t i = 1; i < n; i += 2) task(i);
    });
    helper.join();
    for (size_t i = 0; i < n; i += 2) task(i);
    if (hp.probe) hp.probe->store(-1);
  }
};

// On the host's pool one task per thread takes its fixed run, the runs of
// tasks not yet started and then whole runs of 16 rows of the last quarter, so
// every row is written once however late a task starts, and a task that
// starts after the others have finished finds nothing left to wait for. A
// task that takes from another's part takes pieces as long as the owner's:
// below 64 rows only a fixed run or the rest of a part (here the helper
// thread takes every part but its own from the back).
TEST(DecodeRowDispatch, HostPoolTasksTakeTheirRunThenClaimTheRest) {
  LateHost host;
  std::atomic<int32_t> probe{-1};
  tarnel_ep_api::host_parallel::Installed guard({&LateHost::parallel_for, &host, &probe});
  const size_t width = dispatch_width();
  if (width < 2) GTEST_SKIP() << "one CPU: the rows never split";
  for (const size_t rows : {512, 1000, 8192}) {
    Record r;
    r.dispatch(rows, {DispatchOrder::AllowThenSplit, 65536, true, 0});
    EXPECT_TRUE(r.complete()) << rows;
    ASSERT_FALSE(host.counts.empty());
    EXPECT_EQ(host.counts.back(), width);
    size_t short_pieces = 0;
    for (const auto& [first, length] : r.pieces) {
      EXPECT_EQ(first % 16, 0u) << rows;
      EXPECT_TRUE(length % 16 == 0 || first + length == rows) << rows;
      short_pieces += length < 64 ? 1 : 0;
    }
    EXPECT_LE(short_pieces, 2 * width) << rows;
    EXPECT_FALSE(r.thread_ids.contains(std::this_thread::get_id())) << rows;
  }
}

// From 16 threads the rows go to the task runtime's balanced ranges; a serial
// thread runs them whole, except a large prefill of the borrowed route, which
// keeps its pieces on the caller's pool.
TEST(DecodeRowDispatch, SixteenThreadsAndUpUseTheTaskRuntime) {
  DeferredWidthScope wide(16);
  Record r;
  r.dispatch(4096, {DispatchOrder::SplitFirst, 4096, true, 0});
  EXPECT_TRUE(r.complete());
  EXPECT_GE(r.pieces.size(), 1u);
  task_runtime::testing::ForceSerial serial;
  Record whole;
  whole.dispatch(4096, {DispatchOrder::ScopeFirst, 4096, true, 8});
  EXPECT_EQ(whole.pieces.size(), 1u);
  Record prefill;
  prefill.dispatch(16384, {DispatchOrder::ScopeFirst, 4096, true, 32});
  EXPECT_TRUE(prefill.complete());
  EXPECT_EQ(prefill.pieces.size(), 16384u / *decode_split(16384, 4096, 16));
}

// The kernel's single-row routes, run wherever the child's environment puts
// them, against the definition.
void single_row_routes_compute_the_definition() {
  using nbits_test::Problem;
  const Problem cases[] = {
      // Enough work to split over a few threads, little enough for a
      // sanitizer build.
      {1, 512, 200, 4, 32, true, false, true},   // borrowed, n-block body
      {1, 512, 200, 4, 16, false, false, true},  // borrowed, decode body
      {1, 512, 200, 8, 32, true, false, false},  // u8 prepack route
      {1, 512, 200, 4, 32, true, true, true},    // f32 route with g_idx
  };
  for (const Problem& p : cases) {
    const nbits_test::Weights w(p);
    auto k = nbits_test::kernel_for(p);
    k->set_constant_inputs({false, true, true, true, true});
    auto y = nbits_test::run(*k, w);
    ASSERT_TRUE(y) << y.error().message();
    // The u8 route's code and zero-point terms cancel; their roundings stay.
    EXPECT_LT(nbits_test::worst_error(*y, w.y), p.bits == 8 ? 1e-4 : 2e-5) << p.bits << " " << p.block;
  }
}

// One process for three executors: a general pool of 16 threads (more than
// this host may have) hands the rows to the task runtime; a lazy route's
// deferred width of 3 (fewer on a smaller machine) takes them into the
// dedicated decode pool; the SPMD
// decode scope into the persistent pool.
TEST(DecodeRowDispatch, DISABLED_ChildPools) {
  ASSERT_TRUE(general_pool::build_global(16, [](size_t i) { return tarnel_ir::cat("wide-", i); }));
  ASSERT_EQ(dispatch_width(), 16u);
  Record task;
  task.dispatch(4096, {DispatchOrder::SplitFirst, 4096, true, 0});
  EXPECT_TRUE(task.complete());
  // The task runtime's balanced ranges: 2 x 4 participants of 512 rows, not
  // the general pool's 16 pieces of 256.
  EXPECT_EQ(task.pieces.size(), 8u);
  for (const auto& [first, len] : task.pieces) EXPECT_EQ(len, 512u) << first;

  // The budget of 3 is capped by the CPUs the process may use.
  ASSERT_EQ(configured_decode_threads(), std::optional<size_t>(std::min<size_t>(3, system_files::available_parallelism())));
  Record decode;
  ASSERT_TRUE(with_decode_pool_lazy([&] { decode.dispatch(4096, {DispatchOrder::SplitFirst, 4096, true, 0}); }));
  EXPECT_TRUE(decode.complete());
  EXPECT_TRUE(decode.all_threads_named("zendra-decode-")) << *decode.threads.begin();
  single_row_routes_compute_the_definition();

  SpmdScope scope;
  ASSERT_NE(decode_spmd::pools(), nullptr);
  Record spmd;
  spmd.dispatch(4096, {DispatchOrder::ScopeFirst, 4096, true, 0});
  EXPECT_TRUE(spmd.complete());
  size_t spmd_threads = 0;
  for (const auto& n : spmd.threads) spmd_threads += n.rfind("zendra-spmd-", 0) == 0;
  // On two CPUs one is the dispatcher's and the other is left to the rest of
  // the process: the shares all run inline.
  if (system_files::available_parallelism() >= 3) {
    EXPECT_GT(spmd_threads, 0u);
  }
  PackedArray<float> w(64 * 8, 2.0f);
  const PackedArray<float> placed = numa_place_nk(std::move(w), 64);
  EXPECT_EQ(placed, PackedArray<float>(64 * 8, 2.0f));
  single_row_routes_compute_the_definition();
}

TEST(DecodeRowDispatch, DISABLED_ChildNumaScope) {
  system_files::testing::set_root(std::getenv("TARNEL_TEST_SYSROOT"));
  NumaScope scope;
  ASSERT_NE(numa_pools::get(), nullptr);
  Record r;
  r.dispatch(4096, {DispatchOrder::ScopeFirst, 4096, true, 0});
  EXPECT_TRUE(r.complete());
  bool both = false;
  for (const auto& n : r.threads) both = both || n.rfind("zendra-decode-n1-", 0) == 0;
  EXPECT_TRUE(both) << "node 1 computes its rows";
  single_row_routes_compute_the_definition();
}

TEST(DecodeRowDispatch, OnEveryPoolInChildProcesses) {
  using tarnel_test::run_test_in_child;
  auto pools = run_test_in_child("DecodeRowDispatch.DISABLED_ChildPools",
                                 {{"ZENDRA_CPU_DECODE_PERSISTENT_POOL", "1"},
                                  {"ZENDRA_CPU_DECODE_THREADS", "3"},
                                  {"ZENDRA_CPU_TASK_THREADS", "4"},
                                  {"ZENDRA_CPU_DECODE_AFFINITY", std::nullopt}});
  EXPECT_TRUE(pools.passed()) << pools.output;
  if (system_files::available_parallelism() < 8) GTEST_SKIP() << "NUMA-split pools over a fixture need CPUs 0-7";
  tarnel_test::TopologyFixture two;
  two.node(0, "0-3").node(1, "4-7").cpus(0, 7);
  auto numa = run_test_in_child("DecodeRowDispatch.DISABLED_ChildNumaScope",
                                {{"TARNEL_TEST_SYSROOT", two.root().string()},
                                 {"ZENDRA_CPU_DECODE_AFFINITY", "numa-split"},
                                 {"ZENDRA_CPU_DECODE_THREADS", "4"}});
  EXPECT_TRUE(numa.passed()) << numa.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
