// The bias and key-mask objects the attention operators hand to the core.
#include <algorithm>

#include "ep_cpu/kernels/attention/sdpa.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::sdpa {

// The bias is laid out as [bb_, hb_, s_, t_], and a batch or head axis of size 1 is read at index
// 0 for every caller index. With hb_ = 2, s_ = 3, t_ = 4 and a full batch axis, batch 1, head 1,
// query 2 starts at (2 + (1 + 1 * 2) * 3) * 4 = 44.
uint64_t BroadcastBias::row_start(uint64_t batch, uint64_t head, uint64_t query) const {
  const uint64_t h = hb_ == 1 ? 0 : head;
  const uint64_t b = bb_ == 1 ? 0 : batch;
  return (query + (h + b * hb_) * s_) * t_;
}

float BroadcastBias::at(uint64_t batch, uint64_t head, uint64_t query, uint64_t key) const {
  const uint64_t i = row_start(batch, head, query) + key;
  if (i >= data_.size()) tarnel_ir::fault(tarnel_ir::cat("attention bias index ", i, " out of bounds ", data_.size()));
  return data_[i];
}

// One check of the row's end covers the whole loop, which then indexes without checks.
void BroadcastBias::add_row(uint64_t batch, uint64_t head, uint64_t query, std::span<float> scores) const {
  const uint64_t start = row_start(batch, head, query);
  if (start + scores.size() > data_.size()) {
    tarnel_ir::fault(tarnel_ir::cat("attention bias index ", start + scores.size() - 1, " out of bounds ",
                                    data_.size()));
  }
  const float* row = data_.data() + start;
  for (size_t t = 0; t < scores.size(); ++t) scores[t] += row[t];
}

float PadKeyMask::at(uint64_t batch, uint64_t query, uint64_t key) const {
  auto value = [&](uint64_t i) {
    if (i >= mask_.values.size()) {
      tarnel_ir::fault(tarnel_ir::cat("key padding mask index ", i, " out of bounds ", mask_.values.size()));
    }
    return mask_.values[i];
  };
  const int64_t t_len = static_cast<int64_t>(t_);
  // Lengths outside [0, t_] saturate: a negative one hides every key, an oversized one hides none.
  auto clamp = [&](int64_t x) { return std::clamp<int64_t>(x, 0, t_len); };
  const int64_t t = static_cast<int64_t>(key);
  switch (mask_.form) {
    case PadMask::Form::None:
      return 0.0f;
    case PadMask::Form::KeyFlags:
      return value(batch * t_ + key) > 0 ? 0.0f : filter_;
    case PadMask::Form::QueryKeyFlags:
      return value((batch * s_ + query) * t_ + key) > 0 ? 0.0f : filter_;
    case PadMask::Form::ValidLengths:
      return t < clamp(value(batch)) ? 0.0f : filter_;
    case PadMask::Form::KeyRanges: {
      // The ends of all batches come first, then the starts. With mask_.batch = 2 and values {3,
      // 4, 1, 0}, batch 0 shows keys 1 and 2.
      const int64_t end = clamp(value(batch)), start = clamp(value(mask_.batch + batch));
      return t >= end || t < start ? filter_ : 0.0f;
    }
  }
  return 0.0f;
}

}  // namespace tarnel_ep_cpu::kernels::sdpa
