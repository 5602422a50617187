// GroupQueryAttention's key/value cache: reading the past inputs and
// producing the present cache in one of five ways. A decoding loop that binds
// each present output to its past input's buffer gets an in-place mode and
// writes only the new rows, whatever the cache length.
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/gqa_internal.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/half.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

using tarnel_ep_api::fail;
using tarnel_ir::bf16;
using tarnel_ir::cat;
using tarnel_ir::f16;

namespace {

// Per-block fills run in parallel only when a task's share of one
// destination passes this many bytes. A 1B-class decoder's decode step at
// eight threads gives each task about 128 KB of the present cache: at a
// 512 KB bar that copy ran on one thread and held GroupQueryAttention at
// one-thread speed (158 us, 98 us with the copy split).
constexpr uint64_t kParallelFillBytes = 65535;

void widen_bf16(const bf16* src, uint64_t n, float* dst) {
  // The CPU is asked once, on the first call, and later calls reuse the answer. Blocks may be
  // filled from several threads at a time, which the one-time initialisation of a local static
  // allows for.
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx2) {
    dtype::bf16x::widen_quieting(src, n, dst);
  } else {
    for (uint64_t i = 0; i < n; ++i) dst[i] = src[i].to_f32();
  }
}

void narrow_bf16(const float* src, uint64_t n, bf16* dst) {
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx2) {
    dtype::bf16x::narrow(src, n, dst);
  } else {
    for (uint64_t i = 0; i < n; ++i) dst[i] = bf16::from_f32(src[i]);
  }
}

// A null buffer gives 0 whatever its offset, so the callers can take 0 to mean that there is no
// buffer. Adding the offset to null would make a plausible address that might match or overlap a
// real one.
uintptr_t start_of(const void* data, uint64_t byte_offset) {
  return data == nullptr ? 0 : reinterpret_cast<uintptr_t>(data) + byte_offset;
}
uintptr_t start_of(const TensorView& v) { return start_of(v.data, v.byte_offset); }
uintptr_t start_of(const TensorMut& v) { return v.absent ? 0 : start_of(v.data, v.byte_offset); }

// Compares the element count and not the shape; the in-place checks therefore also compare the
// past's capacity with P.
bool is_dense(const TensorView& v, DataType t, uint64_t elements) {
  return v.dtype == t && v.is_contiguous() && v.numel() == elements;
}

// The block loop of the fills: parallel over blocks on the general pool
// (keys, then values) when each task would move enough bytes, else task by
// task, key block then value block.
template <class KeyTask, class ValueTask>
void for_each_block(uint64_t tasks, uint64_t block_values, KeyTask&& key_task, ValueTask&& value_task) {
  const uint64_t w = general_width();
  // Both operands are raised to at least 1, so the division below is defined even with no blocks
  // or no threads. `per` is the block count of the largest share, rounded up: 10 tasks at width 4
  // give 13 / 4 = 3. Blocks of 4096 values then make 3 * 4096 * 4 = 49152 bytes and run serially,
  // while 8192 values make 98304 and run in parallel.
  const uint64_t share = std::min(std::max<uint64_t>(tasks, 1), std::max<uint64_t>(w, 1));
  const uint64_t per = (tasks + share - 1) / share;
  if (tasks >= 2 && w >= 2 && per * block_values * 4 > kParallelFillBytes) {
    general_for(tasks, key_task);
    general_for(tasks, value_task);
    return;
  }
  for (uint64_t a = 0; a < tasks; ++a) {
    key_task(a);
    value_task(a);
  }
}

// The sizes the fills and checks share. `elements` counts one whole present tensor, B * Nk * P *
// D, and a block is the P * D values of one batch and KV head, so block a starts at a * P * D.
struct Geometry {
  uint64_t batch, kv_heads, new_rows, head_size, present_length, elements;
};

// Taken from the key alone: the same numbers place the value rows, so the value must have the
// key's shape.
Geometry geometry_of(const CacheInputs& c) {
  const Bhsd& k = *c.key;
  return {k.batch, k.heads, k.seq, k.head_size, c.present_length,
          k.batch * k.heads * c.present_length * k.head_size};
}

