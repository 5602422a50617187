/*
 * Picks boxes greedily by score, separately for each batch and class, dropping a box that overlaps
 * an already picked one too much. Each pick becomes a row of batch, class and box index. The
 * number of rows is known only after the search, so compute_owned_output checks the inputs, runs
 * non_max_suppression and returns a buffer that carries its own shape. execute copies that buffer
 * into an output whose shape must already match, while execute_kernel_sized hands it to the
 * caller.
 */
#include "ep_cpu/kernels/selection/non_max_suppression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ep_cpu/kernels/selection/selection.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::list_text;

namespace {

// Corners with y before x. Corner input arrives ordered, lo <= hi; a centre-form box with a
// negative size does not, and area then counts it as zero.
struct Box {
  float y_lo, x_lo, y_hi, x_hi;
};

// NaN also becomes 0, since the comparison is false for it.
float clamp0(float v) { return v > 0.0f ? v : 0.0f; }
float area(const Box& b) { return clamp0(b.x_hi - b.x_lo) * clamp0(b.y_hi - b.y_lo); }

// fmin/fmax return the other operand when one is NaN, as the corner rules ask.
Box normalise(const float* b, uint64_t center_point_box) {
  // The centre form is x, y, width, height. The box 5, 4, 2, 6 becomes y 1 to 7 and x 4 to 6.
  if (center_point_box == 1) {
    return {b[1] - b[3] * 0.5f, b[0] - b[2] * 0.5f, b[3] * 0.5f + b[1], b[2] * 0.5f + b[0]};
  }
  // The two corners may be either diagonal pair in either order: 3, 4, 1, 2 becomes y 1 to 3 and x
  // 2 to 4.
  return {std::fmin(b[0], b[2]), std::fmin(b[1], b[3]), std::fmax(b[0], b[2]), std::fmax(b[1], b[3])};
}

// True when the overlap of m with q keeps m (iou <= threshold); an unordered
// comparison (NaN threshold) suppresses.
bool keeps(const Box& m, float area_m, const Box& q, float iou_threshold) {
  const float top = std::fmax(m.y_lo, q.y_lo);
  const float left = std::fmax(m.x_lo, q.x_lo);
  const float bottom = std::fmin(m.y_hi, q.y_hi);
  const float right = std::fmin(m.x_hi, q.x_hi);
  // Each side is clamped before multiplying; boxes apart in both directions would otherwise yield
  // two negative sides and a positive overlap.
  const float inter = clamp0(right - left) * clamp0(bottom - top);
  // Two 2 x 2 boxes shifted by 1 along x share 2, so the union is 4 + 4 - 2 = 6 and the ratio is
  // one third.
  const float uni = (area(q) + area_m) - inter;
  // Two boxes without area have union 0; answering 0 avoids 0 / 0, whose NaN would suppress the
  // box.
  const float iou = uni > 0.0f ? inter / uni : 0.0f;
  return iou <= iou_threshold;
}

// An optional input left out in the middle of the list still holds its slot, marked by a null data
// pointer.
bool present(std::span<const TensorView> inputs, size_t i) { return i < inputs.size() && inputs[i].data != nullptr; }

}  // namespace

