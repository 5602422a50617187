// The ONNX Attention mask and the bias that carries it, the valid key
// lengths and the causal boundary into the attention core.
#include <algorithm>
#include <limits>

#include "ep_cpu/kernels/attention/onnx_attention.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::attention {

using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ir::cat;

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Row-major strides of `dims`, with 0 on axes of extent 1 (broadcast).
struct MaskWalk {
  uint64_t stride[4] = {0, 0, 0, 0};  // over (batch, head, row, key), right-aligned
  uint64_t last = 0;                  // the mask's last extent
};

MaskWalk walk(const std::vector<uint64_t>& dims) {
  MaskWalk w;
  const size_t r = dims.size();
  uint64_t step = 1;
  for (size_t i = 0; i < r; ++i) {
    const size_t axis = r - 1 - i;
    w.stride[3 - i] = dims[axis] == 1 ? 0 : step;
    step *= dims[axis];
  }
  w.last = r == 0 ? 1 : dims[r - 1];
  return w;
}

uint64_t row_base(const MaskWalk& w, uint64_t batch, uint64_t head, uint64_t row) {
  return batch * w.stride[0] + head * w.stride[1] + row * w.stride[2];
}

}  // namespace

Result<void> check_mask_shape(std::span<const uint64_t> dims, uint64_t batch, uint64_t heads, uint64_t q_len,
                              uint64_t total) {
  const uint64_t full[4] = {batch, heads, q_len, total};
  if (dims.size() > 4) {
    return fail(cat("Attention: attn_mask must have rank at most 4, got ", dims_text(dims)));
  }
  for (size_t i = 0; i + 1 < dims.size(); ++i) {
    const uint64_t want = full[4 - dims.size() + i];
    if (dims[i] != 1 && dims[i] != want) {
      return fail(cat("Attention: attn_mask shape ", dims_text(dims), " does not broadcast to [", batch, ", ", heads,
                      ", ", q_len, ", ", total, "]"));
    }
  }
  return {};
}

float Mask::bias(uint64_t batch, uint64_t head, uint64_t row, uint64_t key, uint64_t total) const {
  if (form == Form::None) return 0.0f;
  const MaskWalk w = walk(dims);
  if (!dims.empty() && key >= w.last && w.last < total) return kNegInf;
  const uint64_t i = row_base(w, batch, head, row) + key * w.stride[3];
  if (form == Form::Float) return values.at(i);
  return flags.at(i) != 0 ? 0.0f : kNegInf;
}

float AttnMaskBias::at(uint64_t batch, uint64_t head, uint64_t row, uint64_t key) const {
  const int64_t k = static_cast<int64_t>(key);
  if (valid_[batch] && k >= *valid_[batch]) return kNegInf;
  if (causal_ && k > static_cast<int64_t>(row) + offset_[batch]) return kNegInf;
  return mask_.bias(batch, head, row, key, total_);
}

void AttnMaskBias::add_row(uint64_t batch, uint64_t head, uint64_t row, std::span<float> scores) const {
  // Keys from `end` on are hidden by the valid length or the boundary; the
  // ones before it take the mask's term.
  const int64_t n = static_cast<int64_t>(scores.size());
  int64_t end = n;
  if (valid_[batch]) end = std::min(end, *valid_[batch]);
  if (causal_) end = std::min(end, static_cast<int64_t>(row) + offset_[batch] + 1);
  end = std::clamp<int64_t>(end, 0, n);
  const auto visible = static_cast<uint64_t>(end);
  if (mask_.form != Mask::Form::None) {
    const MaskWalk w = walk(mask_.dims);
    const uint64_t base = row_base(w, batch, head, row);
    const uint64_t stored = std::min<uint64_t>(visible, w.last);
    const uint64_t reach = stored == 0 ? 0 : base + (stored - 1) * w.stride[3];
    const size_t size = mask_.form == Mask::Form::Float ? mask_.values.size() : mask_.flags.size();
    if (stored > 0 && reach >= size) {
      tarnel_ir::fault(cat("attention mask index ", reach, " out of bounds ", size));
    }
    if (mask_.form == Mask::Form::Float) {
      for (uint64_t t = 0; t < stored; ++t) scores[t] += mask_.values[base + t * w.stride[3]];
    } else {
      for (uint64_t t = 0; t < stored; ++t) {
        if (mask_.flags[base + t * w.stride[3]] == 0) scores[t] += kNegInf;
      }
    }
    // A last axis shorter than the keys hides the keys beyond it.
    if (w.last < total_) {
      for (uint64_t t = stored; t < visible; ++t) scores[t] += kNegInf;
    }
  }
  for (uint64_t t = visible; t < scores.size(); ++t) scores[t] += kNegInf;
}

}  // namespace tarnel_ep_cpu::kernels::attention
