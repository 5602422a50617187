/*
 * Infers the types of ONNX sequence values and of the tensors taken out of them. Rules that yield
 * a sequence write a value_type holding one element type that covers all elements, while rules
 * that yield a tensor write a type_info, which needs a known rank. Where element shapes disagree
 * or are unknown, the shared shape is loosened; a dtype clash is an error. Missing input knowledge
 * normally ends a rule successfully with its output left unset.
 */
#include "shape_inference/handlers/container.h"

#include <optional>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/registry.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::container {

using tarnel_ir::cat;

void register_handlers(InferenceRegistry& registry) {
  registry.register_handler("", "SequenceEmpty", 11, sequence_empty);
  registry.register_handler("", "SequenceConstruct", 11, sequence_construct);
  registry.register_handler("", "SequenceLength", 11, sequence_length);
  registry.register_handler("", "SequenceAt", 11, sequence_at);
  registry.register_handler("", "SequenceInsert", 11, sequence_insert);
  registry.register_handler("", "SequenceErase", 11, sequence_erase);
  registry.register_handler("", "SplitToSequence", 11, split_to_sequence);
  registry.register_handler("", "ConcatFromSequence", 11, concat_from_sequence);
}

namespace {

// The element type of input i when it holds a sequence of tensors.
const TensorType* sequence_element(const InferenceContext& ctx, size_t i) {
  // The returned pointer leads into the context's input records, so it holds only while those are
  // left unchanged.
  const NodeIo* io = ctx.input(i);
  if (!io || !io->value_type) return nullptr;
  const auto* seq = std::get_if<ValueType::Sequence>(&io->value_type->kind);
  if (!seq) return nullptr;
  const auto* tensor = std::get_if<ValueType::Tensor>(&seq->element->kind);
  return tensor ? &tensor->type : nullptr;
}

ValueType sequence_of(TensorType element) {
  return ValueType{ValueType::Sequence{ValueType{ValueType::Tensor{std::move(element)}}}};
}

void set_output_value_type(InferenceContext& ctx, ValueType type) {
  if (!ctx.outputs.empty()) ctx.outputs[0].value_type = std::move(type);
}

TensorType tensor_type(const TypeInfo& t) { return TensorType{t.shape, t.dtype}; }


}  // namespace

ShapeResult<void> sequence_empty(InferenceContext& ctx) {
  DataType dtype = DataType::Float32;
  // Only codes 1 to 26 are cast to DataType; an absent attribute or another value keeps Float32.
  if (auto v = ctx.attr_int("dtype"); v && *v >= 1 && *v <= 26) dtype = static_cast<DataType>(*v);
  set_output_value_type(ctx, sequence_of(TensorType{std::nullopt, dtype}));
  return {};
}

ShapeResult<void> sequence_construct(InferenceContext& ctx) {
  std::optional<TensorType> elem;
  bool all_known = true;
  for (size_t i = 0; i < ctx.inputs.size(); ++i) {
    // An unwired slot contributes no element, so it must not count as an element of unknown type.
    if (!ctx.node_has_input(i)) continue;
    const TypeInfo* t = ctx.input_type(i);
    if (!t) {
      all_known = false;
      continue;
    }
    // The first typed input seeds the element type and later ones are folded in: [2, 3] then [2,
    // 5] leaves a symbol on the second axis.
    if (!elem)
      elem = tensor_type(*t);
    else
      elem = TARNEL_TRY(unify_tensor_type(ctx.symbols(), "SequenceConstruct", std::move(*elem), tensor_type(*t)));
  }
  // With no typed input there is not even a dtype to report.
  if (!elem) return {};
  // An element of unknown type may have any shape.
  if (!all_known) elem->shape.reset();
  set_output_value_type(ctx, sequence_of(std::move(*elem)));
  return {};
}

ShapeResult<void> sequence_length(InferenceContext& ctx) {
  // The length is a scalar, hence the empty shape, and it is known even when the sequence is not.
  ctx.set_output_type(0, TypeInfo{{}, DataType::Int64});
  return {};
}

