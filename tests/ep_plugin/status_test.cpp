// Host statuses, host texts and the library pin.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "ep_plugin/pin.h"
#include "ep_plugin/status.h"
#include "ep_plugin/text.h"
#include "fake_host.h"
#include "ir/fault.h"

namespace tarnel_ep_plugin::testing {
namespace {

TEST(HostStatus, CodesTextsAndTheMissingTable) {
  {
    // The host sits in its own block, so its destructor has run before the start-up check below
    // asks for the current table.
    FakeHost host;
    StatusText fail = take(status::fail_status("Compute: boom"));
    EXPECT_EQ(fail.code, ort::ORT_FAIL);
    EXPECT_EQ(fail.message, "Compute: boom");
    StatusText arg = take(status::status_with_code(ort::ORT_INVALID_ARGUMENT, "Compile: graphs pointer is null"));
    EXPECT_EQ(arg.code, ort::ORT_INVALID_ARGUMENT);
    // The view is built with its length, as a bare literal would end at the NUL. A text with a NUL
    // inside is replaced whole, not cut to "a".
    EXPECT_EQ(take(status::fail_status(std::string_view("a\0b", 3))).message, "unknown error");
    // Here the table is present but its entry for creating a status is null, which is a separate
    // path from having no table at all.
    host.api.CreateStatus = nullptr;
    EXPECT_EQ(status::fail_status("x"), nullptr);
  }
  // The table pointer is shared state, so it is put back for the tests that follow. EXPECT_EQ does
  // not leave the test on failure, so the restore still runs.
  const ort::OrtApi* saved = status::host_api();
  status::set_host_api(nullptr);
  EXPECT_EQ(status::fail_status("before start-up"), nullptr);
  status::set_host_api(saved);
}

TEST(HostStatus, ACaughtFaultKeepsItsReason) {
  FakeHost host;
  struct Case {
    const char* what;
    std::function<void()> fault;
    // The reason follows a colon only when there is one: an empty what() or a thrown int leaves
    // just the callback name and "internal panic".
    std::string message;
  } cases[] = {
      {"project fault", [] { tarnel_ir::fault("node count exceeds u32"); },
       "GetCapability: internal panic: node count exceeds u32"},
      {"library exception", [] { throw std::bad_alloc(); }, "GetCapability: internal panic: std::bad_alloc"},
      {"empty text", [] { throw std::runtime_error(""); }, "GetCapability: internal panic"},
      {"no exception type", [] { throw 7; }, "GetCapability: internal panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StatusText st = take(guard_callback("GetCapability", [&]() -> ort::OrtStatus* {
      c.fault();
      return nullptr;
    }));
    EXPECT_EQ(st.code, ort::ORT_FAIL);
    EXPECT_EQ(st.message, c.message);
  }
}

TEST(HostText, InvalidSequencesBecomeReplacementCharacters) {
  // These three bytes are U+FFFD in UTF-8. The expected counts differ by input: the cut-off E2 82
  // gives one replacement, the surrogate ED A0 80 gives one for each of its three bytes.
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
  // pin() is asked after pin_once() and has to give the same outcome again.
  EXPECT_EQ(pin::pin(), pin::PinOutcome::NotDynamicallyLoaded);
  EXPECT_EQ(pin::to_string(pin::PinOutcome::Failed), "Failed");
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
