/*
 * Holds the shape, type and format checks of the operator for two moments. At claim time
 * dimensions may be unknown, so validate_claim_metadata settles counts, types and ranks, then
 * hands over to validate_partial_claim_shapes, which compares just the sizes that are known. These
 * checks return a refusal text, or nothing when they find no objection. The helpers at the end
 * serve attribute parsing and the runtime checks, where sizes are concrete, and return errors
 * through Result.
 */
#include "ep_cpu/kernels/moe/block_quantized_moe_checks.h"

#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {

namespace {

using tarnel_ir::cat;
using Message = std::optional<std::string>;
using Known = std::optional<uint64_t>;

// Gives no value when the input or axis is out of range or the dimension is not static. The
// callers take that as unknown, which is never a reason to refuse.
Known extent(ClaimShapes shapes, size_t input, size_t axis) {
  if (input >= shapes.size() || axis >= shapes[input].size()) return std::nullopt;
  return shapes[input][axis].as_static();
}

bool slot_present(const tarnel_ir::Node& node, size_t input) {
  return input < node.inputs.size() && node.inputs[input].has_value();
}

bool view_present(std::span<const TensorView> views, size_t input) {
  return input < views.size() && views[input].data != nullptr;
}

std::string name_of(size_t input) { return cat("input ", input, " ('", kInputNames[input], "')"); }

}  // namespace

// Refuses only when both sides are known and differ: 8 against 4 gives a message, while 8 against
// an unknown passes.
Message check_static_axis(ClaimShapes shapes, size_t input, size_t axis, Known expected, std::string_view label) {
  const Known got = extent(shapes, input, axis);
  if (expected && got && *got != *expected) {
    return cat(name_of(input), " ", label, " ", *got, " must equal ", *expected);
  }
  return std::nullopt;
}

// The reference expert count is axis 1 of router_logits.
Message require_same_static_axis(ClaimShapes shapes, size_t input, std::string_view label) {
  const Known got = extent(shapes, input, 0);
  const Known experts = extent(shapes, 1, 1);
  if (got && experts && *got != *experts) return cat(label, " ", *got, " must equal ", *experts);
  return std::nullopt;
}

// The width is tested for whole blocks first, so the division below is exact: width 256 with
// blocks of 32 expects 8 on axis 2. If the input width is unknown, the block count goes unchecked,
// but the block byte width is still compared because it depends on the format alone.
Message check_static_packed_shape(ClaimShapes shapes, size_t input, Known experts, Known output_width,
                                  Known input_width, BlockFormat format) {
  const uint64_t v = format.values_per_block();
  if (input_width && *input_width % v != 0) {
    return cat(name_of(input), " input width ", *input_width, " has a partial ", format.display_name(),
               " block tail; full blocks of ", v, " elements are required");
  }
  if (auto m = check_static_axis(shapes, input, 0, experts, "expert count")) return m;
  if (auto m = check_static_axis(shapes, input, 1, output_width, "output width")) return m;
  const Known blocks = input_width ? Known(*input_width / v) : std::nullopt;
  if (auto m = check_static_axis(shapes, input, 2, blocks, "block count")) return m;
  return check_static_axis(shapes, input, 3, format.block_bytes(), "block byte width");
}

Message check_static_optional_shape(const tarnel_ir::Node& node, ClaimShapes shapes, size_t input, Known first,
                                    Known second) {
  if (!slot_present(node, input)) return std::nullopt;
  if (auto m = check_static_axis(shapes, input, 0, first, "dimension 0")) return m;
  return check_static_axis(shapes, input, 1, second, "dimension 1");
}

