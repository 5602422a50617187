/*
 * Picks the decode thread count: a nonzero override wins, then the environment variable, then a
 * default grown from the available parallelism, all read afresh on each call.
 */
#include "ep_cpu/scheduling/pools/decode_budget.h"

#include <algorithm>

#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

std::atomic<size_t> decode_threads_override{0};

size_t default_decode_width(size_t n) {
  // Ends as log2 of n rounded up: n = 6 gives 3, so the width is min(8, 6, 4) = 4.
  size_t log2_ceil = 0;
  while ((size_t{1} << log2_ceil) < n && log2_ceil < 63) ++log2_ceil;
  return std::min({size_t{8}, n, log2_ceil + 1});
}

DecodeThreadsReading read_decode_threads(size_t override_value, const std::optional<std::string>& text, size_t n) {
  if (override_value != 0) return {std::min(override_value, n), override_value};
  size_t d = default_decode_width(n);
  if (!text) return {d, std::nullopt};
  auto k = tarnel_ir::env::number_from(tarnel_ir::env::kDecodeThreads, *text);
  if (!k) return {d, std::nullopt};
  // An explicit 0 yields no width, whereas unset or rejected text yields the default.
  if (*k == 0) return {std::nullopt, std::nullopt};
  size_t v = static_cast<size_t>(*k);
  // Only the width is capped: 12 with n = 8 gives {8, 12}.
  return {std::min(v, n), v};
}

namespace {
DecodeThreadsReading read_now() {
  return read_decode_threads(decode_threads_override.load(std::memory_order_relaxed),
                             tarnel_ir::env::text(kDecodeThreadsVar), system_files::available_parallelism());
}
}  // namespace

std::optional<size_t> configured_decode_threads() { return read_now().width; }

std::optional<size_t> decode_thread_budget() { return read_now().budget; }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
