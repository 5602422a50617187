// Optional timing of the dequantized-weight builds (ZENDRA_PROFILE_MM): each
// timed build writes one "[mm_prepack] phase=..." line to standard error with
// the running totals, so a user can see what first executions spend on
// expanding weights.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel_ep_cpu::kernels::matmul_nbits::mm_profile {

// ZENDRA_PROFILE_MM, read once: on unless unset, not UTF-8, or "" or "0"
// after trimming.
bool enabled();
bool enabled_rule(std::optional<std::string_view> text);

// Process totals of the timed builds; they only grow, and only while
// profiling is on.
extern std::atomic<uint64_t> PREPACK_NS;
extern std::atomic<uint64_t> PREPACK_CALLS;
extern std::atomic<uint64_t> PREPACK_BYTES;

// Adds one build of `ns` nanoseconds and `bytes` packed weight bytes to the
// totals and returns its line (without the line feed).
std::string record(std::string_view phase, uint64_t ns, uint64_t bytes);

// record(), then the line on standard error.
void write_record_line(std::string_view phase, uint64_t ns, uint64_t bytes);

// Runs build(); when profiling is on, times it (a failed build too), records
// it and writes the line.
template <class Build>
auto timed(std::string_view phase, uint64_t bytes, Build&& build) -> decltype(build()) {
  if (!enabled()) return build();
  const auto start = std::chrono::steady_clock::now();
  auto result = build();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  write_record_line(phase, static_cast<uint64_t>(ns.count()), bytes);
  return result;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::mm_profile