// True when outputs 1 and 2 are the very buffers of past inputs 3 and 4. The capacity must equal
// P, because only then does a row have the same offset in the past as in the present and the old
// rows can stay where they are. The null test on past_key comes before inputs 3 and 4 are indexed.
bool detect_inplace_kv(const CacheInputs& c, const Geometry& g) {
  if (c.outputs.size() != 3 || c.past_key == nullptr || c.past_key->capacity != g.present_length) return false;
  const TensorView& pk = c.inputs[3];
  const TensorView& pv = c.inputs[4];
  const TensorMut& ok = c.outputs[1];
  const TensorMut& ov = c.outputs[2];
  if (!is_dense(pk, DataType::Float32, g.elements) || !is_dense(pv, DataType::Float32, g.elements)) return false;
  if (ok.absent || ov.absent || ok.dtype != DataType::Float32 || ov.dtype != DataType::Float32) return false;
  if (!ok.is_contiguous() || !ov.is_contiguous() || ok.numel() != g.elements || ov.numel() != g.elements) return false;
  const uintptr_t k = start_of(pk), v = start_of(pv);
  // With one buffer for both, the appended value rows would overwrite the key rows, so k and v
  // must differ.
  return k != 0 && v != 0 && k != v && k == start_of(ok) && v == start_of(ov);
}

// Half-open ranges: [100, 200) and [200, 300) only touch and do not overlap. An empty range at the
// start of another does not count as overlapping either, since b < a + 0 fails when a == b.
bool overlaps(uintptr_t a, uint64_t a_len, uintptr_t b, uint64_t b_len) { return a < b + b_len && b < a + a_len; }

// Present outputs of type t apart from each other, from output 0 and from
// every input the step reads.
bool detect_direct_present(const CacheInputs& c, const Geometry& g, DataType t) {
  if (c.outputs.size() != 3 || g.elements == 0) return false;
  const TensorMut& ok = c.outputs[1];
  const TensorMut& ov = c.outputs[2];
  for (const TensorMut* o : {&ok, &ov}) {
    if (o->absent || o->dtype != t || !o->is_contiguous() || o->numel() != g.elements) return false;
    // A view that fails validation turns this mode down instead of failing the step; the caller
    // goes on to its next choice.
    if (!o->validate()) return false;
  }
  const uintptr_t k = start_of(ok), v = start_of(ov);
  const uint64_t bytes = (t == DataType::Float32 ? 4 : 2) * g.elements;
  if (k == 0 || v == 0 || overlaps(k, bytes, v, bytes)) return false;
  auto clear_of = [&](uintptr_t start, uint64_t len) {
    // The start addresses are compared as well because overlaps() misses an empty tensor that
    // begins exactly where a present output does.
    return start != k && start != v && !overlaps(start, len, k, bytes) && !overlaps(start, len, v, bytes);
  };
  const TensorMut& out = c.outputs[0];
  if (!out.absent && !clear_of(start_of(out), out.byte_size())) return false;
  // Inputs 0 to 2 are query, key and value, 3 and 4 the past key and value. An overlap with a past
  // input also rules the mode out, so no step can qualify both as in place and as direct.
  for (size_t i : {0, 1, 2, 3, 4}) {
    if (given(c.inputs, i) && !clear_of(start_of(c.inputs[i]), c.inputs[i].byte_size())) return false;
  }
  return true;
}

// The in-place test for half caches. The past key's type decides, and the past value and both
// outputs must share it; the type is returned so that the caller can pick the narrowing.
std::optional<DataType> detect_inplace_kv_half(const CacheInputs& c, const Geometry& g) {
  if (c.outputs.size() != 3 || c.past_key == nullptr || c.past_key->capacity != g.present_length) return std::nullopt;
  if (!given(c.inputs, 3) || !given(c.inputs, 4)) return std::nullopt;
  const TensorView& pk = c.inputs[3];
  const TensorView& pv = c.inputs[4];
  const TensorMut& ok = c.outputs[1];
  const TensorMut& ov = c.outputs[2];
  const DataType t = pk.dtype;
  if (t != DataType::Float16 && t != DataType::BFloat16) return std::nullopt;
  if (!is_dense(pk, t, g.elements) || !is_dense(pv, t, g.elements)) return std::nullopt;
  if (ok.absent || ov.absent || ok.dtype != t || ov.dtype != t) return std::nullopt;
  if (!ok.is_contiguous() || !ov.is_contiguous() || ok.numel() != g.elements || ov.numel() != g.elements) {
    return std::nullopt;
  }
  const uintptr_t k = start_of(pk), v = start_of(pv);
  if (k == 0 || v == 0 || k == v || k != start_of(ok) || v != start_of(ov)) return std::nullopt;
  return t;
}

