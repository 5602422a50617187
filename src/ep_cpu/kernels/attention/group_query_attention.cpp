// GroupQueryAttention: attributes, the claim check and one execution from the
// input checks to the output writes.
#include "ep_cpu/kernels/attention/group_query_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/gqa_internal.h"
#include "ep_cpu/kernels/attention/head_major.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

using tarnel_ep_api::EpError;
using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

// Node input and output positions.
enum : size_t {
  // Positions 0 to 6 must exist in the input list, which execute checks by count before it indexes
  // kSeqlensK and kTotalSequenceLength directly. The later positions are optional and go through
  // given() first.
  kQuery = 0,
  kKey = 1,
  kValue = 2,
  kPastKey = 3,
  kPastValue = 4,
  kSeqlensK = 5,
  kTotalSequenceLength = 6,
  kCosCache = 7,
  kSinCache = 8,
  kPositionIds = 9,
  kAttentionBias = 10,
  kHeadSink = 11,
  kKScale = 12,
  kVScale = 13,
};

// These four texts are shared by unsupported_reason and execute, so a refused claim and a failed
// execution give the same wording.
constexpr const char* kAttentionBiasText = "GroupQueryAttention: attention_bias is not yet supported";
constexpr const char* kScalesText = "GroupQueryAttention: quantized-cache k_scale/v_scale inputs are not yet supported";
constexpr const char* kOutputQkText = "GroupQueryAttention: output_qk is not yet supported";
constexpr const char* kWindowText = "GroupQueryAttention: local_window_size must be -1 or a positive integer";

// The sign is checked while the value is still signed, because a negative count would turn into a
// huge one in the cast. Excluding zero also keeps the remainder in attributes_from_node from
// dividing by zero.
Result<uint64_t> head_count(const tarnel_ir::Node& node, std::string_view name) {
  const auto v = tarnel_ir::attrs::int_attr(node, name);
  if (!v) return fail(cat("GroupQueryAttention: missing required `", name, "` attribute"));
  if (*v <= 0) return fail(cat("GroupQueryAttention: `", name, "` must be > 0"));
  return static_cast<uint64_t>(*v);
}

bool window_valid(int64_t w) { return w == -1 || w > 0; }

// The per-batch lengths, checked batch by batch.
Result<Sequences> sequences(const std::vector<int64_t>& seqlens_k, uint64_t total, uint64_t new_rows,
                            uint64_t query_rows, uint64_t capacity) {
  // seqlens_k holds each length minus one. For seqlens_k {4, 2} with one new row and one query
  // row, total becomes {5, 3}, past {4, 2} and offset {4, 2}, and the total argument must be 5.
  Sequences seq;
  uint64_t longest = 0;
  for (int64_t v : seqlens_k) {
    seq.total.push_back(static_cast<uint64_t>(v) + 1);
    longest = std::max(longest, seq.total.back());
  }
  // Only the longest batch has to reach total; shorter batches are allowed and keep their own
  // entry in seq.total.
  if (longest != total) {
    return fail(cat("GroupQueryAttention: total_sequence_length ", total, " must equal max(seqlens_k + 1)"));
  }
  for (uint64_t t : seq.total) {
    // Each comparison comes before the subtraction it guards, since the unsigned difference would
    // otherwise wrap to a huge length.
    if (t < new_rows) return fail("GroupQueryAttention: seqlens_k + 1 is shorter than current key sequence");
    seq.past.push_back(t - new_rows);
    // Without a past cache capacity is 0, so this passes only when the new rows make up the whole
    // length of the batch.
    if (seq.past.back() > capacity) return fail("GroupQueryAttention: effective past length exceeds past cache extent");
    if (t < query_rows) return fail("GroupQueryAttention: total sequence is shorter than query sequence");
    // The query rows are the last ones of the sequence, so offset is the position of the first of
    // them. plan_rotary counts from it when no position_ids are given.
    seq.offset.push_back(t - query_rows);
  }
  return seq;
}

// The rotary embedding of the new query and key rows, checked, with the
// positions and cache rows the rotations read.
struct RotaryPlan {
  // Both lists are flat and batch-major: B x S positions for the query and B x L for the key.
  std::vector<uint64_t> qpos, kpos;
  RotaryRows cos, sin;
  Rotation query, key;
};