// The order matters: the counts and sizes checked first allow the indexing that follows, and the
// ranks checked last are what validate_partial_claim_shapes relies on to read its axes.
Message validate_claim_metadata(const tarnel_ir::Node& node, ClaimShapes shapes, std::span<const DataType> dtypes,
                                const ShapeAttributes& attrs, const ProjectionFormats& formats) {
  const size_t n = node.inputs.size();
  if (n < 5 || n > 9) return cat("expected 5 to 9 positional inputs, got ", n);
  if (node.outputs.size() != 1) return cat("expected exactly 1 output, got ", node.outputs.size());
  // From here on shapes[i] and dtypes[i] exist for each i below n.
  if (shapes.size() != n || dtypes.size() != n) {
    return cat("claim metadata must cover all ", n, " positional inputs (got ", shapes.size(), " shapes and ",
               dtypes.size(), " dtypes)");
  }
  for (size_t i : {0, 1, 2, 4}) {
    if (!slot_present(node, i)) return cat("required input ", i, " ('", kInputNames[i], "') is omitted");
  }
  // An omitted slot must carry Undefined, so a type given for an input that is not wired is
  // refused too.
  for (size_t i = 0; i < n; ++i) {
    if (slot_present(node, i)) {
      if (dtypes[i] != kInputTypes[i]) {
        return cat(name_of(i), " dtype ", dtypes[i], " unsupported; expected ", kInputTypes[i]);
      }
    } else if (dtypes[i] != DataType::Undefined) {
      return cat("omitted ", name_of(i), " must use dtype Undefined");
    }
  }
  const size_t rank0 = shapes[0].size();
  if (rank0 != 2 && rank0 != 3) return cat("input 0 ('input') rank ", rank0, " unsupported; expected 2 or 3");
  if (shapes[1].size() != 2)
    return cat("input 1 ('router_logits') rank ", shapes[1].size(), " unsupported; expected 2");
  for (size_t i : {2, 4}) {
    if (shapes[i].size() != 4) return cat(name_of(i), " rank ", shapes[i].size(), " unsupported; expected 4");
  }
  // Of these optional inputs, the omitted ones may have a shape entry of any rank, as it is not
  // looked at.
  for (size_t i : {3, 5, 7, 8}) {
    if (i < n && slot_present(node, i) && shapes[i].size() != 2) {
      return cat(name_of(i), " rank ", shapes[i].size(), " unsupported; expected 2");
    }
  }
  // slot_present is false past the end of the inputs, so shapes[6] is read only if it exists.
  if (slot_present(node, 6) && shapes[6].size() != 4) {
    return cat("input 6 ('fc3_experts_weights') rank ", shapes[6].size(), " unsupported; expected 4");
  }
  return validate_partial_claim_shapes(node, shapes, attrs, formats);
}

// Builds the known sizes (hidden, experts, rows, inter) from the shapes and compares each input
// with them. An unknown size passes on through the derived ones and switches off the comparisons
// that need it.
Message validate_partial_claim_shapes(const tarnel_ir::Node& node, ClaimShapes shapes, const ShapeAttributes& attrs,
                                      const ProjectionFormats& formats) {
  const size_t rank0 = shapes[0].size();
  const Known h = rank0 ? extent(shapes, 0, rank0 - 1) : std::nullopt;
  const Known e = extent(shapes, 1, 1);
  // Multiplies all axes but the last, starting from 1: [2, 5, 64] gives 10. One unknown leading
  // axis makes the whole count unknown, and then the row checks of router_logits and
  // router_weights are skipped.
  Known rows = uint64_t{1};
  for (size_t a = 0; a + 1 < rank0; ++a) {
    const Known d = extent(shapes, 0, a);
    if (!d) {
      rows.reset();
      break;
    }
    if (__builtin_mul_overflow(*rows, *d, &*rows)) return "input row count overflow";
  }
  if (e && attrs.k > 0 && static_cast<uint64_t>(attrs.k) > *e) return cat("k=", attrs.k, " exceeds num_experts=", *e);
  if (auto m = check_static_axis(shapes, 1, 0, rows, "router_logits rows")) return m;
  // The next checks cover axes that check_static_packed_shape compares again further down. Coming
  // first, they decide which text is reported for a mismatch.
  if (auto m = require_same_static_axis(shapes, 2, "fc1 expert count")) return m;
  if (auto m = require_same_static_axis(shapes, 4, "fc2 expert count")) return m;
  if (const Known w = extent(shapes, 4, 1); w && h && *w != *h) {
    return cat("fc2 output width ", *w, " must equal hidden size ", *h);
  }
  if (const Known b = extent(shapes, 2, 3); b && *b != formats.fc1.block_bytes()) {
    return cat("fc1 block byte width ", *b, " must equal ", formats.fc1.block_bytes());
  }
  if (const Known b = extent(shapes, 4, 3); b && *b != formats.fc2.block_bytes()) {
    return cat("fc2 block byte width ", *b, " must equal ", formats.fc2.block_bytes());
  }
  const Known fc1_out = extent(shapes, 2, 1);
  // inter stays unknown as long as fc1_out is. With fusion it is half of fc1_out, so 256 gives
  // 128, and an odd width is refused before the halving.
  Known inter = fc1_out;
  if (fc1_out) {
    if (attrs.swiglu_fusion != 0) {
      if (*fc1_out % 2 != 0) return "fused SwiGLU fc1_out must be even";
      inter = *fc1_out / 2;
    }
    if (*inter == 0) return "inferred inter dimension must be non-zero";
  }
  // The output width expected of fc1 is read from its own shape, so that axis cannot fail here;
  // the expert count, block count and block bytes are what this call tests.
  if (auto m = check_static_packed_shape(shapes, 2, e, fc1_out, h, formats.fc1)) return m;
  if (auto m = check_static_packed_shape(shapes, 4, e, h, inter, formats.fc2)) return m;
  if (auto m = check_static_optional_shape(node, shapes, 3, e, fc1_out)) return m;
  if (auto m = check_static_optional_shape(node, shapes, 5, e, h)) return m;

  const bool wired6 = slot_present(node, 6);
  // The same fc3 rule as in validate_runtime_shapes; the two must change together, or a claimed
  // node could fail when it runs.
  const bool unfused_swiglu = attrs.swiglu && attrs.swiglu_fusion == 0;
  constexpr std::string_view kFc3Only = "fc3 inputs are only valid for unfused swiglu or silu gated-GLU";
  if (unfused_swiglu && !wired6) return "unfused swiglu requires fc3_experts_weights";
  if (!unfused_swiglu && !(attrs.silu && attrs.swiglu_fusion == 0) && wired6) return std::string(kFc3Only);
  if (wired6) {
    // validate_metadata has already refused a wired fc3 without a format, so by that route the
    // format is set here.
    if (formats.fc3) {
      if (auto m = check_static_packed_shape(shapes, 6, e, inter, h, *formats.fc3)) return m;
    }
    if (auto m = check_static_optional_shape(node, shapes, 7, e, inter)) return m;
  } else if (slot_present(node, 7)) {
    return std::string(kFc3Only);
  }
  return check_static_optional_shape(node, shapes, 8, rows, e);
}