// The whole present content: past rows, new rows, zeros above T_b.
void fill_present(const CacheInputs& c, const Geometry& g, float* key_dst, float* value_dst) {
  const uint64_t P = g.present_length, D = g.head_size, L = g.new_rows;
  auto fill = [&](float* dst, const PastCache* past, const Bhsd& fresh, uint64_t a) {
    // Blocks are numbered batch by batch: with 4 KV heads, a = 6 is head 2 of batch 1. The
    // sequence lengths are per batch, so all heads of a batch share them.
    const uint64_t b = a / g.kv_heads;
    const uint64_t past_rows = c.seq->past[b], total = c.seq->total[b];
    float* block = dst + a * P * D;
    // The past block is found by the past's own capacity, which may differ from P. The guard also
    // keeps a null `past` from being used: a step without a past must have zero past rows.
    if (past_rows > 0) past->read(a * past->capacity * D, past_rows * D, block);
    // With P = 8, past_rows = 3 and L = 1, rows 0 to 2 come from the past, row 3 is new and rows 4
    // to 7 are zeroed. The copy is skipped when the head-major copy has already put the new rows
    // here through fresh_target().
    if (!c.fresh_written) std::memcpy(block + past_rows * D, fresh.data.data() + a * L * D, L * D * sizeof(float));
    std::fill(block + total * D, block + P * D, 0.0f);
  };
  for_each_block(
      g.batch * g.kv_heads, P * D, [&](uint64_t a) { fill(key_dst, c.past_key, *c.key, a); },
      [&](uint64_t a) { fill(value_dst, c.past_value, *c.value, a); });
}

// All but the past rows: the new rows and the zeros above T_b.
void fill_present_fresh(const CacheInputs& c, const Geometry& g, float* key_dst, float* value_dst) {
  const uint64_t P = g.present_length, D = g.head_size, L = g.new_rows;
  for (uint64_t a = 0; a < g.batch * g.kv_heads; ++a) {
    const uint64_t b = a / g.kv_heads, past_rows = c.seq->past[b], total = c.seq->total[b];
    for (auto [dst, fresh] : {std::pair{key_dst, c.key}, std::pair{value_dst, c.value}}) {
      float* block = dst + a * P * D;
      // Rows below past_rows are left unwritten. They hold nothing meaningful until the attention
      // has moved them through Present::pending.
      if (!c.fresh_written) std::memcpy(block + past_rows * D, fresh->data.data() + a * L * D, L * D * sizeof(float));
      std::fill(block + total * D, block + P * D, 0.0f);
    }
  }
}

template <class H>
void narrow_into(const float* src, uint64_t n, H* dst) {
  // The choice is made at compile time, and any H other than f16 goes to the bf16 path.
  if constexpr (std::is_same_v<H, f16>) {
    dtype::narrow_f16_slice_into(std::span<const float>(src, n), std::span<f16>(dst, n));
  } else {
    narrow_bf16(src, n, dst);
  }
}

// Narrows the new rows into the shared half buffers; the attention reads
// the buffers in place.
template <class H>
void append_half(const CacheInputs& c, const Geometry& g, H* key_half, H* value_half) {
  const uint64_t P = g.present_length, D = g.head_size, L = g.new_rows, tasks = g.batch * g.kv_heads;
  for (uint64_t a = 0; a < tasks; ++a) {
    // With P = 8, D = 64, 4 KV heads and past[1] = 3, block a = 5 belongs to batch 1 and its new
    // rows start at 5 * 512 + 3 * 64 = 2752. `fresh_written` needs no test here, as fresh_target()
    // gives out f32 buffers only.
    const uint64_t at = a * P * D + c.seq->past[a / g.kv_heads] * D;
    narrow_into(c.key->data.data() + a * L * D, L * D, key_half + at);
    narrow_into(c.value->data.data() + a * L * D, L * D, value_half + at);
  }
}

