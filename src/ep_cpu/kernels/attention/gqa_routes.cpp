// GroupQueryAttention's attention routes. A decode step (one query position)
// reads each KV head's cache once for all query heads of its group, in key
// chunks fixed by the cache length, so that the workers share long caches
// and the result is the same on any number of threads; steps with several
// query positions run in units of a few positions of a group's heads, each
// row over its own range. Also the tuning switches and the output writes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/attention/gqa_internal.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/scheduling/decode/decode_numa.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ir/env_vars.h"
#include "ir/half.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

namespace env = tarnel_ir::env;
namespace nb = matmul_nbits;
using sdpa::DecodePartial;

namespace {

// Steps with fewer rows x T x D multiply-adds stay on the calling thread.
constexpr uint64_t kParallelWork = 163840;
// A decode step that moves its past rows into the present outputs goes
// parallel from this many moved bytes, whatever its arithmetic: the move
// reads and writes each row once from the shared cache, at one core's pace.
constexpr uint64_t kParallelMoveBytes = 65536;

Tuning read_tuning() {
  Tuning t;
  t.split_enabled = env::on(env::kAttentionSplit);
  t.fusion_enabled = env::on(env::kGqaGroupFused);
  t.fused_min_kv_bytes = env::number(env::kGqaGroupFusedMinKvBytes);
  return t;
}

// The kept tuning; a re-read for tests swaps in a new record and keeps the
// old ones alive, since executions may still hold them.
struct TuningCell {
  std::mutex mu;
  std::vector<std::unique_ptr<Tuning>> all;
  std::atomic<const Tuning*> current{nullptr};
};
TuningCell& tuning_cell() {
  static TuningCell cell;
  return cell;
}

struct RowPlace {
  uint64_t b, h, s, start, end;
};

// Row r of [B, N, S]: its batch, head, position and visible keys.
RowPlace place_row(const AttentionArgs& a, uint64_t r) {
  const Bhsd& q = *a.query;
  const uint64_t b = r / (q.heads * q.seq), h = (r / q.seq) % q.heads, s = r % q.seq;
  const uint64_t pos = a.seq->offset[b] + s;
  const uint64_t w = a.local_window > 0 ? static_cast<uint64_t>(a.local_window) : 0;
  const uint64_t start = w > 0 && pos + 1 >= w ? pos + 1 - w : 0;
  return {b, h, s, start, pos + 1};
}

// The cache rows of KV head g of batch b; with past rows pending, those are
// read from the past inputs.
sdpa::KvBlock kv_block(const AttentionArgs& a, uint64_t b, uint64_t g) {
  const uint64_t D = a.query->head_size, P = a.present_length;
  const uint64_t at = (b * a.kv_heads + g) * P * D * sdpa::kv_type_size(a.kv_type);
  sdpa::KvBlock kv{static_cast<const char*>(a.keys) + at, static_cast<const char*>(a.values) + at, a.kv_type};
  if (a.pending) {
    const uint64_t past_at = (b * a.kv_heads + g) * a.pending->capacity * D;
    const uint64_t es = sdpa::kv_type_size(a.pending->type);
    kv.lead_keys = static_cast<const char*>(a.pending->keys) + past_at * es;
    kv.lead_values = static_cast<const char*>(a.pending->values) + past_at * es;
    kv.lead_rows = a.seq->past[b];
  }
  if (a.fresh_keys != nullptr) {
    const uint64_t L = a.fresh_keys->seq, fresh_at = (b * a.kv_heads + g) * L * D;
    kv.tail_keys = a.fresh_keys->data.data() + fresh_at;
    kv.tail_values = a.fresh_values->data.data() + fresh_at;
    kv.tail_first = a.seq->past[b];
  }
  return kv;
}

// Moves past rows [first, last) of KV head g of batch b (those below the
// batch's past length) into the present outputs, by plain stores: stores
// that bypass the caches each went all the way to memory, and on a decoder
// layer's step at eight threads the calling thread spent some 5 us more on
// them than on the plain copy (at one thread they cost the same).
void move_past_rows(const AttentionArgs& a, uint64_t b, uint64_t g, uint64_t first, uint64_t last) {
  const PendingPast& pp = *a.pending;
  const uint64_t D = a.query->head_size, end = std::min(last, a.seq->past[b]);
  if (first >= end) return;
  const uint64_t block = b * a.kv_heads + g, es = sdpa::kv_type_size(pp.type);
  const uint64_t from = (block * pp.capacity + first) * D * es, to = (block * a.present_length + first) * D * es;
  const uint64_t count = (end - first) * D;
  copy_cache_elements(pp.type, static_cast<const char*>(pp.keys) + from, count,
                      static_cast<char*>(pp.present_keys) + to);
  copy_cache_elements(pp.type, static_cast<const char*>(pp.values) + from, count,
                      static_cast<char*>(pp.present_values) + to);
}

// The past rows a decode step moves into the present outputs, in bytes.
uint64_t moved_past_bytes(const AttentionArgs& a) {
  if (!a.pending) return 0;
  uint64_t rows = 0;
  for (uint64_t p : a.seq->past) rows += p;  // each within its cache, so no overflow
  return sat_mul(sat_mul(sat_mul(rows, a.kv_heads), a.query->head_size), 2 * sdpa::kv_type_size(a.pending->type));
}

std::optional<float> softcap_of(const AttentionArgs& a) {
  return a.softcap != 0.0f ? std::optional<float>(a.softcap) : std::nullopt;
}

std::span<const float> query_row(const AttentionArgs& a, uint64_t r, uint64_t count = 1) {
  const uint64_t D = a.query->head_size;
  return std::span<const float>(a.query->data).subspan(r * D, count * D);
}

// Where row r ([B, N, S] order) goes in the output layout [B, S, N, D].
uint64_t out_offset(const AttentionArgs& a, uint64_t r) {
  const Bhsd& q = *a.query;
  const uint64_t b = r / (q.heads * q.seq), h = (r / q.seq) % q.heads, s = r % q.seq;
  return ((b * q.seq + s) * q.heads + h) * q.head_size;
}

// Narrows a row into a Float16 or BFloat16 buffer from element `at` on.
void narrow_row(std::span<const float> row, DataType type, void* dst, uint64_t at) {
  if (type == DataType::Float16) {
    dtype::narrow_f16_slice_into(row, std::span<tarnel_ir::f16>(static_cast<tarnel_ir::f16*>(dst) + at, row.size()));
    return;
  }
  auto* y = static_cast<tarnel_ir::bf16*>(dst) + at;
  if (static const bool avx2 = has_isa(IsaTier::Avx2); avx2) {
    dtype::bf16x::narrow(row.data(), row.size(), y);
  } else {
    for (size_t i = 0; i < row.size(); ++i) y[i] = tarnel_ir::bf16::from_f32(row[i]);
  }
}

std::vector<float>& thread_scores() {
  thread_local std::vector<float> scores;
  return scores;
}

// Merges a row's chunk states into its output; the sink, when given, joins
// the maximum and the denominator as one more state and adds no value.
void merge_row(const AttentionArgs& a, uint64_t h, std::span<const DecodePartial> parts,
               std::span<const double> outs, std::span<float> out) {
  const uint64_t D = a.query->head_size;
  if (!a.sinks) {
    sdpa::combine_decode_partials(parts, outs, D, out);
    return;
  }
  std::vector<DecodePartial> with_sink(parts.begin(), parts.end());
  with_sink.push_back({static_cast<double>((*a.sinks)[h]), 1.0});
  std::vector<double> sink_outs(outs.begin(), outs.end());
  sink_outs.resize(with_sink.size() * D, 0.0);
  sdpa::combine_decode_partials(with_sink, sink_outs, D, out);
}

// Rows of a step with several query positions, each over its whole visible
// range as one chunk. The query heads of a KV head's group read the same
// keys, and neighbouring positions nearly the same, so with fusion on a unit
// of kUnitPositions positions of all heads of a group reads each key and
// value row of its ranges' union once for all its rows (with fusion off a
// unit is one row); the group kernels give every row the bits it has alone.
void per_row(const AttentionArgs& a, uint64_t rows, uint64_t work, std::span<float> out) {
  constexpr uint64_t kUnitPositions = 4;
  const Bhsd& q = *a.query;
  const uint64_t N = q.heads, S = q.seq, D = q.head_size, group = N / a.kv_heads;
  const bool fused = group_fusion_enabled();
  const uint64_t heads = fused && group >= 2 ? group : 1;  // query heads per unit
  const uint64_t positions = fused ? kUnitPositions : 1;   // positions per unit
  const uint64_t blocks = (S + positions - 1) / positions;  // position blocks per head block
  const uint64_t units = rows / S / heads * blocks;
  auto unit = [&](uint64_t u) {
    // Unit u: positions [s0, s0 + P) of query heads [h0, h0 + heads) of one
    // batch; its rows position-major. A later position reads more keys, so
    // the blocks of a head block go first, last, second, second to last...:
    // the pool hands each thread a run of consecutive units, and in
    // position order the thread with a head block's late half had three
    // times the work of the one with its early half.
    const uint64_t i = u % blocks, bh = u / blocks;
    const uint64_t s0 = (i % 2 == 0 ? i / 2 : blocks - 1 - i / 2) * positions;
    const uint64_t P = std::min(positions, S - s0);
    const uint64_t b = bh / (N / heads), h0 = bh % (N / heads) * heads;
    const uint64_t r0 = (b * N + h0) * S + s0;  // row of (h0, s0)
    thread_local std::vector<float> queries;
    thread_local std::vector<double> po;
    thread_local std::vector<DecodePartial> parts;
    thread_local std::vector<std::pair<uint64_t, uint64_t>> ranges;
    queries.resize(P * heads * D);
    po.resize(P * heads * D);
    parts.resize(P * heads);
    ranges.resize(P * heads);
    for (uint64_t j = 0; j < P * heads; ++j) {
      const RowPlace p = place_row(a, r0 + (j % heads) * S + j / heads);
      ranges[j] = {p.start, p.end};
      a.layout->query_row(p.b, p.h, p.s, a.query_rotation, queries.data() + j * D);
    }
    // A half output 0 takes the unit's rows from f32 rows of its own: a
    // whole f32 output was megabytes of fresh memory, then narrowed on the
    // calling thread after the parallel attention.
    thread_local std::vector<float> half_rows;
    if (a.out_half != nullptr) half_rows.resize(P * heads * D);
    auto row_out = [&](uint64_t j) {
      return a.out_half != nullptr ? std::span<float>(half_rows).subspan(j * D, D)
                                   : out.subspan(out_offset(a, r0 + (j % heads) * S + j / heads), D);
    };
    if (!a.sinks) {
      thread_local std::vector<float*> rows_out;
      rows_out.resize(P * heads);
      for (uint64_t j = 0; j < P * heads; ++j) rows_out[j] = row_out(j).data();
      sdpa::sdpa_group_rows(queries, ranges, kv_block(a, b, h0 / group), D, D, a.scale, softcap_of(a), rows_out,
                            thread_scores());
    } else {
      sdpa::sdpa_group_rows_partial(queries, ranges, kv_block(a, b, h0 / group), D, D, a.scale, softcap_of(a), parts,
                                    po, thread_scores());
      for (uint64_t j = 0; j < P * heads; ++j) {
        merge_row(a, h0 + j % heads, std::span<const DecodePartial>(parts).subspan(j, 1),
                  std::span<const double>(po).subspan(j * D, D), row_out(j));
      }
    }
    if (a.out_half == nullptr) return;
    for (uint64_t j = 0; j < P * heads; ++j) {
      narrow_row(row_out(j), a.out_half_type, a.out_half, out_offset(a, r0 + (j % heads) * S + j / heads));
    }
  };
  if (units >= 2 && work >= kParallelWork) {
    nb::decode_parallel_index_tasks(units, [&](size_t u) { unit(u); });
    return;
  }
  for (uint64_t u = 0; u < units; ++u) unit(u);
}

// One query position per batch: every (batch, KV head) block's visible keys
// cut into chunks by their length alone, each chunk of each block one task
// that serves all query heads of the block's group (or one head, with fusion
// off), then every row merged from its chunks in order.
void decode_chunks(const AttentionArgs& a, uint64_t work, std::span<float> att) {
  const Bhsd& q = *a.query;
  const uint64_t B = q.batch, N = q.heads, D = q.head_size, Nk = a.kv_heads, group = N / Nk;
  const uint64_t window = a.local_window > 0 ? static_cast<uint64_t>(a.local_window) : 0;
  const uint64_t traffic_len = window > 0 && window < a.total_length ? window : a.total_length;
  const bool fused = group >= 2 && group_fusion_enabled() && group_fusion_pays_for_traffic(traffic_len, D, D);
  const uint64_t heads = fused ? group : 1;  // query heads per unit
  const uint64_t units = B * N / heads;
  // Unit u: batch u / (N / heads), query heads from (u % (N / heads)) * heads;
  // its chunk states lie head by head from base[u], chunk by chunk.
  std::vector<uint64_t> base(units + 1, 0), task_base(units + 1, 0);
  std::vector<RowPlace> place(units);
  bool split = false;
  for (uint64_t u = 0; u < units; ++u) {
    place[u] = place_row(a, u * heads);
    const uint64_t chunks =
        attention_split_enabled() ? sdpa::decode_chunk_count(place[u].start, place[u].end) : 1;
    split |= chunks > 1;
    task_base[u + 1] = task_base[u] + chunks;
    base[u + 1] = base[u] + chunks * heads;
  }
  if (fused) counters().group_fused_calls.fetch_add(1, std::memory_order_relaxed);
  if (split) counters().attention_split_count.fetch_add(1, std::memory_order_relaxed);
  std::vector<DecodePartial> parts(base[units]);
  // The chunks' value sums in a buffer the calling thread keeps between
  // steps: a fresh one (a quarter megabyte at past 2048) came from the
  // system, zeroed and faulted in on the calling thread before the loop, a
  // fifth of an eight-thread step. Every slot is written by its chunk before
  // a merge reads it. A nested call on this thread finds the buffer taken
  // and makes its own.
  thread_local std::vector<double> kept_outs;
  std::vector<double> outs = std::move(kept_outs);
  if (outs.size() < base[units] * D) outs.resize(base[units] * D);
  const uint64_t tasks = task_base[units];
  // A unit's rows are merged by the task that finishes its last chunk, so
  // the merges overlap the other units' chunks instead of trailing the loop
  // on the calling thread; the merge reads the same states in the same order
  // wherever it runs.
  std::vector<std::atomic<uint32_t>> finished(units);
  auto merge_unit = [&](uint64_t u) {
    const uint64_t chunks = task_base[u + 1] - task_base[u];
    for (uint64_t i = 0; i < heads; ++i) {
      const uint64_t r = u * heads + i, at = base[u] + i * chunks;
      merge_row(a, r % N, std::span<const DecodePartial>(parts).subspan(at, chunks),
                std::span<const double>(outs).subspan(at * D, chunks * D), att.subspan(out_offset(a, r), D));
    }
  };
  // The attention reads the past rows from the past inputs, not from the
  // present outputs, so the move is a task of its own when the pool has a
  // thread for it beside every attention task: a decoder layer's step at
  // past 127 had four tasks of a 64 KB move then the attention on eight
  // threads, and each waited on the move's cold reads and stores. With
  // fewer threads one unit of each group moves the chunk's past rows first,
  // at the pace of a plain copy, and the attention then finds them in this
  // core's caches.
  const bool parallel = tasks >= 2 && (work >= kParallelWork || moved_past_bytes(a) >= kParallelMoveBytes);
  const bool own_moves = parallel && a.pending && general_width() >= 2 * tasks;
  auto chunk_of = [&](size_t i) {
    const uint64_t u = static_cast<uint64_t>(std::upper_bound(task_base.begin(), task_base.end(), i) -
                                             task_base.begin()) - 1;
    const uint64_t c = i - task_base[u], chunks = task_base[u + 1] - task_base[u];
    const RowPlace& p = place[u];
    const uint64_t first = p.start + c * sdpa::kDecodeChunkKeys;
    const uint64_t last = c + 1 == chunks ? p.end : first + sdpa::kDecodeChunkKeys;
    return std::tuple{u, c, chunks, first, last};
  };
  auto task = [&](size_t i) {
    if (i >= tasks) {
      const auto [u, c, chunks, first, last] = chunk_of(i - tasks);
      if (place[u].h % group == 0) move_past_rows(a, place[u].b, place[u].h / group, first, last);
      return;
    }
    const auto [u, c, chunks, first, last] = chunk_of(i);
    const RowPlace& p = place[u];
    if (a.pending && !own_moves && p.h % group == 0) move_past_rows(a, p.b, p.h / group, first, last);
    sdpa::sdpa_decode_group_partial(query_row(a, u * heads, heads), heads, kv_block(a, p.b, p.h / group), D, D,
                                    first, last, a.scale, softcap_of(a),
                                    std::span<DecodePartial>(parts).subspan(base[u] + c), chunks,
                                    std::span<double>(outs).subspan((base[u] + c) * D), thread_scores());
    if (finished[u].fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) merge_unit(u);
  };
  if (parallel) {
    nb::decode_parallel_index_tasks(own_moves ? 2 * tasks : tasks, task);
  } else {
    for (uint64_t i = 0; i < tasks; ++i) task(i);
  }
  kept_outs = std::move(outs);
}

Result<void> write_decode_output(const TensorMut& out, std::span<const float> values) {
  if (out.dtype == DataType::Float32 && out.is_contiguous()) {
    TARNEL_TRY(out.validate());
    if (out.numel() != values.size()) {
      return tarnel_ep_api::fail(tarnel_ir::cat("GroupQueryAttention: output element count ", out.numel(),
                                                " does not match produced ", values.size()));
    }
    if (!values.empty()) std::memcpy(out.bytes(), values.data(), values.size_bytes());
    return {};
  }
  return dtype::write_dense_f32_narrow(kOp, out, values);
}

}  // namespace

