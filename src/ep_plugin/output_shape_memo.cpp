/*
 * Answers a node's output shapes from its last evaluation while the inputs still agree, and
 * evaluates afresh when they do not. A fresh evaluation runs under a Recording, whose thread-local
 * chain lets the value readers mark, through `note`, which inputs they read. `keep` then stores
 * the inputs' descriptions plus the values of the marked ones, and `matches` tests later calls
 * against that copy. An evaluation that cannot be captured in full switches the memo off, after
 * which each call evaluates.
 */
#include "ep_plugin/output_shape_memo.h"

#include <algorithm>
#include <cstring>

#include "ep_plugin/output_shape_rules.h"
#include "ir/try.h"

namespace tarnel_ep_plugin {

using tarnel_ep_api::TensorView;

namespace value_reads {

namespace {
// Innermost active recording on this thread; while it is null, `note` has nothing to do.
constinit thread_local Recording* t_recording = nullptr;
}  // namespace

// Walks the whole chain, because a value read during a nested evaluation also influenced the
// evaluations around it.
void note(const TensorView& view) {
  for (Recording* r = t_recording; r != nullptr; r = r->outer_) {
    const TensorView* first = r->views_.data();
    const auto at = static_cast<size_t>(&view - first);
    // A view is identified by address, so it must be an element of the recorded span itself; a
    // copy makes the recording incomplete. An address below the span is caught by the first test,
    // and the limit of 64 keeps the shift within the mask.
    if (&view < first || at >= r->views_.size() || at >= 64) {
      r->complete_ = false;
      continue;
    }
    r->mask_ |= uint64_t{1} << at;
  }
}

// The initializer saves the previous head before the body replaces it. The views are only
// referenced and must outlive the recording.
Recording::Recording(std::span<const TensorView> views) : views_(views), outer_(t_recording) { t_recording = this; }

// Restoring the outer recording relies on recordings ending in reverse order on the thread that
// created them.
Recording::~Recording() { t_recording = outer_; }

}  // namespace value_reads

namespace {

// Calls `f(element address)` for every element of a host view in row-major
// order, through its strides as the value readers walk them (dense when the
// view carries none for its rank).
template <class F>
void for_each_element(const TensorView& view, uint64_t count, uint64_t width, F&& f) {
  const uint8_t* base = view.bytes();
  const size_t rank = view.dims.size();
  if (view.strides.size() != rank || rank == 0 || (rank == 1 && view.strides[0] == 1)) {
    for (uint64_t i = 0; i < count; ++i) f(base + i * width);
    return;
  }
  // One counter per dimension; the 64 slots rely on `value_bytes` having refused higher ranks.
  uint64_t index[64] = {};
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t offset = 0;
    for (size_t k = 0; k < rank; ++k) offset += index[k] * view.strides[k];
    f(base + offset * width);
    // Advances like an odometer, last dimension first. Strides count elements: dims [2,3] with
    // strides [1,2] visit offsets 0, 2, 4, 1, 3, 5.
    for (size_t k = rank; k-- > 0;) {
      if (++index[k] < view.dims[k]) break;
      index[k] = 0;
    }
  }
}

// The byte count of a view's values, when they can be kept: a host view of a
// fixed-width type, at most kMaxValueBytes, of rank at most 64.
std::optional<uint64_t> value_bytes(const TensorView& view) {
  if (view.data == nullptr || !view.device.device_type.is_host_accessible() || view.dims.size() > 64)
    return std::nullopt;
  const uint64_t width = tarnel_ir::element_width(view.dtype);
  const auto count = checked_numel(view.dims);
  // Dividing the limit avoids overflow in count times width: 8-byte elements allow 256 / 8 = 32 of
  // them. Zero width is refused before it can divide.
  if (width == 0 || !count || *count > ShapeMemo::kMaxValueBytes / width) return std::nullopt;
  return *count * width;
}


}  // namespace