// The present content in half outputs of the past's own type: the past rows
// (unless `with_past` is false: the attention moves them), the new rows
// narrowed, zeros above T_b. The bits the scratch mode's widened copy gives
// once narrowed.
template <class H>
void fill_present_half(const CacheInputs& c, const Geometry& g, H* key_dst, H* value_dst, bool with_past) {
  const uint64_t P = g.present_length, D = g.head_size, L = g.new_rows;
  const sdpa::KvType type = std::is_same_v<H, f16> ? sdpa::KvType::F16 : sdpa::KvType::BF16;
  auto fill = [&](H* dst, const PastCache* past, const Bhsd& fresh, uint64_t a) {
    const uint64_t b = a / g.kv_heads;
    const uint64_t past_rows = c.seq->past[b], total = c.seq->total[b];
    H* block = dst + a * P * D;
    if (with_past && past_rows > 0) {
      // The cast relies on the past being stored as H, which produce_present ensures by taking the
      // output type from the past's storage.
      copy_cache_elements(type, static_cast<const H*>(past->data) + a * past->capacity * D, past_rows * D, block);
    }
    narrow_into(fresh.data.data() + a * L * D, L * D, block + past_rows * D);
    std::fill(block + total * D, block + P * D, H{});
  };
  // Without the past rows each block gets just its new rows and zeros, so the calling thread does
  // it alone.
  if (!with_past) {
    for (uint64_t a = 0; a < g.batch * g.kv_heads; ++a) {
      fill(key_dst, c.past_key, *c.key, a);
      fill(value_dst, c.past_value, *c.value, a);
    }
    return;
  }
  // for_each_block counts 4-byte values, so a block of P * D half values is passed as half as
  // many.
  for_each_block(
      g.batch * g.kv_heads, P * D / 2, [&](uint64_t a) { fill(key_dst, c.past_key, *c.key, a); },
      [&](uint64_t a) { fill(value_dst, c.past_value, *c.value, a); });
}

// A half input that was not contiguous has been widened into Storage::Owned and does not count
// here, as there are no half bits to copy from.
bool half_storage(const PastCache* p) {
  return p != nullptr && (p->storage == PastCache::Storage::F16 || p->storage == PastCache::Storage::BF16);
}

}  // namespace

void copy_cache_elements(sdpa::KvType type, const void* src, uint64_t count, void* dst) {
  if (type == sdpa::KvType::F32) {
    std::memcpy(dst, src, count * sizeof(float));
    return;
  }
  // Exponent bits all set and a mantissa: a NaN, whose quiet bit is set.
  // Eight values a step: the copy moves a decode step's whole past, and one
  // at a time it was a quarter of the step on one thread.
  const uint16_t exponent = type == sdpa::KvType::F16 ? 0x7C00 : 0x7F80;
  // The quiet bit is the top mantissa bit: bit 9 of f16's ten, bit 6 of bf16's seven.
  const uint16_t quiet = type == sdpa::KvType::F16 ? 0x0200 : 0x0040;
  const auto* s = static_cast<const uint16_t*>(src);
  auto* d = static_cast<uint16_t*>(dst);
  const __m128i magnitude = _mm_set1_epi16(0x7FFF), exp_v = _mm_set1_epi16(static_cast<short>(exponent));
  const __m128i quiet_v = _mm_set1_epi16(static_cast<short>(quiet));
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Clearing the sign leaves values from 0 to 0x7FFF, so the signed 16-bit compare orders them
    // correctly. For f16, infinity 0x7C00 is not above the exponent mask and stays as it is, while
    // 0xFC01 has magnitude 0x7C01, is seen as a NaN and becomes 0xFE01 with its sign kept.
    const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(h, magnitude), exp_v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_or_si128(h, _mm_and_si128(nan, quiet_v)));
  }
  // The last count % 8 values, by the same rule: a count of 20 takes two vector steps and leaves
  // four.
  for (; i < count; ++i) {
    const uint16_t h = s[i];
    d[i] = static_cast<uint16_t>((h & 0x7FFF) > exponent ? h | quiet : h);
  }
}

