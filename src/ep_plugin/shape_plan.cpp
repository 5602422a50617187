/*
 * Keeps a description of one call's graph inputs so that a later call can tell whether the kept
 * shapes still hold. begin opens a recording, reads_values_of notes the inputs whose contents
 * mattered, and finish copies the inputs' descriptions and those contents; matches compares a new
 * call with that copy.
 */
#include "ep_plugin/shape_plan.h"

#include <algorithm>
#include <cstring>

#include "ep_plugin/output_shape_memo.h"

namespace tarnel_ep_plugin::compute {

namespace {

// The byte count of an input's values when they can be kept: a host tensor
// (every graph input is read dense) of a fixed-width type, no larger than a
// shape memo keeps.
std::optional<uint64_t> value_bytes(const kernel_ctx::OwnedInput& v) {
  if (v.data == nullptr || !v.device.device_type.is_host_accessible()) return std::nullopt;
  const uint64_t width = tarnel_ir::element_width(v.dtype);
  if (width == 0) return std::nullopt;
  uint64_t count = 1;
  // Bounding the count by the limit divided by the width also keeps the final product from
  // overflowing.
  for (uint64_t d : v.dims.span())
    if (__builtin_mul_overflow(count, d, &count) || count > ShapeMemo::kMaxValueBytes / width) return std::nullopt;
  return count * width;
}

}  // namespace

// Looks at the stored inputs and not at the state, so it can still return true after drop();
// holds() has to be asked as well.
bool ShapePlan::matches(std::span<const kernel_ctx::OwnedInput> inputs) const {
  if (inputs.size() != inputs_.size()) return false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const kernel_ctx::OwnedInput& v = inputs[i];
    const Input& k = inputs_[i];
    if ((v.data != nullptr) != k.present || v.dtype != k.dtype || !(v.device == k.device) ||
        !same_dims(v.dims.span(), k.dims.span()))
      return false;
    // Presence, type and extents already agree here, so the new input has as many bytes as were
    // kept.
    if (k.read && std::memcmp(v.data, values_.data() + k.value_at, k.value_bytes) != 0) return false;
  }
  return true;
}

void ShapePlan::begin(size_t nodes) {
  if (state_ == State::Off) return;
  state_ = State::Recording;
  shapes_.resize(nodes);
  // Clears the shapes node by node but keeps the outer list, so a node not recorded this time has
  // none left from an earlier call.
  for (std::vector<DimVec>& s : shapes_) s.clear();
  read_inputs_.clear();
}

void ShapePlan::reads_values_of(uint64_t index) {
  if (state_ != State::Recording) return;
  if (std::ranges::find(read_inputs_, index) == read_inputs_.end()) read_inputs_.push_back(index);
}

void ShapePlan::finish(std::span<const kernel_ctx::OwnedInput> inputs) {
  if (state_ != State::Recording) return;
  inputs_.resize(inputs.size());
  values_.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs_[i].dims = inputs[i].dims;
    inputs_[i].device = inputs[i].device;
    inputs_[i].dtype = inputs[i].dtype;
    inputs_[i].present = inputs[i].data != nullptr;
    inputs_[i].read = false;
  }
  for (uint64_t i : read_inputs_) {
    const std::optional<uint64_t> bytes = i < inputs.size() ? value_bytes(inputs[i]) : std::nullopt;
    // Values the plan cannot compare would leave it recording every call.
    if (!bytes) {
      give_up();
      return;
    }
    Input& k = inputs_[i];
    k.read = true;
    // Contents are packed back to back: two read inputs of 8 and 4 bytes start at 0 and 8.
    k.value_at = static_cast<uint32_t>(values_.size());
    k.value_bytes = static_cast<uint32_t>(*bytes);
    const auto* p = static_cast<const uint8_t*>(inputs[i].data);
    values_.insert(values_.end(), p, p + *bytes);
  }
  state_ = State::Kept;
}

}  // namespace tarnel_ep_plugin::compute
