/*
 * Copies host bytes in one piece or in parallel chunks. plan_upload does only the arithmetic, from
 * a size, a threshold and a thread count; copy_host_bytes carries the plan out, so both must be
 * given the same n.
 */
#include "ep_cpu/host_copy.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu::host_copy {

uint64_t parse_parallel_min_bytes(std::optional<std::string_view> text) {
  if (!text) return kDefaultParallelMinBytes;
  return tarnel_ir::env::number_from(tarnel_ir::env::kHostCopyParallelMinBytes, *text).value_or(kDefaultParallelMinBytes);
}

uint64_t parallel_min_bytes() {
  // Initialised once, even under concurrent first calls; later changes to the environment have no
  // effect.
  static const uint64_t threshold = [] {
    std::optional<std::string> text = tarnel_ir::env::text(kParallelMinBytesVar);
    return parse_parallel_min_bytes(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }();
  return threshold;
}

CopyPlan plan_upload(uint64_t n, uint64_t threshold, size_t pool_threads) {
  if (threshold == 0 || n < threshold || n == 0) return {n, 1};
  const uint64_t c = std::min<uint64_t>(std::max<size_t>(pool_threads, 1), kMaxChunks);
  if (c < 2) return {n, 1};
  // Rounds up without the overflow n + c - 1 could cause. The count is then recomputed, as fewer
  // pieces may do: n = 5, c = 4 gives chunks of 2, so 3 of them.
  const uint64_t chunk = (n - 1) / c + 1;
  return {chunk, (n - 1) / chunk + 1};
}

void copy_host_bytes(void* dst, const void* src, uint64_t n, const CopyPlan& plan) {
  if (n == 0) return;
  if (plan.chunks <= 1) {
    std::memcpy(dst, src, n);
    return;
  }
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  general_pool::execute([&] {
    // One task per chunk: the chunks are few and large.
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<uint64_t>(0, plan.chunks, 1),
        [&](const oneapi::tbb::blocked_range<uint64_t>& r) {
          for (uint64_t i = r.begin(); i < r.end(); ++i) {
            const uint64_t begin = i * plan.chunk_bytes;
            // The last chunk is cut to what remains. A plan with too many chunks for n would make
            // n - begin wrap.
            std::memcpy(d + begin, s + begin, std::min(plan.chunk_bytes, n - begin));
          }
        },
        oneapi::tbb::simple_partitioner());
  });
}

}  // namespace tarnel_ep_cpu::host_copy
