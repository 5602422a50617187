// Budget and floor of the large-allocation cache: the environment, the
// control-group memory limits, /proc/meminfo and the floor calibration.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>

#include "ir/env_vars.h"
#include "ir/fault.h"
#include "memory_governor/large_alloc_cache.h"

namespace tarnel_memory_governor {

namespace {

// Serves both as the cap on a derived budget and as the budget used when no source can be read.
constexpr uint64_t kTwoGiB = uint64_t{1} << 31;
constexpr uint64_t kMaxCgroupLimit = (uint64_t{1} << 50) - 1;
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
constexpr const char* kCgroupMemory = "/sys/fs/cgroup/memory";

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Unlike
// std::isspace it does not depend on the locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Tokens separated by white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  // The tokens are views into `text`, so the text must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The piece after the last newline is kept even when empty: "a\n" gives "a" and "", and empty
    // text gives one empty line. Callers must therefore accept empty lines.
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Joined as strings because path's operator/ would drop the root when the right side is absolute.
// Trailing slashes go first, so "/" becomes "" and leaves the logical path unchanged, while
// "/tmp/x/" with "/proc/meminfo" gives "/tmp/x/proc/meminfo".
std::string below_root(const std::filesystem::path& root, const std::string& logical) {
  std::string r = root.string();
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + logical;
}

// The whole file as UTF-8 text, or nothing when it cannot be read as such.
std::optional<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  // Read until end of file instead of asking for the size first, since files under /proc commonly
  // report a size of 0.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; this is no failure, so try again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!tarnel_ir::env::is_utf8(out)) return std::nullopt;
  return out;
}

// An absent value means "no limit", not 0, so it never wins over a present one.
std::optional<uint64_t> min_opt(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A meminfo field in KiB, as bytes.
std::optional<uint64_t> meminfo_bytes(const std::vector<std::string_view>& lines, std::string_view field) {
  // The first line that starts with the field decides; if its number is missing or malformed, the
  // search ends with nothing. For example "MemTotal: 16384 kB" has "16384" as its second token and
  // gives 16777216 bytes.
  for (std::string_view line : lines) {
    if (!line.starts_with(field)) continue;
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 2) return std::nullopt;
    const auto kib = tarnel_ir::env::parse_unsigned(tokens[1]);
    if (!kib) return std::nullopt;
    // Saturates, because a wrapped product could turn a huge value into a tiny budget.
    return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
  }
  return std::nullopt;
}

// One eighth of the memory, capped at 2 GiB: 8 GiB gives 1 GiB, and from 16 GiB upwards the cap
// applies.
uint64_t budget_from(uint64_t bytes) { return std::min(bytes / 8, kTwoGiB); }

}  // namespace

