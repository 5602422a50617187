// Head-major working buffers of the attention operators that take separate or
// projected query, key and value (MultiHeadAttention, the com.microsoft
// Attention): the [B, N, S, H] f32 buffer, past rows put in front of new ones,
// the transposition back to [B, S, N x H], and the attribute reading and the
// mask and attention-bias checks both operators share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ir/dtype.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::attention_operands {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Whether the node gave input i (an absent optional input lies beyond the
// count or has no data).
inline bool given(std::span<const TensorView> inputs, size_t i) {
  return i < inputs.size() && inputs[i].data != nullptr;
}

// The element types the attention operators take.
inline bool float_input(tarnel_ir::DataType t) {
  return t == tarnel_ir::DataType::Float32 || t == tarnel_ir::DataType::Float16 || t == tarnel_ir::DataType::BFloat16;
}

// Whether the node has output i for the kernel to fill.
inline bool wanted(std::span<const TensorMut> outputs, size_t i) {
  return i < outputs.size() && !outputs[i].absent;
}

// Float buffers each thread keeps between executions, so that the working
// copies of a call reuse the pages of the last one instead of faulting in
// fresh memory every time. take_floats answers n values of unspecified
// contents; recycle hands a buffer back (large ones are dropped).
std::vector<float> take_floats(size_t n);
void recycle(std::vector<float>&& v);

// Recycles the listed buffers when the execution ends, whichever way.
class RecycleOnExit {
 public:
  explicit RecycleOnExit(std::initializer_list<std::vector<float>*> buffers) : buffers_(buffers) {}
  ~RecycleOnExit() {
    for (std::vector<float>* b : buffers_) recycle(std::move(*b));
  }
  RecycleOnExit(const RecycleOnExit&) = delete;
  RecycleOnExit& operator=(const RecycleOnExit&) = delete;

 private:
  std::vector<std::vector<float>*> buffers_;
};

// Dense f32 [batch, heads, seq, head_size].
struct Bnsh {
  std::vector<float> data;
  uint64_t batch = 0, heads = 0, seq = 0, head_size = 0;

  // Contents unspecified: the caller writes every element.
  static Bnsh uninit(uint64_t b, uint64_t n, uint64_t s, uint64_t h) {
    return Bnsh{take_floats(b * n * s * h), b, n, s, h};
  }
  float* plane(uint64_t b, uint64_t n) { return data.data() + (b * heads + n) * seq * head_size; }
  const float* plane(uint64_t b, uint64_t n) const { return data.data() + (b * heads + n) * seq * head_size; }
};

// Planes of at least this many elements in total are filled in parallel.
inline constexpr uint64_t kParallelElements = 65536;

// [B, S, N x H] rows (row stride `row_stride`, columns from `column`) into a
// new head-major buffer, plus bias[n x H + h] when a bias is given.
Bnsh split_heads(const float* rows, uint64_t row_stride, uint64_t column, uint64_t batch, uint64_t seq,
                 uint64_t heads, uint64_t head_size, std::span<const float> bias);

// Per (b, n) plane the past rows followed by the new rows. Both agree in
// batch, heads and head size (the caller checked).
Bnsh concat_rows(const Bnsh* past, Bnsh&& fresh);

// Destination row (b, s) is the concatenation over n of source rows (b, n, s).
void transpose_bnsh_to_bsnh(std::span<const float> src, std::span<float> dst, uint64_t batch, uint64_t seq,
                            uint64_t heads, uint64_t head_size);

// The head-major attention result written to `out` as [B, S, N x H]: straight
// into its memory when it is a plain f32 buffer, else through a dense copy
// narrowed on write.
Result<void> write_bsnh(std::string_view op, const TensorMut& out, std::span<const float> bnsh, uint64_t batch,
                        uint64_t seq, uint64_t heads, uint64_t head_size);

// The attributes both operators read alike: num_heads (required, > 0), scale
// (kept only when a Float > 0), mask_filter_value and unidirectional (an Int
// 1 makes the attention causal). Texts begin with "{op}: ".
struct HeadAttributes {
  std::optional<float> scale;  // present only when the attribute is a Float > 0
  int64_t num_heads = 0;
  float mask_filter_value = -10000.0f;
  bool unidirectional = false;
};
Result<HeadAttributes> head_attributes(const tarnel_ir::Node& node, std::string_view op);

// The key padding mask by its shape: (B, S, T) query-key flags, (B, T) key
// flags, (B) valid lengths, (3B + 2) valid lengths from its first B values
// (the ends; the starts after them are not read, as by the host); with
// `more_forms` also (B, 1), or (1, 1), as no mask and (2B) key ranges (ends,
// then starts). Any other shape fails as "{op}: unsupported {input} shape
// ... (expected {expected})".
struct PadMaskForms {
  std::string_view op, input, expected;
  bool more_forms = false;
};
Result<sdpa::PadMask> pad_mask(const PadMaskForms& forms, const TensorView& mask, uint64_t batch, uint64_t q_len,
                               uint64_t kv_len);

// The attention_bias input checked against (B|1, N|1, S, T) and widened.
Result<std::vector<float>> attention_bias(std::string_view op, const TensorView& view, uint64_t batch,
                                          uint64_t heads, uint64_t q_len, uint64_t kv_len);

}  // namespace tarnel_ep_cpu::kernels::attention_operands