Result<PastCache> PastCache::from_cache(const TensorView& view, uint64_t kv_num_heads, std::string_view name) {
  if (view.rank() != 4 || view.dims[1] != kv_num_heads) {
    return fail(cat("GroupQueryAttention: ", name, " must use BNSH layout [B,", kv_num_heads, ",S,D], got ",
                    tarnel_ir::list_text(view.dims)));
  }
  TARNEL_TRY(view.validate());
  PastCache p;
  p.elements = view.numel();
  p.batch = view.dims[0];
  p.capacity = view.dims[2];
  p.head_size = view.dims[3];
  // An empty cache keeps its dimensions but has no data: the storage stays Owned with an empty
  // vector.
  if (p.elements == 0) return p;
  if (view.is_contiguous()) {
    switch (view.dtype) {
      case DataType::Float32:
        p.storage = Storage::F32;
        // Borrowed, not copied, so the input's buffer must outlive this PastCache and any
        // PendingPast made from it.
        p.data = view.bytes();
        return p;
      case DataType::Float16:
        p.storage = Storage::F16;
        p.data = view.bytes();
        return p;
      case DataType::BFloat16:
        p.storage = Storage::BF16;
        p.data = view.bytes();
        return p;
      default:
        break;
    }
  }
  // Other types and strided views become a dense f32 copy, so read() can index every storage the
  // same way. `data` stays null in this case.
  p.owned = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view)).into_vec();
  return p;
}

// `first` and `count` are in elements, not rows or bytes, and are not checked: first + count must
// stay within `elements`.
void PastCache::read(uint64_t first, uint64_t count, float* dst) const {
  switch (storage) {
    case Storage::F32:
      std::memcpy(dst, static_cast<const float*>(data) + first, count * sizeof(float));
      return;
    case Storage::F16:
      dtype::widen_f16_slice_into(std::span<const f16>(static_cast<const f16*>(data) + first, count),
                                  std::span<float>(dst, count));
      return;
    case Storage::BF16:
      widen_bf16(static_cast<const bf16*>(data) + first, count, dst);
      return;
    case Storage::Owned:
      std::memcpy(dst, owned.data() + first, count * sizeof(float));
      return;
  }
}

std::optional<FreshTarget> fresh_target(const CacheInputs& c) {
  const Geometry g = geometry_of(c);
  bool apart = detect_direct_present(c, g, DataType::Float32);
  // In place, the outputs share memory with the past by design, and the new rows go beside the old
  // ones. What still matters is the query, key and value inputs: the head-major copy reads them
  // while it writes the target, so an overlap could destroy rows not yet read. The direct test has
  // already covered them.
  if (!apart && detect_inplace_kv(c, g)) {
    const uintptr_t k = start_of(c.outputs[1]), v = start_of(c.outputs[2]);
    const uint64_t bytes = 4 * g.elements;
    apart = std::ranges::none_of(std::array<size_t, 3>{0, 1, 2}, [&](size_t i) {
      if (!given(c.inputs, i)) return false;
      const uintptr_t at = start_of(c.inputs[i]);
      const uint64_t len = c.inputs[i].byte_size();
      return overlaps(at, len, k, bytes) || overlaps(at, len, v, bytes);
    });
  }
  if (!apart) return std::nullopt;
  // The target points at the step's own `past` vector, so the Sequences must outlive it.
  return FreshTarget{c.outputs[1].typed<float>(), c.outputs[2].typed<float>(), g.present_length, &c.seq->past};
}

