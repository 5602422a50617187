// Internal to GroupQueryAttention: the head-major working copies, the
// per-batch sequence bookkeeping, the past cache views, the present cache and
// the attention routes, each in its own file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/sdpa_group.h"
#include "ir/dtype.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

inline constexpr std::string_view kOp = "GroupQueryAttention";

// Whether the node gave input i (an absent optional input lies beyond the
// count or has no data).
inline bool given(std::span<const TensorView> inputs, size_t i) {
  return i < inputs.size() && inputs[i].data != nullptr;
}

// ---------------------------------------------------------------------------
// Layout (gqa_layout.cpp).

// Query, key or value as [batch, heads, seq, head_size] f32, contiguous.
struct Bhsd {
  std::vector<float> data;
  uint64_t batch = 0, heads = 0, seq = 0, head_size = 0;
};

// Rows of one tensor rotated as the head-major copy writes them: row (b, s)
// of every head by position positions[b * seq + s], whose cos and sin rows
// are rows [first, first + rows) of the caches, `rotary_dim` / 2 values each.
struct Rotation {
  std::span<const float> cos, sin;
  uint64_t first = 0, rows = 0, rotary_dim = 0;
  std::span<const uint64_t> positions;
  bool interleaved = false;
};

struct FreshTarget;

// Query, key and value shaped head-major from their inputs, checked, and
// copied by gather() once the step knows its rotation.
struct QkvLayout {
  // An input as the copy reads it: a contiguous Float16 or BFloat16 view
  // where it lies, widened head row by head row in the copy (a whole widened
  // prefill query was megabytes of fresh memory every call), else its dense
  // f32 values.
  struct Source {
    dtype::DenseF32 dense;
    const void* in_place = nullptr;
    DataType type = DataType::Float32;
    const void* data() const { return in_place != nullptr ? in_place : dense.data(); }
  };
  std::array<Bhsd, 3> qkv;  // no data until gather()
  std::vector<Source> sources;
  std::array<size_t, 3> source{};       // index into sources of each copy
  std::array<uint64_t, 3> hidden{};     // token row width of each copy's source
  std::array<uint64_t, 3> first_head{};  // each copy's first head in its token rows

  // Query, key and value from their own [B, S, heads * D] inputs.
  static Result<QkvLayout> from_bsh(const TensorView& query, const TensorView& key, const TensorView& value,
                                    uint64_t num_heads, uint64_t kv_num_heads);
  // Query, key and value from [B, S, (N + 2 Nk) * D], heads of each token row
  // in that order.
  static Result<QkvLayout> from_packed(const TensorView& view, uint64_t num_heads, uint64_t kv_num_heads);
  // Copies every row in one parallel loop into buffers the thread keeps
  // between calls (the query only with `with_query`); query and key rows are
  // rotated by their Rotation, when given, as each is written.
  // With `kv_target`, the key and value rows go straight into the present
  // outputs it names instead.
  void gather(const Rotation* query_rotation, const Rotation* key_rotation, bool with_query,
              const FreshTarget* kv_target);
  // Row (b, h, s) of the query as gather() would write it, into dst
  // (head_size values).
  void query_row(uint64_t b, uint64_t h, uint64_t s, const Rotation* rotation, float* dst) const;
};

// Per batch b: total length T_b = seqlens_k[b] + 1, past length
// P_b = T_b - L and query offset O_b = T_b - S.
struct Sequences {
  std::vector<uint64_t> total, past, offset;
};

// seqlens_k as [B], [B, 1] or, for B = 1, a scalar.
Result<std::vector<int64_t>> normalized_sequence_lengths(const TensorView& view, uint64_t batch);
// total_sequence_length: one non-negative element.
Result<uint64_t> scalar_i64(const TensorView& view);
// Rows [first, first + count) of a cos or sin cache, count * half values as
// f32: read in place from a contiguous Float32 cache, else widened.
struct RotaryRows {
  std::span<const float> in_place;  // empty when widened
  std::vector<float> owned;
  std::span<const float> values() const { return in_place.empty() ? std::span<const float>(owned) : in_place; }
};
Result<RotaryRows> rotary_rows(const TensorView& view, uint64_t first, uint64_t count, uint64_t half);
// The rotation of the first `rotary_dim` elements of every row of x (of
// `head_size`), checked: row (b, q) of every head uses position
// positions[b * seq + q], which cos and sin (rows [first, first + rows) of the
// caches) must hold.
Result<Rotation> rotation_of(std::span<const float> cos, std::span<const float> sin, uint64_t first, uint64_t rows,
                             uint64_t rotary_dim, uint64_t head_size, std::span<const uint64_t> positions,
                             bool interleaved);

