// The output shapes of every node of a routed group on one call, kept for
// the next.
//
// Each node's shapes are a function of its input views' presence, types,
// devices and extents and of the values its evaluation reads (as its shape
// memo records them). When every value a node's evaluation reads is a graph
// input of the group (a constant initializer, the same tensor on every call,
// or a small ordinary input such as a decoder's total sequence length), the
// graph inputs' presence, types, devices and extents, with the values of
// those ordinary inputs, decide every shape of the call: the intermediates'
// extents follow node by node, their types are the declared ones. A later
// call whose graph inputs agree then takes the kept shapes without asking a
// single node's memo; a chain of a hundred small nodes spent a tenth of its
// call on those questions. A node that reads the values of an intermediate
// ends the plan for good.
//
// Not thread-safe: a caller uses it only while it holds the compute info's
// memos (compute.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ep_plugin/dim_vec.h"
#include "ep_plugin/kernel_ctx.h"

namespace tarnel_ep_plugin::compute {

class ShapePlan {
 public:
  // Whether shapes are kept, and whether the plan gave up for good.
  bool holds() const { return state_ == State::Kept; }
  bool off() const { return state_ == State::Off; }

  // Whether these graph inputs agree with those of the call the kept shapes
  // came from, the values read included.
  bool matches(std::span<const kernel_ctx::OwnedInput> inputs) const;
  // Whether matches() compares the values of graph input `index`.
  bool compares_values_of(uint64_t index) const { return index < inputs_.size() && inputs_[index].read; }
  // The kept output shapes of node n (its siblings' follow its own).
  const std::vector<DimVec>& shapes(size_t n) const { return shapes_[n]; }

  // A call of `nodes` nodes evaluating its shapes: what it records is kept
  // by finish() and dropped by anything else.
  void begin(size_t nodes);
  bool recording() const { return state_ == State::Recording; }
  void record(size_t n, const std::vector<DimVec>& shapes) { shapes_[n] = shapes; }
  // The recorded shapes read the values of graph input `index`, which is not
  // a constant: the kept shapes hold for its values of this call only.
  void reads_values_of(uint64_t index);
  void finish(std::span<const kernel_ctx::OwnedInput> inputs);
  void drop() {
    if (state_ != State::Off) state_ = State::Empty;
  }
  // A node read values that may change between calls.
  void give_up() { state_ = State::Off; }

 private:
  enum class State : uint8_t { Empty, Recording, Kept, Off };
  struct Input {
    DimVec dims;
    tarnel_ir::DeviceId device;
    tarnel_ir::DataType dtype = tarnel_ir::DataType::Undefined;
    bool present = false;
    uint32_t value_at = 0;  // into values_, when `read`
    uint32_t value_bytes = 0;
    bool read = false;
  };

  State state_ = State::Empty;
  std::vector<Input> inputs_;
  std::vector<uint64_t> read_inputs_;  // of the call being recorded
  std::vector<uint8_t> values_;
  std::vector<std::vector<DimVec>> shapes_;
};

}  // namespace tarnel_ep_plugin::compute
