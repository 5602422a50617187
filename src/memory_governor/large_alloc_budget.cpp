// Budget and floor of the large-allocation cache: the environment, the
// control-group memory limits, /proc/meminfo and the floor calibration.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>

#include "ir/fault.h"
#include "memory_governor/large_alloc_cache.h"

namespace tarnel_memory_governor {

namespace {

constexpr uint64_t kTwoGiB = uint64_t{1} << 31;
constexpr uint64_t kMaxCgroupLimit = (uint64_t{1} << 50) - 1;
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
constexpr const char* kCgroupMemory = "/sys/fs/cgroup/memory";

// Decodes the code point starting at text[i] of valid UTF-8; sets len.
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  const int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x7F >> (n + 1));
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  len = static_cast<size_t>(n);
  return cp;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tokens separated by Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    size_t len = 1;
    const bool ws = is_unicode_whitespace(decode_at(text, i, len));
    if (ws && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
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
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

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
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!detail::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<uint64_t> min_opt(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A meminfo field in KiB, as bytes.
std::optional<uint64_t> meminfo_bytes(const std::vector<std::string_view>& lines, std::string_view field) {
  for (std::string_view line : lines) {
    if (!line.starts_with(field)) continue;
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 2) return std::nullopt;
    const auto kib = detail::parse_trimmed_number(tokens[1]);
    if (!kib) return std::nullopt;
    return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
  }
  return std::nullopt;
}

uint64_t budget_from(uint64_t bytes) { return std::min(bytes / 8, kTwoGiB); }

}  // namespace

namespace detail {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      n = 2;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    char32_t cp = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 1;
    if (!is_unicode_whitespace(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    if (!is_unicode_whitespace(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> parse_trimmed_number(std::string_view text) {
  return parse_unsigned_decimal(trim_unicode_whitespace(text));
}

std::optional<uint64_t> read_limit_file(const std::filesystem::path& root, const std::string& directory,
                                        std::string_view file_name) {
  const auto text = read_text_file(below_root(root, directory + "/" + std::string(file_name)));
  if (!text) return std::nullopt;
  const std::string_view value = trim_unicode_whitespace(*text);
  if (value == "max") return std::nullopt;
  const auto limit = parse_unsigned_decimal(value);
  // 0 and values of 1 PiB or more are what kernels report for "no limit".
  if (!limit || *limit == 0 || *limit > kMaxCgroupLimit) return std::nullopt;
  return limit;
}

std::optional<uint64_t> resolve_cgroup_limit_at(const std::filesystem::path& root, const CgroupLimitReader& read) {
  std::optional<uint64_t> best;
  auto visit = [&](const std::string& dir) {
    const auto v2 = read(dir, "memory.max");
    const auto v1 = read(dir, "memory.limit_in_bytes");
    best = min_opt(best, min_opt(v2, v1));
  };
  const std::string content = read_text_file(below_root(root, "/proc/self/cgroup")).value_or(std::string());
  for (std::string_view line : split_lines(content)) {
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = line.substr(c2 + 1);

    std::string dir;
    if (id == "0" && controllers.empty()) {
      dir = kCgroupRoot;
    } else {
      bool memory = false;
      size_t start = 0;
      for (;;) {
        const size_t comma = controllers.find(',', start);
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
      if (!piece.empty()) {
        dir += '/';
        dir += piece;
        visit(dir);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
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
  if (const char* v = std::getenv("ZENDRA_HOST_ALLOC_CACHE_BYTES"); v != nullptr && is_valid_utf8(v)) {
    if (const auto budget = parse_trimmed_number(v)) return *budget;
  }
  if (const auto limit = cgroup_limit_bytes_at(root)) return budget_from(*limit);
  const auto meminfo = read_text_file(below_root(root, "/proc/meminfo"));
  if (!meminfo) return kTwoGiB;
  const auto lines = split_lines(*meminfo);
  auto bytes = meminfo_bytes(lines, "MemAvailable:");
  if (!bytes) bytes = meminfo_bytes(lines, "MemTotal:");
  return bytes ? budget_from(*bytes) : kTwoGiB;
}

}  // namespace detail

uint64_t default_budget_bytes() { return detail::default_budget_bytes_at("/"); }

std::optional<uint64_t> cgroup_limit_bytes() { return detail::cgroup_limit_bytes_at("/"); }

std::optional<uint64_t> resolve_cgroup_limit(const CgroupLimitReader& read) {
  return detail::resolve_cgroup_limit_at("/", read);
}

uint64_t calibrate_floor_bytes() {
  using Clock = std::chrono::steady_clock;
  constexpr uint64_t kFallback = uint64_t{32} << 20;
  constexpr uint64_t kPage = 4096;
  const auto start = Clock::now();
  auto out_of_time = [&] { return Clock::now() - start > std::chrono::milliseconds(50); };
  auto pass = [](uint64_t size) {
    void* block = ::operator new(size, std::align_val_t{64}, std::nothrow);
    if (block == nullptr) return;
    volatile unsigned char* bytes = static_cast<unsigned char*>(block);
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
    if (times[2] / static_cast<double>(size / kPage) >= 60.0) return size;
    if (size > (uint64_t{128} << 20)) return kFallback;
  }
}

uint64_t calibrated_floor_bytes() {
  static const uint64_t floor = calibrate_floor_bytes();
  return floor;
}

}  // namespace tarnel_memory_governor
