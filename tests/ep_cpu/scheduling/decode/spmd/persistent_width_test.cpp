// The persistent pool's width rule, a reading of the decode thread count.
#include <gtest/gtest.h>

#include "ep_cpu/scheduling/decode/spmd/persistent_width.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using decode_affinity::CorePlacement;
using std::nullopt;

// The first argument is an override in which 0 means none, and the expected pair holds whether the
// pool is enabled and its width.
TEST(PersistentWidth, RuleTable) {
  // Two CPUs per core make compact and spread placement give different automatic widths: 3 and 4
  // for n = 8.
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
    PersistentWidth expect;
  };
  // Only the exact text 0 opts out, so 00 and +0 take the automatic width. That width follows n as
  // well as the mask: the same eight CPUs give 7 for n = 16 and 3 for n = 8, while a two-CPU mask
  // brings it down to 1. The last row shows that an override beats even the opt-out text.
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
  // A placement error matters only when the width has to be chosen automatically. An explicit 4 is
  // returned without raising it.
  SchedulingResult<CorePlacement> bad = std::unexpected(SchedulingError::configuration("bad"));
  EXPECT_THROW(persistent_width_rule(0, nullopt, 8, eight, four_cores, bad), tarnel_ir::Fault);
  EXPECT_EQ(persistent_width_rule(0, "4", 8, eight, four_cores, bad), (PersistentWidth{true, 4}));
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
