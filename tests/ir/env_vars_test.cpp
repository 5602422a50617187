// The table of environment variables: each rule on the texts that matter,
// the README's table of variables against it row by row, and no variable
// named anywhere in the sources but through it.
#include "ir/env_vars.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_guard.h"

namespace tarnel_ir::env {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EnvVars, SwitchesReadTheirWords) {
  struct Case {
    const Variable& v;
    std::optional<std::string_view> text;
    bool on;
  };
  const Case cases[] = {
      // The plain switch: exactly "1".
      {kTransferTrace, "1", true},
      {kTransferTrace, " 1", false},
      {kTransferTrace, "true", false},
      {kTransferTrace, std::nullopt, false},
      // Trimmed, any case.
      {kDecodeDispatcherPin, " YES\t", true},
      {kDecodeDispatcherPin, "2", false},
      {kPartialGpuClaim, " TRUE ", true},
      // Trimmed, exact case.
      {kDecodeWorkerProfile, " On ", true},
      {kDecodeWorkerProfile, "ON", false},
      // Words that switch off; anything else and unset stay on.
      {kMmInt4Gebp, " OFF ", false},
      {kMmInt4Gebp, "of", true},
      {kMmInt4Gebp, std::nullopt, true},
      {kEightBitAct, "FP32", false},
      {kWeightOffloadPrefetch, "0", false},
      {kWeightOffloadPrefetch, " 0", true},
      // On for any value but "" and "0".
      {kDisableInt4Simd, "  ", false},
      {kDisableInt4Simd, "no", true},
      {kDisableInt4Simd, std::nullopt, false},
      // Presence: set at all.
      {kQmoeRouteDump, "", true},
      {kQmoeRouteDump, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(on_from(c.v, c.text), c.on) << c.v.name << " \"" << c.text.value_or("(unset)") << '"';
  }
}

TEST(EnvVars, NumbersTrimAsTheTableSays) {
  EXPECT_EQ(number_from(kDecodeBlocktimeUs, " +40 "), 40u);
  EXPECT_EQ(number_from(kTaskThreads, "+6"), 6u);
  EXPECT_EQ(number_from(kTaskThreads, " 6"), std::nullopt);
  EXPECT_EQ(number_from(kDecodeThreads, "6 "), std::nullopt);
  EXPECT_EQ(number_from(kWeightOffloadHostBytes, "-1"), std::nullopt);

  tarnel_test::EnvGuard env;
  env.set("ZENDRA_MOE_GROUPED_MIN_WORK", " 12 ");
  EXPECT_EQ(number_or_fallback(kMoeGroupedMinWork), 12u);
  env.set("ZENDRA_MOE_GROUPED_MIN_WORK", "many");
  EXPECT_EQ(number_or_fallback(kMoeGroupedMinWork), 300000000u);
  EXPECT_EQ(shown_default(kHostCopyParallelMinBytes), "4 MiB");
  EXPECT_EQ(shown_default(kDecodeDispatcherYields), "128");
  EXPECT_EQ(shown_default(kAttentionSplit), "on");
}

// One row per variable of the table, and the README's default and read
// columns as the table states them. Where a switch has its own words, its
// effect quotes each of them and says whether the text is trimmed and its
// case ignored; an untrimmed number says so; a presence switch says any value.
TEST(EnvVars, ReadmeTableMatchesTheCode) {
  const std::string readme = file_text(fs::path(TARNEL_SOURCE_DIR) / "README.md");
  const size_t start = readme.find("### Environment variables");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("\n#", start + 1);
  std::istringstream lines(readme.substr(start, end - start));
  struct Row {
    std::string default_cell, effect, read;
  };
  std::map<std::string, Row> rows;
  const std::regex row(R"(^\| `([A-Z0-9_]+)` \| (.*) \| (.*) \| (.*) \|$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    EXPECT_TRUE(rows.emplace(m[1], Row{m[2], m[3], m[4]}).second) << m[1] << " has two rows";
  }
  std::set<std::string> table;
  for (const Variable& v : kVariables) {
    const std::string name(v.name);
    table.insert(name);
    SCOPED_TRACE(name);
    const auto it = rows.find(name);
    if (it == rows.end()) {
      ADD_FAILURE() << "no row in the README";
      continue;
    }
    const Row& r = it->second;
    EXPECT_EQ(r.default_cell, shown_default(v));
    EXPECT_EQ(r.read, v.read);
    const bool plain = v.kind == Kind::Switch && v.words.size() == 1 && v.words[0] == "1" && v.words_give &&
                       !v.trimmed && !v.any_case && !v.unset_gives;
    if (v.kind == Kind::Switch && !plain) {
      for (std::string_view w : v.words) {
        EXPECT_NE(r.effect.find("\"" + std::string(w) + "\""), std::string::npos) << "word \"" << w << "\"";
      }
      EXPECT_EQ(r.effect.find("trimmed") != std::string::npos, v.trimmed) << r.effect;
      EXPECT_EQ(r.effect.find("any case") != std::string::npos, v.any_case) << r.effect;
    }
    if (v.kind == Kind::Number) {
      EXPECT_EQ(r.effect.find("untrimmed") != std::string::npos, !v.trimmed) << r.effect;
    }
    if (v.kind == Kind::Presence) {
      EXPECT_EQ(r.effect.rfind("any value", 0), 0u) << r.effect;
    }
  }
  for (const auto& [name, r] : rows) EXPECT_TRUE(table.contains(name)) << name << " is not in the code's table";
}

// A variable's name appears as a whole string literal only in the table, so
// no reader can name (and parse) a variable of its own.
TEST(EnvVars, SourcesNameVariablesOnlyThroughTheTable) {
  const fs::path src = fs::path(TARNEL_SOURCE_DIR) / "src";
  const std::regex literal(R"re("((ZENDRA|VORQ|TARNEL)_[A-Z0-9_]+)")re");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
    if (p == src / "ir" / "env_vars.h") continue;
    ++files;
    const std::string text = file_text(p);
    for (std::sregex_iterator it(text.begin(), text.end(), literal), last; it != last; ++it) {
      ADD_FAILURE() << p.lexically_relative(src).string() << " names " << (*it)[1] << " outside the table";
    }
  }
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace tarnel_ir::env
