// How many threads single-token decoding may use, from ZENDRA_CPU_DECODE_THREADS.
//
// Two readings of the same variable, both with the raw (untrimmed) number
// parse and both queried afresh on every call:
//   - configured_decode_threads: the dedicated decode pool's width (none means
//     no decode pool), with a default that grows with the CPU count;
//   - decode_thread_budget: the explicit budget only, which sizes the task pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "ir/env_vars.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

inline constexpr const char* kDecodeThreadsVar = tarnel_ir::env::c_name(tarnel_ir::env::kDecodeThreads);

// When non-zero, stands in for ZENDRA_CPU_DECODE_THREADS in every reading of
// the decode thread count (width, budget, persistent width, process bound).
// Nothing in the library writes it.
extern std::atomic<size_t> decode_threads_override;

// Width of the dedicated decode pool; none when the variable is "0".
std::optional<size_t> configured_decode_threads();

// The explicit budget, not capped at the CPU count; none without one.
std::optional<size_t> decode_thread_budget();

// Default width for n available CPUs: min(8, n, ceil(log2 n) + 1).
size_t default_decode_width(size_t n);

// Both readings from explicit inputs: the override (0 = none), the variable's
// text (none when unset or not UTF-8) and the CPU count n.
struct DecodeThreadsReading {
  std::optional<size_t> width;
  std::optional<size_t> budget;
  bool operator==(const DecodeThreadsReading&) const = default;
};
DecodeThreadsReading read_decode_threads(size_t override_value, const std::optional<std::string>& text, size_t n);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
