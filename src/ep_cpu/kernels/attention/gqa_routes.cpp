// GroupQueryAttention's attention routes, every query row through the decode
// routines: per row, fused per KV head (each head's cache read once for its
// group), or split over key chunks when workers would otherwise idle on a
// long cache. Also the tuning switches and the output writes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/attention/gqa_internal.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/scheduling/decode/decode_numa.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/env_vars.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

namespace env = tarnel_ir::env;
namespace nb = matmul_nbits;
using sdpa::DecodeArgs;
using sdpa::DecodePartial;

namespace {

// Steps with fewer rows x T x D multiply-adds stay on the calling thread.
constexpr uint64_t kParallelWork = 163840;
// Split-KV: caches from this length, at least kSplitChunk keys per chunk.
constexpr uint64_t kSplitMinKeys = 1536;
constexpr uint64_t kSplitChunk = 512;
// Fusion pays once a group's cache traffic reaches this much at the least.
constexpr uint64_t kFusedMinBytes = 8388608;

Tuning read_tuning() {
  Tuning t;
  t.split_enabled = env::on(env::kAttentionSplit);
  t.fusion_enabled = env::on(env::kGqaGroupFused);
  t.fused_min_kv_bytes = env::number(env::kGqaGroupFusedMinKvBytes);
  t.last_level_cache_bytes = last_level_cache_bytes();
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

// An unsigned decimal with an optional K, M or G suffix (any case).
std::optional<uint64_t> parse_cache_size(std::string_view text) {
  text = env::trim(text);
  if (text.empty()) return std::nullopt;
  uint64_t unit = 1;
  switch (text.back()) {
    case 'K': case 'k': unit = 1024; break;
    case 'M': case 'm': unit = 1048576; break;
    case 'G': case 'g': unit = 1073741824; break;
    default: break;
  }
  if (unit != 1) text.remove_suffix(1);
  const std::optional<uint64_t> v = env::parse_unsigned(text);
  uint64_t bytes = 0;
  if (!v || __builtin_mul_overflow(*v, unit, &bytes)) return std::nullopt;
  return bytes;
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

DecodeArgs block_args(const AttentionArgs& a, uint64_t b, uint64_t g, uint64_t start, uint64_t end) {
  const uint64_t D = a.query->head_size, P = a.present_length;
  const uint64_t at = (b * a.kv_heads + g) * P * D;
  DecodeArgs d;
  d.keys = a.keys.subspan(at, P * D);
  d.values = a.values.subspan(at, P * D);
  d.head_size = D;
  d.v_head_size = D;
  d.scale = a.scale;
  d.softcap = a.softcap;
  d.use_softcap = a.softcap != 0.0f;
  d.precise_exp = true;
  d.start = start;
  d.end = end;
  return d;
}

std::span<const float> query_row(const AttentionArgs& a, uint64_t r, uint64_t count = 1) {
  const uint64_t D = a.query->head_size;
  return std::span<const float>(a.query->data).subspan(r * D, count * D);
}

std::optional<float> sink_of(const AttentionArgs& a, uint64_t h) {
  return a.sinks ? std::optional<float>((*a.sinks)[h]) : std::nullopt;
}

// Where row r ([B, N, S] order) goes in the output layout [B, S, N, D].
uint64_t out_offset(const AttentionArgs& a, uint64_t r) {
  const Bhsd& q = *a.query;
  const uint64_t b = r / (q.heads * q.seq), h = (r / q.seq) % q.heads, s = r % q.seq;
  return ((b * q.seq + s) * q.heads + h) * q.head_size;
}

void per_row(const AttentionArgs& a, uint64_t rows, uint64_t work, std::span<float> out) {
  const uint64_t D = a.query->head_size, group = a.query->heads / a.kv_heads;
  auto row = [&](uint64_t r) {
    const RowPlace p = place_row(a, r);
    sdpa::sdpa_decode_row(query_row(a, r), block_args(a, p.b, p.h / group, p.start, p.end), sink_of(a, p.h),
                          out.subspan(out_offset(a, r), D));
  };
  if (rows >= 2 && work >= kParallelWork) {
    // Task t takes rows t, t + tasks, ...: rows of one KV block sit side by
    // side, so the tasks running at the same time stream the same few blocks
    // and the shared cache serves each block to all heads of its group,
    // instead of every task streaming a block of its own. Long prefills get
    // more tasks than workers, for balance.
    const uint64_t workers = std::max<uint64_t>(nb::active_decode_worker_count(), 1);
    const uint64_t tasks = std::min<uint64_t>(rows, rows > 4 * workers ? 4 * workers : workers);
    nb::decode_parallel_index_tasks(tasks, [&](size_t t) {
      for (uint64_t r = t; r < rows; r += tasks) row(r);
    });
    return;
  }
  for (uint64_t r = 0; r < rows; ++r) row(r);
}

std::vector<float>& group_scores() {
  thread_local std::vector<float> scores;
  return scores;
}

// S = 1: a (batch, KV head) block's query rows are contiguous in both
// layouts.
void group_fused(const AttentionArgs& a, uint64_t work, std::span<float> att) {
  counters().group_fused_calls.fetch_add(1, std::memory_order_relaxed);
  const Bhsd& q = *a.query;
  const uint64_t D = q.head_size, N = q.heads, Nk = a.kv_heads, group = N / Nk, blocks = q.batch * Nk;
  auto block = [&](uint64_t i, std::span<float> out, std::vector<float>& scratch) {
    const uint64_t b = i / Nk, g = i % Nk;
    const RowPlace p = place_row(a, b * N + g * group);
    std::optional<std::span<const float>> sinks;
    if (a.sinks) sinks = a.sinks->subspan(g * group, group);
    sdpa::sdpa_decode_group(query_row(a, b * N + g * group, group), group, block_args(a, b, g, p.start, p.end),
                            sinks, out, scratch);
  };
  if (work >= kParallelWork && blocks > 1) {
    nb::decode_parallel_output_row_blocks(att, group * D, blocks,
                                          [&](size_t i, std::span<float> out) { block(i, out, group_scores()); });
    return;
  }
  std::vector<float> scratch;
  for (uint64_t i = 0; i < blocks; ++i) block(i, att.subspan(i * group * D, group * D), scratch);
}

void split_kv(const AttentionArgs& a, uint64_t rows, uint64_t chunks, std::span<float> att) {
  counters().attention_split_count.fetch_add(1, std::memory_order_relaxed);
  const uint64_t D = a.query->head_size, group = a.query->heads / a.kv_heads, K = chunks;
  std::vector<DecodePartial> partials(rows * K);
  std::vector<double> outs(rows * K * D, 0.0);
  nb::decode_parallel_index_tasks(rows * K, [&](size_t i) {
    const uint64_t c = i % K, r = i / K;
    const RowPlace p = place_row(a, r);
    const uint64_t n = p.end - p.start, q = n / K, e = n % K;
    const uint64_t first = p.start + std::min(e, c) + c * q;
    const uint64_t last = first + q + (c < e ? 1 : 0);
    partials[i] = sdpa::sdpa_decode_partial(query_row(a, r), block_args(a, p.b, p.h / group, first, last),
                                            std::span<double>(outs).subspan(i * D, D));
  });
  std::vector<DecodePartial> with_sink;
  std::vector<double> sink_outs;
  for (uint64_t r = 0; r < rows; ++r) {
    std::span<const DecodePartial> ps(partials.data() + r * K, K);
    std::span<const double> po(outs.data() + r * K * D, K * D);
    const std::span<float> out = att.subspan(out_offset(a, r), D);
    if (!a.sinks) {
      sdpa::combine_decode_partials(ps, po, D, out);
      continue;
    }
    // The sink joins the maximum and the denominator and adds no value.
    with_sink.assign(ps.begin(), ps.end());
    with_sink.push_back({static_cast<double>((*a.sinks)[place_row(a, r).h]), 1.0});
    sink_outs.assign(po.begin(), po.end());
    sink_outs.resize((K + 1) * D, 0.0);
    sdpa::combine_decode_partials(with_sink, sink_outs, D, out);
  }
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

uint64_t last_level_cache_bytes() {
  const std::filesystem::path dir = system_files::cpu_dir() / "cpu0" / "cache";
  std::error_code ec;
  uint64_t best = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> text = system_files::read_file(it->path() / "size");
    if (!text) continue;
    if (const std::optional<uint64_t> bytes = parse_cache_size(*text)) best = std::max(best, *bytes);
  }
  return best;
}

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

bool group_fusion_pays_for_traffic(uint64_t kv_len, uint64_t key_width, uint64_t value_width, uint64_t groups) {
  uint64_t width = 0;
  const uint64_t bytes = __builtin_add_overflow(key_width, value_width, &width)
                             ? std::numeric_limits<uint64_t>::max()
                             : sat_mul(sat_mul(kv_len, width), 4);
  const std::optional<uint64_t> forced = group_fused_min_kv_bytes_override();
  const uint64_t threshold =
      forced ? *forced : std::max(tuning().last_level_cache_bytes / std::max<uint64_t>(groups, 1), kFusedMinBytes);
  return bytes >= threshold;
}

void attend(const AttentionArgs& a, std::span<float> att) {
  const Bhsd& q = *a.query;
  const uint64_t B = q.batch, N = q.heads, S = q.seq, D = q.head_size, Nk = a.kv_heads, T = a.total_length;
  const uint64_t rows = B * N * S;
  if (rows == 0 || D == 0) return;
  const uint64_t work = sat_mul(sat_mul(sat_mul(sat_mul(B, N), S), T), D);
  const uint64_t workers = nb::active_decode_worker_count();
  const uint64_t window = a.local_window > 0 ? static_cast<uint64_t>(a.local_window) : 0;
  const uint64_t traffic_len = window > 0 && window < T ? window : T;
  const uint64_t group = N / Nk;
  const bool fusion = S == 1 && group >= 2 && B * Nk >= workers &&
                      group_fusion_pays_for_traffic(traffic_len, D, D, B * Nk) && group_fusion_enabled();
  if (attention_split_enabled() && T >= kSplitMinKeys && workers > rows) {
    const uint64_t chunks = std::min(T / kSplitChunk, workers / rows);
    if (chunks >= 2) {
      split_kv(a, rows, chunks, att);
      return;
    }
  }
  if (fusion) {
    group_fused(a, work, att);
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