// Fills the plan in place rather than returning one, so the position lists and cache rows given to
// rotation_of already sit where they stay for the rest of the execution.
Result<void> plan_rotary(std::span<const TensorView> inputs, const Sequences& seq, const Bhsd& query, const Bhsd& key,
                         bool interleaved, RotaryPlan& plan) {
  if (!given(inputs, kCosCache)) return fail("GroupQueryAttention: do_rotary=1 requires cos_cache");
  if (!given(inputs, kSinCache)) return fail("GroupQueryAttention: do_rotary=1 requires sin_cache");
  const TensorView& cos = inputs[kCosCache];
  const TensorView& sin = inputs[kSinCache];
  if (cos.rank() != 2 || sin.rank() != 2 || !std::ranges::equal(cos.dims, sin.dims)) {
    return fail("GroupQueryAttention: cos_cache and sin_cache must have equal rank-2 shapes");
  }
  const uint64_t rows = cos.dims[0], half = cos.dims[1], D = query.head_size;
  uint64_t R = 0;
  // One cache column serves two head elements, so half = 16 gives R = 32. That is accepted for a
  // head size of 32 or 64 but not 24; R below D is allowed.
  if (__builtin_mul_overflow(half, uint64_t{2}, &R)) return fail("GroupQueryAttention: rotary cache dimension is too large");
  if (R == 0 || R > D) {
    return fail(cat("GroupQueryAttention: rotary cache dimension ", half, " implies rotary dimension ", R,
                    ", which must be positive and no larger than head_size ", D));
  }
  const uint64_t B = query.batch, S = query.seq, L = key.seq;
  std::vector<uint64_t>& qpos = plan.qpos;
  std::vector<uint64_t>& kpos = plan.kpos;
  const bool with_ids = given(inputs, kPositionIds);
  if (with_ids) {
    const TensorView& ids = inputs[kPositionIds];
    const std::vector<int64_t> v = TARNEL_TRY(to_dense_i64(ids));
    const bool shaped = ids.rank() == 2 && ids.dims[0] == B && ids.dims[1] == S;
    // Negative ids are refused before the copy into qpos, whose elements are unsigned.
    if (!shaped || std::any_of(v.begin(), v.end(), [](int64_t p) { return p < 0; })) {
      return fail("GroupQueryAttention: position_ids must be non-negative int64 [batch_size, sequence_length]");
    }
    qpos.assign(v.begin(), v.end());
  } else {
    for (uint64_t b = 0; b < B; ++b) {
      // With a batch total of 5 and two query rows the offset is 3, and the rows get positions 3
      // and 4.
      for (uint64_t s = 0; s < S; ++s) qpos.push_back(seq.offset[b] + s);
    }
  }
  if (with_ids && L == S) {
    // Given ids describe the query rows and carry over to the key only when both have the same
    // number of rows. Otherwise the key rows take the last L positions of their batch: total 5 and
    // L = 3 give 2, 3 and 4.
    kpos = qpos;
  } else {
    for (uint64_t b = 0; b < B; ++b) {
      if (seq.total[b] < L) return fail("GroupQueryAttention: total sequence is shorter than key sequence");
      for (uint64_t l = 0; l < L; ++l) kpos.push_back(seq.total[b] - L + l);
    }
  }
  // The bounds start inverted so that the first position sets both; they stay inverted only if
  // both lists are empty.
  uint64_t p_min = std::numeric_limits<uint64_t>::max(), p_max = 0;
  for (const std::vector<uint64_t>* list : {&qpos, &kpos}) {
    for (uint64_t p : *list) {
      p_min = std::min(p_min, p);
      p_max = std::max(p_max, p);
    }
  }
  // With no positions both bounds become 0 and count becomes 1, so the cache must still have at
  // least one row to pass the next check.
  if (p_min > p_max) p_min = p_max;  // no positions
  if (p_max >= rows) return fail(cat("GroupQueryAttention: rotary position ", p_max, " exceeds cache rows ", rows));
  // Only the rows between the step's first and last position are read: a
  // decode step reads one row of each cache, whatever its length.
  const uint64_t count = p_max - p_min + 1;
  // Positions 7 to 9 load three rows starting at row 7. The span covers all batches, so positions
  // 3 and 90 together load 88 rows. rotation_of receives p_min as well, because the loaded values
  // start at that row and not at row 0.
  plan.cos = TARNEL_TRY(rotary_rows(cos, p_min, count, half));
  plan.sin = TARNEL_TRY(rotary_rows(sin, p_min, count, half));
  const std::span<const float> c = plan.cos.values(), s = plan.sin.values();
  plan.query = TARNEL_TRY(rotation_of(c, s, p_min, count, R, D, qpos, interleaved));
  plan.key = TARNEL_TRY(rotation_of(c, s, p_min, count, R, D, kpos, interleaved));
  return {};
}

