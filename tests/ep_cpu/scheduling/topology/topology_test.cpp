// CPU core and NUMA node topology read from fixture trees, and the calling
// thread's CPU mask.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ep_cpu/scheduling/topology/core_topology.h"
#include "ep_cpu/scheduling/topology/numa_topology.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ep_cpu/scheduling/topology/topology_fixture.h"

namespace {
// The folder entry whose read fails, as an I/O error on it would; "*": every
// read fails. Null: every read goes to the C library.
std::atomic<const char*> g_failing_entry{nullptr};
}  // namespace

// Stands in for the C library's readdir in this test program; without a
// failing entry set it only passes the call on.
extern "C" dirent* readdir(DIR* dir) {
  using Readdir = dirent* (*)(DIR*);
  // RTLD_NEXT looks up the definition that follows this one in the search order, which is the C
  // library's. Calling `readdir` by name here would recurse into this function.
  static const Readdir next = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
  const char* failing = g_failing_entry.load();
  // This returns before the real call, so the folder stream does not advance and each later call
  // fails too. A scan that simply retries after an error would not end.
  if (failing != nullptr && std::strcmp(failing, "*") == 0) {
    errno = EIO;
    return nullptr;
  }
  // The entry is read before it is judged, so the stream has already moved past it when the
  // failure is reported, and the next call yields the entry after it.
  dirent* entry = next(dir);
  if (entry != nullptr && failing != nullptr && std::strcmp(entry->d_name, failing) == 0) {
    // `readdir` returns null both at the end of a folder and on an error; only `errno` tells the
    // two apart.
    errno = EIO;
    return nullptr;
  }
  return entry;
}