const Tuning& tuning() {
  TuningCell& cell = tuning_cell();
  if (const Tuning* t = cell.current.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(cell.mu);
  if (const Tuning* t = cell.current.load(std::memory_order_relaxed)) return *t;
  cell.all.push_back(std::make_unique<Tuning>(read_tuning()));
  cell.current.store(cell.all.back().get(), std::memory_order_release);
  return *cell.all.back();
}

namespace testing {
void reread_tuning() {
  TuningCell& cell = tuning_cell();
  std::lock_guard lock(cell.mu);
  cell.current.store(nullptr, std::memory_order_release);
}
}  // namespace testing

bool group_fusion_pays_for_traffic(uint64_t kv_len, uint64_t key_width, uint64_t value_width) {
  const std::optional<uint64_t> threshold = group_fused_min_kv_bytes_override();
  if (!threshold) return true;
  uint64_t width = 0;
  const uint64_t bytes = __builtin_add_overflow(key_width, value_width, &width)
                             ? std::numeric_limits<uint64_t>::max()
                             : sat_mul(sat_mul(kv_len, width), 4);
  return bytes >= *threshold;
}

void attend(const AttentionArgs& a, std::span<float> att) {
  const Bhsd& q = *a.query;
  const uint64_t B = q.batch, N = q.heads, S = q.seq, D = q.head_size, T = a.total_length;
  const uint64_t rows = B * N * S;
  if (rows == 0 || D == 0) return;
  const uint64_t work = sat_mul(sat_mul(sat_mul(sat_mul(B, N), S), T), D);
  if (S == 1) {
    decode_chunks(a, work, att);
  } else {
    per_row(a, rows, work, att);
  }
}

Result<void> write_outputs(std::span<const TensorMut> outputs, std::optional<std::span<const float>> attention,
                           const Present& present, bool decode_write) {
  auto write = [&](const TensorMut& out, std::span<const float> values) -> Result<void> {
    return decode_write ? write_decode_output(out, values) : dtype::write_dense_f32_narrow(kOp, out, values);
  };
  if (attention && !outputs[0].absent) TARNEL_TRY(write(outputs[0], *attention));
  if (present.mode != Present::Mode::Scratch) return {};
  if (outputs.size() >= 2 && !outputs[1].absent) TARNEL_TRY(write(outputs[1], present.key_own));
  if (outputs.size() >= 3 && !outputs[2].absent) TARNEL_TRY(write(outputs[2], present.value_own));
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
