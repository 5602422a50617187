/*
 * Finds, builds and loads ONNX test cases, each a directory with a model.onnx and numbered data
 * sets of input and output tensors. build_model makes a temporary directory, build_model_into has
 * the Python helper script write a model into a directory, and load_test_case reads the result
 * back. Requests go first to one long-lived Python process reached over a pair of pipes, and to a
 * freshly spawned process when that one gives no answer. The server object is shared by the whole
 * process and serves one request at a time under its mutex.
 */
#include "host_harness/models.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "host_harness/tensor_files.h"
#include "ir/text.h"
#include "ir/try.h"

#ifndef TARNEL_MODELS_DIR
#error "the build passes the model helper directory as TARNEL_MODELS_DIR"
#endif
#ifndef TARNEL_PYTHON
#error "the build passes the Python interpreter as TARNEL_PYTHON"
#endif

extern char** environ;

namespace tarnel_host_harness {

using tarnel_ir::cat;
namespace fs = std::filesystem;

// The shared_ptr is the directory's owner: the tree is deleted when the last copy goes away, so
// whoever still needs the files must hold one.
HostResult<std::shared_ptr<TempDir>> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / cat(prefix, "XXXXXX")).string();
  // mkdtemp replaces the six X's inside pattern itself, so after success pattern holds the real
  // path.
  if (!mkdtemp(pattern.data()))
    return std::unexpected(
        HostError::harness("TempDir", cat("mkdtemp(", pattern, "): ", std::strerror(errno))));
  return std::shared_ptr<TempDir>(new TempDir(pattern));
}

