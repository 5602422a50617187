/*
 * Infers the type and shape of an Einsum node's single output. The equation is checked as UTF-8
 * first, before it is quoted in a message or handed to the plan builder. A shared EinsumPlan is
 * then built from whatever is known of each input, and that plan resolves the output shape from
 * the inputs' dims. Missing input metadata ends in success with the output unset, while other plan
 * failures become errors of the node.
 */
#include "shape_inference/handlers/einsum.h"

#include <string>
#include <vector>

#include "ir/einsum/resolve.h"
#include "ir/text.h"

namespace tarnel_shape_inference::handlers::einsum {

namespace ie = tarnel_ir::einsum;
using tarnel_ir::cat;

// Steps through the text one encoded sequence at a time and returns the first fault, or nothing
// for valid or empty text. A fault without a length means the text ended inside a sequence.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const size_t n = bytes.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto is_cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF)
      width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
      width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
      width = 4;
    if (width == 0) return Utf8Fault{i, 1};
    // The second byte's range depends on the lead byte (no overlong forms,
    // no surrogates, nothing above U+10FFFF); later bytes are plain
    // continuation bytes.
    if (i + 1 >= n) return Utf8Fault{i, std::nullopt};
    const unsigned char second = at(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    // For example, E0 9F would encode a value that fits in two bytes, ED A0 would start the
    // surrogate U+D800, and F4 90 would pass U+10FFFF.
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return Utf8Fault{i, 1};
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      // The length counts the good bytes before the bad one: E2 82 41 gives offset 0 and length 2,
      // whereas E2 82 at the end of the text is reported as incomplete above.
      if (!is_cont(at(i + k))) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

ShapeResult<void> einsum(InferenceContext& ctx) {
  const tarnel_ir::Attribute* attr = ctx.node().attr("equation");
  const std::string* bytes = attr ? attr->as_bytes() : nullptr;
  if (!bytes) return attribute_error(ctx.op_type(), "equation");
  if (auto bad = find_utf8_fault(*bytes)) {
    if (bad->length)
      return op_error(ctx.op_type(), cat("attribute `equation` is not valid UTF-8: invalid byte sequence of length ",
                                         *bad->length, " starts at byte offset ", bad->offset));
    return op_error(
        ctx.op_type(),
        cat("attribute `equation` is not valid UTF-8: incomplete byte sequence starts at byte offset ", bad->offset));
  }
  const std::string& equation = *bytes;
  if (ctx.output_count() != 1)
    return op_error(ctx.op_type(), cat("equation `", equation, "` requires exactly 1 output, but the node declares ",
                                       ctx.output_count(), " outputs"));

  std::vector<ie::EinsumInput<DimExpr>> descriptors;
  descriptors.reserve(ctx.inputs.size());
  for (const NodeIo& io : ctx.inputs) {
    // An input without type info still gets an empty descriptor, so positions keep matching input
    // numbers and the plan builder can report what is missing.
    ie::EinsumInput<DimExpr> d;
    if (io.type_info) {
      d.dims = io.type_info->shape;
      d.dtype = io.type_info->dtype;
    }
    descriptors.push_back(std::move(d));
  }
  auto fixed_extent = [](const DimExpr& d) -> std::optional<uint64_t> {
    auto c = d.as_const();
    // Symbolic and negative extents both look unknown to the plan.
    if (!c || *c < 0) return std::nullopt;
    return static_cast<uint64_t>(*c);
  };
  auto plan = ie::EinsumPlan::build_for_opset(equation, std::span<const ie::EinsumInput<DimExpr>>(descriptors),
                                              ctx.opset(""), fixed_extent);
  if (!plan) {
    // Missing metadata leaves the output unknown; anything else is a fault
    // of the node.
    if (const ie::EinsumPlanError* p = plan.error().plan_error();
        p && (p->get_if<ie::EinsumPlanError::MissingDtype>() || p->get_if<ie::EinsumPlanError::MissingShape>()))
      return {};
    return op_error(ctx.op_type(), plan.error().message());
  }

  std::vector<std::vector<DimExpr>> shapes;
  shapes.reserve(ctx.inputs.size());
  for (size_t i = 0; i < ctx.inputs.size(); ++i) {
    // A built plan implies known types; this check keeps the dereference below valid if that ever
    // fails to hold.
    if (!ctx.inputs[i].type_info)
      return op_error(ctx.op_type(), cat("shared Einsum plan admitted input #", i, " without resolved type metadata"));
    shapes.push_back(ctx.inputs[i].type_info->shape);
  }
  // Merging goes through the context's broadcast rule, whose failure comes back inside the
  // resolver's error.
  auto broadcast = [&ctx](const DimExpr& running, const DimExpr& dim) { return ctx.broadcast_dim(running, dim); };
  auto out = plan->shape.resolve_output_shape(std::span<const std::vector<DimExpr>>(shapes), broadcast);
  if (!out) {
    using Err = ie::EinsumOutputShapeError<ShapeInferError>;
    // The two plan mismatches get their own messages, and a ShapeInferError is passed on
    // unchanged. The closing std::get throws on any other alternative, so a new one needs a branch
    // before it.
    auto& v = out.error().v;
    if (auto* c = std::get_if<Err::InputCount>(&v))
      return op_error(ctx.op_type(),
                      cat("shared Einsum plan expected ", c->planned, " resolved input shapes, found ", c->supplied));
    if (auto* r = std::get_if<Err::InputRank>(&v))
      return op_error(ctx.op_type(), cat("shared Einsum plan expected input #", r->input, " rank ", r->planned,
                                         ", found ", r->supplied));
    return std::unexpected(std::move(std::get<ShapeInferError>(v)));
  }
  ctx.set_output_type(0, TypeInfo{std::move(*out), plan->dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::einsum
