#include "ep_plugin/shape_plan.h"

namespace tarnel_ep_plugin::compute {

bool ShapePlan::matches(std::span<const kernel_ctx::OwnedInput> inputs) const {
  if (inputs.size() != inputs_.size()) return false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const kernel_ctx::OwnedInput& v = inputs[i];
    const Input& k = inputs_[i];
    if ((v.data != nullptr) != k.present || v.dtype != k.dtype || !(v.device == k.device) ||
        !same_dims(v.dims.span(), k.dims.span()))
      return false;
  }
  return true;
}

void ShapePlan::begin(size_t nodes) {
  if (state_ == State::Off) return;
  state_ = State::Recording;
  shapes_.resize(nodes);
  for (std::vector<DimVec>& s : shapes_) s.clear();
}

void ShapePlan::finish(std::span<const kernel_ctx::OwnedInput> inputs) {
  if (state_ != State::Recording) return;
  inputs_.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs_[i].dims = inputs[i].dims;
    inputs_[i].device = inputs[i].device;
    inputs_[i].dtype = inputs[i].dtype;
    inputs_[i].present = inputs[i].data != nullptr;
  }
  state_ = State::Kept;
}

}  // namespace tarnel_ep_plugin::compute