// Tries the modes in a fixed order: f32 in place, f32 direct, half in place, half direct, then
// scratch, which takes whatever is left. Exactly one mode counter goes up per call; relaxed order
// is enough, as nothing is synchronised through them.
Present produce_present(const CacheInputs& c, bool decode, bool defer_past) {
  const Geometry g = geometry_of(c);
  Counters& n = counters();
  Present p;
  p.length = g.present_length;
  p.elements = g.elements;
  if (detect_inplace_kv(c, g)) {
    n.present_inplace_calls.fetch_add(1, std::memory_order_relaxed);
    p.mode = Present::Mode::InplaceF32;
    float* keys = c.outputs[1].typed<float>();
    float* values = c.outputs[2].typed<float>();
    const uint64_t P = g.present_length, D = g.head_size, L = g.new_rows;
    // Old rows stay where they are and nothing above T_b is cleared, so those rows keep what the
    // buffer held. The loop runs zero times when the new rows are already in place.
    for (uint64_t a = 0; a < (c.fresh_written ? 0 : g.batch * g.kv_heads); ++a) {
      const uint64_t at = a * P * D + c.seq->past[a / g.kv_heads] * D;
      std::memcpy(keys + at, c.key->data.data() + a * L * D, L * D * sizeof(float));
      std::memcpy(values + at, c.value->data.data() + a * L * D, L * D * sizeof(float));
    }
    p.keys = keys;
    p.values = values;
    return p;
  }
  if (detect_direct_present(c, g, DataType::Float32)) {
    n.present_direct_calls.fetch_add(1, std::memory_order_relaxed);
    p.mode = Present::Mode::Direct;
    float* keys = c.outputs[1].typed<float>();
    float* values = c.outputs[2].typed<float>();
    // An Owned past holds f32 values too, but its `data` is null, so there is no pointer to defer
    // with and its rows are copied now.
    const bool f32_past = c.past_key != nullptr && c.past_key->storage == PastCache::Storage::F32 &&
                          c.past_value->storage == PastCache::Storage::F32;
    if (defer_past && f32_past) {
      fill_present_fresh(c, g, keys, values);
      p.pending = PendingPast{sdpa::KvType::F32, c.past_key->data, c.past_value->data, c.past_key->capacity, keys,
                              values};
    } else {
      fill_present(c, g, keys, values);
    }
    p.keys = keys;
    p.values = values;
    return p;
  }
  if (const std::optional<DataType> half = detect_inplace_kv_half(c, g)) {
    n.present_inplace_half_calls.fetch_add(1, std::memory_order_relaxed);
    p.mode = Present::Mode::InplaceHalf;
    if (*half == DataType::Float16) {
      p.type = sdpa::KvType::F16;
      append_half(c, g, c.outputs[1].typed<f16>(), c.outputs[2].typed<f16>());
    } else {
      p.type = sdpa::KvType::BF16;
      append_half(c, g, c.outputs[1].typed<bf16>(), c.outputs[2].typed<bf16>());
    }
    p.keys = c.outputs[1].bytes();
    p.values = c.outputs[2].bytes();
    return p;
  }
  const bool no_past = c.past_key == nullptr;
  // Both halves of the past must have the same half type, because one KvType describes keys and
  // values together.
  const bool half_past = half_storage(c.past_key) && c.past_value->storage == c.past_key->storage;
  DataType half_type = DataType::Undefined;
  // Without a past the outputs name the type; with one, the past does, and detect_direct_present
  // then requires the outputs to match it. An f16 past with bf16 outputs thus falls through to
  // scratch.
  if (no_past && c.outputs.size() == 3) {
    half_type = c.outputs[1].dtype;
  } else if (half_past && decode) {
    half_type = c.past_key->storage == PastCache::Storage::F16 ? DataType::Float16 : DataType::BFloat16;
  }
  if ((half_type == DataType::Float16 || half_type == DataType::BFloat16) && detect_direct_present(c, g, half_type)) {
    n.present_direct_half_calls.fetch_add(1, std::memory_order_relaxed);
    p.mode = Present::Mode::DirectHalf;
    void* keys = c.outputs[1].bytes();
    void* values = c.outputs[2].bytes();
    // Without a past there is nothing to move later, and fill_present_half skips the past copy
    // because past_rows is zero.
    const bool move_later = defer_past && !no_past;
    if (half_type == DataType::Float16) {
      fill_present_half(c, g, static_cast<f16*>(keys), static_cast<f16*>(values), !move_later);
    } else {
      fill_present_half(c, g, static_cast<bf16*>(keys), static_cast<bf16*>(values), !move_later);
    }
    if (no_past) {
      // Every batch's present is its L new rows (T_b = L = P).
      p.keys = c.key->data.data();
      p.values = c.value->data.data();
      return p;
    }
    p.type = half_type == DataType::Float16 ? sdpa::KvType::F16 : sdpa::KvType::BF16;
    // The new rows were rounded when narrowed into the outputs. Reading them from the f32 key and
    // value gives the attention the unrounded numbers that scratch mode would.
    p.fresh_tail = true;
    if (move_later) {
      p.pending = PendingPast{p.type, c.past_key->data, c.past_value->data, c.past_key->capacity, keys, values};
    }
    p.keys = keys;
    p.values = values;
    return p;
  }
  n.present_scratch_calls.fetch_add(1, std::memory_order_relaxed);
  p.mode = Present::Mode::Scratch;
  p.key_own.resize(g.elements);
  p.value_own.resize(g.elements);
  // fresh_written cannot be set here if it came from fresh_target(), which gives a target only
  // when one of the two f32 modes applies. Were it set, the new rows would be missing from the
  // scratch buffers.
  fill_present(c, g, p.key_own.data(), p.value_own.data());
  // These point into the Present's own vectors. Moving the Present keeps them valid, but a copy
  // would still point at the original's buffers.
  p.keys = p.key_own.data();
  p.values = p.value_own.data();
  return p;
}

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