// Output 0 as a contiguous Float16 or BFloat16 buffer of `count` values
// apart from the caches the rows read: the rows are narrowed into it as they
// are computed.
bool half_output_direct(const TensorMut& out, uint64_t count, std::span<const dtype::AddressRange> read) {
  if (out.absent || (out.dtype != DataType::Float16 && out.dtype != DataType::BFloat16)) return false;
  // The element count must match exactly, since attend writes count values into this memory
  // without any further shape check here.
  if (!out.is_contiguous() || !out.device.device_type.is_host_accessible() || out.numel() != count) return false;
  if (!out.validate()) return false;
  const auto start = reinterpret_cast<uintptr_t>(out.bytes());
  // Both accepted types take two bytes per element.
  const uintptr_t end = start + count * 2;
  // The ranges are half-open, so a cache that ends exactly where the output starts does not count
  // as overlapping. A real overlap would let a finished output row overwrite cache rows that are
  // still to be read.
  return std::ranges::none_of(read, [&](const dtype::AddressRange& r) { return r.start < end && r.end > start; });
}

}  // namespace

Counters& counters() {
  // A function-local static is initialized once even when several threads arrive together; after
  // that the atomic fields allow concurrent executions to count.
  static Counters c;
  return c;
}

Result<GroupQueryAttentionKernel> attributes_from_node(const tarnel_ir::Node& node) {
  GroupQueryAttentionKernel k;
  k.num_heads = TARNEL_TRY(head_count(node, "num_heads"));
  k.kv_num_heads = TARNEL_TRY(head_count(node, "kv_num_heads"));
  // Each key/value head serves an equal group of query heads: 8 query heads over 2 key/value heads
  // make groups of 4.
  if (k.num_heads % k.kv_num_heads != 0) {
    return fail(cat("GroupQueryAttention: num_heads ", k.num_heads, " must be a multiple of kv_num_heads ",
                    k.kv_num_heads));
  }
  for (const char* name : {"k_quant_type", "v_quant_type"}) {
    const tarnel_ir::Attribute* a = node.attr(name);
    // An absent attribute passes; one that is present passes only if its string value is exactly
    // NONE.
    if (a != nullptr && a->as_str() != std::optional<std::string_view>("NONE")) {
      return fail(cat("GroupQueryAttention: `", name, "` other than NONE is not yet supported by the f32 CPU kernel"));
    }
  }
  if (const auto v = tarnel_ir::attrs::int_attr(node, "kv_cache_bit_width"); v && *v != 0) {
    return fail("GroupQueryAttention: quantized KV cache is not yet supported");
  }
  if (const auto v = tarnel_ir::attrs::int_attr(node, "qk_output"); v && *v != 0) {
    return fail("GroupQueryAttention: qk_output is not yet supported");
  }
  if (const auto v = tarnel_ir::attrs::int_attr(node, "smooth_softmax"); v && *v == 1) {
    return fail("GroupQueryAttention: smooth_softmax is not yet supported");
  }
  if (const auto v = tarnel_ir::attrs::float_attr(node, "softcap"); v && *v < 0.0f) {
    return fail("GroupQueryAttention: softcap must be non-negative");
  }
  // A zero or negative scale leaves the optional empty, and execute then derives the factor from
  // the head size.
  if (const auto v = tarnel_ir::attrs::float_attr(node, "scale"); v && *v > 0.0f) k.scale = *v;
  if (const auto v = tarnel_ir::attrs::float_attr(node, "softcap")) k.softcap = *v;
  if (const auto v = tarnel_ir::attrs::int_attr(node, "do_rotary")) k.do_rotary = *v != 0;
  if (const auto v = tarnel_ir::attrs::int_attr(node, "rotary_interleaved")) k.rotary_interleaved = *v != 0;
  // The window is stored unchecked, so creating a kernel succeeds with any value.
  // unsupported_reason and execute each apply window_valid to it.
  if (const auto v = tarnel_ir::attrs::int_attr(node, "local_window_size")) k.local_window_size = *v;
  return k;
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node) {
  // Runs the same attribute reading as the factory, so an attribute error is reported here with
  // the message that creation would give.
  const Result<GroupQueryAttentionKernel> k = attributes_from_node(node);
  if (!k) return k.error().message();
  // Goes through an EpError so that the answer is the error's own message and not the bare
  // constant.
  auto refuse = [](const char* text) { return EpError::execution(text).message(); };
  // An input counts as absent both when the list ends before its position and when its slot is
  // empty.
  auto has_input = [&](size_t i) { return i < node.inputs.size() && node.inputs[i].has_value(); };
  if (has_input(kAttentionBias)) return refuse(kAttentionBiasText);
  if (has_input(kKScale) || has_input(kVScale)) return refuse(kScalesText);
  // Counts output slots, as execute does with m, so a fourth slot is refused whatever it holds.
  if (node.outputs.size() >= 4) return refuse(kOutputQkText);
  if (!window_valid(k->local_window_size)) return refuse(kWindowText);
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GroupQueryAttentionFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  // Only attributes shape the kernel; the input shapes passed to the factory are ignored, and
  // execute checks the tensors of each call.
  GroupQueryAttentionKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<GroupQueryAttentionKernel>(std::move(k));
}