TempDir::~TempDir() {
  const char* keep = std::getenv("TARNEL_KEEP_TEST_MODELS");
  if (keep && std::string_view(keep) == "1") {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// The number after `prefix` in a file or directory name, e.g. 3 for
// "input_3.pb" with prefix "input_" and suffix ".pb".
std::optional<int> numbered(const std::string& name, std::string_view prefix, std::string_view suffix) {
  // The strict size test demands at least one character between prefix and suffix, and keeps the
  // two from overlapping. "input_.pb" has 9 characters, equal to 6 + 3, and is rejected;
  // "input_3.pb" has 10 and leaves "3".
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(digits);
}

// Entries of `dir` matching prefix<N>suffix, in order of N.
std::vector<fs::path> numbered_entries(const fs::path& dir, std::string_view prefix,
                                       std::string_view suffix) {
  std::vector<std::pair<int, fs::path>> found;
  std::error_code ec;
  // A directory that cannot be opened sets ec and yields the end iterator, so the result is an
  // empty list, not an error.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (auto n = numbered(e.path().filename().string(), prefix, suffix)) found.emplace_back(*n, e.path());
  // Sorting on the parsed number puts input_2.pb before input_10.pb, which sorting by name would
  // reverse. The position in a DataSet depends on this order.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

}  // namespace

// Only model.onnx is required: a directory without data sets loads with data_sets empty. Tensors
// are read into memory here, while the model is kept as a path, so the directory must outlive its
// use.
HostResult<ModelCase> load_test_case(const fs::path& dir) {
  ModelCase c;
  c.dir = dir;
  c.model = dir / "model.onnx";
  std::error_code ec;
  if (!fs::exists(c.model, ec))
    return std::unexpected(HostError::harness("load_test_case", cat("no model.onnx in ", dir.string())));
  for (const fs::path& set_dir : numbered_entries(dir, "test_data_set_", "")) {
    DataSet ds;
    for (const fs::path& p : numbered_entries(set_dir, "input_", ".pb"))
      ds.inputs.push_back(TARNEL_TRY(read_tensor_proto(p)));
    for (const fs::path& p : numbered_entries(set_dir, "output_", ".pb"))
      ds.outputs.push_back(TARNEL_TRY(read_tensor_proto(p)));
    c.data_sets.push_back(std::move(ds));
  }
  return c;
}

fs::path onnx_node_test_dir(std::string_view test) {
  return fs::path("/usr/share/libonnx-testdata/data/node") / test;
}

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One Python process per test process that builds every model of it
// (build_model.py --serve): starting Python and importing numpy and onnx
// costs more than building most test models. When it cannot be started or
// stops answering, each model is built by a process of its own again.
class ModelServer {
 public:
  struct Reply {
    int status;
    std::string output;
  };

  static ModelServer& get() {
    static ModelServer server;
    return server;
  }

  // The script's answer to `args` (its arguments after the script name), or
  // nothing when the server cannot serve.
  std::optional<Reply> build(const std::vector<std::string>& args) {
    // Held from the request through the whole reply, since both pipes carry one conversation and
    // concurrent callers would mix their bytes.
    std::lock_guard lock(mu_);
    if (broken_ || (pid_ < 0 && !start())) return std::nullopt;
    std::string request = "[";
    for (size_t i = 0; i < args.size(); ++i) request += cat(i ? ", " : "", json_string(args[i]));
    request += "]\n";
    std::optional<Reply> reply;
    if (write_all(request)) reply = read_reply();
    // A failed exchange may leave part of a reply in the pipe, so the server is never used again
    // in this process.
    if (!reply) broken_ = true;
    return reply;
  }

 private:
  bool start() {
    int to[2], from[2];
    // Close-on-exec keeps these descriptors out of every spawned child; the server gets only the
    // copies duplicated onto its stdin and stdout.
    if (pipe2(to, O_CLOEXEC) != 0) return broken_ = true, false;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return broken_ = true, false;
    }
    const std::string script = (fs::path(TARNEL_MODELS_DIR) / "build_model.py").string();
    std::vector<std::string> args = {TARNEL_PYTHON, "-B", script, "--serve"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept from[1] open, a read after the server's death
    // would block instead of reporting end of file.
    close(to[0]);
    close(from[1]);
    if (rc != 0) {
      close(to[1]);
      close(from[0]);
      return broken_ = true, false;
    }
    pid_ = pid;
    to_ = to[1];
    from_ = from[0];
    return true;
  }

  // A server that has died must not take the test process with it: SIGPIPE
  // is held back for the write and a pending one discarded.
  bool write_all(const std::string& data) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask changes for this thread only. A SIGPIPE raised by write goes to the writing thread,
    // so it stays pending here until it is collected below.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    bool ok = true;
    for (size_t done = 0; ok && done < data.size();) {
      const ssize_t n = write(to_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        ok = false;
      }
    }
    if (!ok) {
      const timespec zero{};
      // The zero timeout makes this a poll: it takes a pending SIGPIPE, or returns at once if the
      // write failed for another reason. It must run before the old mask is restored, which would
      // deliver the signal.
      sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  bool read_byte(char& c) {
    for (;;) {
      const ssize_t n = read(from_, &c, 1);
      if (n == 1) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  // A reply is a header line with status and byte count, then exactly that many bytes of output.
  // "0 5" and a newline, for example, means status 0 followed by 5 bytes. The header is read
  // bytewise so that nothing past the newline is consumed.
  std::optional<Reply> read_reply() {
    std::string head;
    for (char c; read_byte(c) && c != '\n';) head += c;
    int status = 0;
    size_t length = 0;
    if (std::sscanf(head.c_str(), "%d %zu", &status, &length) != 2) return std::nullopt;
    std::string output(length, '\0');
    for (size_t done = 0; done < length;) {
      const ssize_t n = read(from_, output.data() + done, length - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        return std::nullopt;
      }
    }
    return Reply{status, std::move(output)};
  }

  std::mutex mu_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool broken_ = false;
};

}  // namespace

HostResult<ModelCase> build_model_into(const fs::path& given_dir, const std::string& name,
                                       const ModelParams& params) {
  std::error_code ec;
  // The server's working directory is the one it started in.
  const fs::path dir = fs::absolute(given_dir, ec);
  const std::string script = (fs::path(TARNEL_MODELS_DIR) / "build_model.py").string();
  std::vector<std::string> args = {TARNEL_PYTHON, "-B", script, name, "--out", dir.string()};
  for (const auto& [k, v] : params) args.push_back(cat(k, "=", v));
  // Needed before either route runs: the fallback opens build.log in this directory.
  fs::create_directories(dir, ec);
  auto command_text = [&] {
    std::string command;
    for (const auto& a : args) command += cat(command.empty() ? "" : " ", a);
    return command;
  };
  // Skips the interpreter, -B and the script path, which the running server already has. A nonzero
  // status is a final answer and is not retried in a separate process.
  if (auto reply = ModelServer::get().build(std::vector<std::string>(args.begin() + 3, args.end()))) {
    if (reply->status != 0)
      return std::unexpected(HostError::harness("build_model", cat(command_text(), " failed:\n", reply->output)));
    return load_test_case(dir);
  }

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path log = dir / "build.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the addopen: actions run in order, and stderr has to copy stdout once it points at
  // the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number directly, so rc and not errno is passed to strerror.
  if (rc != 0)
    return std::unexpected(
        HostError::harness("build_model", cat("cannot start ", args[0], ": ", std::strerror(rc))));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string output;
    if (auto bytes = read_file_bytes(log)) output.assign(bytes->begin(), bytes->end());
    return std::unexpected(HostError::harness("build_model", cat(command_text(), " failed:\n", output)));
  }
  return load_test_case(dir);
}

HostResult<ModelCase> build_model(const std::string& name, const ModelParams& params) {
  auto dir = TARNEL_TRY(TempDir::create(cat("tarnel-model-", name, "-")));
  auto c = TARNEL_TRY(build_model_into(dir->path(), name, params));
  // Ties the temporary directory's life to the returned case. On an earlier error return, dir is
  // the last owner and the directory goes with it.
  c.owner = std::move(dir);
  return c;
}

}  // namespace tarnel_host_harness