namespace tarnel_ep_cpu {
namespace {

using core_topology::CoreTopology;
using decode_affinity::CpuList;
using decode_affinity::NodeShard;
using decode_affinity::NumaTopology;
using tarnel_test::TopologyFixture;

TEST(CpuList, ParseTable) {
  struct Case {
    const char* text;
    CpuList core, node;  // with the core reader's span bound, and without
  };
  // Bad pieces are dropped one by one rather than failing the whole text: of "3-0,-3,3-,a,,7" only
  // 7 is left, because the others are a reversed range, two half-open ranges, a non-number and an
  // empty piece. A leading plus is accepted, and order and duplicates are kept, as in 5,1,5. The
  // last text is 2^64, one more than 64 bits can hold, so it yields nothing.
  const Case cases[] = {
      {"0-3", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"0-3,8-11", {0, 1, 2, 3, 8, 9, 10, 11}, {0, 1, 2, 3, 8, 9, 10, 11}},
      {" 0 - 2 , 5 \n", {0, 1, 2, 5}, {0, 1, 2, 5}},
      {"3-0,-3,3-,a,,7", {7}, {7}},
      {"+2,4-+5", {2, 4, 5}, {2, 4, 5}},
      {"5,1,5", {5, 1, 5}, {5, 1, 5}},
      {"", {}, {}},
      {"18446744073709551616", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_files::parse_cpu_list(c.text, 65536), c.core) << c.text;
    EXPECT_EQ(system_files::parse_cpu_list(c.text, std::nullopt), c.node) << c.text;
  }
  // The bound is inclusive: 0-65535 covers exactly 65536 CPUs and passes. 0-65536 covers one more,
  // and the whole range is then dropped, not cut short. Without a bound it is expanded in full.
  EXPECT_EQ(system_files::parse_cpu_list("0-65535", 65536).size(), 65536u);
  EXPECT_TRUE(system_files::parse_cpu_list("0-65536", 65536).empty());
  EXPECT_EQ(system_files::parse_cpu_list("0-65536", std::nullopt).size(), 65537u);
}

TEST(CoreTopology, SmtSiblingsOfflineCpusAndDisagreeingLists) {
  TopologyFixture f;
  f.cpu(0, "0,4").cpu(4, "0,4");         // two-way core
  // CPU 1 claims 1 and 2. The list of CPU 3 is "2,3", but 2 is already taken, so only 3 is left
  // for its core. No CPU may appear in two cores.
  f.cpu(1, "1,2").cpu(2, "2,3").cpu(3, "2,3");  // disagreeing lists
  f.cpu(5, std::nullopt);                 // offline: no topology files
  f.cpu_thread_siblings(6, "6-7").cpu(7, std::nullopt);  // older file name; 7 claimed by 6
  // None of these names is "cpu" followed by a number, so they must not produce cores.
  f.entry("sys/devices/system/cpu/cpufreq").entry("sys/devices/system/cpu/cpuidle").entry("sys/devices/system/cpu/cpu");
  auto t = CoreTopology::detect_in(f.cpu_dir());
  ASSERT_TRUE(t.has_value());
  // CPU 5 has no sibling file and becomes a core of its own. CPU 7 has none either, but it belongs
  // to the core that CPU 6 listed.
  EXPECT_EQ(t->cores, (std::vector<CpuList>{{0, 4}, {1, 2}, {3}, {5}, {6, 7}}));

  TopologyFixture empty;
  // A folder without CPU entries gives the same empty result as a missing folder, not a topology
  // with zero cores.
  EXPECT_FALSE(CoreTopology::detect_in(empty.cpu_dir()).has_value());
  EXPECT_FALSE(CoreTopology::detect_in(empty.root() / "missing").has_value());

  TopologyFixture plus;
  // The number in a folder name follows the same rule as in CPU lists, so "cpu+3" counts as CPU 3.
  plus.entry("sys/devices/system/cpu/cpu+3");
  auto p = CoreTopology::detect_in(plus.cpu_dir());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->cores, (std::vector<CpuList>{{3}}));
}

TEST(CoreTopology, CoresAndLeadersWithinAnAllowedSet) {
  CoreTopology t{{{0, 4}, {1, 5}}};
  // CPUs 4 and 5 lie in different cores, and CPU 9 is in no known core but still counts as one,
  // which makes 3.
  EXPECT_EQ(t.physical_cores_within(CpuList{4, 5, 9}), 3u);
  EXPECT_EQ(t.leaders_within(CpuList{4, 5, 9}), (CpuList{4, 5, 9}));
  // Both CPUs belong to the core {1, 5}, so one leader remains. It is 1 even though the allowed
  // list names 5 first.
  EXPECT_EQ(t.leaders_within(CpuList{5, 1}), (CpuList{1}));
  EXPECT_EQ(t.physical_cores_within(CpuList{}), 0u);
  EXPECT_EQ(t.physical_cores_within(CpuList{0, 4, 1}), 2u);
}

TEST(ThreadCpus, TheCallingThreadsMaskIsAscendingAndNonEmpty) {
  auto cpus = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(cpus.has_value()) << cpus.error();
  ASSERT_FALSE(cpus->empty());
  EXPECT_TRUE(std::is_sorted(cpus->begin(), cpus->end()));
  EXPECT_EQ(cpus->size(), system_files::available_parallelism_or_zero());
  auto cores = core_topology::allowed_physical_cores();
  // The host's topology may be unreadable where the test runs, so the core count is compared only
  // when there is one.
  if (core_topology::host()) {
    ASSERT_TRUE(cores.has_value());
    EXPECT_EQ(*cores, core_topology::host()->physical_cores_within(*cpus));
  }
}

TEST(NumaTopology, NodeDirectoriesOfTwoAndFourNodes) {
  TopologyFixture two;
  // "node+2" parses as node 2 but has no CPUs, so it is left out. The other odd names have no
  // number after "node", and their CPU 9 must not show up in the result.
  two.node(0, "0-3").node(1, "4-7").node("node+2", "").node("nodes", "9").node("node", "9").node("nodex", "9");
  two.entry("sys/devices/system/node/power");
  auto nodes = NumaTopology::detect_linux_nodes_in(two.node_dir());
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(*nodes, (std::map<size_t, CpuList>{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}}));

  TopologyFixture four;
  four.node(0, "0-1").node(1, "2-3").node(2, "4-5").node("node+3", "6-7");
  auto four_nodes = NumaTopology::detect_linux_nodes_in(four.node_dir());
  ASSERT_TRUE(four_nodes.has_value());
  EXPECT_EQ(four_nodes->size(), 4u);
  EXPECT_EQ(four_nodes->at(3), (CpuList{6, 7}));

