// Decode attention over a key/value cache read where it lies, in its own
// element type (f32, or Float16/BFloat16 widened on the fly), for all query
// heads that share one KV head at once: each key and value row is read from
// memory once per step however many heads use it.
//
// A step's keys are cut into chunks whose bounds depend only on the visible
// range, never on the thread count; each chunk gives every head of the group
// its softmax state and unnormalised output (a DecodePartial and Dv f64
// values, as the split rows of sdpa.h), and combine_decode_partials merges
// them in chunk order. The result is therefore the same on any number of
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"

namespace tarnel_ep_cpu::kernels::sdpa {

// Element type of cache rows.
enum class KvType : uint8_t { F32, F16, BF16 };

inline size_t kv_type_size(KvType t) { return t == KvType::F32 ? 4 : 2; }

// The kernels of a head group, one set per element type. Key row t starts at
// element t * d of `keys`, value row t at t * dv of `values`.
struct GroupKernels {
  // scores[i * ld + t] = dot(q + i * d, key t) * scale for i < g, t < n. The
  // vector forms give, per head and key, the bits of RowKernels::dot_rows on
  // the widened rows; the portable form sums in element order.
  void (*scores)(const float* q, size_t g, const void* keys, size_t d, size_t n, float scale, float* scores, size_t ld);
  // out[i * dv + c] += w[i * ld + t] * value t [c] for i < g, t < n, in key
  // order, skipping every (head, key) whose weight is 0: a key of weight 0
  // adds nothing, even where its value is infinite or NaN. The vector forms
  // give the bits of RowKernels::accumulate_rows per head.
  void (*accumulate)(float* out, size_t g, const void* values, size_t dv, const float* w, size_t ld, size_t n);
};

// The portable kernels of each element type: the test oracle, and what runs
// on a CPU without AVX2 and FMA.
const GroupKernels& portable_group_kernels(KvType type);
// The AVX2/FMA (F16C for Float16) and AVX-512 forms; only valid on a CPU with
// those features.
const GroupKernels& avx2_group_kernels(KvType type);
const GroupKernels& avx512_group_kernels(KvType type);
// The widest the CPU has, unless a testing::ForcePortableRows is alive.
const GroupKernels& group_kernels(KvType type);

// One KV head's rows in place. When `lead_rows` is above 0, rows
// t < lead_rows are read from lead_keys/lead_values instead (row t at the
// same offset as in keys/values; sdpa_decode_group_partial only): a decode
// step whose present cache is still being filled reads the past rows where
// they came from. Rows t >= tail_first are f32 rows of tail_keys/tail_values
// (row t at row t - tail_first; sdpa_decode_group_partial only): a half
// cache's new rows as they were before narrowing, which is what the step
// attends to.
struct KvBlock {
  const void* keys = nullptr;
  const void* values = nullptr;
  KvType type = KvType::F32;
  const void* lead_keys = nullptr;
  const void* lead_values = nullptr;
  uint64_t lead_rows = 0;
  const float* tail_keys = nullptr;
  const float* tail_values = nullptr;
  uint64_t tail_first = UINT64_MAX;
};

// Keys [first, last) of one KV head against the G query heads ([G, D]
// contiguous) that read it: for head i its DecodePartial at
// partials[i * stride] (the chunk's largest score, f32 widened, and the f64
// sum of the f32 weights exp(score - max)) and its unnormalised output, Dv
// f64 values at partial_outs[i * stride * Dv]. A chunk without a score above
// -infinity is empty (-infinity, 0) unless one of its scores is NaN, which
// makes the head's partial NaN. `scratch` is the caller's buffer (grown as
// needed).
void sdpa_decode_group_partial(std::span<const float> queries, uint64_t group, const KvBlock& kv, uint64_t head_size,
                               uint64_t v_head_size, uint64_t first, uint64_t last, float scale,
                               std::optional<float> softcap, std::span<DecodePartial> partials, uint64_t stride,
                               std::span<double> partial_outs, std::vector<float>& scratch);

// Rows of one KV head that each see their own key range: row j ([D] at
// queries[j * D]) over keys [ranges[j].first, ranges[j].second), its
// DecodePartial at partials[j] and Dv f64 values at partial_outs[j * Dv],
// each row's bits those sdpa_decode_group_partial gives it alone over its
// range. The keys of the ranges' union are read once for all rows: scores
// outside a row's range are computed and dropped, and weigh 0 in the value
// sums, which skip such keys.
void sdpa_group_rows_partial(std::span<const float> queries, std::span<const std::pair<uint64_t, uint64_t>> ranges,
                             const KvBlock& kv, uint64_t head_size, uint64_t v_head_size, float scale,
                             std::optional<float> softcap, std::span<DecodePartial> partials,
                             std::span<double> partial_outs, std::vector<float>& scratch);

// sdpa_group_rows_partial's rows, each merged alone as combine_decode_partials
// merges one partial (no sink), straight into out_rows[j] (Dv values): a step
// of several positions takes each row's range as one chunk, and the f64
// partial sums and the merge's buffers were a tenth of its time.
void sdpa_group_rows(std::span<const float> queries, std::span<const std::pair<uint64_t, uint64_t>> ranges,
                     const KvBlock& kv, uint64_t head_size, uint64_t v_head_size, float scale,
                     std::optional<float> softcap, std::span<float* const> out_rows, std::vector<float>& scratch);

// Keys per chunk of a decode step: at least this many (the last chunk of a
// range takes the remainder up to twice as many).
inline constexpr uint64_t kDecodeChunkKeys = 256;

// The number of chunks of a visible range [start, end), fixed by the range
// alone: chunk c covers [start + c * kDecodeChunkKeys, ...), the last one up
// to end; at least one chunk, also for an empty range.
inline uint64_t decode_chunk_count(uint64_t start, uint64_t end) {
  const uint64_t n = end - start;
  return n < 2 * kDecodeChunkKeys ? 1 : n / kDecodeChunkKeys;
}

}  // namespace tarnel_ep_cpu::kernels::sdpa
