// main() of the test programs that load the host library.
//
// The host keeps threads of its own running while the process's static
// destructors run at exit, and those threads can read objects the destructors
// have already freed (seen under AddressSanitizer as a use-after-free inside
// the host, after every test passed). These programs therefore leave through
// _Exit once the results are written; under the sanitizer the leak check that
// exit would have run is done first.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tarnel_host_harness {

[[noreturn]] inline void run_tests_and_leave(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) rc = 1;
#endif
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace tarnel_host_harness
