// main() of the test programs that load the host library.
//
// The host keeps threads of its own running while the process's static
// destructors run at exit, and those threads can read objects the destructors
// have already freed (seen under AddressSanitizer as a use-after-free inside
// the host, after every test passed). These programs therefore leave through
// _Exit once the results are written; under the sanitizer the leak check that
// exit would have run is done first. The test code is compiled once for both
// passes, so the check is found at run time: the sanitizer's runtime defines
// it, a plain build leaves the weak reference empty.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace tarnel_host_harness {

[[noreturn]] inline void run_tests_and_leave(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) rc = 1;
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace tarnel_host_harness