// ---------------------------------------------------------------------------
// Past and present cache (gqa_cache.cpp).

// A past_key or past_value input [B, Nk, C, D]: borrowed in place when it is
// a contiguous Float32, Float16 or BFloat16 view, else an f32 copy.
struct PastCache {
  enum class Storage : uint8_t { F32, F16, BF16, Owned };
  Storage storage = Storage::Owned;
  const void* data = nullptr;  // first element of a borrowed view
  std::vector<float> owned;
  uint64_t elements = 0, capacity = 0, head_size = 0, batch = 0;

  static Result<PastCache> from_cache(const TensorView& view, uint64_t kv_num_heads, std::string_view name);
  // dst[i] = element `first + i` as f32, for i < count (bf16 NaNs made quiet).
  void read(uint64_t first, uint64_t count, float* dst) const;
};

// Past rows that the attention moves into the present outputs as it reads
// them, in the direct modes of a decode step: each past row is read from
// memory once, and the attention then finds it in the caches. Half rows
// move with every NaN made quiet, as a widening and narrowing would leave it.
struct PendingPast {
  sdpa::KvType type = sdpa::KvType::F32;
  const void* keys = nullptr;  // [B, Nk, C, D]
  const void* values = nullptr;
  uint64_t capacity = 0;          // C
  void* present_keys = nullptr;  // [B, Nk, P, D]
  void* present_values = nullptr;
};

// What the attention reads as its keys and values ([B, Nk, P, D] each, of
// `type`), and where they came from: the present outputs' own buffers in
// the in-place and Direct modes, key_own/value_own in the scratch one.
// DirectHalf (half present outputs apart from every input) reads what the
// scratch mode's widened copy would hold without making it: with a half
// past, in a step of one query position, the past rows in their half type
// (keys/values are the present outputs) and the new rows as f32 from the
// step's own key and value (fresh_tail); without a past, where the present
// is the new rows alone, the step's f32 key and value themselves.
struct Present {
  enum class Mode : uint8_t { InplaceF32, Direct, InplaceHalf, DirectHalf, Scratch };
  Mode mode = Mode::Scratch;
  sdpa::KvType type = sdpa::KvType::F32;
  const void* keys = nullptr;
  const void* values = nullptr;
  std::vector<float> key_own, value_own;  // scratch
  uint64_t length = 0;                    // P
  uint64_t elements = 0;                  // E
  std::optional<PendingPast> pending;     // past rows not yet in keys/values
  bool fresh_tail = false;                // new rows read from the f32 key and value
};

// Present outputs ([B, Nk, length, D] f32 each) that take the step's new
// key and value rows at row past[b] of each block as the head-major copy
// writes them.
struct FreshTarget {
  float* keys = nullptr;
  float* values = nullptr;
  uint64_t length = 0;
  const std::vector<uint64_t>* past = nullptr;
};

struct CacheInputs {
  std::span<const TensorView> inputs;
  std::span<const TensorMut> outputs;
  const PastCache* past_key = nullptr;
  const PastCache* past_value = nullptr;
  const Bhsd* key = nullptr;
  const Bhsd* value = nullptr;
  const Sequences* seq = nullptr;
  uint64_t present_length = 0;  // P
  bool fresh_written = false;   // the new rows are in the present outputs already (fresh_target)
};

// Where the new rows may be written straight into the present outputs: the
// f32 modes that keep them there (in place, Direct), with the outputs apart
// from the query, key and value inputs; none otherwise. A prefill's rows then
// go from the inputs to the present in one parallel copy, where a second copy
// on the calling thread read them back from the cores that had written them.
std::optional<FreshTarget> fresh_target(const CacheInputs& c);

