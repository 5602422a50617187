// Affinity and placement modes, pin-target ordering, budget CPU selection and
// decode planning on one-, two- and four-node topologies; pinning itself runs
// in child processes so the test runner's mask stays untouched.
#include "ep_cpu/scheduling/decode/affinity.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/topology_fixture.h"
#include "ir/fault.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::decode_affinity {
namespace {

using Kind = DecodeAffinity::Kind;

// Shared by the tests below: node 0 owns CPUs 0-3 and node 1 owns CPUs 4-7.
const NumaTopology kTwoNodes{{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}}};
const std::string kUnavailable =
    "NUMA topology is unavailable on this host (single NUMA node or a platform without discoverable NUMA topology), "
    "so no node selector can be honored";

TEST(DecodeAffinityParse, AcceptedAndRejectedValues) {
  struct Case {
    std::optional<std::string> value;
    std::optional<DecodeAffinity> mode;  // none: rejected
  };
  // Modes are trimmed and case-sensitive. Blank text and `0` mean off, but `00` does not, so the
  // zero is matched as text and not as a number. After `node:` the index may have spaces or a plus
  // sign before it.
  const Case cases[] = {
      {std::nullopt, DecodeAffinity::off()},     {"", DecodeAffinity::off()},
      {"  off  ", DecodeAffinity::off()},        {"0", DecodeAffinity::off()},
      {" compact\t", DecodeAffinity::compact()}, {"numa-split", DecodeAffinity::numa_split()},
      {"node: 1", DecodeAffinity::on_node(1)},   {"node:+1", DecodeAffinity::on_node(1)},
      {"OFF", std::nullopt},                     {"Compact", std::nullopt},
      {"00", std::nullopt},                      {"node:-1", std::nullopt},
      {"node:", std::nullopt},                   {"node:x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = DecodeAffinity::parse(c.value);
    // Asserted rather than expected: once both sides agree, a parsed value guarantees that c.mode
    // can be dereferenced below.
    ASSERT_EQ(r.has_value(), c.mode.has_value()) << c.value.value_or("<unset>");
    if (r) {
      EXPECT_EQ(*r, *c.mode) << c.value.value_or("<unset>");
    }
  }
  // parse quotes the value as given, spaces included. resolve, tested next, quotes it trimmed.
  EXPECT_EQ(DecodeAffinity::parse(" bogus ").error().message(),
            "ZENDRA_CPU_DECODE_AFFINITY=` bogus ` is not a recognized affinity mode; accepted modes are `off`, "
            "`compact`, `node:<index>`, `numa-split`");
  EXPECT_EQ(DecodeAffinity::parse("node:x").error().message(),
            "ZENDRA_CPU_DECODE_AFFINITY=`node:x` is not a valid NUMA node selector; expected `node:<index>` with a "
            "non-negative integer index");
  EXPECT_EQ(debug_text(DecodeAffinity::on_node(1)), "Node(1)");
  EXPECT_EQ(debug_text(DecodeAffinity::numa_split()), "NumaSplit");
}

// resolve adds to parse the check that a named node exists. Without a topology no index can be
// right, so even node 0 is refused, with a different ending to the message.
TEST(DecodeAffinityResolve, NodeSelectorsAreCheckedAgainstTheTopology) {
  EXPECT_EQ(DecodeAffinity::resolve("node:1", kTwoNodes), DecodeAffinity::on_node(1));
  EXPECT_EQ(DecodeAffinity::resolve("node:3", kTwoNodes).error().message(),
            "ZENDRA_CPU_DECODE_AFFINITY=`node:3` is not a usable decode-affinity selector; accepted modes are `off`, "
            "`compact`, `node:<index>`, `numa-split`; available NUMA nodes are [0, 1]");
  // The input ` node:+0 ` comes back as `node:0`, so the message is built from the parsed index
  // and not from the raw text.
  EXPECT_EQ(DecodeAffinity::resolve(" node:+0 ", std::nullopt).error().message(),
            "ZENDRA_CPU_DECODE_AFFINITY=`node:0` is not a usable decode-affinity selector; accepted modes are `off`, "
            "`compact`, `node:<index>`, `numa-split`; " + kUnavailable);
  // The parse error's own text is not passed on; the trimmed value is shown.
  EXPECT_EQ(DecodeAffinity::resolve(" bogus ", kTwoNodes).error().message(),
            "ZENDRA_CPU_DECODE_AFFINITY=`bogus` is not a usable decode-affinity selector; accepted modes are `off`, "
            "`compact`, `node:<index>`, `numa-split`; available NUMA nodes are [0, 1]");
  // Modes that name no node resolve without a topology; what they can do on such a host is settled
  // later, in the plan.
  EXPECT_EQ(DecodeAffinity::resolve("compact", std::nullopt), DecodeAffinity::compact());
  EXPECT_EQ(DecodeAffinity::resolve("numa-split", std::nullopt), DecodeAffinity::numa_split());
}

TEST(CorePlacementParse, Values) {
  EXPECT_EQ(core_placement::parse(std::nullopt), CorePlacement::Compact);
  EXPECT_EQ(core_placement::parse(" "), CorePlacement::Compact);
  EXPECT_EQ(core_placement::parse("compact"), CorePlacement::Compact);
  EXPECT_EQ(core_placement::parse(" spread "), CorePlacement::Spread);
  // The value is shown trimmed but in its own case, which is what makes it unacceptable.
  EXPECT_EQ(core_placement::parse(" Spread ").error().message(),
            "ZENDRA_CPU_DECODE_PLACEMENT=`Spread` is not a recognized placement mode; accepted modes are `compact` "
            "(default), `spread`");
}

TEST(CpusFor, CompactPicksTheFirstLargeEnoughNodeElseTheLargest) {
  NumaTopology small_large{{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7, 8, 9, 10, 11}}}};
  // Six workers don't fit the four CPUs of node 0, so node 1 is taken. Ten fit neither node and
  // get the larger one, and two stop at node 0. The double dereference goes through the result and
  // then the optional list.
  EXPECT_EQ(**cpus_for(small_large, DecodeAffinity::compact(), 6), (CpuList{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(**cpus_for(small_large, DecodeAffinity::compact(), 10), (CpuList{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(**cpus_for(small_large, DecodeAffinity::compact(), 2), (CpuList{0, 1, 2, 3}));
  NumaTopology equal{{{0, {0, 1, 2, 3, 4, 5, 6, 7}}, {1, {8, 9, 10, 11, 12, 13, 14, 15}}}};
  // Neither node holds ten workers and both are equally large; the tie goes to the later node,
  // whose first CPU is 8.
  EXPECT_EQ((**cpus_for(equal, DecodeAffinity::compact(), 10))[0], 8u);
  // Off and numa-split are successes without a list: there is no single set of CPUs to pin to. An
  // unknown node, in contrast, is an error.
  EXPECT_FALSE(cpus_for(kTwoNodes, DecodeAffinity::off(), 1)->has_value());
  EXPECT_FALSE(cpus_for(kTwoNodes, DecodeAffinity::numa_split(), 1)->has_value());
  EXPECT_EQ(**cpus_for(kTwoNodes, DecodeAffinity::on_node(1), 1), (CpuList{4, 5, 6, 7}));
  EXPECT_EQ(cpus_for(kTwoNodes, DecodeAffinity::on_node(2), 1).error().message(),
            "ZENDRA_CPU_DECODE_AFFINITY=`node:2` names an unknown NUMA node; accepted modes are `off`, `compact`, "
            "`node:<index>`, `numa-split`; available NUMA nodes are [0, 1]");
  // Compact on a topology without nodes also yields no list instead of an error.
  EXPECT_FALSE(cpus_for(NumaTopology{}, DecodeAffinity::compact(), 1)->has_value());
}

TEST(PinOrder, CompactKeepsCoresTogetherSpreadTakesOnePerCoreFirst) {
  // Two cores with two hardware threads each: CPUs 0 and 8 share one, 1 and 9 the other.
  CoreTopology cores{{{0, 8}, {1, 9}}};
  EXPECT_EQ(order_pin_targets_for({0, 1, 8, 9}, cores, CorePlacement::Compact), (CpuList{0, 8, 1, 9}));
  EXPECT_EQ(order_pin_targets_for({0, 1, 8, 9}, cores, CorePlacement::Spread), (CpuList{0, 1, 8, 9}));
  // Without core information the given order is kept as it is, not sorted.
  EXPECT_EQ(order_pin_targets_for({9, 1, 8, 0}, std::nullopt, CorePlacement::Compact), (CpuList{9, 1, 8, 0}));
  // A CPU of no known core is its own leader.
  EXPECT_EQ(order_pin_targets_for({1, 9, 20}, cores, CorePlacement::Compact), (CpuList{1, 9, 20}));
  // CPU 1 leads its core and 20 stands alone, so both come before 9, the second thread of CPU 1's
  // core.
  EXPECT_EQ(order_pin_targets_for({1, 9, 20}, cores, CorePlacement::Spread), (CpuList{1, 20, 9}));
}

CoreTopology two_way_cores(size_t n) {  // cores [0, n], [1, n+1], ...
  CoreTopology t;
  for (size_t c = 0; c < n; ++c) t.cores.push_back({c, c + n});
  return t;
}

// Both ends are included: range(0, 15) is sixteen CPUs.
CpuList range(size_t first, size_t last) {
  CpuList l;
  for (size_t c = first; c <= last; ++c) l.push_back(c);
  return l;
}

TEST(BudgetCpus, SelectionByPlacementAndNode) {
  // Eight cores whose threads are eight apart: [0, 8], [1, 9] and so on up to [7, 15].
  auto cores = two_way_cores(8);
  // Single node: the placement alone decides.
  EXPECT_EQ(select_budget_cpus_with(4, range(0, 15), std::nullopt, cores, CorePlacement::Compact),
            (CpuList{0, 1, 8, 9}));
  // Spread takes the first thread of four different cores. Compact, just above, fills the two
  // cores [0, 8] and [1, 9] and returns their CPUs in ascending order.
  EXPECT_EQ(select_budget_cpus_with(4, range(0, 15), std::nullopt, cores, CorePlacement::Spread),
            (CpuList{0, 1, 2, 3}));
  // A budget of zero selects nothing and gives no list, rather than an empty one.
  EXPECT_EQ(select_budget_cpus_with(0, range(0, 15), std::nullopt, cores, CorePlacement::Compact), std::nullopt);
  // A budget above the number of allowed CPUs is cut to what there is: 40 over six CPUs returns
  // the six.
  EXPECT_EQ(select_budget_cpus_with(40, range(0, 5), std::nullopt, std::nullopt, CorePlacement::Compact),
            range(0, 5));
  // With the allowed set unknown there is nothing to choose from, so the result is again no list,
  // even though the cores are known.
  EXPECT_EQ(select_budget_cpus_with(4, std::nullopt, std::nullopt, cores, CorePlacement::Compact), std::nullopt);
  // Two nodes of 8 CPUs each (cores [0,4],[1,5],.. on node 0 and [8,12],.. on node 1).
  CoreTopology numa_cores{{{0, 4}, {1, 5}, {2, 6}, {3, 7}, {8, 12}, {9, 13}, {10, 14}, {11, 15}}};
  NumaTopology nodes{{{0, range(0, 7)}, {1, range(8, 15)}}};
  // Four CPUs fit on node 0, where compact fills the cores [0, 4] and [1, 5].
  EXPECT_EQ(select_budget_cpus_with(4, range(0, 15), nodes, numa_cores, CorePlacement::Compact),
            (CpuList{0, 1, 4, 5}));
  // Spread needs budget x SMT width CPUs on one node: 4 x 2 = 8 fits node 0.
  EXPECT_EQ(select_budget_cpus_with(4, range(0, 15), nodes, numa_cores, CorePlacement::Spread),
            (CpuList{0, 1, 2, 3}));
  // A budget larger than a node is topped up with the other allowed CPUs.
  EXPECT_EQ(select_budget_cpus_with(10, range(0, 15), nodes, numa_cores, CorePlacement::Compact)->size(), 10u);
  // Allowed CPUs only on node 1 (a cgroup-restricted set).
  NumaTopology restricted = nodes.restrict_to_allowed(range(8, 15));
  // With node 0 restricted away, the budget of two is met by both threads of the first core left,
  // [8, 12].
  EXPECT_EQ(select_budget_cpus_with(2, range(8, 15), restricted, numa_cores, CorePlacement::Compact),
            (CpuList{8, 12}));
}

// One row of the plan table. `detected` is the topology before the allowed set is applied, an
// empty `cpus` means the pool stays unpinned, and when `error` is set the other expectations are
// not looked at.
struct PlanCase {
  const char* name;
  std::optional<std::string> value;
  std::optional<NumaTopology> detected;
  std::optional<CpuList> allowed;
  size_t workers;
  std::optional<CpuList> cpus;
  // Whether the plan carries an explanatory text. It is independent of `cpus`: the row with a
  // cpuset on one node has a text and no list.
  bool has_policy;
  bool error;
};

TEST(DecodePlan, PlanTable) {
  NumaTopology four{{{0, {0, 1}}, {1, {2, 3}}, {2, {4, 5}}, {3, {6, 7}}}};
  // The rows with an unset variable show the automatic choice: compact is enabled only if two
  // nodes remain usable within the allowed CPUs. An explicit node outside that set is an error,
  // and an explicit compact on a single node is quietly left unpinned. Six workers over nodes of
  // two CPUs fit nowhere, so the last of the equal nodes, [6, 7], is taken.
  const PlanCase cases[] = {
      {"unset two usable nodes", std::nullopt, kTwoNodes, range(0, 7), 4, CpuList{0, 1, 2, 3}, true, false},
      {"unset, cpuset on one node", std::nullopt, kTwoNodes, range(0, 3), 4, std::nullopt, true, false},
      {"unset single node", std::nullopt, std::nullopt, range(0, 7), 4, std::nullopt, false, false},
      {"blank counts as unset", "  ", std::nullopt, range(0, 7), 4, std::nullopt, false, false},
      {"numa-split", "numa-split", kTwoNodes, range(0, 7), 4, std::nullopt, false, false},
      {"off", "off", kTwoNodes, range(0, 7), 4, std::nullopt, false, false},
      {"node:1", "node:1", kTwoNodes, range(0, 7), 2, CpuList{4, 5, 6, 7}, false, false},
      {"node outside the cpuset", "node:1", kTwoNodes, range(0, 3), 2, std::nullopt, false, true},
      {"node on single node host", "node:0", std::nullopt, range(0, 7), 2, std::nullopt, false, true},
      {"compact on single node host", "compact", std::nullopt, range(0, 7), 2, std::nullopt, false, false},
      {"bogus", "bogus", kTwoNodes, range(0, 7), 2, std::nullopt, false, true},
      {"compact, six workers, four nodes", "compact", four, range(0, 7), 6, CpuList{6, 7}, false, false},
  };
  for (const auto& c : cases) {
    auto plan = plan_decode_affinity_with(c.workers, c.value, c.detected, c.allowed, std::nullopt,
                                          CorePlacement::Compact);
    ASSERT_EQ(!plan.has_value(), c.error) << c.name;
    // A rejected plan holds no value, so the checks below must not be reached for it.
    if (!plan) continue;
    EXPECT_EQ(plan->cpus, c.cpus) << c.name;
    EXPECT_EQ(plan->policy.has_value(), c.has_policy) << c.name;
  }
  auto automatic = plan_decode_affinity_with(4, std::nullopt, kTwoNodes, range(0, 7), std::nullopt,
                                             CorePlacement::Compact);
  EXPECT_EQ(*automatic->policy,
            "ZENDRA_CPU_DECODE_AFFINITY unset and host has 2 usable NUMA nodes; auto-enabling `compact` (pin the "
            "decode pool to one node for bandwidth/barrier locality). Set ZENDRA_CPU_DECODE_AFFINITY=off to opt out, "
            "or any explicit mode (`off`, `compact`, `node:<index>`, `numa-split`) to override");
  // A placement error matters only once a pin list has to be ordered.
  SchedulingResult<CorePlacement> bad = std::unexpected(SchedulingError::configuration("bad placement"));
  // `off` produces no list to order, so the placement error isn't looked at. The same argument
  // with `compact` becomes a fault, so callers have to check the placement before planning a
  // pinned pool.
  EXPECT_TRUE(plan_decode_affinity_with(4, "off", kTwoNodes, range(0, 7), std::nullopt, bad).has_value());
  EXPECT_THROW(plan_decode_affinity_with(4, "compact", kTwoNodes, range(0, 7), std::nullopt, bad), tarnel_ir::Fault);
}

TEST(ObservedAffinityText, DebugForms) {
  EXPECT_EQ(debug_text(ObservedAffinity{}), "NotQueried");
  EXPECT_EQ(debug_text(ObservedAffinity{ObservedAffinity::Kind::Cpus, {0, 1}, {}}), "Cpus([0, 1])");
  // The failure text is printed as a quoted string with its inner quotes escaped.
  EXPECT_EQ(debug_text(ObservedAffinity{ObservedAffinity::Kind::QueryFailed, {}, "no \"mask\""}),
            "QueryFailed(\"no \\\"mask\\\"\")");
  EXPECT_EQ(debug_text(ObservedAffinity{ObservedAffinity::Kind::Unsupported, {}, {}}), "Unsupported");
}

// Changes the affinity of the thread it runs on, so it is disabled here and started by the next
// test in a process of its own. The order matters: a mask of one CPU, then a mask of two, then the
// refusals that must leave those two in place.
TEST(Pinning, DISABLED_ChildPinsAndConfinesItsThread) {
  auto all = linux_thread_cpus();
  ASSERT_TRUE(all.has_value());
  // The second half pins to a pair of CPUs, so a host that allows just one can't run this.
  ASSERT_GE(all->size(), 2u);
  size_t last = all->back();
  ASSERT_TRUE(pin_current_thread_to_cpu(last).has_value());
  EXPECT_EQ(*linux_thread_cpus(), (CpuList{last}));
  // Once the mask holds a single CPU the thread can run nowhere else, so the current CPU is a
  // fixed value here.
  EXPECT_EQ(current_cpu(), last);
  CpuList two{(*all)[0], (*all)[1]};
  // Goes from one CPU to two, which shows that a narrowed mask can be widened again within the
  // allowed set.
  ASSERT_TRUE(set_current_thread_affinity(two).has_value());
  EXPECT_EQ(*linux_thread_cpus(), two);
  EXPECT_EQ(set_current_thread_affinity(CpuList{}).error().message(), "cannot set CPU affinity to an empty CPU set");
  EXPECT_EQ(*linux_thread_cpus(), two);  // unchanged after a refusal
  auto outside = pin_current_thread_to_cpu(100000);
  ASSERT_FALSE(outside.has_value());
  // The reason after the colon comes from the system, so only the part in front of it is compared.
  EXPECT_EQ(outside.error().message().rfind("sched_setaffinity(cpu=100000) failed: ", 0), 0u) << outside.error();
  // CPU numbers that the host doesn't have. The error for a set lists the whole set, unlike the
  // single-CPU text above.
  auto far = set_current_thread_affinity(CpuList{4000, 4001});
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message().rfind("sched_setaffinity(cpus=[4000, 4001]) failed: ", 0), 0u) << far.error();
  EXPECT_EQ(*linux_thread_cpus(), two);
}

TEST(Pinning, RunsInAChildProcess) {
  auto r = tarnel_test::run_test_in_child("Pinning.DISABLED_ChildPinsAndConfinesItsThread");
  EXPECT_TRUE(r.passed()) << r.output;
}

// The environment-driven plan on a two-node fixture (CPUs 0-3 and 4-7) read
// through the redirected system root.
TEST(DecodePlan, DISABLED_ChildPlansFromTheRedirectedRoot) {
  // The root and the allowed CPUs have to be replaced before the plan is made, since planning
  // reads the topology through them.
  system_files::testing::set_root(std::getenv("TARNEL_TEST_SYSROOT"));
  system_files::testing::set_allowed_cpus(range(0, 7));  // the fixture's CPUs, whatever the runner has
  auto plan = plan_decode_affinity(3);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_TRUE(plan->cpus.has_value());
  // Three workers fit node 0, the first node of four CPUs. Its cores are [0, 1] and [2, 3], so
  // spread takes the leaders 0 and 2 and then their siblings 1 and 3.
  EXPECT_EQ(*plan->cpus, (CpuList{0, 2, 1, 3}));  // node 0 of the fixture, one CPU per core first
  EXPECT_TRUE(plan->policy.has_value());
  EXPECT_TRUE(validate_scheduler_configuration().has_value());
  // The parsed mode stays off for an unset variable. The automatic choice of compact exists only
  // in the plan, so the two must not be used in place of each other.
  EXPECT_EQ(DecodeAffinity::from_env(), DecodeAffinity::off());
}

TEST(DecodePlan, FromTheEnvironmentOnATwoNodeFixture) {
  tarnel_test::TopologyFixture f;
  // Two SMT cores per node: [0, 1], [2, 3] on node 0 and [4, 5], [6, 7] on node 1.
  f.node(0, "0-3").node(1, "4-7");
  // Clearing and setting the lowest bit gives the sibling pair: CPU 5 becomes "4-5" and CPU 6
  // becomes "6-7".
  for (size_t c = 0; c < 8; ++c) f.cpu(c, std::to_string(c & ~size_t{1}) + "-" + std::to_string(c | 1));
  // The affinity variable is passed as unset, so a value in the runner's own environment can't
  // turn the automatic plan into an explicit one.
  auto r = tarnel_test::run_test_in_child("DecodePlan.DISABLED_ChildPlansFromTheRedirectedRoot",
                                          {{"TARNEL_TEST_SYSROOT", f.root().string()},
                                           {"ZENDRA_CPU_DECODE_AFFINITY", std::nullopt},
                                           {"ZENDRA_CPU_DECODE_PLACEMENT", "spread"}});
  EXPECT_TRUE(r.passed()) << r.output;
}

TEST(SchedulerConfiguration, DISABLED_ChildValidation) {
  auto r = validate_scheduler_configuration();
  const char* expect = std::getenv("TARNEL_EXPECT");
  // Has to stop the test here, because building a std::string from a null pointer is undefined.
  // The parent passes either `ok` or the full expected message in this variable.
  ASSERT_NE(expect, nullptr);
  if (std::string(expect) == "ok") {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), expect);
  }
}

TEST(SchedulerConfiguration, PlacementFirstThenAffinity) {
  struct Case {
    std::optional<std::string> placement, affinity;
    std::string expect;
  };
  // In the third case both variables are wrong and only the placement is reported, which fixes the
  // order of validation. The last case expects the text of a host without a discoverable NUMA
  // topology.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ok"},
      {"spread", "compact", "ok"},
      {"wide", "bogus",
       "ZENDRA_CPU_DECODE_PLACEMENT=`wide` is not a recognized placement mode; accepted modes are `compact` "
       "(default), `spread`"},
      {std::nullopt, "node:7",
       "ZENDRA_CPU_DECODE_AFFINITY=`node:7` is not a usable decode-affinity selector; accepted modes are `off`, "
       "`compact`, `node:<index>`, `numa-split`; " + kUnavailable},
  };
  for (const auto& c : cases) {
    auto r = tarnel_test::run_test_in_child("SchedulerConfiguration.DISABLED_ChildValidation",
                                            {{"ZENDRA_CPU_DECODE_PLACEMENT", c.placement},
                                             {"ZENDRA_CPU_DECODE_AFFINITY", c.affinity},
                                             {"TARNEL_EXPECT", c.expect}});
    EXPECT_TRUE(r.passed()) << r.output;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::decode_affinity
