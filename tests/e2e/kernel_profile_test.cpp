// The opt-in kernel profile (TARNEL_PROFILE_KERNELS), in child processes
// since the switch is read once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugin_host.h"
#include "support/child_process.h"

namespace tarnel_e2e {
namespace {

class KernelProfile : public PluginHost {};

// The DISABLED_ prefix keeps this out of an ordinary gtest pass; KernelProfileSwitch below names
// it to run in a child whose environment is already set.
TEST_F(KernelProfile, DISABLED_ChildReportsEachKernelOfTheFusedNode) {
  // Only the variable's presence counts, so one body checks both that the lines appear and that
  // they don't.
  const bool on = std::getenv("TARNEL_EXPECT_ON") != nullptr;
  ModelCase c = built("add_chain", {{"nodes", "3"}, {"shape", "[8]"}});
  ASSERT_FALSE(c.data_sets.empty());
  auto ours = our_session(c.model, /*exclusive=*/true);
  ASSERT_TRUE(ours) << ours.error();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ours->run(c.data_sets[0].inputs));
  auto report = plugin->function<void(FILE*)>("tarnel_kernel_profile_report");
  ASSERT_TRUE(report) << report.error();

  auto take = [&] {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    (**report)(out);
    // Closing comes before the copy because open_memstream settles text and size only on a flush
    // or close; the buffer is then the caller's to free.
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
  };
  // With the profile on, 3 Adds times 4 runs give the count of 12 searched for below.
  const std::string first = take();
  std::printf("%s", first.c_str());
  // Three Adds of [8] and [8] in one fused node, run four times.
  const bool adds = first.find("       12 ") != std::string::npos &&
                    first.find("Add f32[8] f32[8]\n") != std::string::npos;
  const bool binding = first.find("(binding) fused node of 3 from Add\n") != std::string::npos;
  EXPECT_EQ(adds, on);
  EXPECT_EQ(binding, on);
  // A report empties the table.
  EXPECT_EQ(take().find("Add f32"), std::string::npos);
}

TEST(KernelProfileSwitch, OnForExactlyOne) {
  for (const char* value : {"1", "0", "true"}) {
    tarnel_test::EnvChanges env{{"TARNEL_PROFILE_KERNELS", value}};
    // Only "1" sets the expectation, so "0" and "true" must both leave the report without these
    // lines.
    if (std::string(value) == "1") env.push_back({"TARNEL_EXPECT_ON", "1"});
    auto r = tarnel_test::run_test_in_child("KernelProfile.DISABLED_ChildReportsEachKernelOfTheFusedNode", env);
    EXPECT_TRUE(r.passed()) << value << "\n" << r.output;
  }
}

}  // namespace
}  // namespace tarnel_e2e