// Picks the mode and produces the present cache: the in-place modes write
// the new rows into the shared buffers now, and the attention reads those
// buffers as they are (Float16 and BFloat16 widened as each row is read).
// `decode` (one query position) allows DirectHalf over a half past. With `defer_past` (a
// decode step whose attention reads every row from 0 of each batch's
// cache), the direct modes leave the past rows to the attention
// (Present::pending).
Present produce_present(const CacheInputs& c, bool decode, bool defer_past);

// Copies `count` cache elements of `type`: f32 as they are, half values with
// every NaN made quiet, the bits a widening and narrowing would give.
void copy_cache_elements(sdpa::KvType type, const void* src, uint64_t count, void* dst);

// ---------------------------------------------------------------------------
// Attention routes and output (gqa_routes.cpp).

struct AttentionArgs {
  const Bhsd* query = nullptr;  // its data only in a step of one query position
  // In a step of several query positions the rows are read from the query
  // input where they lie, and rotated, as each unit gathers them: a prefill's
  // head-major query was written on one set of cores and read on another,
  // and at eight threads its copy took longer than on one.
  const QkvLayout* layout = nullptr;
  const Rotation* query_rotation = nullptr;
  sdpa::KvType kv_type = sdpa::KvType::F32;
  const void* keys = nullptr;  // [B, Nk, P, D] of kv_type
  const void* values = nullptr;
  uint64_t present_length = 0;  // P
  uint64_t kv_heads = 0;
  uint64_t total_length = 0;            // T
  const Sequences* seq = nullptr;
  int64_t local_window = -1;
  float scale = 1.0f;
  float softcap = 0.0f;
  std::optional<std::span<const float>> sinks;  // one logit per query head
  std::optional<PendingPast> pending;           // past rows attend() moves
  const Bhsd* fresh_keys = nullptr;  // with fresh_values: new rows read from here
  const Bhsd* fresh_values = nullptr;
  // Output 0 of Float16 or BFloat16 (out_half_type) to narrow the rows into
  // as they are computed, in a step of several query positions.
  void* out_half = nullptr;
  DataType out_half_type = DataType::Float16;
};

// The attention of every query row into `out` (or, with out_half, into
// that), laid out as output 0 is: [B, S, N, Dv]. Every value is written.
void attend(const AttentionArgs& a, std::span<float> out);

// Output 0 from `attention` ([B, S, N, Dv]; none when it was computed in
// place), then the scratch present outputs.
Result<void> write_outputs(std::span<const TensorMut> outputs, std::optional<std::span<const float>> attention,
                           const Present& present, bool decode_write);

// The tuning values, read once per process (testing::reread_tuning starts over).
struct Tuning {
  bool split_enabled = true;
  bool fusion_enabled = true;
  std::optional<uint64_t> fused_min_kv_bytes;
};
const Tuning& tuning();
// ZENDRA_ATTENTION_SPLIT: on unless "0", "false" or "off" (trimmed, any case).
// Off, a decode step reads each block's keys as one chunk.
inline bool attention_split_enabled() { return tuning().split_enabled; }
// ZENDRA_GQA_GROUP_FUSED: on when unset, else only for "1", "true" or "on"
// (trimmed, any case). Off, each query row reads its KV head's cache itself.
inline bool group_fusion_enabled() { return tuning().fusion_enabled; }
// ZENDRA_GQA_GROUP_FUSED_MIN_KV_BYTES, when it reads as a number.
inline std::optional<uint64_t> group_fused_min_kv_bytes_override() { return tuning().fused_min_kv_bytes; }
// Whether a group's cache traffic, kv_len x (key width + value width) f32
// values (saturating), reaches ZENDRA_GQA_GROUP_FUSED_MIN_KV_BYTES; true when
// that is not set, as reading the cache once for the whole group never costs
// more than reading it once per head.
bool group_fusion_pays_for_traffic(uint64_t kv_len, uint64_t key_width, uint64_t value_width);

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