bool ShapeMemo::matches(std::span<const TensorView> inputs) const {
  if (inputs.size() != inputs_.size()) return false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TensorView& v = inputs[i];
    const Input& k = inputs_[i];
    // Must precede the value comparison: equal extents, type and device are what make the kept
    // byte count valid for walking the new view.
    if ((v.data != nullptr) != k.present || v.dtype != k.dtype || !(v.device == k.device) ||
        !same_dims(v.dims, k.dims.span()))
      return false;
    if (!k.read) continue;
    const uint64_t width = tarnel_ir::element_width(v.dtype);
    const uint8_t* kept = values_.data() + k.value_at;
    bool same = true;
    // Values are kept densely packed, so a view with other strides but equal elements still
    // matches. The walk cannot be stopped, so `same` merely skips further comparisons after a
    // mismatch.
    for_each_element(v, k.value_bytes / width, width, [&](const uint8_t* p) {
      same = same && std::memcmp(p, kept, width) == 0;
      kept += width;
    });
    if (!same) return false;
  }
  return true;
}

// May return false with the entries half rewritten; `infer_ref` then turns the memo off, so they
// are not matched against.
bool ShapeMemo::keep(std::span<const TensorView> inputs, uint64_t read_mask, const std::vector<DimVec>& out) {
  inputs_.resize(inputs.size());
  values_.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TensorView& v = inputs[i];
    Input& k = inputs_[i];
    k.dims = DimVec::from_slice(v.dims);
    k.device = v.device;
    k.dtype = v.dtype;
    k.present = v.data != nullptr;
    k.read = (read_mask >> i & 1) != 0;
    if (!k.read) continue;
    const auto bytes = value_bytes(v);
    if (!bytes) return false;
    // Stored as an offset because `values_` may reallocate as later inputs are appended.
    k.value_at = static_cast<uint32_t>(values_.size());
    k.value_bytes = static_cast<uint32_t>(*bytes);
    const uint64_t width = tarnel_ir::element_width(v.dtype);
    for_each_element(v, *bytes / width, width,
                     [&](const uint8_t* p) { values_.insert(values_.end(), p, p + width); });
  }
  shapes_ = out;
  return true;
}

uint64_t ShapeMemo::read_mask() const {
  uint64_t mask = 0;
  for (size_t i = 0; i < inputs_.size(); ++i)
    if (inputs_[i].read) mask |= uint64_t{1} << i;
  return mask;
}

// Copies only when the kept shapes answered; a fresh evaluation has already filled `out`.
ShapeResult<void> ShapeMemo::infer(const ShapeInference& strategy, std::span<const TensorView> inputs,
                                   std::vector<DimVec>& out) {
  const std::vector<DimVec>* shapes = TARNEL_TRY(infer_ref(strategy, inputs, out));
  if (shapes != &out) out = *shapes;
  return {};
}

ShapeResult<const std::vector<DimVec>*> ShapeMemo::infer_ref(const ShapeInference& strategy,
                                                             std::span<const TensorView> inputs,
                                                             std::vector<DimVec>& out) {
  if (state_ == State::Off) {
    TARNEL_TRY(infer_shapes_into(strategy, inputs, out));
    return &out;
  }
  if (state_ == State::Kept && matches(inputs)) return &shapes_;
  // Dropped before evaluating, so a failure returns with the memo empty and the next call tries
  // again.
  state_ = State::Empty;
  value_reads::Recording recording(inputs);
  TARNEL_TRY(infer_shapes_into(strategy, inputs, out));
  // `keep` comes last because it overwrites the entries and shifts the mask by input index, which
  // needs at most 64 inputs. Giving up does not fail the call: the shapes just evaluated are still
  // returned.
  if (inputs.size() > 64 || !recording.complete() || !keep(inputs, recording.mask(), out)) {
    state_ = State::Off;
    return &out;
  }
  state_ = State::Kept;
  return &out;
}

}  // namespace tarnel_ep_plugin