ShapeResult<void> sequence_at(InferenceContext& ctx) {
  const TensorType* elem = sequence_element(ctx, 0);
  // TypeInfo cannot express an open rank, so in that case the dtype is not passed on either.
  if (elem && elem->shape) ctx.set_output_type(0, TypeInfo{*elem->shape, elem->dtype});
  return {};
}

ShapeResult<void> sequence_insert(InferenceContext& ctx) {
  std::optional<TensorType> current;
  // A copy, because the value is moved from below while the input record must stay intact.
  if (const TensorType* e = sequence_element(ctx, 0)) current = *e;
  std::optional<TensorType> result;
  if (const TypeInfo* t = ctx.input_type(1)) {
    if (!current)
      result = tensor_type(*t);
    else
      result = TARNEL_TRY(unify_tensor_type(ctx.symbols(), "SequenceInsert", std::move(*current), tensor_type(*t)));
  } else {
    if (!current) return {};
    result = std::move(current);
    // The inserted tensor may have any shape, but elements share a dtype, so the sequence's dtype
    // still holds.
    result->shape.reset();
  }
  set_output_value_type(ctx, sequence_of(std::move(*result)));
  return {};
}

ShapeResult<void> sequence_erase(InferenceContext& ctx) {
  const NodeIo* io = ctx.input(0);
  // Removing an element leaves the element type as it was, so the whole value type is copied, open
  // shape included.
  if (io && io->value_type && std::holds_alternative<ValueType::Sequence>(io->value_type->kind))
    set_output_value_type(ctx, *io->value_type);
  return {};
}

ShapeResult<void> split_to_sequence(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const size_t r = in->rank();
  if (r == 0) return rank_error("SplitToSequence", 0, 0, "input must have rank at least 1");
  const int64_t axis_value = ctx.attr_int("axis").value_or(0);
  const auto axis = normalize_axis(axis_value, r);
  if (!axis) return op_error("SplitToSequence", movement::axis_outside(axis_value, r));
  std::vector<DimExpr> chunk = in->shape;
  const DataType dtype = in->dtype;
  // A wired split input leaves the chunk length unknown and keepdims unread. Without it, chunks
  // have length 1: [6, 4] on axis 0 gives [1, 4], or [4] when keepdims is 0.
  if (ctx.node_has_input(1))
    chunk[*axis] = ctx.fresh_dim();
  else if (ctx.attr_int("keepdims") == 0)
    chunk.erase(chunk.begin() + static_cast<ptrdiff_t>(*axis));
  else
    chunk[*axis] = DimExpr::constant(1);
  set_output_value_type(ctx, sequence_of(TensorType{std::move(chunk), dtype}));
  return {};
}

ShapeResult<void> concat_from_sequence(InferenceContext& ctx) {
  const auto axis_value = ctx.attr_int("axis");
  // Checked before the input is looked at, so a missing axis is reported even when nothing is
  // known of the sequence.
  if (!axis_value) return op_error("ConcatFromSequence", "requires the mandatory 'axis' attribute");
  const bool new_axis = ctx.attr_int("new_axis").value_or(0) != 0;
  const TensorType* elem = sequence_element(ctx, 0);
  if (!elem || !elem->shape) return {};
  // A new axis is counted in the output's rank. Elements of [2, 3] then accept axis 2, and the
  // insertion below may fall at the very end of the shape.
  const size_t r = elem->shape->size() + (new_axis ? 1 : 0);
  const auto axis = normalize_axis(*axis_value, r);
  if (!axis) return op_error("ConcatFromSequence", movement::axis_outside(*axis_value, r));
  std::vector<DimExpr> shape = *elem->shape;
  const DataType dtype = elem->dtype;
  // The element count and the elements' total length are not tracked, so the joined axis gets a
  // symbol in both modes.
  DimExpr d = ctx.fresh_dim();
  if (new_axis)
    shape.insert(shape.begin() + static_cast<ptrdiff_t>(*axis), std::move(d));
  else
    shape[*axis] = std::move(d);
  ctx.set_output_type(0, TypeInfo{std::move(shape), dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::container