  TopologyFixture memory_only;
  // A node without CPUs, such as one that holds only memory, is not counted, so this tree reads as
  // a single node.
  memory_only.node(0, "0-3").node(1, "");
  auto one = NumaTopology::detect_linux_nodes_in(memory_only.node_dir());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);

  TopologyFixture bad_name;
  // The byte 0xff cannot occur in valid UTF-8. Unlike a name that merely lacks a number, it makes
  // the whole read fail, although two good nodes are present.
  bad_name.node(0, "0").node(1, "1").entry("sys/devices/system/node/\xff");
  EXPECT_FALSE(NumaTopology::detect_linux_nodes_in(bad_name.node_dir()).has_value());
  EXPECT_FALSE(NumaTopology::detect_linux_nodes_in(bad_name.root() / "missing").has_value());
}

TEST(NumaTopology, RestrictionToAllowedCpus) {
  NumaTopology t{{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}}};
  // Each node keeps only its allowed CPUs, and a node left with none disappears from the map, as
  // node 1 does on the next line.
  EXPECT_EQ(t.restrict_to_allowed(CpuList{2, 3, 6}).nodes, (std::map<size_t, CpuList>{{0, {2, 3}}, {1, {6}}}));
  EXPECT_EQ(t.restrict_to_allowed(CpuList{0, 1}).nodes, (std::map<size_t, CpuList>{{0, {0, 1}}}));
  // An empty allowed set removes every node, whereas nullopt means no restriction and returns the
  // topology unchanged.
  EXPECT_TRUE(t.restrict_to_allowed(CpuList{}).nodes.empty());
  EXPECT_EQ(t.restrict_to_allowed(std::nullopt), t);
}

TEST(NumaTopology, SplittingWorkersAcrossNodes) {
  NumaTopology even{{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}}};
  struct Case {
    size_t workers;
    std::optional<std::vector<size_t>> per_node;
  };
  // Five workers split 3 and 2, the earlier node taking the odd one. Ten are capped at the four
  // CPUs of each node, so only eight are placed. Zero or one worker cannot cover both nodes, so
  // there is no split.
  const Case cases[] = {{5, std::vector<size_t>{3, 2}}, {1, std::nullopt},  {10, std::vector<size_t>{4, 4}},
                        {0, std::nullopt},              {2, std::vector<size_t>{1, 1}}};
  for (const auto& c : cases) {
    auto shards = even.split_workers(c.workers);
    ASSERT_EQ(shards.has_value(), c.per_node.has_value()) << c.workers;
    if (!shards) continue;
    std::vector<size_t> got;
    for (const auto& s : *shards) {
      got.push_back(s.workers);
      EXPECT_EQ(s.cpus, even.nodes.at(s.node));  // the whole node list
    }
    EXPECT_EQ(got, *c.per_node) << c.workers;
  }
  NumaTopology uneven{{{0, {0}}, {1, {1, 2, 3}}}};
  auto shards = uneven.split_workers(4);
  ASSERT_TRUE(shards.has_value());
  // An even split of 4 would be 2 and 2, but node 0 has one CPU and is capped at 1. The worker
  // left over is not moved to node 1 although it has a third CPU, so only 3 of the 4 are placed.
  EXPECT_EQ(*shards, (std::vector<NodeShard>{{{0}, 0, 1}, {{1, 2, 3}, 1, 2}}));
  NumaTopology four{{{0, {0, 1}}, {1, {2, 3}}, {2, {4, 5}}, {3, {6, 7}}}};
  auto four_split = four.split_workers(6);
  ASSERT_TRUE(four_split.has_value());
  std::vector<size_t> got;
  for (const auto& s : *four_split) got.push_back(s.workers);
  // 6 over 4 nodes is 1 each with 2 left over, and those go to the first two nodes.
  EXPECT_EQ(got, (std::vector<size_t>{2, 2, 1, 1}));
}

