#include "ep_cpu/scheduling/topology/thread_cpus.h"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::decode_affinity {

namespace {

constexpr size_t kFirstMaskBytes = 128;
constexpr size_t kLastMaskBytes = 128 * 1024;

std::string os_error_text(int err) { return std::strerror(err); }

// The system's error number when the mask is refused.
std::expected<void, int> set_mask(std::span<const size_t> cpus, size_t top) {
  // No kernel accepts a mask this wide; refuse before allocating for it.
  if (top >= kLastMaskBytes * 8) return std::unexpected(EINVAL);
  // The highest CPU sets the length: CPU 70 needs 70 / 64 + 1 = 2 words and becomes bit 6 of the
  // second.
  std::vector<uint64_t> mask(top / 64 + 1, 0);
  for (size_t c : cpus) mask[c / 64] |= uint64_t{1} << (c % 64);
  if (sched_setaffinity(0, mask.size() * sizeof(uint64_t), reinterpret_cast<cpu_set_t*>(mask.data())) != 0) {
    return std::unexpected(errno);
  }
  system_files::testing::set_allowed_cpus(std::nullopt);  // the thread's mask is its own now
  return {};
}

}  // namespace

SchedulingResult<std::vector<size_t>> linux_thread_cpus() {
  if (const auto& fixed = system_files::testing::allowed_cpus()) {
    if (fixed->empty()) return std::unexpected(SchedulingError::affinity("sched_getaffinity returned an empty mask"));
    return *fixed;
  }
  for (size_t bytes = kFirstMaskBytes; bytes <= kLastMaskBytes; bytes *= 2) {
    std::vector<uint64_t> mask(bytes / sizeof(uint64_t), 0);
    if (sched_getaffinity(0, bytes, reinterpret_cast<cpu_set_t*>(mask.data())) != 0) {
      int err = errno;
      // EINVAL here means the buffer is smaller than the kernel's own mask, so a doubled one is
      // tried; other errors would not change with size.
      if (err == EINVAL) continue;
      return std::unexpected(SchedulingError::affinity("sched_getaffinity failed: " + os_error_text(err)));
    }
    std::vector<size_t> cpus;
    for (size_t w = 0; w < mask.size(); ++w) {
      // Clearing the lowest set bit each round visits only the set bits, in ascending order: bits
      // 1 and 3 of word 1 give CPUs 65 and 67. The loop test also keeps __builtin_ctzll from a
      // zero argument, for which it is undefined.
      for (uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
        cpus.push_back(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
      }
    }
    if (cpus.empty()) return std::unexpected(SchedulingError::affinity("sched_getaffinity returned an empty mask"));
    return cpus;
  }
  return std::unexpected(SchedulingError::affinity("sched_getaffinity kept rejecting the mask size"));
}

SchedulingResult<void> pin_current_thread_to_cpu(size_t cpu) {
  size_t one[1] = {cpu};
  auto r = set_mask(one, cpu);
  if (!r) {
    return std::unexpected(SchedulingError::affinity(
        tarnel_ir::cat("sched_setaffinity(cpu=", cpu, ") failed: ", os_error_text(r.error()))));
  }
  return {};
}

SchedulingResult<void> set_current_thread_affinity(std::span<const size_t> cpus) {
  if (cpus.empty()) return std::unexpected(SchedulingError::affinity("cannot set CPU affinity to an empty CPU set"));
  size_t top = 0;
  for (size_t c : cpus) top = std::max(top, c);
  auto r = set_mask(cpus, top);
  if (!r) {
    return std::unexpected(SchedulingError::affinity(
        tarnel_ir::cat("sched_setaffinity(cpus=", tarnel_ir::list_text(cpus), ") failed: ", os_error_text(r.error()))));
  }
  return {};
}

std::optional<size_t> current_cpu() {
  // The answer is a snapshot: unless the thread is pinned to one CPU, it may have moved by the
  // time the caller uses it.
  int c = sched_getcpu();
  if (c < 0) return std::nullopt;
  return static_cast<size_t>(c);
}

}  // namespace tarnel_ep_cpu::decode_affinity
