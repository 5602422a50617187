// Host statuses, host texts and the library pin.
#include <gtest/gtest.h>

#include "ep_plugin/pin.h"
#include "ep_plugin/status.h"
#include "ep_plugin/text.h"
#include "fake_host.h"

namespace tarnel_ep_plugin::testing {
namespace {

TEST(HostStatus, CodesTextsAndTheMissingTable) {
  {
    FakeHost host;
    StatusText fail = take(status::fail_status("Compute: boom"));
    EXPECT_EQ(fail.code, ort::ORT_FAIL);
    EXPECT_EQ(fail.message, "Compute: boom");
    StatusText arg = take(status::status_with_code(ort::ORT_INVALID_ARGUMENT, "Compile: graphs pointer is null"));
    EXPECT_EQ(arg.code, ort::ORT_INVALID_ARGUMENT);
    EXPECT_EQ(take(status::fail_status(std::string_view("a\0b", 3))).message, "unknown error");
    host.api.CreateStatus = nullptr;
    EXPECT_EQ(status::fail_status("x"), nullptr);
  }
  const ort::OrtApi* saved = status::host_api();
  status::set_host_api(nullptr);
  EXPECT_EQ(status::fail_status("before start-up"), nullptr);
  status::set_host_api(saved);
}

TEST(HostText, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                    // a truncated sequence is one replacement
      {"\xED\xA0\x80", r + r + r},        // surrogates are not UTF-8
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
  EXPECT_EQ(lossy_c_str(nullptr), "");
}

TEST(LibraryPin, AnExecutableHasNothingToPin) {
  // These tests link the binding statically, so the code lies in the
  // executable itself.
  EXPECT_EQ(pin::pin_once(), pin::PinOutcome::NotDynamicallyLoaded);
  EXPECT_EQ(pin::pin(), pin::PinOutcome::NotDynamicallyLoaded);
  EXPECT_EQ(pin::to_string(pin::PinOutcome::Failed), "Failed");
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
