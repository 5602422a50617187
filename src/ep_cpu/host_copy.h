// Copies of host bytes for the CPU provider: large uploads are cut into at
// most eight chunks copied in parallel on the general thread pool, to use the
// memory bandwidth of several cores; smaller ones are one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ir/env_vars.h"

namespace tarnel_ep_cpu::host_copy {

inline constexpr const char* kParallelMinBytesVar = tarnel_ir::env::c_name(tarnel_ir::env::kHostCopyParallelMinBytes);
inline constexpr uint64_t kDefaultParallelMinBytes = *tarnel_ir::env::kHostCopyParallelMinBytes.fallback;
inline constexpr size_t kMaxChunks = 8;

// The threshold a variable's text gives: trimmed unsigned decimal with an
// optional "+", else the 4 MiB default. 0 turns the parallel path off.
uint64_t parse_parallel_min_bytes(std::optional<std::string_view> text);

// The threshold of this process, read from the environment on first use.
uint64_t parallel_min_bytes();

// How an upload of n bytes is cut: `chunks` pieces of `chunk_bytes` (the last
// one shorter); one piece means a single sequential copy.
struct CopyPlan {
  uint64_t chunk_bytes = 0;
  uint64_t chunks = 1;
  bool operator==(const CopyPlan&) const = default;
};
CopyPlan plan_upload(uint64_t n, uint64_t threshold, size_t pool_threads);

// Copies n bytes (the ranges must not overlap) by `plan`; returns when every
// chunk is done.
void copy_host_bytes(void* dst, const void* src, uint64_t n, const CopyPlan& plan);

}  // namespace tarnel_ep_cpu::host_copy
