// Einsum equations: normalising, parsing, the axis vocabulary and the exact
// texts of the planning errors.
#include "ir/einsum/equation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ir/einsum/resolve.h"

namespace tarnel_ir::einsum {
namespace {

// The parse outcome in one line: each term as "<before>...<after>" (the dots
// only when the term has an ellipsis), the output after "->" or "(implicit)".
std::string parse_text(const std::string& equation, size_t inputs) {
  // Normalises before parsing, and returns a parse error as its message, so one expected string
  // per case covers both outcomes.
  const std::string norm = normalize_equation(equation);
  auto parsed = ParsedEquation::parse(norm, inputs);
  if (!parsed) return parsed.error().message();
  auto term = [](const ParsedTerm& t) {
    std::string s;
    for (EinsumLabel l : t.before) s += l.letter;
    if (t.has_ellipsis) s += "...";
    for (EinsumLabel l : t.after) s += l.letter;
    return "'" + s + "'";
  };
  std::string out;
  // Each term is quoted so that an empty one stays visible: `ij,` prints as 'ij','' and shows that
  // the trailing comma opens a second term.
  for (size_t i = 0; i < parsed->inputs.size(); ++i) out += (i ? "," : "") + term(parsed->inputs[i]);
  out += parsed->output ? " -> " + term(*parsed->output) : " (implicit)";
  return out;
}

// Sets the accepted forms beside the refused ones, with the whole error text compared.
TEST(EinsumEquationTest, ParsesTermsAndRefusesMalformedEquations) {
  struct Case {
    const char* equation;
    size_t inputs;
    std::string expected;
  };
  // Spaces disappear in normalisation but a tab stays and is refused as a character. The reported
  // offset counts from the start of the term, not of the equation: in `ij->...i.` the stray dot is
  // at offset 4 of the output term `...i.`. A two-byte UTF-8 letter is quoted whole. An empty
  // equation is one scalar term, valid for one input and an error for none.
  const Case cases[] = {
      {"ij , jk -> ik", 2, "'ij','jk' -> 'ik'"},
      {"ij,", 2, "'ij','' (implicit)"},
      {"ab->", 1, "'ab' -> ''"},
      {"ab", 1, "'ab' (implicit)"},
      {"a...Bc,...->...", 2, "'a...Bc','...' -> '...'"},
      {"", 1, "'' (implicit)"},
      {"ij\tjk", 1,
       "Einsum equation `ij\tjk`: input term #0 has invalid character `\t` at normalized byte offset 2; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"ij->ji->i", 1, "Einsum equation `ij->ji->i`: contains more than one `->` output separator"},
      {"", 0, "Einsum equation ``: expected at least one input, found none"},
      {"ij,jk", 3, "Einsum equation `ij,jk`: equation has 2 input terms but the node has 3 inputs"},
      {"i...j...->ij", 1, "Einsum equation `i...j...->ij`: input term #0 contains more than one ellipsis"},
      {"i..j", 1,
       "Einsum equation `i..j`: input term #0 has invalid character `.` at normalized byte offset 1; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"ij->...i.", 1,
       "Einsum equation `ij->...i.`: output term has invalid character `.` at normalized byte offset 4; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"i,j\xc3\xa9", 2,
       "Einsum equation `i,j\xc3\xa9`: input term #1 has invalid character `\xc3\xa9` at normalized byte offset 1; "
       "expected case-sensitive ASCII letters or one `...`"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.equation, c.inputs), c.expected) << c.equation;
}

// Comparing neighbours is enough, as a consistent order carries over to the pairs further apart.
// The letters follow their ASCII codes, 65 for `A`, 90 for `Z` and 97 for `a`.
TEST(EinsumEquationTest, AxesOrderEllipsisFirstThenUpperBeforeLowerCase) {
  const std::vector<EinsumAxis> ordered = {EinsumAxis::ellipsis(0), EinsumAxis::ellipsis(1), EinsumAxis::label('A'),
                                           EinsumAxis::label('Z'), EinsumAxis::label('a')};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) EXPECT_LT(ordered[i], ordered[i + 1]) << i;
  // Labels are case-sensitive, so `A` and `a` are two different axes.
  EXPECT_NE(EinsumAxis::label('A'), EinsumAxis::label('a'));
  std::ostringstream os;
  os << EinsumAxis::ellipsis(1) << "; " << EinsumAxis::label('q');
  EXPECT_EQ(os.str(), "ellipsis axis #1; label `q`");
}

// Builds the error values directly instead of provoking them through a plan, which ties each
// message to its fields alone. The last field of RankMismatch selects between two texts: false
// reports a plain mismatch, true reports too few dimensions for the named labels beside an
// ellipsis.
TEST(EinsumEquationTest, ErrorTextsOfTheOtherKinds) {
  using E = EinsumPlanError;
  using K = EinsumOverflowTarget::Kind;
  const std::pair<E, std::string> cases[] = {
      {E("ij", E::RankMismatch{1, 3, 2, false}), "input #1 rank 3 does not match its 2 equation labels"},
      {E("ij", E::RankMismatch{0, 1, 2, true}), "input #0 rank 1 is smaller than its 2 named labels, so `...` cannot expand"},
      {E("ij", E::PlanFixedExtent{0, 1, 3, 4}), "plan fixed input #0 axis 1 at 3, but execution supplied 4"},
      {E("ij", E::Overflow{EinsumOverflowTarget::input_elements(2)}), "input #2 element count overflows `usize`; use smaller dimensions"},
      {E("ij", E::Overflow{EinsumOverflowTarget::of(K::FlattenedGemmK)}), "flattened GEMM K overflows `usize`; use smaller dimensions"},
      {E("ij", E::DtypeMismatch{1, DataType::Int32, DataType::Float32}),
       "input #1 has dtype Int32, but another known input established homogeneous dtype Float32"},
  };
  // The equation prefix is common to all of these, so the table holds just the part after it.
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), "Einsum equation `ij`: " + text);
  // These two types stand apart from the table: the schema error carries only an opset and has no
  // equation prefix, and the concrete-plan error wraps its own record.
  EXPECT_EQ(EinsumSchemaError{11}.message(), "ai.onnx opset 11 cannot select Einsum: the operator was introduced in opset 12");
  EXPECT_EQ(EinsumConcretePlanError(EinsumConcretePlanError::ElementSize{"ij", 0}).message(),
            "Einsum equation `ij`: runtime contraction-tree re-score received element size 0; provide a non-zero "
            "fixed-width dtype byte size");
}

