// The persistent pool's layout: the pure resolution, and the decision from
// the environment on fixture topologies in child processes (its cells and
// latches are once per process).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ep_cpu/scheduling/decode/spmd/build.h"
#include "ep_cpu/scheduling/decode/spmd/persistent_pool_width.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ep_cpu/scheduling/topology/topology_fixture.h"
#include "ir/env.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::decode_spmd {
namespace {

using decode_affinity::CpuList;
using decode_affinity::NumaTopology;
using persistent_pool_width::PoolLayoutRequest;
using persistent_pool_width::resolve_pool_layout;
using std::nullopt;

// Both ends are included, so range(0, 7) has eight CPUs, and first > last gives an empty list.
CpuList range(size_t first, size_t last) {
  CpuList l;
  for (size_t c = first; c <= last; ++c) l.push_back(c);
  return l;
}

// With a core topology the limit C is the number of cores, not of CPUs. Eight CPUs on four cores
// give C = 4, so a request for 3 stays at 3, while a request for 4 becomes 4 - 1 = 3 to leave room
// for the dispatcher.
TEST(PoolLayout, SingleShardHoldsACpuForTheDispatcher) {
  core_topology::CoreTopology four_cores{{{0, 4}, {1, 5}, {2, 6}, {3, 7}}};
  auto three = resolve_pool_layout(PoolLayoutRequest{range(0, 7), 3, four_cores, nullopt, 8, 1});
  ASSERT_EQ(three.shards.size(), 1u);
  EXPECT_EQ(three.shards[0].workers, 3u);
  // The shard keeps the whole CPU list even though it has fewer workers than CPUs.
  EXPECT_EQ(three.shards[0].cpus, range(0, 7));
  EXPECT_FALSE(three.capped);
  auto four = resolve_pool_layout(PoolLayoutRequest{range(0, 7), 4, four_cores, nullopt, 8, 1});
  EXPECT_EQ(four.shards[0].workers, 3u);
  // Both requests end at three workers, so the flag is what tells a reduced request from one
  // granted in full.
  EXPECT_TRUE(four.capped);
  // Without a topology: T < C keeps T, else C - reserve.
  EXPECT_EQ(resolve_pool_layout(PoolLayoutRequest{range(0, 7), 5, nullopt, nullopt, 8, 1}).shards[0].workers, 5u);
  // Nine is not below the eight listed CPUs, so the reserve of one applies and leaves 8 - 1 = 7.
  EXPECT_EQ(resolve_pool_layout(PoolLayoutRequest{range(0, 7), 9, nullopt, nullopt, 8, 1}).shards[0].workers, 7u);
  // No list: the width as asked, unpinned.
  auto none = resolve_pool_layout(PoolLayoutRequest{nullopt, 6, nullopt, nullopt, 8, 1});
  // With no CPU list there is nothing to cap against, and the empty shard list is what marks the
  // workers as unpinned.
  EXPECT_EQ(none.shards[0].workers, 6u);
  EXPECT_TRUE(none.shards[0].cpus.empty());
  EXPECT_EQ(persistent_pool_width::single_shard_workers(1, 2, 2, 1), 1u);
}

// In a split the reserve is taken from each node, not once for the whole pool. Eight workers over
// two nodes are four per node, and each node of four CPUs keeps one back, which leaves 3 + 3.
TEST(PoolLayout, NumaShardsKeepACpuBack) {
  NumaTopology two{{{0, range(0, 3)}, {1, range(4, 7)}}};
  auto layout = resolve_pool_layout(PoolLayoutRequest{range(0, 7), 8, nullopt, two, 8, 1});
  ASSERT_EQ(layout.shards.size(), 2u);
  EXPECT_EQ(layout.shards[0].workers, 3u);
  EXPECT_EQ(layout.shards[1].workers, 3u);
  EXPECT_EQ(layout.shards[1].node, 1u);
  // The flag stays false here although eight workers were asked for and six remain, so it must not
  // be read as a comparison of totals in a split layout.
  EXPECT_FALSE(layout.capped);
  // A cpuset within one node: no split, one shard.
  auto one = resolve_pool_layout(PoolLayoutRequest{range(0, 3), 2, nullopt, two, 8, 1});
  ASSERT_EQ(one.shards.size(), 1u);
  EXPECT_EQ(one.shards[0].cpus, range(0, 3));
  // Four nodes of two CPUs: one worker each after the reserve.
  NumaTopology four{{{0, {0, 1}}, {1, {2, 3}}, {2, {4, 5}}, {3, {6, 7}}}};
  auto split = resolve_pool_layout(PoolLayoutRequest{range(0, 7), 8, nullopt, four, 8, 1});
  // Each node's share is 8 / 4 = 2 workers on two CPUs, and the reserve of one leaves a single
  // worker per node.
  ASSERT_EQ(split.shards.size(), 4u);
  for (const auto& s : split.shards) EXPECT_EQ(s.workers, 1u);
}

// Child: plans (and for "build" builds) the pool from the environment, with the
// system root redirected to the fixture, and prints the plan.
TEST(PoolPlanFromEnv, DISABLED_ChildPlans) {
  // The root has to be redirected before the first topology query, or the plan would be made from
  // the real machine's files.
  if (const char* root = std::getenv("TARNEL_TEST_SYSROOT")) system_files::testing::set_root(root);
  std::optional<CpuList> allowed;
  // Without this variable the mask stays empty, so the plan is made without a CPU list from the
  // fixture.
  if (auto text = tarnel_ir::env::text("TARNEL_TEST_ALLOWED")) allowed = system_files::parse_cpu_list(*text, nullopt);
  // The fixture's mask stands for the runner's in every query, so the plan
  // does not depend on how many CPUs the test machine has.
  if (allowed) system_files::testing::set_allowed_cpus(allowed);
  size_t width = tarnel_ir::env::number("TARNEL_TEST_WIDTH").value_or(1);
  // Only the presence of the variable counts, so setting it to any value disables the pool.
  bool enabled = !tarnel_ir::env::is_set("TARNEL_TEST_DISABLED");
  try {
    auto plan = plan_pool_from_env(enabled, width, allowed);
    // A missing plan is a normal result, not a failure. The parent tells the reasons apart by the
    // fallback message printed in the same output.
    if (!plan) {
      std::printf("plan: none\n");
      return;
    }
    // The parent matches this text literally, so its field order, spacing and numeric enum values
    // are a contract with the expected strings of the table. The schedule prints as 0 for the SPMD
    // setting and 1 for work stealing.
    std::printf("plan: schedule=%d reserve=%d mandatory=%d", static_cast<int>(plan->schedule),
                plan->reserve_dispatcher, plan->mandatory_dispatcher_pin);
    // Shards print in plan order and CPUs in list order, because the order of the CPUs is part of
    // what the placement cases check.
    for (const auto& s : plan->shards) {
      std::printf(" shard(node=%zu workers=%zu cpus=%s)", s.node, s.workers, tarnel_ir::list_text(s.cpus).c_str());
    }
    std::printf("\n");
    // The pool is built from the same three inputs as the plan, so the two printed lines can be
    // held against each other. Building is optional because it starts real threads and pins them.
    if (tarnel_ir::env::is_set("TARNEL_TEST_BUILD")) {
      auto pool = build_from_env_with_allowed(enabled, width, allowed);
      ASSERT_NE(pool, nullptr);
      std::printf("built: width=%zu workers=%zu\n", pool->width(), pool->workers());
    }
  } catch (const tarnel_ir::Fault& f) {
    // A configuration fault is printed instead of failing the child, so rejected settings are
    // checked by their message while the child still counts as passed.
    std::printf("fault: %s\n", f.what());
  }
}

// One child run: the changes to its environment and a piece of text that its output must contain.
// The text need not be the whole line, so a case can name just the shards or just the fallback
// reason.
struct PlanCase {
  const char* name;
  tarnel_test::EnvChanges env;
  std::string expect;
};

// Each case runs in its own child, because the decision latches once per process. The fixtures
// describe the machine, the environment selects the mode, and the parent looks for the expected
// text in the child's output.
TEST(PoolPlanFromEnv, DecisionsOnFixtureTopologies) {
  // Two nodes of two SMT cores: [0,1],[2,3] on node 0 and [4,5],[6,7] on node 1.
  tarnel_test::TopologyFixture two;
  two.node(0, "0-3").node(1, "4-7");
  // Clearing and setting the lowest bit gives the sibling pair: CPU 5 yields 4-5, and so does CPU
  // 4. Both members must name the same pair to form one core.
  for (size_t c = 0; c < 8; ++c) two.cpu(c, std::to_string(c & ~size_t{1}) + "-" + std::to_string(c | 1));
  // One node, eight single-CPU cores.
  tarnel_test::TopologyFixture flat;
  flat.node(0, "0-7").cpus(0, 7);
  // One node, cores {0,2} and {1,3} (the 2-core/4-thread host), and four separate cores.
  tarnel_test::TopologyFixture shared_host;
  // Siblings are not neighbours by number here, so a plan that assumed cores {0,1} and {2,3} would
  // print a different CPU order.
  shared_host.node(0, "0-3").cpu(0, "0,2").cpu(2, "0,2").cpu(1, "1,3").cpu(3, "1,3");
  tarnel_test::TopologyFixture four_cores;
  four_cores.node(0, "0-3").cpus(0, 3);

  // Starts from a fixed set of variables so that settings of the shell running the tests cannot
  // change a plan. An entry of nullopt means the variable is unset in the child. The debug
  // variable has to be on, since the fallback reasons that several cases look for are printed only
  // then.
  auto env = [](const tarnel_test::TopologyFixture& f, tarnel_test::EnvChanges extra) {
    tarnel_test::EnvChanges e{{"TARNEL_TEST_SYSROOT", f.root().string()},
                              {"ZENDRA_CPU_DECODE_PERSISTENT_POOL", "1"},
                              {"ZENDRA_CPU_DECODE_AFFINITY", nullopt},
                              {"ZENDRA_CPU_DECODE_PLACEMENT", nullopt},
                              {"ZENDRA_CPU_DECODE_SCHEDULE", nullopt},
                              {"ZENDRA_CPU_DECODE_THREADS", nullopt},
                              {"VORQ_CALIB_DEBUG", "1"}};
    for (auto& kv : extra) {
      // The default entry is removed before the new one is added, so each name occurs once and the
      // result does not depend on which duplicate would win.
      std::erase_if(e, [&](const auto& x) { return x.first == kv.first; });
      e.push_back(kv);
    }
    return e;
  };
  // Worked cases: a cpuset of 4-7 on the two-node host holds two cores, so width 2 is not below 2
  // and drops to 1 worker with a reserve. The layout planned for node 1 asks for 4 on four CPUs
  // and gets 3. Both print node=0, because a single shard is numbered 0 wherever its CPUs lie.
  // With two CPUs and width 1 no worker is left, and the built width of 1 is the dispatcher alone.
  // The list [0, 2, 1, 3] is compact on the shared host, where 0 and 2 are siblings, but spread on
  // node 0 of the two-node host.
  const PlanCase cases[] = {
      {"flat mode", env(flat, {{"ZENDRA_CPU_DECODE_PERSISTENT_POOL", "0"}, {"TARNEL_TEST_WIDTH", "3"}}),
       "plan: none"},
      {"adaptive with explicit affinity",
       env(flat, {{"ZENDRA_CPU_DECODE_PERSISTENT_POOL", "auto"}, {"ZENDRA_CPU_DECODE_AFFINITY", "off"},
                  {"TARNEL_TEST_WIDTH", "3"}}),
       "plan: none"},
      {"opted out", env(flat, {{"TARNEL_TEST_DISABLED", "1"}, {"TARNEL_TEST_WIDTH", "3"}}),
       "zendra: persistent SPMD decode pool: ZENDRA_CPU_DECODE_THREADS=0 opts out of the bounded pool"},
      {"single allowed cpu", env(flat, {{"TARNEL_TEST_ALLOWED", "3"}, {"TARNEL_TEST_WIDTH", "3"}}),
       "zendra: persistent SPMD decode pool: the process is confined to a single CPU"},
      {"flat host, width 3",
       env(flat, {{"TARNEL_TEST_ALLOWED", "0-7"}, {"TARNEL_TEST_WIDTH", "3"}, {"TARNEL_TEST_BUILD", "1"}}),
       "plan: schedule=1 reserve=0 mandatory=0 shard(node=0 workers=3 cpus=[0, 1, 2, 3, 4, 5, 6, 7])\n"
       "built: width=3 workers=3"},
      {"two nodes split",
       env(two, {{"TARNEL_TEST_ALLOWED", "0-7"}, {"TARNEL_TEST_WIDTH", "4"}, {"TARNEL_TEST_BUILD", "1"}}),
       "plan: schedule=0 reserve=0 mandatory=0 shard(node=0 workers=2 cpus=[0, 1, 2, 3]) shard(node=1 workers=2 "
       "cpus=[4, 5, 6, 7])\nbuilt: width=4 workers=4"},
      {"two nodes, spread order",
       env(two, {{"TARNEL_TEST_ALLOWED", "0-7"}, {"TARNEL_TEST_WIDTH", "4"}, {"ZENDRA_CPU_DECODE_PLACEMENT", "spread"}}),
       "shard(node=0 workers=2 cpus=[0, 2, 1, 3]) shard(node=1 workers=2 cpus=[4, 6, 5, 7])"},
      {"two nodes, cpuset on node 1",
       env(two, {{"TARNEL_TEST_ALLOWED", "4-7"}, {"TARNEL_TEST_WIDTH", "2"}, {"ZENDRA_CPU_DECODE_SCHEDULE", "SPMD"}}),
       "plan: schedule=0 reserve=1 mandatory=0 shard(node=0 workers=1 cpus=[4, 5, 6, 7])"},
      {"planned node layout",
       env(two, {{"TARNEL_TEST_ALLOWED", "0-7"}, {"TARNEL_TEST_WIDTH", "4"}, {"ZENDRA_CPU_DECODE_AFFINITY", "node:1"},
                 {"ZENDRA_CPU_DECODE_SCHEDULE", "Work-Stealing"}}),
       "plan: schedule=1 reserve=1 mandatory=0 shard(node=0 workers=3 cpus=[4, 5, 6, 7])"},
      {"unpinned layout", env(flat, {{"TARNEL_TEST_ALLOWED", "0-7"}, {"TARNEL_TEST_WIDTH", "3"},
                                     {"ZENDRA_CPU_DECODE_AFFINITY", "0"}}),
       "shard(node=0 workers=3 cpus=[])"},
      {"rejected affinity", env(flat, {{"TARNEL_TEST_WIDTH", "3"}, {"ZENDRA_CPU_DECODE_AFFINITY", "sideways"}}),
       "fault: invalid CPU scheduler configuration: ZENDRA_CPU_DECODE_AFFINITY=`sideways` is not a recognized"},
      {"rejected placement", env(flat, {{"TARNEL_TEST_WIDTH", "3"}, {"ZENDRA_CPU_DECODE_PLACEMENT", "wide"}}),
       "fault: invalid CPU scheduler configuration: ZENDRA_CPU_DECODE_PLACEMENT=`wide`"},
      {"two cpus: dispatcher-only",
       env(flat, {{"TARNEL_TEST_ALLOWED", "0-1"}, {"TARNEL_TEST_WIDTH", "1"}, {"TARNEL_TEST_BUILD", "1"}}),
       "plan: schedule=1 reserve=1 mandatory=0 shard(node=0 workers=0 cpus=[0, 1])\nbuilt: width=1 workers=0"},
      {"exact 2-core/4-thread host",
       env(shared_host, {{"TARNEL_TEST_ALLOWED", "0-3"}, {"TARNEL_TEST_WIDTH", "1"}, {"TARNEL_TEST_BUILD", "1"}}),
       "plan: schedule=1 reserve=0 mandatory=1 shard(node=0 workers=1 cpus=[0, 2, 1, 3])\nbuilt: width=1 workers=1"},
      {"four separate cores",
       env(four_cores, {{"TARNEL_TEST_ALLOWED", "0-3"}, {"TARNEL_TEST_WIDTH", "1"}}),
       "zendra: persistent SPMD decode pool: the exact shared-host topology could not be proved"},
  };
  // A built pool pins its workers for real: its line is checked only where
  // the runner has every CPU of the case's mask.
  const auto runner = decode_affinity::linux_thread_cpus();
  // Without the runner's own CPU list the built lines could be neither checked nor skipped
  // correctly, so the test stops here.
  ASSERT_TRUE(runner.has_value()) << runner.error();
  // True when each CPU in the case's mask is available to this process, and also when the case
  // sets no mask at all. The lookup is a binary search, so it relies on the runner's list being in
  // ascending order.
  auto runner_has = [&](const tarnel_test::EnvChanges& env) {
    for (const auto& [name, value] : env) {
      // Other variables and an unset mask say nothing about the CPUs needed, so they are passed
      // over.
      if (name != "TARNEL_TEST_ALLOWED" || !value) continue;
      for (size_t cpu : system_files::parse_cpu_list(*value, nullopt)) {
        if (!std::binary_search(runner->begin(), runner->end(), cpu)) return false;
      }
    }
    return true;
  };
  // The cases use non-fatal checks, so one wrong plan does not hide the results of the cases after
  // it.
  for (const auto& c : cases) {
    auto r = tarnel_test::run_test_in_child("PoolPlanFromEnv.DISABLED_ChildPlans", c.env);
    // Checked apart from the text, because a child could print the expected plan and then fail
    // while building the pool.
    EXPECT_TRUE(r.passed()) << c.name << "\n" << r.output;
    std::string expect = c.expect;
    // Cuts the expectation before its built line and keeps the plan, which comes from the fixture
    // and holds on any runner. The child still builds the pool; only the comparison is dropped. A
    // case with no built line is unchanged, since a failed find gives npos and the whole string is
    // kept.
    if (!runner_has(c.env)) expect = expect.substr(0, expect.find("\nbuilt: "));
    EXPECT_NE(r.output.find(expect), std::string::npos) << c.name << "\n" << r.output;
  }
}

// The comparisons hold for a null result too: a decision against the pool is remembered just as a
// built pool is. The child therefore only prints which of the two it got and leaves the judgement
// to its parent.
TEST(PoolPlanFromEnv, DISABLED_ChildPoolsCellBuildsOnce) {
  SpmdDecodePools* first = pools();
  // A second call must return the same pointer and not read the environment again.
  EXPECT_EQ(pools(), first);
  // The lookup that does not build has to see the same cell, so it is asked only after the first
  // call has filled it.
  EXPECT_EQ(pools_if_built(), first);
  std::printf("pool=%s\n", first ? "yes" : "no");
}

// The process-wide cell keeps its first answer, so the settings 0 and 1 need a child process each.
TEST(PoolPlanFromEnv, ProcessDefaultIsOffUnlessRequested) {
  auto off = tarnel_test::run_test_in_child("PoolPlanFromEnv.DISABLED_ChildPoolsCellBuildsOnce",
                                            {{"ZENDRA_CPU_DECODE_PERSISTENT_POOL", "0"}});
  EXPECT_TRUE(off.passed()) << off.output;
  EXPECT_NE(off.output.find("pool=no"), std::string::npos) << off.output;
  auto on = tarnel_test::run_test_in_child("PoolPlanFromEnv.DISABLED_ChildPoolsCellBuildsOnce",
                                           {{"ZENDRA_CPU_DECODE_PERSISTENT_POOL", "1"},
                                            {"ZENDRA_CPU_DECODE_AFFINITY", nullopt},
                                            {"VORQ_CALIB_DEBUG", "1"}});
  EXPECT_TRUE(on.passed()) << on.output;
  EXPECT_NE(on.output.find("pool=yes"), std::string::npos) << on.output;
  // The debug line proves that the decode path was chosen through the process-wide decision,
  // beyond the pointer being non-null.
  EXPECT_NE(on.output.find("VORQ_CALIB: decode path = persistent SPMD pool (default)."), std::string::npos)
      << on.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::decode_spmd
