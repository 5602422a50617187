// Where the large-allocation cache's budget and floor come from: the
// environment, control-group limit files (versions 1 and 2) and
// /proc/meminfo, read from fixture trees.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "memory_governor/byte_units.h"
#include "memory_governor/large_alloc_cache.h"
#include "support/env_guard.h"

namespace tarnel_memory_governor {
namespace {

namespace fs = std::filesystem;

// Pins down where the cache's default budget and floor come from. Most tests build a small
// directory tree, pass its path to a function that reads system files below a given root, and
// compare the result. A budget variable that parses wins; otherwise the smallest control-group
// limit, then MemAvailable, then MemTotal is divided by eight and capped at 2 GiB, which is also
// the answer when no source yields a number. The last tests use the real system and create default
// caches, so they check ranges and relations where values depend on the machine.
constexpr const char* kBudgetVar = "ZENDRA_HOST_ALLOC_CACHE_BYTES";
constexpr const char* kFloorVar = "ZENDRA_HOST_ALLOC_CACHE_FLOOR_BYTES";

// A scratch directory standing in for "/".
class FixtureRoot {
 public:
  explicit FixtureRoot(const std::map<std::string, std::string>& files) {
    // mkdtemp replaces the six X characters in place, so the string must be writable, and the path
    // is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tarnel-root-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const auto& [rel, content] : files) {
      const fs::path p = root_ / rel;
      fs::create_directories(p.parent_path());
      // Binary mode writes the content byte for byte, so the cases with \r\n reach the parser as
      // spelled.
      std::ofstream(p, std::ios::binary) << content;
    }
  }
  ~FixtureRoot() {
    // With an error code, remove_all reports a failed cleanup without throwing from the
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

TEST(CacheBudgetTest, EnvironmentOverride) {
  FixtureRoot empty(std::map<std::string, std::string>{});  // nothing below: every other source is missing
  struct Case { const char* value; uint64_t budget; };
  // Surrounding white space and one leading plus are accepted, and 0 is a real budget, not a
  // missing one. 18446744073709551615 is the largest value that fits; one more overflows and falls
  // back to the 2 GiB default, as do signs without digits and trailing letters.
  const Case cases[] = {
      {"0", 0},
      {" +4096 ", 4096},
      {"\t4096\n", 4096},
      {"8589934592", 8 * kGiB},    // used unchanged, no cap
      {"18446744073709551615", UINT64_MAX},
      {"-1", 2 * kGiB},
      {"+", 2 * kGiB},
      {"", 2 * kGiB},
      {"12abc", 2 * kGiB},
      {"++5", 2 * kGiB},
      {"18446744073709551616", 2 * kGiB},
      {"\xff" "5", 2 * kGiB},  // not UTF-8
  };
  for (const auto& c : cases) {
    tarnel_test::EnvGuard env;
    env.set(kBudgetVar, c.value);
    EXPECT_EQ(detail::default_budget_bytes_at(empty.path()), c.budget) << '"' << c.value << '"';
  }
}

TEST(CacheBudgetTest, FromControlGroupsAndMeminfo) {
  const std::string v2_root = "0::/\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    uint64_t budget;
  };
  // Budgets are the chosen limit divided by eight: 8 GiB gives 1 GiB, while 64 GiB would give 8
  // GiB and is capped at 2 GiB. For nested groups the smaller 2 GiB wins over 4 GiB and gives 256
  // MiB. A limit counts only above 0 and below 1 PiB: 1125899906842624 is ignored, so 8000 kB of
  // MemAvailable gives 8000 * 1024 / 8 = 1024000, but one byte less counts and hits the cap. An
  // unreadable first MemAvailable line leads to MemTotal, 16 kB giving 2048, and not to the second
  // MemAvailable line, which would give 1024.
  const Case cases[] = {
      {"v2 8 GiB", {{"proc/self/cgroup", v2_root}, {"sys/fs/cgroup/memory.max", "8589934592\n"}}, kGiB},
      {"v2 64 GiB capped", {{"proc/self/cgroup", v2_root}, {"sys/fs/cgroup/memory.max", "68719476736"}}, 2 * kGiB},
      {"max everywhere, no meminfo",
       {{"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/memory.max", "max\n"},
        {"sys/fs/cgroup/a/memory.max", "max"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "max"}},
       2 * kGiB},
      {"v2 nested groups take the smallest",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/memory.max", "4294967296"},
        {"sys/fs/cgroup/a/b/memory.max", "2147483648\n"}},
       256 * kMiB},
      {"v1 memory controller among others",
       {{"proc/self/cgroup", "7:cpu,memory,pids:/grp\n"},
        {"sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "1073741824"}},
       128 * kMiB},
      {"v1 near 2^63 is no limit",
       {{"proc/self/cgroup", "4:memory:/grp\n"},
        {"sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "9223372036854771712"},
        {"proc/meminfo", "MemTotal:       800000 kB\nMemAvailable:   400000 kB\n"}},
       400000 * 1024 / 8},
      {"limits 0 and 1 PiB are no limit",
       {{"proc/self/cgroup", v2_root},
        {"sys/fs/cgroup/memory.max", "0"},
        {"sys/fs/cgroup/memory.limit_in_bytes", "1125899906842624"},
        {"proc/meminfo", "MemAvailable: 8000 kB\n"}},
       1024000},
      {"just below 1 PiB counts",
       {{"proc/self/cgroup", v2_root},
        {"sys/fs/cgroup/memory.max", "1125899906842623"},
        {"proc/meminfo", "MemAvailable: 8000 kB\n"}},
       2 * kGiB},
      {"both files: the smaller",
       {{"proc/self/cgroup", v2_root},
        {"sys/fs/cgroup/memory.max", "8589934592"},
        {"sys/fs/cgroup/memory.limit_in_bytes", "+4294967296 "}},
       512 * kMiB},
      {"controller without memory is skipped",
       {{"proc/self/cgroup", "3:cpu:/x\n"}, {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1048576"}},
       2 * kGiB},
      {"no /proc/self/cgroup: the two roots are still read",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824"}},
       128 * kMiB},
      {"malformed limit is no limit",
       {{"proc/self/cgroup", v2_root}, {"sys/fs/cgroup/memory.max", "12 GiB"}, {"proc/meminfo", "MemTotal: 80 kB"}},
       10240},
      {"MemAvailable not a number falls back to MemTotal",
       {{"proc/meminfo", "MemTotal:       1600 kB\r\nMemAvailable:   lots kB\r\n"}}, 204800},
      {"MemAvailable without a count",
       {{"proc/meminfo", "MemAvailable:\nMemTotal: 16 kB\n"}}, 2048},
      {"only the first MemAvailable line counts",
       {{"proc/meminfo", "MemAvailable: x\nMemAvailable: 8 kB\nMemTotal: 16 kB\n"}}, 2048},
      {"meminfo without either line", {{"proc/meminfo", "SwapTotal: 8 kB\n"}}, 2 * kGiB},
      {"meminfo count saturates", {{"proc/meminfo", "MemAvailable: 18446744073709551615 kB\n"}}, 2 * kGiB},
  };
  tarnel_test::EnvGuard env;
  // A value already set in the environment would override every case below.
  env.unset(kBudgetVar);
  for (const auto& c : cases) {
    FixtureRoot root(c.files);
    EXPECT_EQ(detail::default_budget_bytes_at(root.path()), c.budget) << c.name;
  }
}

TEST(CacheBudgetTest, CgroupWalkVisitsEveryLevelInOrder) {
  // Path components are appended as written, so "." and ".." stay, while the empty one in
  // "/x//y:z" is dropped. Only the first two colons separate fields, which keeps "y:z" whole. The
  // cpu line and the two lines with too few fields add no directories.
  const std::string self_cgroup = "0::/a/./../b\n5:memory,cpu:/x//y:z\n3:cpu:/skipped\nno fields\n9:memory\n";
  FixtureRoot root(std::map<std::string, std::string>{{"proc/self/cgroup", self_cgroup}});
  std::vector<std::pair<std::string, std::string>> reads;
  const auto limit = detail::resolve_cgroup_limit_at(root.path(), [&](const std::string& dir, std::string_view file) {
    reads.emplace_back(dir, std::string(file));
    // Only one directory answers. The walk must still go on past it, because a later directory
    // could hold a smaller limit.
    return dir == "/sys/fs/cgroup/memory/x/y:z" ? std::optional<uint64_t>(4096) : std::nullopt;
  });
  EXPECT_EQ(limit, std::optional<uint64_t>(4096));
  // Five directories come from the first line and three from the second; the last two are the
  // roots, which are read again after all lines.
  const std::vector<std::string> dirs = {
      "/sys/fs/cgroup", "/sys/fs/cgroup/a", "/sys/fs/cgroup/a/.", "/sys/fs/cgroup/a/./..", "/sys/fs/cgroup/a/./../b",
      "/sys/fs/cgroup/memory", "/sys/fs/cgroup/memory/x", "/sys/fs/cgroup/memory/x/y:z",
      "/sys/fs/cgroup", "/sys/fs/cgroup/memory"};
  // Two files are tried in each of the ten directories, 20 reads in all, with memory.max first.
  ASSERT_EQ(reads.size(), 2 * dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_EQ(reads[2 * i].first, dirs[i]);
    EXPECT_EQ(reads[2 * i].second, "memory.max");
    EXPECT_EQ(reads[2 * i + 1].first, dirs[i]);
    EXPECT_EQ(reads[2 * i + 1].second, "memory.limit_in_bytes");
  }
}

TEST(CacheBudgetTest, RealSystemGivesADefinedBudget) {
  tarnel_test::EnvGuard env;
  env.unset(kBudgetVar);
  const uint64_t budget = default_budget_bytes();
  EXPECT_LE(budget, 2 * kGiB);
  // Whether the machine has a limit is unknown here, so the exact relation is checked only when
  // one is found.
  if (const auto limit = cgroup_limit_bytes()) {
    EXPECT_GE(*limit, 1u);
    EXPECT_EQ(budget, std::min(*limit / 8, 2 * kGiB));
  }
}

TEST(CacheFloorTest, CalibrationGivesAPowerOfTwoInRange) {
  const uint64_t floor = calibrate_floor_bytes();
  EXPECT_GE(floor, 256u << 10);
  EXPECT_LE(floor, 256 * kMiB);
  // A power of two shares no bit with its predecessor, as 524288 & 524287 = 0. Zero would pass as
  // well, but the lower bound of 256 KiB excludes it.
  EXPECT_EQ(floor & (floor - 1), 0u);
  // Repeated calls must agree, since the default-cache test compares a cache's floor with a later
  // call.
  EXPECT_EQ(calibrated_floor_bytes(), calibrated_floor_bytes());
}

TEST(CacheFloorTest, DefaultCacheReadsBothVariablesAtEachCreation) {
  tarnel_test::EnvGuard env;
  env.set(kBudgetVar, "12345");
  env.set(kFloorVar, " +0 ");
  auto cache = LargeAllocCache::make_default();
  EXPECT_EQ(cache->budget_bytes(), 12345u);
  EXPECT_EQ(cache->floor_bytes(), 0u);
  // A floor of 0 lets even one byte in, which shows that " +0 " was parsed and not replaced by the
  // calibrated floor.
  EXPECT_TRUE(cache->is_cacheable(1, 8));

  env.set(kBudgetVar, "777");
  env.set(kFloorVar, "lots");  // ignored: the calibrated floor applies
  cache = LargeAllocCache::make_default();
  EXPECT_EQ(cache->budget_bytes(), 777u);
  EXPECT_EQ(cache->floor_bytes(), calibrated_floor_bytes());
}

}  // namespace
}  // namespace tarnel_memory_governor