TEST(NumaTopology, SingleNodeQueryFollowsTheRedirectedRoot) {
  TopologyFixture two;
  two.node(0, "0-3").node(1, "4-7");
  TopologyFixture one;
  one.node(0, "0-7");
  // The system root is shared by the whole process, so it is saved here and must be put back at
  // the end, or later tests would read from a deleted fixture tree.
  auto saved = system_files::root();
  system_files::testing::set_root(two.root());
  // Two nodes exist, but CPUs 0 and 1 both lie in node 0, so a thread limited to them sees a
  // single node. CPUs 0 and 4 span both.
  EXPECT_TRUE(decode_affinity::host_is_single_numa_node_with_allowed(CpuList{0, 1}));
  EXPECT_FALSE(decode_affinity::host_is_single_numa_node_with_allowed(CpuList{0, 4}));
  // With no allowed CPU no node is left, and zero nodes is not a single node.
  EXPECT_FALSE(decode_affinity::host_is_single_numa_node_with_allowed(CpuList{}));
  EXPECT_FALSE(decode_affinity::host_is_single_numa_node_with_allowed(std::nullopt));
  EXPECT_TRUE(NumaTopology::detect().has_value());
  system_files::testing::set_root(one.root());
  EXPECT_TRUE(decode_affinity::host_is_single_numa_node_with_allowed(std::nullopt));
  // `detect` reports a topology only when there is more than one node to split over; a one-node
  // host gives nothing.
  EXPECT_FALSE(NumaTopology::detect().has_value());
  system_files::testing::set_root(one.root() / "nothing");
  // When the node folder cannot be read the answer is false: an unknown layout is not taken for a
  // single node.
  EXPECT_FALSE(decode_affinity::host_is_single_numa_node_with_allowed(std::nullopt));
  system_files::testing::set_root(saved);
}

// Makes reading the entry `name` fail while it lives.
class FailingEntry {
 public:
  // The hook receives a pointer into `name_`, which is initialised before the constructor body
  // runs. The string must therefore stay unchanged while this object lives.
  explicit FailingEntry(std::string name) : name_(std::move(name)) { g_failing_entry.store(name_.c_str()); }
  // The destructor body runs before `name_` is destroyed, so the hook does not keep a pointer to
  // freed text.
  ~FailingEntry() { g_failing_entry.store(nullptr); }
  // A copy would clear the shared hook when destroyed, while the other object still expects its
  // entry to fail.
  FailingEntry(const FailingEntry&) = delete;
  FailingEntry& operator=(const FailingEntry&) = delete;

 private:
  std::string name_;
};

// An entry of the CPU or node folder that fails to read is skipped: the
// CPUs and nodes listed after it still count. Each entry fails in turn, so
// whichever the folder lists first is among them.
TEST(Topology, AnEntryThatFailsToReadIsSkipped) {
  TopologyFixture f;
  f.cpus(0, 3).node(0, "0-1").node(1, "2").node(2, "3");
  for (size_t failing = 0; failing < 4; ++failing) {
    std::vector<CpuList> want;
    for (size_t c = 0; c < 4; ++c) {
      if (c != failing) want.push_back({c});
    }
    // Lives to the end of this iteration, so the hook is cleared before the next iteration sets a
    // new name.
    FailingEntry fail("cpu" + std::to_string(failing));
    auto t = CoreTopology::detect_in(f.cpu_dir());
    ASSERT_TRUE(t.has_value()) << "cpu" << failing;
    EXPECT_EQ(t->cores, want) << "cpu" << failing;
  }
  const std::map<size_t, CpuList> nodes{{0, {0, 1}}, {1, {2}}, {2, {3}}};
  for (size_t failing = 0; failing < 3; ++failing) {
    std::map<size_t, CpuList> want = nodes;
    want.erase(failing);
    FailingEntry fail("node" + std::to_string(failing));
    auto got = NumaTopology::detect_linux_nodes_in(f.node_dir());
    ASSERT_TRUE(got.has_value()) << "node" << failing;
    EXPECT_EQ(*got, want) << "node" << failing;
  }
  // A folder none of whose entries can be read ends its scan (no topology,
  // no node) instead of trying for ever.
  FailingEntry all("*");
  // The two scans end differently when no entry can be read: the CPU scan reports no topology,
  // while the node scan succeeds with an empty map. A missing node folder, by contrast, gives no
  // map at all.
  EXPECT_FALSE(CoreTopology::detect_in(f.cpu_dir()).has_value());
  auto none = NumaTopology::detect_linux_nodes_in(f.node_dir());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tarnel_ep_cpu
