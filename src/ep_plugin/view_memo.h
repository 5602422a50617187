// The last answer of one compiled node to "is the output a dense view of an
// input, and where", kept for the next call.
//
// Kernels that can hand out views (Reshape, Slice, Squeeze, Unsqueeze,
// Transpose) answer from their input views' extents, strides, offsets, types
// and devices and from the values of their small integer operands (a target
// shape, starts and ends, axes); never from the values of their data, input
// 0. Asking again builds the kernel's plan and its answer's lists on every
// call, which cost a group of layout glue more than the rest of its nodes'
// binding. So an answer is kept with those inputs and the node's output
// shape, integer inputs of at most kMaxValueBytes compared element by element
// (a larger integer operand past input 0 keeps nothing), and a later call
// whose inputs and output shape agree gets the same answer.
//
// Not thread-safe: a caller uses it only while it holds it alone (a compute
// call holds all of its compute info's memos, compute.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_plugin/dim_vec.h"

namespace tarnel_ep_plugin {

class ViewMemo {
 public:
  static constexpr uint64_t kMaxValueBytes = 256;

  // Output 0 as a dense view of input `input` at `byte_offset`.
  struct Answer {
    size_t input = 0;
    uint64_t byte_offset = 0;
    bool operator==(const Answer&) const = default;
  };

  ViewMemo() = default;
  ViewMemo(const ViewMemo&) = delete;
  ViewMemo& operator=(const ViewMemo&) = delete;

  // The kept answer when `inputs` and `out_shape` agree with those it came
  // from, else ask()'s (kept for the next call).
  template <class Ask>
  std::optional<Answer> get(std::span<const tarnel_ep_api::TensorView> inputs, std::span<const uint64_t> out_shape,
                            Ask&& ask) {
    if (kept_ && matches(inputs, out_shape)) return answer_;
    const std::optional<Answer> a = ask();
    kept_ = keep(inputs, out_shape, a);
    return a;
  }

  bool holds() const { return kept_; }

 private:
  struct Input {
    DimVec dims;
    DimVec strides;
    uint64_t byte_offset = 0;
    tarnel_ir::DeviceId device;
    tarnel_ir::DataType dtype = tarnel_ir::DataType::Undefined;
    bool present = false;
    bool compared = false;  // its values are in values_
    uint32_t value_at = 0;
    uint32_t value_bytes = 0;
  };

  bool matches(std::span<const tarnel_ep_api::TensorView> inputs, std::span<const uint64_t> out_shape) const;
  // False when an input's values should be compared but cannot be read.
  bool keep(std::span<const tarnel_ep_api::TensorView> inputs, std::span<const uint64_t> out_shape,
            const std::optional<Answer>& answer);

  bool kept_ = false;
  std::vector<Input> inputs_;
  std::vector<uint8_t> values_;
  DimVec out_shape_;
  std::optional<Answer> answer_;
};

}  // namespace tarnel_ep_plugin