// Rows come out by ascending batch, then ascending class, then in the order picked, which is
// descending score.
Result<std::vector<std::array<int64_t, 3>>> non_max_suppression(
    std::span<const float> boxes, std::span<const uint64_t> bd, std::span<const float> scores,
    std::span<const uint64_t> sd, float iou_threshold, float score_threshold, int64_t max_per_class,
    uint64_t center_point_box) {
  if (bd.size() != 3 || bd[2] != 4) {
    return fail(cat("NonMaxSuppression: boxes must have shape [batch, spatial_dimension, 4], got ", list_text(bd)));
  }
  const uint64_t batches = bd[0], n = bd[1];
  if (sd.size() != 3 || sd[0] != batches || sd[2] != n) {
    return fail(cat("NonMaxSuppression: scores shape ", list_text(sd),
                    " must be [batch, classes, spatial_dimension] matching boxes shape ", list_text(bd)));
  }
  const uint64_t classes = sd[1];
  if (max_per_class < 0) return fail("NonMaxSuppression: max_output_boxes_per_class must be non-negative");
  // The loops below index both arrays through raw pointers, so the lengths must agree with the
  // shapes first.
  if (boxes.size() != batches * n * 4 || scores.size() != batches * classes * n) {
    return fail("NonMaxSuppression: input data length does not match its declared shape");
  }
  std::vector<std::array<int64_t, 3>> rows;
  // Placed after the checks, so a malformed shape is reported even when there is nothing to
  // select.
  if (n == 0 || max_per_class == 0 || batches == 0 || classes == 0) return rows;
  const uint64_t limit = static_cast<uint64_t>(max_per_class);

  std::vector<Box> table(n);
  std::vector<uint64_t> candidates;
  std::vector<uint64_t> selected;
  for (uint64_t b = 0; b < batches; ++b) {
    // Corners depend on the batch alone, so one table serves all its classes.
    for (uint64_t i = 0; i < n; ++i) table[i] = normalise(boxes.data() + (b * n + i) * 4, center_point_box);
    for (uint64_t c = 0; c < classes; ++c) {
      const float* s = scores.data() + (b * classes + c) * n;
      candidates.clear();
      for (uint64_t i = 0; i < n; ++i) {
        // Strict: a score equal to the threshold is dropped, and so is a NaN score. A NaN
        // threshold lets nothing through.
        if (s[i] > score_threshold) candidates.push_back(i);
      }
      // Candidates were gathered by ascending index and the sort is stable, so boxes with equal
      // keys keep that order and the lower index is picked first.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [&](uint64_t x, uint64_t y) { return total_order_key(s[x]) > total_order_key(s[y]); });
      selected.clear();
      for (uint64_t m : candidates) {
        // selected is cleared for each class, so the limit counts per batch and class, not over
        // the whole output.
        if (selected.size() >= limit) break;
        const float area_m = area(table[m]);
        // Compares with picked boxes only, so a suppressed box suppresses nothing. If A overlaps B
        // and B overlaps C, but A and C are apart, A and C both stay. The first candidate meets an
        // empty list and is kept.
        const bool kept = std::ranges::all_of(
            selected, [&](uint64_t q) { return keeps(table[m], area_m, table[q], iou_threshold); });
        if (!kept) continue;
        selected.push_back(m);
        rows.push_back({static_cast<int64_t>(b), static_cast<int64_t>(c), static_cast<int64_t>(m)});
      }
    }
  }
  return rows;
}

// A null view means the input was omitted and yields nullopt, leaving the default to the caller; a
// view with other than one element is an error.
Result<std::optional<float>> optional_f32_scalar(const char* name, const TensorView* view) {
  if (view == nullptr) return std::nullopt;
  const std::vector<float> v = TARNEL_TRY(to_dense_f32(*view));
  if (v.size() != 1) return fail(cat(name, ": expected a Float32 scalar"));
  return v[0];
}

// Follows the same omitted-or-single-element rule for the Int64 limit.
Result<std::optional<int64_t>> optional_i64_scalar(const TensorView* view) {
  if (view == nullptr) return std::nullopt;
  const std::vector<int64_t> v = TARNEL_TRY(to_dense_i64(*view));
  if (v.size() != 1) return fail("NonMaxSuppression max_output_boxes_per_class: expected an Int64 scalar");
  return v[0];
}

