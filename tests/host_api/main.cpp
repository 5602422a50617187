/*
 * Hands the command-line arguments to the harness's test runner.
 */
#include "host_harness/host_test_main.h"

int main(int argc, char** argv) { tarnel_host_harness::run_tests_and_leave(argc, argv); }
