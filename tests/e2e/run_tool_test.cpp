// The run tool against the real host: on its demo model it states the speed
// as every benchmark does, host time / our time, and spells out which side is
// faster by how much.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>

#include "host_harness/speed.h"

namespace {

std::string tool_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(RunTool, StatesTheRatioAsHostOverOursInWords) {
  const std::string out = tool_output(std::string("'") + TARNEL_RUN_PATH + "' --runs 3 2>&1");
  std::smatch times, ratio;
  ASSERT_TRUE(std::regex_search(out, times,
                                std::regex(R"(median per run +cpu_ep ([0-9.]+) ms \[[0-9.]+\], host CPU ([0-9.]+) ms)")))
      << out;
  ASSERT_TRUE(std::regex_search(out, ratio, std::regex(R"(ratio +([0-9.]+) \(host / cpu_ep\): (cpu_ep .*))"))) << out;
  const double ours = std::stod(times[1]), host = std::stod(times[2]);
  // The line is computed from the unrounded times; the printed ones give the
  // same words unless the two land on either side of a rounding edge.
  EXPECT_NEAR(std::stod(ratio[1]), host / ours, 0.011 + 1e-3 * host / ours) << out;
  const std::string words = ratio[2];
  if (std::abs(host / ours - 1) < 0.011) {
    // Within the printed times' rounding of a tie: "as fast", or a factor
    // of 1.00 or 1.01 either way, may be right.
    EXPECT_TRUE(words.find("as fast") != std::string::npos || words.find("x faster") != std::string::npos ||
                words.find("x slower") != std::string::npos)
        << out;
  } else {
    EXPECT_NE(words.find(host > ours ? "x faster" : "x slower"), std::string::npos) << out;
  }
}

TEST(RunTool, SpeedWordsFollowTheRatio) {
  using tarnel_host_harness::speed_ratio;
  using tarnel_host_harness::speed_words;
  EXPECT_EQ(speed_ratio(1.31, 1.0), "1.31");
  EXPECT_EQ(speed_words(1.31, 1.0), "ours 1.31x faster");
  EXPECT_EQ(speed_ratio(1.0, 1.31), "0.76");
  EXPECT_EQ(speed_words(1.0, 1.31, "cpu_ep"), "cpu_ep 1.31x slower");
  EXPECT_EQ(speed_words(1.0, 1.001), "ours as fast");
  EXPECT_EQ(speed_ratio(0.0, 1.0), "-");
  EXPECT_EQ(speed_words(1.0, 0.0), "-");
}

}  // namespace