Result<KernelSizedOutput> NonMaxSuppressionKernel::compute_owned_output(uint64_t center_point_box,
                                                                        std::span<const TensorView> inputs) {
  if (inputs.size() < 2 || inputs.size() > 5) return fail(cat("NonMaxSuppression: expected 2..=5 inputs, got ", inputs.size()));
  if (!present(inputs, 0) || !present(inputs, 1)) {
    return fail("NonMaxSuppression: required boxes and scores inputs must be present");
  }
  for (auto [i, name] : {std::pair<size_t, const char*>{0, "boxes"}, {1, "scores"}}) {
    if (inputs[i].dtype != DataType::Float32) {
      return fail(cat("NonMaxSuppression: ", name, " input must be Float32, got ", inputs[i].dtype));
    }
  }
  // Types of optional inputs are checked only when present, so an omitted slot's dtype does not
  // matter.
  if (present(inputs, 2) && inputs[2].dtype != DataType::Int64) {
    return fail(cat("NonMaxSuppression: max_output_boxes_per_class must be Int64, got ", inputs[2].dtype));
  }
  for (auto [i, name] : {std::pair<size_t, const char*>{3, "iou_threshold"}, {4, "score_threshold"}}) {
    if (present(inputs, i) && inputs[i].dtype != DataType::Float32) {
      return fail(cat("NonMaxSuppression: ", name, " must be Float32, got ", inputs[i].dtype));
    }
  }
  // Must precede the dense reads below, which take the data from host memory.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (present(inputs, i) && !inputs[i].device.device_type.is_host_accessible()) {
      return fail(cat("NonMaxSuppression: kernel-sized output execution is host-only, but input slot ", i, " is on ",
                      inputs[i].device,
                      "; place NonMaxSuppression on a host EP instead of copying device payloads implicitly"));
    }
  }
  const std::vector<float> boxes = TARNEL_TRY(to_dense_f32(inputs[0]));
  const std::vector<float> scores = TARNEL_TRY(to_dense_f32(inputs[1]));
  auto view = [&](size_t i) { return present(inputs, i) ? &inputs[i] : nullptr; };
  // An omitted limit becomes 0, which selects nothing and gives an output of shape 0, 3.
  const int64_t max_per_class = TARNEL_TRY(optional_i64_scalar(view(2))).value_or(0);
  // With the default 0, any positive overlap suppresses, while boxes that merely touch are kept.
  const float iou = TARNEL_TRY(optional_f32_scalar("NonMaxSuppression iou_threshold", view(3))).value_or(0.0f);
  // Because the score test is strict, the default still drops scores of negative infinity.
  const float score = TARNEL_TRY(optional_f32_scalar("NonMaxSuppression score_threshold", view(4)))
                          .value_or(-std::numeric_limits<float>::infinity());
  const auto rows = TARNEL_TRY(non_max_suppression(boxes, inputs[0].dims, scores, inputs[1].dims, iou, score,
                                                   max_per_class, center_point_box));
  KernelSizedOutput out;
  out.dtype = DataType::Int64;
  out.dims = {rows.size(), 3};
  out.bytes.resize(rows.size() * 3 * sizeof(int64_t));
  // Relies on each row being three adjacent int64 values, so 2 rows are 48 bytes. The guard avoids
  // passing memcpy the possibly null pointer of an empty vector.
  if (!rows.empty()) std::memcpy(out.bytes.data(), rows.data(), out.bytes.size());
  return out;
}

Result<void> NonMaxSuppressionKernel::execute(std::span<const TensorView> inputs,
                                              std::span<const TensorMut> outputs) const {
  TARNEL_TRY(indexing::check_counts("NonMaxSuppression", inputs.size(), 2, 5, outputs.size()));
  const KernelSizedOutput produced = TARNEL_TRY(compute_owned_output(center_point_box_, inputs));
  const TensorMut& out = outputs[0];
  // The caller has to know the row count beforehand: 2 picks need dims of exactly 2, 3, and a
  // larger buffer is refused, not partly filled.
  if (out.dtype != DataType::Int64 || !std::ranges::equal(out.dims, produced.dims)) {
    return fail(cat("NonMaxSuppression: selected_indices output must be Int64 with shape ", list_text(produced.dims),
                    ", got ", list_text(out.dims), " with dtype ", out.dtype));
  }
  return write_dense_bytes(out, produced.bytes);
}

Result<std::vector<std::optional<KernelSizedOutput>>> NonMaxSuppressionKernel::execute_kernel_sized(
    std::span<const TensorView> inputs, const std::vector<bool>& requested) const {
  // There is a single output slot and it cannot be declined; this is settled before any work is
  // done.
  if (requested.size() != 1 || !requested[0]) {
    std::vector<std::string> flags;
    for (bool r : requested) flags.emplace_back(r ? "true" : "false");
    return fail(cat("NonMaxSuppression: required selected_indices output must be present; got requested slots ",
                    list_text(flags)));
  }
  std::vector<std::optional<KernelSizedOutput>> out;
  out.emplace_back(TARNEL_TRY(compute_owned_output(center_point_box_, inputs)));
  return out;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> NonMaxSuppressionFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const int64_t cpb = indexing::int_attr(node, "center_point_box").value_or(0);
  // Restricting the value here makes the unsigned cast exact and lets normalise treat everything
  // but 1 as the corner form.
  if (cpb != 0 && cpb != 1) return fail(cat("NonMaxSuppression: center_point_box must be 0 or 1, got ", cpb));
  return std::make_unique<NonMaxSuppressionKernel>(static_cast<uint64_t>(cpb));
}

}  // namespace tarnel_ep_cpu::kernels::selection
