// Runs one test of the current test binary in a fresh process, with its own
// environment. Used for behaviour that is fixed once per process (environment
// cells, the process pools) and for tests that change the thread's CPU mask.
//
// The child test is written as a DISABLED_ test, so the normal run skips it;
// the parent test starts it explicitly and checks that it ran and passed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnel_test {

struct ChildResult {
  int exit_code = -1;
  std::string output;
  bool passed() const { return exit_code == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos; }
};

// Environment changes for the child: a value sets the variable, none unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the DISABLED_ test `test_name` ("Suite.DISABLED_Name") of this binary in
// a new process and returns its exit code and combined output.
inline ChildResult run_test_in_child(const std::string& test_name, const EnvChanges& env = {}) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // The child runs the one test its filter names: a shard of the parent's
    // run (GoogleTest's sharding variables) would leave it nothing to run.
    bool replaced = name.starts_with("GTEST_SHARD") || name == "GTEST_TOTAL_SHARDS";
    for (const auto& [k, v] : env) replaced = replaced || k == name;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (v) env_strings.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

  int fds[2];
  ChildResult result;
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.output = std::string("posix_spawn failed: ") + std::strerror(rc);
    return result;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tarnel_test
