#include "ep_plugin/view_memo.h"

#include <algorithm>
#include <cstring>

#include "ep_api/tensor.h"

namespace tarnel_ep_plugin {

using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

namespace {

// The operands that place a view are integers; data of any type never does.
bool integer_or_bool(DataType dt) { return tarnel_ir::is_integer(dt) || dt == DataType::Bool; }

// The byte count of input i's values when they are compared: a present,
// dense host view of an integer type, at most kMaxValueBytes. Zero when they
// are not compared (data of another type, or the data input 0 however large),
// none when they should be but cannot be: an integer operand too large to
// keep, or one that cannot be read in place.
std::optional<uint64_t> compared_bytes(const TensorView& v, size_t i) {
  if (v.data == nullptr || !integer_or_bool(v.dtype)) return 0;
  const uint64_t width = tarnel_ir::element_width(v.dtype);
  uint64_t count = 1;
  for (uint64_t d : v.dims)
    if (__builtin_mul_overflow(count, d, &count)) return i == 0 ? std::optional<uint64_t>(0) : std::nullopt;
  if (count > ViewMemo::kMaxValueBytes / width) return i == 0 ? std::optional<uint64_t>(0) : std::nullopt;
  if (!v.device.device_type.is_host_accessible() || !v.is_contiguous()) return std::nullopt;
  return count * width;
}

}  // namespace

bool ViewMemo::matches(std::span<const TensorView> inputs, std::span<const uint64_t> out_shape) const {
  if (inputs.size() != inputs_.size() || !same_dims(out_shape, out_shape_.span())) return false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TensorView& v = inputs[i];
    const Input& k = inputs_[i];
    if ((v.data != nullptr) != k.present || v.dtype != k.dtype || !(v.device == k.device) ||
        v.byte_offset != k.byte_offset || !same_dims(v.dims, k.dims.span()) ||
        !same_dims(v.strides, k.strides.span()))
      return false;
    if (k.compared && std::memcmp(v.bytes(), values_.data() + k.value_at, k.value_bytes) != 0) return false;
  }
  return true;
}

bool ViewMemo::keep(std::span<const TensorView> inputs, std::span<const uint64_t> out_shape,
                    const std::optional<Answer>& answer) {
  inputs_.resize(inputs.size());
  values_.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TensorView& v = inputs[i];
    Input& k = inputs_[i];
    const std::optional<uint64_t> bytes = compared_bytes(v, i);
    if (!bytes) return false;
    k.dims = DimVec::from_slice(v.dims);
    k.strides = DimVec::from_slice(v.strides);
    k.byte_offset = v.byte_offset;
    k.device = v.device;
    k.dtype = v.dtype;
    k.present = v.data != nullptr;
    k.compared = *bytes != 0;
    k.value_at = static_cast<uint32_t>(values_.size());
    k.value_bytes = static_cast<uint32_t>(*bytes);
    if (k.compared) values_.insert(values_.end(), v.bytes(), v.bytes() + *bytes);
  }
  out_shape_ = DimVec::from_slice(out_shape);
  answer_ = answer;
  return true;
}

}  // namespace tarnel_ep_plugin