Result<void> GroupQueryAttentionKernel::execute(std::span<const TensorView> inputs,
                                                std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size(), m = outputs.size();
  // The upper bound 14 is the position of v_scale plus one.
  if (n < 7 || n > 14) return fail(cat(kOp, ": expected ", 7, "..=", 14, " inputs, got ", n));
  if (m == 0) return fail(cat(kOp, ": expected at least ", 1, " output(s), got ", 0));
  if (m >= 4) return fail(kOutputQkText);
  if (given(inputs, kKey) != given(inputs, kValue)) {
    return fail(
        "GroupQueryAttention: key and value must both be present for unpacked Q/K/V or both absent for packed QKV");
  }
  if (given(inputs, kAttentionBias)) return fail(kAttentionBiasText);
  std::vector<float> sinks;
  if (given(inputs, kHeadSink)) {
    const TensorView& hs = inputs[kHeadSink];
    // One sink value per query head, not per key/value head. The vector is declared outside this
    // block because the attention arguments later hold a span over it.
    if (hs.rank() != 1 || hs.dims[0] != num_heads) {
      return fail(cat("GroupQueryAttention: head_sink must have shape [", num_heads, "], got ",
                      tarnel_ir::list_text(hs.dims)));
    }
    sinks = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, hs)).into_vec();
  }
  if (given(inputs, kKScale) || given(inputs, kVScale)) return fail(kScalesText);
  if (!window_valid(local_window_size)) return fail(kWindowText);

  // Query, key and value, head-major, in buffers the thread keeps between
  // calls; shaped now, copied once the rotation is known.
  QkvLayout layout = TARNEL_TRY(given(inputs, kKey) ? QkvLayout::from_bsh(inputs[kQuery], inputs[kKey], inputs[kValue],
                                                                          num_heads, kv_num_heads)
                                                    : QkvLayout::from_packed(inputs[kQuery], num_heads, kv_num_heads));
  // These are references into layout, so the buffers that gather fills later are the same ones the
  // cache inputs and attention arguments point to.
  Bhsd& query = layout.qkv[0];
  Bhsd& key = layout.qkv[1];
  Bhsd& value = layout.qkv[2];
  // Declared after layout and so destroyed before it: the buffers go back to the thread's pool
  // while the vectors still exist, on early error returns too.
  const attention_operands::RecycleOnExit recycled{&query.data, &key.data, &value.data};
  const uint64_t B = query.batch, D = query.head_size;
  // The query may have a different number of rows than the key; only key and value must agree on
  // it.
  if (key.batch != B || value.batch != B || key.seq != value.seq || key.head_size != D || value.head_size != D) {
    return fail("GroupQueryAttention: incompatible query/key/value batch, sequence, or head dimensions");
  }
  if (given(inputs, kPastKey) != given(inputs, kPastValue)) {
    return fail("GroupQueryAttention: past_key and past_value must be provided together");
  }

  // Past caches.
  std::optional<PastCache> past_key, past_value;
  // Testing past_key alone is enough, since the check above made sure that both caches are given
  // or neither is.
  if (given(inputs, kPastKey)) {
    past_key = TARNEL_TRY(PastCache::from_cache(inputs[kPastKey], kv_num_heads, "past_key"));
    past_value = TARNEL_TRY(PastCache::from_cache(inputs[kPastValue], kv_num_heads, "past_value"));
    if (past_key->batch != B || past_value->batch != B || past_key->head_size != D || past_value->head_size != D ||
        past_key->capacity != past_value->capacity) {
      return fail("GroupQueryAttention: past_key/past_value dimensions are incompatible with Q/K/V");
    }
  }
  const uint64_t capacity = past_key ? past_key->capacity : 0;

  // Sequence lengths.
  const std::vector<int64_t> seqlens_k = TARNEL_TRY(normalized_sequence_lengths(inputs[kSeqlensK], B));
  const uint64_t total = TARNEL_TRY(scalar_i64(inputs[kTotalSequenceLength]));
  // The key's row count is what this step adds to the cache, so it is what gets subtracted from
  // each total to find the past length.
  const Sequences seq = TARNEL_TRY(sequences(seqlens_k, total, key.seq, query.seq, capacity));

  std::optional<RotaryPlan> rotary;
  // emplace builds the plan inside the optional, which outlives attend; gather and the attention
  // arguments keep pointers to its rotations.
  if (do_rotary) TARNEL_TRY(plan_rotary(inputs, seq, query, key, rotary_interleaved, rotary.emplace()));
  // The head-major rows, the present cache, then the attention of every
  // query row.
  CacheInputs ci;
  ci.inputs = inputs;
  ci.outputs = outputs;
  ci.past_key = past_key ? &*past_key : nullptr;
  ci.past_value = past_value ? &*past_value : nullptr;
  ci.key = &key;
  ci.value = &value;
  ci.seq = &seq;
  // A cache with room to spare keeps its size: capacity 2048 and total 5 give 2048, while capacity
  // 4 and total 5 grow to 5. Without a past the length is total.
  ci.present_length = past_key ? std::max(capacity, total) : total;
  // Has to come before gather, which takes the target as a destination for the new rows, and after
  // the fields above, which it receives through ci. fresh_written then tells produce_present that
  // a target was used.
  const std::optional<FreshTarget> target = fresh_target(ci);
  ci.fresh_written = target.has_value();
  const Rotation* query_rotation = rotary ? &rotary->query : nullptr;
  layout.gather(query_rotation, rotary ? &rotary->key : nullptr, query.seq == 1, target ? &*target : nullptr);
  // A decode step whose every query reads its cache from row 0 may leave the
  // past rows to the attention, which reads each of them anyway.
  const bool whole_range = local_window_size <= 0 || static_cast<uint64_t>(local_window_size) >= total;
  // The last argument permits leaving past rows pending. With total 5 a window of -1 or 5 allows
  // it for a single query row, but a window of 4 does not, as the attention would then skip row 0.
  const Present present = produce_present(ci, query.seq == 1, query.seq == 1 && whole_range);

  AttentionArgs aa;
  aa.query = &query;
  aa.layout = &layout;
  aa.query_rotation = query_rotation;
  aa.kv_type = present.type;
  aa.keys = present.keys;
  aa.values = present.values;
  aa.present_length = present.length;
  aa.kv_heads = kv_num_heads;
  aa.total_length = total;
  aa.seq = &seq;
  aa.local_window = local_window_size;
  // Without a usable attribute the factor is one over the square root of the head size, for
  // example 0.125 for D = 64.
  aa.scale = scale && *scale != 0.0f ? *scale : 1.0f / std::sqrt(static_cast<float>(D));
  aa.softcap = softcap;
  if (given(inputs, kHeadSink)) aa.sinks = std::span<const float>(sinks);
  aa.pending = present.pending;
  // In this case the attention also receives the head-major key and value buffers, which is why
  // they may not be recycled before attend returns.
  if (present.fresh_tail) {
    aa.fresh_keys = &key;
    aa.fresh_values = &value;
  }
  // Output 0 takes the attention straight into its memory when it is a plain
  // f32 buffer apart from the caches the rows read.
  const TensorMut& out = outputs[0];
  // One f32 value per batch, query row, query head and head element: 1 x 1 x 8 x 64 gives 512.
  const uint64_t count = query.batch * query.seq * query.heads * D;
  // Byte range of one present buffer, sized by its own element type, for the overlap tests against
  // output 0.
  const auto range = [&](const void* v) {
    const auto start = reinterpret_cast<uintptr_t>(v);
    return dtype::AddressRange{start, start + present.elements * sdpa::kv_type_size(present.type)};
  };
  const dtype::AddressRange read[] = {range(present.keys), range(present.values)};
  if (!out.absent && dtype::output_direct_write_eligible(out, count, read)) {
    attend(aa, std::span<float>(out.typed<float>(), count));
    // nullopt marks output 0 as already filled; the call is still needed for the present outputs.
    return write_outputs(outputs, std::nullopt, present, false);
  }
  // Limited to several query rows; a single row with a half-precision output goes through the f32
  // buffer below. attend gets an empty f32 span here because its results go to out_half.
  if (query.seq > 1 && half_output_direct(out, count, read)) {
    aa.out_half = out.bytes();
    aa.out_half_type = out.dtype;
    attend(aa, {});
    return write_outputs(outputs, std::nullopt, present, false);
  }
  // The general route computes into a separate f32 buffer, so neither the type and layout of the
  // output nor an overlap with the caches matters during the attention.
  std::vector<float> attention(count);
  attend(aa, attention);
  return write_outputs(outputs, std::span<const float>(attention), present, query.seq == 1 && key.seq == 1);
}

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
