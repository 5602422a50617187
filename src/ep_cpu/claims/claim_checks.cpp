/*
 * Judges the input types and shapes of signal, scatter, quantized matmul and fused operators, and
 * the attributes of Resize, before a kernel is chosen. Each check tests its rules in order and
 * returns the text of the first one broken, or nothing. Extents may be symbolic, so shape rules
 * ask for proof: a match that merely could hold at run time is refused. An empty type list passes
 * nearly everywhere as nothing to judge, and the later direct indexing relies on that early return
 * and on the count tests after it.
 */
#include "ep_cpu/claims/claim_checks.h"

#include <algorithm>
#include <initializer_list>

#include "ep_cpu/kernels/qlinear_matmul/claim_quant_pair.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::claim_checks {

namespace {

using tarnel_ir::cat;
using tarnel_ir::Dim;

// The twelve numeric types the scatter kernels implement.
bool is_numeric(DataType t) {
  // Bool is left out, which makes tensor_scatter and scatter_nd refuse it. scatter_elements does
  // not use this list and takes Bool as long as nothing is reduced.
  return one_of(t, {DataType::Float32, DataType::Uint8, DataType::Int8, DataType::Uint16, DataType::Int16,
                    DataType::Int32, DataType::Int64, DataType::Float16, DataType::Float64, DataType::Uint32,
                    DataType::Uint64, DataType::BFloat16});
}
// Shared by the STFT signal and the fused operators, so adding a type here widens both.
bool is_signal(DataType t) { return one_of(t, {DataType::Float32, DataType::Float16, DataType::BFloat16}); }
bool is_index(DataType t) { return one_of(t, {DataType::Int32, DataType::Int64}); }
bool is_8bit(DataType t) { return one_of(t, {DataType::Uint8, DataType::Int8}); }

bool provably_equal(const Dim& a, const Dim& b) { return a == b; }

// Both static: equal or one of them 1; both symbolic: the same symbol; mixed:
// the static one is 1.
bool provably_broadcastable(const Dim& a, const Dim& b) {
  // Extents 3 and 1 pass, 3 and 4 do not.
  if (a.is_static() && b.is_static()) return a == b || a == Dim::Static(1) || b == Dim::Static(1);
  if (a.is_symbolic() && b.is_symbolic()) return a == b;
  // Exactly one side is static here, and the conditional picks it. N against 1 broadcasts for any
  // N, while N against 4 is refused because N might turn out to be 3.
  return (a.is_static() ? a : b) == Dim::Static(1);
}

// Drops the two matrix axes: 2, 3, 4, 5 leaves 2, 3, and rank 2 or less leaves nothing. The span
// points into the caller's shape.
std::span<const Dim> batch_dims(std::span<const Dim> s) { return s.size() > 2 ? s.first(s.size() - 2) : s.first(0); }

std::optional<std::string> qlinear_matmul_dtypes(std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  if (t.size() != 8) return cat("QLinearMatMul requires 8 inputs, got ", t.size());
  // The two operands and the output are typed independently, so Uint8 A with Int8 B and an Int8
  // y_zero_point passes.
  for (auto [i, name] : {std::pair<size_t, const char*>{0, "A"}, {3, "B"}, {7, "y_zero_point"}}) {
    if (!is_8bit(t[i])) return cat("QLinearMatMul: ", name, " must have Int8 or Uint8 dtype, got ", t[i]);
  }
  // This and the next test need no 8-bit check of their own, since the operand types they compare
  // with have already passed one.
  if (t[2] != t[0]) return cat("QLinearMatMul: a_zero_point dtype ", t[2], " must match input dtype ", t[0]);
  if (t[5] != t[3]) return cat("QLinearMatMul: b_zero_point dtype ", t[5], " must match input dtype ", t[3]);
  for (size_t i : {1, 4, 6}) {
    if (t[i] != DataType::Float32) return cat("QLinearMatMul: scale input ", i, " must be Float32, got ", t[i]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stft(std::span<const DataType> t) {
  const size_t n = t.size();
  // There is no early pass for an empty list in this check; the signal and frame_step must both
  // have a listed type.
  if (!is_signal(at(t, 0))) {
    return cat("STFT signal must be float32, float16, or bfloat16 because this CPU kernel computes in f32, got ",
               at(t, 0));
  }
  if (!is_index(at(t, 1))) return cat("STFT frame_step must be int32 or int64, got ", at(t, 1));
  // From here on the count guards the direct indexing. Window and frame_length are optional, so
  // Undefined in either place is accepted.
  if (n < 3) return std::nullopt;
  if (t[2] != DataType::Undefined && t[2] != t[0]) {
    return cat("STFT window dtype ", t[2], " must match signal dtype ", t[0]);
  }
  if (n == 3) return std::nullopt;
  if (t[3] != DataType::Undefined && !is_index(t[3])) return cat("STFT frame_length must be int32 or int64, got ", t[3]);
  return std::nullopt;
}

std::optional<std::string> tensor_scatter(std::span<const DataType> t) {
  const size_t n = t.size();
  if (n == 0) return std::nullopt;
  if (n == 1 || n >= 4) return cat("TensorScatter requires 2 or 3 inputs, got ", n);
  if (!is_numeric(t[0])) return cat("TensorScatter: cache dtype ", t[0], " is not implemented by the CPU kernel");
  if (t[1] != t[0]) return cat("TensorScatter: update dtype ", t[1], " must match past_cache dtype ", t[0]);
  // With three inputs listed, write_indices must be typed; Undefined differs from Int64 and is
  // refused.
  if (n == 3 && t[2] != DataType::Int64) return cat("TensorScatter: write_indices must have Int64 dtype, got ", t[2]);
  return std::nullopt;
}

std::optional<std::string> scatter_nd(std::span<const DataType> t) {
  const size_t n = t.size();
  if (n == 0) return std::nullopt;
  if (n != 3) return cat("ScatterND requires 3 inputs, got ", n);
  if (!is_numeric(t[0])) return cat("ScatterND: data dtype ", t[0], " is not implemented by the CPU kernel");
  if (t[1] != DataType::Int64) return cat("ScatterND: indices must have Int64 dtype, got ", t[1]);
  // The data type has already proved numeric, so Undefined updates fail this comparison too.
  if (t[2] != t[0]) return cat("ScatterND: updates dtype ", t[2], " must match data dtype ", t[0]);
  return std::nullopt;
}

std::optional<std::string> scatter_elements(std::span<const DataType> t, bool reduces) {
  if (t.empty()) return std::nullopt;
  // Bool data is moved, never combined: there is no arithmetic to reduce it.
  if (reduces && t[0] == DataType::Bool) {
    return std::string("ScatterElements: a reduction of Bool data is not implemented by the CPU kernel");
  }
  return std::nullopt;
}

std::optional<std::string> qlinear_matmul(std::span<const std::vector<Dim>> s, std::span<const DataType> t) {
  // Types come first. If none are listed they raise nothing, and the shapes are still judged.
  if (auto why = qlinear_matmul_dtypes(t)) return why;
  if (s.empty()) return std::nullopt;
  if (s.size() != 8) return cat("QLinearMatMul requires 8 input shapes, got ", s.size());
  const std::vector<Dim>& a = s[0];
  const std::vector<Dim>& b = s[3];
  if (a.empty() || b.empty()) return std::string("QLinearMatMul: operands must be at least 1-D");
  // A 1-D B has only its inner axis; otherwise the inner axis is the second from the end. A of 2,
  // 3, 4 with B of 4, 5 compares 4 with 4.
  const Dim& b_inner = b.size() == 1 ? b[0] : b[b.size() - 2];
  if (!provably_equal(a.back(), b_inner)) return std::string("QLinearMatMul: inner dimensions are not provably equal");

  std::span<const Dim> ab = batch_dims(a), bb = batch_dims(b);
  const size_t rank = std::max(ab.size(), bb.size());
  // Runs over the longer batch list. With A of 2, 3, 4 and B of 4, 5, the batch lists are 2 and
  // empty, so the single step compares 2 with the filled-in 1 and passes.
  for (size_t k = 0; k < rank; ++k) {
    // Aligned from the right; a missing position is a static 1.
    const Dim x = k < ab.size() ? ab[ab.size() - 1 - k] : Dim::Static(1);
    const Dim y = k < bb.size() ? bb[bb.size() - 1 - k] : Dim::Static(1);
    if (!provably_broadcastable(x, y)) {
      return std::string("QLinearMatMul: batch dimensions are not provably broadcastable");
    }
  }
  using kernels::qlinear_matmul::validate_claim_quant_pair;
  // Each pair of scale and zero-point shapes is judged against its own operand's shape, which is
  // known to have at least one axis by now.
  if (auto why = validate_claim_quant_pair("a", s[1], s[2], a, 0)) return why;
  if (auto why = validate_claim_quant_pair("b", s[4], s[5], b, 1)) return why;
  if (s[6] != s[7]) return std::string("QLinearMatMul: y_scale and y_zero_point shapes must match");
  // Rank 0 or a single static 1 passes. One symbolic axis is refused, as it is not provably 1.
  // Only s[6] is read, because the test before made the two shapes equal.
  if (!(s[6].empty() || (s[6].size() == 1 && s[6][0] == Dim::Static(1)))) {
    return std::string("QLinearMatMul: output scale and zero point must be scalar");
  }
  return std::nullopt;
}

std::optional<std::string> fused_float(std::string_view op, std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  if (!is_signal(t[0])) return cat(op, ": unsupported dtype ", t[0], "; expected Float16, BFloat16, or Float32");
  // The list is not empty here, so taking everything after the first entry is valid. Undefined
  // entries are skipped as inputs that are absent or have no type.
  for (DataType d : t.subspan(1)) {
    if (d != DataType::Undefined && d != t[0]) {
      return cat(op, ": input and output dtypes must all match (got input ", t[0], ", input ", d, ")");
    }
  }
  return std::nullopt;
}

std::optional<std::string> skip_layer_norm(std::span<const std::vector<Dim>> shapes, std::span<const DataType> t) {
  if (auto why = fused_float("SkipLayerNormalization", t)) return why;
  if (shapes.size() < 2) return std::nullopt;
  // Lists of different length are unequal, so a skip of shape 8 against an input of N, 8 is
  // refused, although it could broadcast.
  if (!std::ranges::equal(shapes[0], shapes[1], provably_equal)) {
    return std::string("SkipLayerNormalization: skip must have the same shape as X");
  }
  return std::nullopt;
}

std::optional<std::string> resize(const tarnel_ir::Node& node) {
  const tarnel_ir::Attribute* a = node.attr("antialias");
  // A missing attribute, or one that is not an integer, gives null and counts as antialias off.
  const int64_t* antialias = a ? a->as_int() : nullptr;
  if (antialias && *antialias != 0) return "Resize: antialias";
  // The kernel's coordinates use each axis's own out / in, where ONNX Runtime
  // uses the common ratio of the policy.
  const tarnel_ir::Attribute* p = node.attr("keep_aspect_ratio_policy");
  const auto policy = p ? p->as_str() : std::nullopt;
  if (policy && *policy != "stretch") return "Resize: keep_aspect_ratio_policy other than stretch";
  return std::nullopt;
}

}  // namespace tarnel_ep_cpu::claim_checks
