// Every environment variable the library reads, in one table: its name, how
// its text is parsed, its default and when it is read. Readers name their
// variable through the constants below and parse it with the readers here,
// so a variable cannot be spelled or parsed differently in two places; the
// README's table of variables is checked against this one by a test.
//
// Rules (env.h holds the shared pieces):
//   - Switch: the text (trimmed first where `trimmed`, compared without ASCII
//     case where `any_case`) matching one of `words` gives `words_give`, any
//     other text the opposite, an unset variable `unset_gives`;
//   - Presence: on when the variable is set at all, even to "";
//   - Number: an unsigned decimal with at most one leading "+", digits only,
//     within 64 bits, trimmed first where `trimmed`; an unset or unparsable
//     value gives `fallback` where the variable has a fixed one, else its
//     reader's computed default;
//   - Text: a mode or a path, handed as it is to its reader, which parses it.
// A value that is not valid UTF-8 reads as unset (Presence excepted).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ir/env.h"

namespace tarnel_ir::env {

enum class Kind : uint8_t { Switch, Presence, Number, Text };

struct Variable {
  std::string_view name;
  Kind kind = Kind::Text;
  bool trimmed = false;
  bool any_case = false;
  std::span<const std::string_view> words = {};
  bool words_give = true;
  bool unset_gives = false;
  std::optional<uint64_t> fallback = std::nullopt;
  // The default as the README states it; a Number with a fallback states
  // the fallback (see shown_default), a Switch "on" or "off".
  std::string_view default_text = {};
  // When the variable is read, as the README states it.
  std::string_view read = {};
};

namespace detail {

constexpr Variable switch_var(std::string_view name, std::span<const std::string_view> words, bool words_give,
                              bool unset_gives, bool trimmed, bool any_case, std::string_view read) {
  return {name, Kind::Switch, trimmed, any_case, words, words_give, unset_gives, std::nullopt, {}, read};
}
constexpr Variable number_var(std::string_view name, bool trimmed, std::optional<uint64_t> fallback,
                              std::string_view default_text, std::string_view read) {
  return {name, Kind::Number, trimmed, false, {}, true, false, fallback, default_text, read};
}
constexpr Variable text_var(std::string_view name, std::string_view default_text, std::string_view read) {
  return {name, Kind::Text, false, false, {}, true, false, std::nullopt, default_text, read};
}
constexpr Variable presence_var(std::string_view name, std::string_view read) {
  return {name, Kind::Presence, false, false, {}, true, false, std::nullopt, "unset", read};
}

inline constexpr std::string_view kOne[] = {"1"};
inline constexpr std::string_view kZero[] = {"0"};
inline constexpr std::string_view kZeroOrEmpty[] = {"", "0"};
inline constexpr std::string_view kZeroOff[] = {"0", "off"};
inline constexpr std::string_view kZeroFalseOff[] = {"0", "false", "off"};
inline constexpr std::string_view kOneTrueOn[] = {"1", "true", "on"};
inline constexpr std::string_view kOneOnYesTrue[] = {"1", "on", "yes", "true"};
inline constexpr std::string_view kWorkerProfileWords[] = {"1", "on", "On", "true", "TRUE", "True"};
inline constexpr std::string_view kEightBitActOff[] = {"0", "f32", "off", "fp32", "false"};

// On for exactly "1", nothing trimmed: the project's plain switch.
constexpr Variable plain_switch(std::string_view name, std::string_view read) {
  return switch_var(name, kOne, true, false, false, false, read);
}

}  // namespace detail

inline constexpr Variable kVariables[] = {
    // Scheduling and the decode pools.
    detail::number_var("ZENDRA_CPU_TASK_THREADS", false, std::nullopt,
                       "one per allowed physical core, at least min(CPUs, 8), at most the CPUs", "task pool creation"),
    detail::number_var("ZENDRA_CPU_DECODE_THREADS", false, std::nullopt, "no budget",
                       "provider initialisation and pool creation"),
    detail::text_var("ZENDRA_CPU_DECODE_AFFINITY", "unset", "provider initialisation and pool creation"),
    detail::text_var("ZENDRA_CPU_DECODE_PLACEMENT", "\"compact\"", "provider initialisation and pool creation"),
    detail::text_var("ZENDRA_CPU_DECODE_PERSISTENT_POOL", "off", "pool creation"),
    detail::text_var("ZENDRA_CPU_DECODE_SCHEDULE", "work stealing on one NUMA node, else fixed", "pool creation"),
    detail::number_var("ZENDRA_CPU_DECODE_BLOCKTIME_US", true, 500, {}, "once"),
    detail::number_var("ZENDRA_CPU_DECODE_DISPATCHER_YIELDS", true, 128, {}, "once"),
    detail::switch_var("ZENDRA_CPU_DECODE_DISPATCHER_PIN", detail::kOneOnYesTrue, true, false, true, true, "once"),
    detail::number_var("ZENDRA_CPU_DECODE_STEAL_TILES_PER_WORKER", true, std::nullopt, "automatic", "once"),
    detail::switch_var("ZENDRA_CPU_DECODE_WORKER_PROFILE", detail::kWorkerProfileWords, true, false, true, false,
                       "pool creation"),
    detail::text_var("ZENDRA_CPU_DECODE_CHUNK_PERMUTATION", "identity", "pool creation"),
    detail::presence_var("VORQ_CALIB_DEBUG", "every diagnostic"),
    detail::plain_switch("VORQ_CPU_DISPATCH_LEDGER", "once"),
    // Memory and element access.
    detail::text_var("VORQ_CPU_GEMM_BACKEND", "automatic", "every run"),
    detail::number_var("ZENDRA_HOST_ALLOC_CACHE_BYTES", true, std::nullopt,
                       "1/8 of the cgroup limit or of available memory, at most 2 GiB", "every cache creation"),
    detail::number_var("ZENDRA_HOST_ALLOC_CACHE_FLOOR_BYTES", true, std::nullopt, "calibrated",
                       "every cache creation"),
    detail::number_var("ZENDRA_HOST_COPY_PARALLEL_MIN_BYTES", true, uint64_t{4} << 20, {}, "once"),
    // The host binding.
    detail::switch_var("ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM", detail::kOneOnYesTrue, true, false, true, true, "every claim"),
    detail::switch_var("ZENDRA_PLUGIN_CLAIM_MS_DOMAIN", detail::kOneOnYesTrue, true, false, true, true, "every claim"),
    detail::plain_switch("ZENDRA_PLUGIN_TRANSFER_TRACE", "once"),
    detail::text_var("ZENDRA_PLUGIN_TRANSFER_TRACE_FILE", "unset", "every trace line"),
    detail::plain_switch("VORQ_EP_WORKSPACE_TRACE", "once"),
    // The matrix kernels.
    detail::switch_var("ZENDRA_CPU_MM_HALF_GEMV", detail::kZeroOff, false, true, true, true, "once"),
    detail::switch_var("ZENDRA_CPU_MM_HALF_GEBP", detail::kZeroOff, false, true, true, true, "once"),
    detail::switch_var("ZENDRA_CPU_MM_INT4_GEBP", detail::kZeroOff, false, true, true, true, "every execution"),
    detail::switch_var("ZENDRA_CPU_MM_INT8_GEBP", detail::kZeroOff, false, true, true, true, "every execution"),
    detail::switch_var("ZENDRA_CPU_MM_INT4_PREFILL", detail::kZeroOff, false, true, true, true, "every execution"),
    detail::switch_var("ZENDRA_CPU_MM_INT4_NBLK", detail::kZeroOff, false, true, true, true, "every execution"),
    detail::switch_var("ZENDRA_CPU_DISABLE_INT4_SIMD", detail::kZeroOrEmpty, false, false, true, false, "once"),
    detail::switch_var("ZENDRA_CPU_8BIT_ACT", detail::kEightBitActOff, false, true, true, true, "once"),
    detail::number_var("ZENDRA_CPU_8BIT_ACT_QGROUP", true, 32, {}, "once"),
    detail::switch_var("ZENDRA_PROFILE_MM", detail::kZeroOrEmpty, false, false, true, false, "once"),
    detail::number_var("ZENDRA_CPU_BLOCK_QUANT_CACHE_BYTES", true, uint64_t{256} << 20, {}, "once"),
    detail::number_var("ZENDRA_CPU_QGEMM_FUSED_ROWS", true, 8, {}, "once"),
    // Attention, mixture of experts, Einsum and the graph passes.
    detail::switch_var("ZENDRA_ATTENTION_SPLIT", detail::kZeroFalseOff, false, true, true, true, "once"),
    detail::switch_var("ZENDRA_GQA_GROUP_FUSED", detail::kOneTrueOn, true, true, true, true, "once"),
    detail::number_var("ZENDRA_GQA_GROUP_FUSED_MIN_KV_BYTES", true, std::nullopt, "unset", "once"),
    detail::number_var("ZENDRA_MOE_GROUPED_MIN_WORK", true, 300000000, {}, "every MoE execution"),
    detail::plain_switch("ZENDRA_WEIGHT_OFFLOAD", "every QMoE kernel creation"),
    detail::switch_var("ZENDRA_WEIGHT_OFFLOAD_PREFETCH", detail::kZero, false, true, false, false,
                       "every QMoE kernel creation"),
    detail::number_var("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES", false, std::nullopt, "unset", "every expert lease"),
    detail::presence_var("ZENDRA_QMOE_ROUTE_DUMP", "every routed row"),
    detail::text_var("VORQ_CPU_EINSUM_MODE", "\"optimized\"", "every Einsum kernel creation"),
    detail::plain_switch("ZENDRA_PROJECTION_FUSION", "every pass-list build"),
    detail::plain_switch("TARNEL_SIBLING_MERGE", "every pass-list build"),
    // Measuring: tools of the benchmarks and tests.
    detail::text_var("TARNEL_CPU_TIER", "unset", "once"),
    detail::plain_switch("TARNEL_PROFILE_KERNELS", "once"),
    detail::text_var("TARNEL_LOOP_TIMELINE", "unset", "once"),
};

namespace detail {
// The table's row of `name`; a name the table lacks does not compile.
consteval const Variable& find(std::string_view name) {
  for (const Variable& v : kVariables) {
    if (v.name == name) return v;
  }
  throw "environment variable missing from kVariables";
}
}  // namespace detail

inline constexpr const Variable& kTaskThreads = detail::find("ZENDRA_CPU_TASK_THREADS");
inline constexpr const Variable& kDecodeThreads = detail::find("ZENDRA_CPU_DECODE_THREADS");
inline constexpr const Variable& kDecodeAffinity = detail::find("ZENDRA_CPU_DECODE_AFFINITY");
inline constexpr const Variable& kDecodePlacement = detail::find("ZENDRA_CPU_DECODE_PLACEMENT");
inline constexpr const Variable& kDecodePersistentPool = detail::find("ZENDRA_CPU_DECODE_PERSISTENT_POOL");
inline constexpr const Variable& kDecodeSchedule = detail::find("ZENDRA_CPU_DECODE_SCHEDULE");
inline constexpr const Variable& kDecodeBlocktimeUs = detail::find("ZENDRA_CPU_DECODE_BLOCKTIME_US");
inline constexpr const Variable& kDecodeDispatcherYields = detail::find("ZENDRA_CPU_DECODE_DISPATCHER_YIELDS");
inline constexpr const Variable& kDecodeDispatcherPin = detail::find("ZENDRA_CPU_DECODE_DISPATCHER_PIN");
inline constexpr const Variable& kDecodeStealTilesPerWorker =
    detail::find("ZENDRA_CPU_DECODE_STEAL_TILES_PER_WORKER");
inline constexpr const Variable& kDecodeWorkerProfile = detail::find("ZENDRA_CPU_DECODE_WORKER_PROFILE");
inline constexpr const Variable& kDecodeChunkPermutation = detail::find("ZENDRA_CPU_DECODE_CHUNK_PERMUTATION");
inline constexpr const Variable& kCalibDebug = detail::find("VORQ_CALIB_DEBUG");
inline constexpr const Variable& kDispatchLedger = detail::find("VORQ_CPU_DISPATCH_LEDGER");
inline constexpr const Variable& kGemmBackend = detail::find("VORQ_CPU_GEMM_BACKEND");
inline constexpr const Variable& kHostAllocCacheBytes = detail::find("ZENDRA_HOST_ALLOC_CACHE_BYTES");
inline constexpr const Variable& kHostAllocCacheFloorBytes = detail::find("ZENDRA_HOST_ALLOC_CACHE_FLOOR_BYTES");
inline constexpr const Variable& kHostCopyParallelMinBytes = detail::find("ZENDRA_HOST_COPY_PARALLEL_MIN_BYTES");
inline constexpr const Variable& kPartialGpuClaim = detail::find("ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM");
inline constexpr const Variable& kClaimMsDomain = detail::find("ZENDRA_PLUGIN_CLAIM_MS_DOMAIN");
inline constexpr const Variable& kTransferTrace = detail::find("ZENDRA_PLUGIN_TRANSFER_TRACE");
inline constexpr const Variable& kTransferTraceFile = detail::find("ZENDRA_PLUGIN_TRANSFER_TRACE_FILE");
inline constexpr const Variable& kWorkspaceTrace = detail::find("VORQ_EP_WORKSPACE_TRACE");
inline constexpr const Variable& kMmHalfGemv = detail::find("ZENDRA_CPU_MM_HALF_GEMV");
inline constexpr const Variable& kMmHalfGebp = detail::find("ZENDRA_CPU_MM_HALF_GEBP");
inline constexpr const Variable& kMmInt4Gebp = detail::find("ZENDRA_CPU_MM_INT4_GEBP");
inline constexpr const Variable& kMmInt8Gebp = detail::find("ZENDRA_CPU_MM_INT8_GEBP");
inline constexpr const Variable& kMmInt4Prefill = detail::find("ZENDRA_CPU_MM_INT4_PREFILL");
inline constexpr const Variable& kMmInt4Nblk = detail::find("ZENDRA_CPU_MM_INT4_NBLK");
inline constexpr const Variable& kDisableInt4Simd = detail::find("ZENDRA_CPU_DISABLE_INT4_SIMD");
inline constexpr const Variable& kEightBitAct = detail::find("ZENDRA_CPU_8BIT_ACT");
inline constexpr const Variable& kEightBitActQgroup = detail::find("ZENDRA_CPU_8BIT_ACT_QGROUP");
inline constexpr const Variable& kProfileMm = detail::find("ZENDRA_PROFILE_MM");
inline constexpr const Variable& kBlockQuantCacheBytes = detail::find("ZENDRA_CPU_BLOCK_QUANT_CACHE_BYTES");
inline constexpr const Variable& kQgemmFusedRows = detail::find("ZENDRA_CPU_QGEMM_FUSED_ROWS");
inline constexpr const Variable& kAttentionSplit = detail::find("ZENDRA_ATTENTION_SPLIT");
inline constexpr const Variable& kGqaGroupFused = detail::find("ZENDRA_GQA_GROUP_FUSED");
inline constexpr const Variable& kGqaGroupFusedMinKvBytes = detail::find("ZENDRA_GQA_GROUP_FUSED_MIN_KV_BYTES");
inline constexpr const Variable& kMoeGroupedMinWork = detail::find("ZENDRA_MOE_GROUPED_MIN_WORK");
inline constexpr const Variable& kWeightOffload = detail::find("ZENDRA_WEIGHT_OFFLOAD");
inline constexpr const Variable& kWeightOffloadPrefetch = detail::find("ZENDRA_WEIGHT_OFFLOAD_PREFETCH");
inline constexpr const Variable& kWeightOffloadHostBytes = detail::find("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES");
inline constexpr const Variable& kQmoeRouteDump = detail::find("ZENDRA_QMOE_ROUTE_DUMP");
inline constexpr const Variable& kEinsumMode = detail::find("VORQ_CPU_EINSUM_MODE");
inline constexpr const Variable& kProjectionFusion = detail::find("ZENDRA_PROJECTION_FUSION");
inline constexpr const Variable& kSiblingMerge = detail::find("TARNEL_SIBLING_MERGE");
inline constexpr const Variable& kCpuTier = detail::find("TARNEL_CPU_TIER");
inline constexpr const Variable& kProfileKernels = detail::find("TARNEL_PROFILE_KERNELS");
inline constexpr const Variable& kLoopTimeline = detail::find("TARNEL_LOOP_TIMELINE");

// The name as a C string (every name is a literal, so it ends in a NUL).
constexpr const char* c_name(const Variable& v) { return v.name.data(); }

// The variable's text: none when unset or not valid UTF-8.
std::optional<std::string> text(const Variable& v);
// The variable's bytes as they are (null when unset), for readers that judge
// them themselves.
const char* raw(const Variable& v);

// A Switch or Presence read now, or its rule applied to a given text (none:
// unset).
bool on(const Variable& v);
bool on_from(const Variable& v, std::optional<std::string_view> text);

// A Number read now, or its rule applied to a given text: none when unset or
// unparsable (the fallback is the caller's: see number_or_fallback).
std::optional<uint64_t> number(const Variable& v);
std::optional<uint64_t> number_from(const Variable& v, std::string_view text);
// The number, or the table's fallback when unset or unparsable; a variable
// without a fallback is a fault.
uint64_t number_or_fallback(const Variable& v);
uint64_t fallback_of(const Variable& v);

// The default column of the README's table: the fallback for a Number that
// has one ("4 MiB" for whole mebibytes, else decimal), "on" or "off" for a
// Switch, else default_text.
std::string shown_default(const Variable& v);

}  // namespace tarnel_ir::env
