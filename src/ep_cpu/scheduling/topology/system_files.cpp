#include "ep_cpu/scheduling/topology/system_files.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ir/env.h"

namespace tarnel_ep_cpu::system_files {

namespace {
std::filesystem::path& root_cell() {
  static std::filesystem::path r = "/";
  return r;
}
std::optional<std::vector<size_t>>& allowed_cell() {
  thread_local std::optional<std::vector<size_t>> cpus;
  return cpus;
}
thread_local std::string tls_thread_name;
}  // namespace

std::filesystem::path root() { return root_cell(); }
std::filesystem::path cpu_dir() { return root_cell() / "sys/devices/system/cpu"; }
std::filesystem::path node_dir() { return root_cell() / "sys/devices/system/node"; }

void testing::set_root(std::filesystem::path r) { root_cell() = std::move(r); }
void testing::set_allowed_cpus(std::optional<std::vector<size_t>> cpus) { allowed_cell() = std::move(cpus); }
const std::optional<std::vector<size_t>>& testing::allowed_cpus() { return allowed_cell(); }

std::vector<size_t> parse_cpu_list(std::string_view text, std::optional<size_t> max_span) {
  using tarnel_ir::env::parse_unsigned;
  using tarnel_ir::env::trim;
  std::vector<size_t> out;
  text = trim(text);
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      size_t dash = piece.find('-');
      if (dash == std::string_view::npos) {
        if (auto v = parse_unsigned(piece)) out.push_back(static_cast<size_t>(*v));
      } else {
        auto lo = parse_unsigned(trim(piece.substr(0, dash)));
        auto hi = parse_unsigned(trim(piece.substr(dash + 1)));
        // Checking the order first keeps the unsigned difference from wrapping. The difference is
        // one less than the CPU count, so with a bound of 4 the range 0-3 passes and 0-4 is
        // skipped.
        if (lo && hi && *lo <= *hi && (!max_span || *hi - *lo < *max_span)) {
          // The end is tested after the push, because a condition of c <= *hi would stay true for
          // ever if *hi were the largest 64-bit value.
          for (uint64_t c = *lo;; ++c) {
            out.push_back(static_cast<size_t>(c));
            if (c == *hi) break;
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  // Failed reads in a row after which the rest of the folder counts as
  // unreadable: a fault that passes is read past, one that persists would
  // otherwise be retried for ever.
  constexpr int kFailuresInARow = 8;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  int failures = 0;
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno unchanged at the end,
    // so only a cleared errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno == 0 || ++failures == kFailuresInARow) break;
      continue;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // Names gathered before a persistent failure are still returned, so a listing can be partial.
  return names;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file yields an empty string, which callers can tell from none.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

size_t available_parallelism_or_zero() {
  // One mask query for the library: the thread-CPU list (which also honours
  // the tests' stand-in mask); the online count only when it fails.
  if (auto cpus = decode_affinity::linux_thread_cpus()) return cpus->size();
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void set_current_thread_name(std::string_view name) {
  tls_thread_name.assign(name);
  // pthread_setname_np refuses names over 15 bytes plus the terminator instead of cutting them,
  // and it needs a terminated string, which a string_view does not promise.
  std::string os(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_thread_name() { return tls_thread_name; }

long current_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace tarnel_ep_cpu::system_files