// Here a missing attribute is an error, so this suits fc1 and fc2; the optional fc3_format is
// parsed by validate_metadata itself.
Result<BlockFormat> parse_format_attr(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return std::unexpected(error(cat("missing required string attribute '", name, "'")));
  const auto text = a->as_str();
  if (!text) return std::unexpected(error(cat("attribute '", name, "' must be a UTF-8 string")));
  return BlockFormat::parse(*text);
}

// Must be called before axes are indexed, since dims can have any length until then.
Result<void> require_exact_rank(size_t input, std::span<const uint64_t> dims, size_t rank) {
  if (dims.size() != rank) {
    return std::unexpected(error(cat(name_of(input), " must have rank ", rank, ", got ", tarnel_ir::list_text(dims))));
  }
  return {};
}

Result<void> require_dtype(size_t input, const TensorView& view, DataType dtype) {
  if (view.dtype != dtype) {
    return std::unexpected(error(cat(name_of(input), " dtype ", view.dtype, " unsupported; expected ", dtype)));
  }
  return {};
}

// An absent bias counts as valid, so callers need not test for it. A present one must be exactly
// [first, second], for fc1 [experts, fc1_out].
Result<void> validate_bias(std::span<const TensorView> views, size_t input, uint64_t first, uint64_t second) {
  if (!view_present(views, input)) return {};
  const std::span<const uint64_t> dims = views[input].dims;
  if (dims.size() != 2 || dims[0] != first || dims[1] != second) {
    return std::unexpected(error(
        cat(kInputNames[input], " must have shape [", first, ", ", second, "], got ", tarnel_ir::list_text(dims))));
  }
  return {};
}

// Absence is a success with an empty optional, while a failed conversion is returned as an error,
// so the caller can tell the two apart.
Result<std::optional<std::vector<float>>> optional_dense(std::span<const TensorView> views, size_t input) {
  if (!view_present(views, input)) return std::nullopt;
  return TARNEL_TRY(to_dense_f32(views[input]));
}

// An empty list gives 1. Overflow is tested at each step, so a zero after an overflowing pair does
// not rescue the product.
Result<uint64_t> checked_product(std::span<const uint64_t> values, std::string_view label) {
  uint64_t p = 1;
  for (uint64_t v : values) {
    if (__builtin_mul_overflow(p, v, &p)) return std::unexpected(error(cat(label, " overflow")));
  }
  return p;
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