// The refused-type text names the schema and lists BFloat16 only under Einsum-28.
TEST(EinsumEquationTest, DtypeNotAdmittedFollowsTheSchema) {
  // Plans `i->i` over one input of extent 2, a case with no fault of its own, so the outcome
  // depends on the opset and the type alone.
  auto plan = [](uint64_t opset, DataType dt) {
    std::vector<EinsumInput<EinsumDimension>> in(1);
    in[0].dims = std::vector<EinsumDimension>{EinsumDimension::of(2)};
    in[0].dtype = dt;
    auto r = EinsumPlan::build_for_opset("i->i", std::span<const EinsumInput<EinsumDimension>>(in), opset);
    return r ? std::string("ok") : r.error().message();
  };
  // The part of the list that both schemas share. It ends in "or Float64" for the older schema,
  // and the newer one appends ", or BFloat16" after it.
  const std::string list = "expected Uint8, Uint16, Uint32, Uint64, Int8, Int16, Int32, Int64, Float16, Float32, or Float64";
  const std::string how =
      ". HOW: cast every operand to a schema-supported homogeneous dtype or import ai.onnx opset 28+ when BFloat16 "
      "is required";
  // Opset 27 still selects the schema introduced in 12, which is why the message says Einsum-12
  // and not 27.
  EXPECT_EQ(plan(27, DataType::BFloat16),
            "Einsum equation `i->i`: input #0 has dtype BFloat16, which is not admitted by Einsum-12; " + list + how);
  EXPECT_EQ(plan(28, DataType::BFloat16), "ok");
  // Bool is refused under the newer schema too, so this case shows the longer list and the changed
  // schema name.
  EXPECT_EQ(plan(28, DataType::Bool),
            "Einsum equation `i->i`: input #0 has dtype Bool, which is not admitted by Einsum-28; " + list +
                ", or BFloat16" + how);
}

}  // namespace
}  // namespace tarnel_ir::einsum
