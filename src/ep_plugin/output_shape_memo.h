// The last output shapes of one compiled node, kept for the next call.
//
// A node's output shapes are a function of its strategy (fixed) and of what
// the evaluation looks at in the input views: their count, presence, element
// type, device, extents, and the values of the inputs it reads. Values are
// read only through the readers of output_shape_rules.h and shared_shapes.cpp,
// and each reader reports the view it reads to the recording that is active
// on its thread. So a memo made from one evaluation records exactly the
// inputs whose values that evaluation used; a later call whose inputs agree
// on all of the above (those values compared element by element) takes the
// same path and gets the same shapes. A group of small nodes spent a tenth of
// its call on evaluating shapes that never changed.
//
// Not thread-safe: a caller uses it only while it holds it alone (a compute
// call holds all of its compute info's memos, compute.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_plugin/dim_vec.h"
#include "ep_plugin/output_shape.h"

namespace tarnel_ep_plugin {

class ShapeMemo {
 public:
  // Inputs whose values are compared may hold at most this many bytes; an
  // evaluation that reads a larger one leaves the memo off for good.
  static constexpr uint64_t kMaxValueBytes = 256;

  ShapeMemo() = default;
  ShapeMemo(const ShapeMemo&) = delete;
  ShapeMemo& operator=(const ShapeMemo&) = delete;

  // As infer_shapes_into, answering the kept shapes when the inputs agree
  // with the evaluation they came from.
  ShapeResult<void> infer(const ShapeInference& strategy, std::span<const tarnel_ep_api::TensorView> inputs,
                          std::vector<DimVec>& out);
  // The same answered in place: the kept shapes themselves when the inputs
  // agree (valid until the memo's next use), else `scratch` filled by the
  // evaluation. A one-node call read its shapes from the memo and copied
  // them, two lists of eight dims per output, on every call.
  ShapeResult<const std::vector<DimVec>*> infer_ref(const ShapeInference& strategy,
                                                    std::span<const tarnel_ep_api::TensorView> inputs,
                                                    std::vector<DimVec>& scratch);

  // Whether shapes are kept, and whether the memo gave up.
  bool holds() const { return state_ == State::Kept; }
  bool off() const { return state_ == State::Off; }
  // The inputs (bit i for input i) whose values the evaluation of the kept
  // shapes read.
  uint64_t read_mask() const;

 private:
  enum class State : uint8_t { Empty, Kept, Off };
  struct Input {
    DimVec dims;
    tarnel_ir::DeviceId device;
    tarnel_ir::DataType dtype = tarnel_ir::DataType::Undefined;
    bool present = false;
    uint32_t value_at = 0;  // into values_, when `read`
    uint32_t value_bytes = 0;
    bool read = false;
  };

  bool matches(std::span<const tarnel_ep_api::TensorView> inputs) const;
  // Keeps the inputs of a successful evaluation that read the inputs in
  // `read_mask`; false when one cannot be kept.
  bool keep(std::span<const tarnel_ep_api::TensorView> inputs, uint64_t read_mask, const std::vector<DimVec>& out);

  State state_ = State::Empty;
  std::vector<Input> inputs_;
  std::vector<uint8_t> values_;
  std::vector<DimVec> shapes_;
};

namespace value_reads {

// Reports that the calling evaluation reads the values of `view`. Every
// reader of input values calls it before reading.
void note(const tarnel_ep_api::TensorView& view);

// Records, for its lifetime, which of `views` the evaluations on this thread
// read the values of (by position). Recordings nest.
class [[nodiscard]] Recording {
 public:
  explicit Recording(std::span<const tarnel_ep_api::TensorView> views);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  uint64_t mask() const { return mask_; }
  // False when a read fell outside the views or past the 64th of them.
  bool complete() const { return complete_; }

 private:
  friend void note(const tarnel_ep_api::TensorView& view);
  std::span<const tarnel_ep_api::TensorView> views_;
  uint64_t mask_ = 0;
  bool complete_ = true;
  Recording* outer_ = nullptr;
};

}  // namespace value_reads

}  // namespace tarnel_ep_plugin