namespace detail {

std::optional<uint64_t> read_limit_file(const std::filesystem::path& root, const std::string& directory,
                                        std::string_view file_name) {
  const auto text = read_text_file(below_root(root, directory + "/" + std::string(file_name)));
  if (!text) return std::nullopt;
  // Limit files end in a newline, so the text is trimmed before it is compared with "max" or
  // parsed.
  const std::string_view value = tarnel_ir::env::trim(*text);
  if (value == "max") return std::nullopt;
  const auto limit = tarnel_ir::env::parse_unsigned(value);
  // 0 and values of 1 PiB or more are what kernels report for "no limit".
  if (!limit || *limit == 0 || *limit > kMaxCgroupLimit) return std::nullopt;
  return limit;
}

// Visits each group directory from the mount point down to the process's own group, because a
// limit on a parent also binds its children. The line "0::/a/b" leads to /sys/fs/cgroup, then
// /sys/fs/cgroup/a, then /sys/fs/cgroup/a/b, and the smallest limit found is kept.
std::optional<uint64_t> resolve_cgroup_limit_at(const std::filesystem::path& root, const CgroupLimitReader& read) {
  std::optional<uint64_t> best;
  auto visit = [&](const std::string& dir) {
    // Both file names are tried in each directory, whichever hierarchy it belongs to; a file that
    // yields no limit leaves the minimum as it was.
    const auto v2 = read(dir, "memory.max");
    const auto v1 = read(dir, "memory.limit_in_bytes");
    best = min_opt(best, min_opt(v2, v1));
  };
  // An unreadable file counts as empty text: its single empty line is skipped and just the two
  // mount points below are visited.
  const std::string content = read_text_file(below_root(root, "/proc/self/cgroup")).value_or(std::string());
  for (std::string_view line : split_lines(content)) {
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    // Lines have the form id:controllers:path. Only the first two colons separate fields, so the
    // path itself may contain more.
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = line.substr(c2 + 1);

    std::string dir;
    // Id 0 with no controllers marks the unified (v2) hierarchy. Other lines matter only if their
    // controller list names memory.
    if (id == "0" && controllers.empty()) {
      dir = kCgroupRoot;
    } else {
      bool memory = false;
      size_t start = 0;
      for (;;) {
        const size_t comma = controllers.find(',', start);
        // Compares whole names between commas, so "cpu,memory" matches on its second entry but a
        // longer name that merely contains "memory" does not.
        if (controllers.substr(start, comma == std::string_view::npos ? comma : comma - start) == "memory") {
          memory = true;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (!memory) continue;
      dir = kCgroupMemory;
    }
    visit(dir);
    size_t start = 0;
    while (start <= path.size()) {
      const size_t slash = path.find('/', start);
      const std::string_view piece =
          path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      // Empty pieces come from leading, doubled or trailing slashes and add no directory.
      if (!piece.empty()) {
        dir += '/';
        dir += piece;
        visit(dir);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  // The mount points are visited even if no line led there. Visiting one twice changes nothing, as
  // only the minimum is kept.
  visit(kCgroupRoot);
  visit(kCgroupMemory);
  return best;
}

std::optional<uint64_t> cgroup_limit_bytes_at(const std::filesystem::path& root) {
  return resolve_cgroup_limit_at(root, [&root](const std::string& dir, std::string_view file) {
    return read_limit_file(root, dir, file);
  });
}

uint64_t default_budget_bytes_at(const std::filesystem::path& root) {
  // A number from the environment is taken as it stands, without the one-eighth share or the 2 GiB
  // cap; 0 therefore switches the cache off.
  if (const auto budget = tarnel_ir::env::number(tarnel_ir::env::kHostAllocCacheBytes)) return *budget;
  if (const auto limit = cgroup_limit_bytes_at(root)) return budget_from(*limit);
  const auto meminfo = read_text_file(below_root(root, "/proc/meminfo"));
  if (!meminfo) return kTwoGiB;
  const auto lines = split_lines(*meminfo);
  auto bytes = meminfo_bytes(lines, "MemAvailable:");
  // Falls back to the total when the available amount is absent or cannot be parsed.
  if (!bytes) bytes = meminfo_bytes(lines, "MemTotal:");
  return bytes ? budget_from(*bytes) : kTwoGiB;
}

}  // namespace detail

uint64_t default_budget_bytes() { return detail::default_budget_bytes_at("/"); }

std::optional<uint64_t> cgroup_limit_bytes() { return detail::cgroup_limit_bytes_at("/"); }

std::optional<uint64_t> resolve_cgroup_limit(const CgroupLimitReader& read) {
  return detail::resolve_cgroup_limit_at("/", read);
}

// Doubles the block size from 256 KiB and returns the first size whose median cost per page
// reaches the threshold. The time limit is checked between passes, so a single slow pass can still
// overrun it.
uint64_t calibrate_floor_bytes() {
  using Clock = std::chrono::steady_clock;
  constexpr uint64_t kFallback = uint64_t{32} << 20;
  constexpr uint64_t kPage = 4096;
  const auto start = Clock::now();
  auto out_of_time = [&] { return Clock::now() - start > std::chrono::milliseconds(50); };
  auto pass = [](uint64_t size) {
    void* block = ::operator new(size, std::align_val_t{64}, std::nothrow);
    // A failed allocation just ends the pass; calibration must not throw for lack of memory.
    if (block == nullptr) return;
    volatile unsigned char* bytes = static_cast<unsigned char*>(block);
    // One write per page makes the system back that page with memory, which is the cost being
    // measured. The volatile access keeps the writes from being optimised away.
    for (uint64_t off = 0; off < size; off += kPage) bytes[off] = 0x5A;
    ::operator delete(block, size, std::align_val_t{64});
  };

  for (uint64_t size = uint64_t{256} << 10;; size *= 2) {
    if (out_of_time()) return kFallback;
    pass(size);  // warm-up
    std::array<double, 5> times;
    for (double& t : times) {
      const auto t0 = Clock::now();
      pass(size);
      t = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      if (out_of_time()) return kFallback;
    }
    if (std::any_of(times.begin(), times.end(), [](double t) { return std::isnan(t); })) {
      tarnel_ir::fault("durations are never NaN");
    }
    std::sort(times.begin(), times.end());
    // After sorting, times[2] is the median of five, so up to two slow outliers do not count. At
    // 256 KiB there are 64 pages, so the median must reach 3840 ns.
    if (times[2] / static_cast<double>(size / kPage) >= 60.0) return size;
    // Checked after measuring: 128 MiB still goes on to 256 MiB, which is the last size tried.
    if (size > (uint64_t{128} << 20)) return kFallback;
  }
}

uint64_t calibrated_floor_bytes() {
  // A function-local static is initialised once even with concurrent first callers; the others
  // wait for the measurement.
  static const uint64_t floor = calibrate_floor_bytes();
  return floor;
}

}  // namespace tarnel_memory_governor
