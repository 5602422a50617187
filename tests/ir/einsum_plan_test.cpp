// The Einsum shape plan: output axes, merged extents, execution forms, and
// the resolution of a plan against concrete and symbolic input dims.
#include "ir/einsum/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/einsum/resolve.h"
#include "ir/fault.h"

namespace tarnel_ir::einsum {
namespace {

// -1 stands for an extent unknown at planning time.
using Shape = std::vector<int64_t>;

// Builds a plan straight from shapes, without the opset and type checks of `EinsumPlan`. The
// equation is parsed as written, not normalised, so the tables here write equations without
// spaces. A parse error is passed on, which lets a table expect it just like a planning error.
EinsumResult<EinsumShapePlan> plan_of(const std::string& equation, const std::vector<Shape>& shapes) {
  auto parsed = ParsedEquation::parse(equation, shapes.size());
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<InputMeta> metas;
  for (const Shape& s : shapes) {
    InputMeta m;
    for (int64_t d : s) m.dims.push_back(d < 0 ? EinsumDimension::symbolic() : EinsumDimension::of(uint64_t(d)));
    metas.push_back(std::move(m));
  }
  return build_shape_plan(equation, std::move(*parsed), metas, false);
}

// Prints ellipsis axes as `e` and their index and labels as their letter, so `[e0,i,k]` is one
// broadcast axis followed by two labels.
std::string axes_text(const std::vector<EinsumAxis>& axes) {
  std::string s = "[";
  for (size_t i = 0; i < axes.size(); ++i) {
    if (i) s += ",";
    if (auto* e = axes[i].as_ellipsis())
      s += "e" + std::to_string(e->index);
    else
      s += axes[i].as_label()->letter;
  }
  return s + "]";
}

// A dimension without a fixed extent prints as `?`.
std::string dims_text(const std::vector<EinsumDimension>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + (dims[i].fixed ? std::to_string(*dims[i].fixed) : "?");
  return s + "]";
}

std::string list_text(const std::vector<size_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// "<form> out <axes> <dims>", or the error text.
std::string summary(const std::string& equation, const std::vector<Shape>& shapes) {
  auto plan = plan_of(equation, shapes);
  if (!plan) return plan.error().message();
  using P = EinsumPlanningClassification;
  // The variant holds one alternative at a time, so at most one of the tests below fills `form`.
  // An alternative that is not listed would leave it empty and fail the comparison.
  std::string form;
  if (auto* p = std::get_if<P::Permutation>(&plan->planning.v)) form = "Permutation " + list_text(p->permutation);
  if (auto* p = std::get_if<P::DiagonalPermutation>(&plan->planning.v))
    form = "DiagonalPermutation " + list_text(p->permutation);
  if (std::holds_alternative<P::Reduction>(plan->planning.v)) form = "Reduction";
  // A GEMM also prints its axis groups, so a case checks which role each axis received and not
  // only the form.
  if (auto* g = std::get_if<P::Gemm>(&plan->planning.v))
    form = "Gemm b" + axes_text(g->plan.batch_axes) + " m" + axes_text(g->plan.m_axes) + " n" +
           axes_text(g->plan.n_axes) + " k" + axes_text(g->plan.k_axes);
  if (std::holds_alternative<P::ContractionTree>(plan->planning.v)) form = "ContractionTree";
  return form + " out " + axes_text(plan->output_axes) + " " + dims_text(plan->output_dims);
}

struct SummaryCase {
  const char* equation;
  std::vector<Shape> shapes;
  std::string expected;  // the summary, or the message
};

// Failures are labelled with the equation, since the macro's line is the same for every case.
void check_summaries(const std::vector<SummaryCase>& cases) {
  for (const SummaryCase& c : cases) EXPECT_EQ(summary(c.equation, c.shapes), c.expected) << c.equation;
}

// In the permutation forms, entry p of the list names the source axis of output axis p: `ij->ji`
// gives [1,0], and extents 2,3 become 3,2. For a diagonal the list counts distinct axes, not input
// positions: `iij->ji` has the distinct axes i and j, so it is [1,0] even though j sits at input
// position 2.
TEST(EinsumPlanTest, OutputAxesAndExecutionForms) {
  // The GEMM roles follow from where a label occurs. In `bij,bjk->bik`, b is in both inputs and
  // the output (batch), i only in the first input (m), k only in the second (n), and j in both
  // inputs but not the output (k). Two inputs alone do not make a GEMM: `i,j->ij` shares no label
  // and is a Reduction, while `ij,jk->` keeps no label and is a ContractionTree.
  check_summaries({
      {"ij->ji", {{2, 3}}, "Permutation [1,0] out [j,i] [3,2]"},
      {"ij->ij", {{2, 3}}, "Permutation [0,1] out [i,j] [2,3]"},
      {"ii->i", {{3, 3}}, "DiagonalPermutation [0] out [i] [3]"},
      {"iij->ji", {{3, 3, 4}}, "DiagonalPermutation [1,0] out [j,i] [4,3]"},
      {"ij->i", {{2, 3}}, "Reduction out [i] [2]"},
      {"i,j->ij", {{2}, {3}}, "Reduction out [i,j] [2,3]"},
      {"ij,jk->ik", {{2, 3}, {3, 4}}, "Gemm b[] m[i] n[k] k[j] out [i,k] [2,4]"},
      {"bij,bjk->bik", {{5, 2, 3}, {5, 3, 4}}, "Gemm b[b] m[i] n[k] k[j] out [b,i,k] [5,2,4]"},
      {"...ij,...jk->...ik", {{7, 2, 3}, {1, 3, 4}}, "Gemm b[e0] m[i] n[k] k[j] out [e0,i,k] [7,2,4]"},
      {"ij,jk->", {{2, 3}, {3, 4}}, "ContractionTree out [] []"},
      {"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}}, "ContractionTree out [i,l] [2,5]"},
      {"...i,...i->i", {{2, 3}, {2, 3}}, "ContractionTree out [i] [3]"},
      // Implicit outputs: ellipsis axes, then the labels used once, upper case first.
      {"ba,cb", {{2, 3}, {4, 2}}, "Gemm b[] m[a] n[c] k[b] out [a,c] [3,4]"},
      {"ab,Ac", {{2, 3}, {4, 5}}, "Reduction out [A,a,b,c] [4,2,3,5]"},
      {"...ij,...jk", {{6, 2, 3}, {6, 3, 4}}, "Gemm b[e0] m[i] n[k] k[j] out [e0,i,k] [6,2,4]"},
      // An output ellipsis without an input ellipsis adds nothing; an omitted one is summed.
      {"ij->...ij", {{2, 3}}, "Permutation [0,1] out [i,j] [2,3]"},
      {"...i->i", {{4, 3}}, "Reduction out [i] [3]"},
  });
}

// Labels and ellipsis axes merge by different rules. A label needs equal extents, with no
// broadcasting, while an ellipsis axis lets 1 stretch to the other extent.
TEST(EinsumPlanTest, ExtentsMergeOrFailNamingBothOccurrences) {
  // Unknown extents merge with care: 5 with unknown gives 5, but 1 with unknown stays unknown,
  // because the other side may be larger. With extents 1, 5 and 3 the error names the inputs
  // holding 5 and 3, not the first one. Overflow is tested per input and for the output: 2^40
  // squared is 2^80, beyond 64 bits, and in `i,j->ij` only the output reaches it.
  check_summaries({
      {"ij,jk->ik", {{2, 3}, {4, 5}},
       "Einsum equation `ij,jk->ik`: label `j` requires equal dimensions, but input #0 axis 1 is 3 and input #1 axis "
       "0 is 4"},
      {"ij,jk->ik", {{2, -1}, {4, 5}}, "Gemm b[] m[i] n[k] k[j] out [i,k] [2,5]"},
      {"...i,...i->...i", {{1, 2}, {5, 2}}, "Reduction out [e0,i] [5,2]"},
      {"...i,...i->...i", {{3, 2}, {5, 2}},
       "Einsum equation `...i,...i->...i`: ellipsis axis #0 cannot broadcast input #0 axis 0 (3) with input #1 axis 0 "
       "(5)"},
      {"...,...,...->...", {{1}, {5}, {3}},
       "Einsum equation `...,...,...->...`: ellipsis axis #0 cannot broadcast input #1 axis 0 (5) with input #2 axis "
       "0 (3)"},
      {"...i,...i->...i", {{1, 2}, {-1, 2}}, "Reduction out [e0,i] [?,2]"},
      {"...i,...i->...i", {{5, 2}, {-1, 2}}, "Reduction out [e0,i] [5,2]"},
      {"...i,...i->...i", {{-1, 2}, {1, 2}}, "Reduction out [e0,i] [?,2]"},
      {"ij->ii", {{2, 2}}, "Einsum equation `ij->ii`: output label `i` appears more than once"},
      {"ij->k", {{2, 2}}, "Einsum equation `ij->k`: output label `k` does not appear in any input"},
      {"ij,jk->ik", {{2, 3, 4}, {3, 4}}, "Einsum equation `ij,jk->ik`: input #0 rank 3 does not match its 2 equation labels"},
      {"...ij->ij", {{2}}, "Einsum equation `...ij->ij`: input #0 rank 1 is smaller than its 2 named labels, so `...` cannot expand"},
      {"...i,...->...", {{2, 3, 4}, {5}},
       "Einsum equation `...i,...->...`: input term #1 explicit ellipsis has expansion rank 1, but input term #0 "
       "explicit ellipsis has expansion rank 2; ONNX Einsum requires every explicit ellipsis to represent the same "
       "number of dimensions"},
      {"ij,jk->ik", {{1LL << 40, 1LL << 40}, {1LL << 40, 2}},
       "Einsum equation `ij,jk->ik`: input #0 element count overflows `usize`; use smaller dimensions"},
      {"i,j->ij", {{1LL << 40}, {1LL << 40}},
       "Einsum equation `i,j->ij`: output element count overflows `usize`; use smaller dimensions"},
  });
}

// Checks the records behind the summary: per-operand axes and counts, the index programs, the
// witnesses and the GEMM sizes.
TEST(EinsumPlanTest, OperandRecordsAndElementCounts) {
  // The first input has rank 5 and three label positions, so its ellipsis covers two axes, of
  // extent 0 and unknown.
  auto plan = plan_of("...iij,j->...ij", {{0, -1, 3, 3, 1LL << 62}, {1LL << 62}});
  ASSERT_TRUE(plan) << plan.error().message();
  const EinsumOperandPlan& a = plan->operands[0];
  EXPECT_EQ(axes_text(a.axes), "[e0,e1,i,i,j]");
  EXPECT_EQ(a.elements, 0u);  // a fixed 0 wins over the symbolic and the huge extents
  EXPECT_EQ(a.ellipsis_rank, 2u);
  // Five positions collapse to four distinct axes, e0, e1, i and j, because i occurs twice. Entry
  // 2 is therefore i, and its positions are 2 and 3.
  ASSERT_EQ(a.unique_axes.size(), 4u);
  EXPECT_EQ(a.unique_axes[2].positions, (std::vector<size_t>{2, 3}));
  EXPECT_EQ(a.diagonal_axes, (std::vector<size_t>{2}));
  EXPECT_EQ(plan->operands[1].elements, uint64_t(1) << 62);
  EXPECT_EQ(plan->output_elements, 0u);  // e0 is fixed at 0
  auto symbolic = plan_of("ij->ij", {{-1, 3}});
  ASSERT_TRUE(symbolic);
  // Without a zero, one unknown extent is enough to leave the count open.
  EXPECT_EQ(symbolic->output_elements, std::nullopt);
  auto scalar = plan_of("ij->", {{2, 3}});
  ASSERT_TRUE(scalar);
  // An output without axes is a scalar; its count is the empty product, 1, not 0.
  EXPECT_EQ(scalar->output_elements, 1u);
  EXPECT_EQ(axes_text(plan->semantic.iteration_axes), "[e0,e1,i,j]");
  // Each entry maps an operand axis to its place in the iteration axes [e0,e1,i,j]. Both i
  // positions map to 2, which is how the diagonal is walked; the second operand holds only j, at
  // place 3.
  EXPECT_EQ(plan->semantic.index_programs[0].axis_positions, (std::vector<size_t>{0, 1, 2, 2, 3}));
  EXPECT_EQ(plan->semantic.index_programs[1].axis_positions, (std::vector<size_t>{3}));

  // The witness of a label is its first fixed occurrence, else its last one.
  auto g = plan_of("bij,bjk->bik", {{-1, 2, 3}, {-1, 3, 4}});
  ASSERT_TRUE(g);
  // Neither input fixes b, so the last occurrence, input 1 axis 0, is the witness. For j both
  // occurrences are fixed at 3, and the first, input 0 axis 2, wins.
  EXPECT_EQ(g->logical(EinsumAxis::label('b')).witness, (EinsumAxisRef{1, 0}));
  EXPECT_EQ(g->logical(EinsumAxis::label('j')).witness, (EinsumAxisRef{0, 2}));
  const auto& gemm = std::get<EinsumPlanningClassification::Gemm>(g->planning.v).plan;
  // The batch size depends on the unknown b and stays open, while m, k and n come from fixed
  // extents and are known.
  EXPECT_EQ(gemm.batch, std::nullopt);
  EXPECT_EQ(gemm.m, 2u);
  EXPECT_EQ(gemm.k, 3u);
  EXPECT_EQ(gemm.n, 4u);
  EXPECT_EQ(gemm.output_permutation, (std::vector<size_t>{0, 1, 2}));
}

// Lets the tests below write concrete shapes as nested braces.
std::vector<std::vector<uint64_t>> dims(std::initializer_list<std::vector<uint64_t>> d) { return d; }

// A plan can be made with partly unknown extents, so execution has to recheck the real ones, both
// against what the plan fixed and against each other.
TEST(EinsumPlanTest, ConcreteResolutionChecksThePlanAndTheExtents) {
  // The first input is fixed at planning time and the second left open, so each kind of conflict
  // can be provoked on its own.
  auto fixed = plan_of("ij,jk->ik", {{2, 3}, {-1, -1}});
  ASSERT_TRUE(fixed);
  auto text = [](const EinsumResult<std::vector<uint64_t>>& r) {
    if (!r) return r.error().message();
    return list_text(std::vector<size_t>(r->begin(), r->end()));
  };
  EXPECT_EQ(text(fixed->resolve_concrete_output_shape(dims({{2, 3}, {3, 9}}))), "[2,9]");
  // These shapes agree with each other, as j is 4 in both, but they contradict the 3 the plan was
  // built with. The plan check reports it.
  EXPECT_EQ(text(fixed->resolve_concrete_output_shape(dims({{2, 4}, {4, 9}}))),
            "Einsum equation `ij,jk->ik`: plan fixed input #0 axis 1 at 3, but execution supplied 4");
  // Here the fixed extents are respected and the fault lies between the inputs: j is 3 in the
  // first and 5 in the second.
  EXPECT_EQ(text(fixed->resolve_concrete_output_shape(dims({{2, 3}, {5, 9}}))),
            "Einsum equation `ij,jk->ik`: label `j` requires equal dimensions, but input #0 axis 1 is 3 and input #1 "
            "axis 0 is 5");
  // The number of inputs and the rank of each one are tested too, with messages of their own.
  EXPECT_EQ(text(fixed->resolve_concrete_output_shape(dims({{2, 3}}))),
            "Einsum equation `ij,jk->ik`: plan was built for 2 inputs, but execution supplied 1");
  EXPECT_EQ(text(fixed->resolve_concrete_output_shape(dims({{2, 3}, {3}}))),
            "Einsum equation `ij,jk->ik`: plan was built for input #1 rank 2, but execution supplied rank 1");

  auto ell = plan_of("...,...,...->...", {{-1}, {-1}, {-1}});
  ASSERT_TRUE(ell);
  // Unknown when planned, the extents broadcast only now: 1, 4 and 1 give 4. In the next case 4
  // and 5 clash, and the message names inputs 0 and 2 because the 1 between them fits both.
  EXPECT_EQ(text(ell->resolve_concrete_output_shape(dims({{1}, {4}, {1}}))), "[4]");
  EXPECT_EQ(text(ell->resolve_concrete_output_shape(dims({{4}, {1}, {5}}))),
            "Einsum equation `...,...,...->...`: ellipsis axis #0 cannot broadcast input #0 axis 0 (4) with input #2 "
            "axis 0 (5)");

  // A zero extent skips the overflow tests of the input and of the output.
  auto outer = plan_of("ijk->ijk", {{-1, -1, -1}});
  ASSERT_TRUE(outer);
  // 2^40 times 2^40 would overflow, but the leading 0 makes the true count 0. Replacing it with 2
  // in the next check brings the overflow error back.
  EXPECT_EQ(text(outer->resolve_concrete_output_shape(dims({{0, 1ull << 40, 1ull << 40}}))), "[0,1099511627776,1099511627776]");
  EXPECT_EQ(text(outer->resolve_concrete_output_shape(dims({{2, 1ull << 40, 1ull << 40}}))),
            "Einsum equation `ijk->ijk`: input #0 element count overflows `usize`; use smaller dimensions");
}

TEST(EinsumPlanTest, GemmGeometryOnlyForGemmPlans) {
  auto reduction = plan_of("ij->i", {{-1, -1}});
  ASSERT_TRUE(reduction);
  // Not a GEMM: nothing is resolved, so even inputs that do not fit give none.
  auto none = reduction->resolve_concrete_gemm_geometry(dims({}));
  // The result has two layers: the call succeeds, and the optional inside it is empty because the
  // plan is no GEMM.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto gemm = plan_of("ij,jk->ik", {{-1, -1}, {-1, -1}});
  ASSERT_TRUE(gemm);
  auto geo = gemm->resolve_concrete_gemm_geometry(dims({{2, 3}, {3, 5}}));
  ASSERT_TRUE(geo && *geo);
  // The fields are the batch dims, the batch count, m, k and n. Without batch axes the dims are
  // empty and the count is 1, the empty product.
  EXPECT_EQ(**geo, (EinsumConcreteGemmGeometry{{}, 1, 2, 3, 5}));

  auto batched = plan_of("...ij,...jk->...ik", {{-1, -1, -1, -1}, {-1, -1, -1, -1}});
  ASSERT_TRUE(batched);
  geo = batched->resolve_concrete_gemm_geometry(dims({{2, 1, 2, 3}, {1, 7, 3, 5}}));
  ASSERT_TRUE(geo && *geo);
  // The batch dims {2, 1} and {1, 7} broadcast to {2, 7}, so 14 matrices are multiplied.
  EXPECT_EQ(**geo, (EinsumConcreteGemmGeometry{{2, 7}, 14, 2, 3, 5}));
  // Each input holds only 3 * 2^33 elements and fits. Broadcasting the batch dims gives 2^33 by
  // 2^33, or 2^66 matrices, so it is the output that overflows.
  auto over = batched->resolve_concrete_gemm_geometry(dims({{1ull << 33, 1, 1, 3}, {1, 1ull << 33, 3, 1}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "Einsum equation `...ij,...jk->...ik`: output element count overflows `usize`; use smaller dimensions");
}

// A symbolic dimension for the generic entry: a number or a name.
using Sym = std::string;

// Only a non-empty run of digits counts as a known extent. A name such as `N` gives nullopt and is
// planned as symbolic.
std::optional<uint64_t> sym_extent(const Sym& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(s);
}

// Broadcasts two dimensions as text. A `1` yields to the other side, equal texts stay as they are,
// and two different numbers are an error. Anything else might still agree at run time, so it
// becomes a `max(...)` expression that shows in the result that this function was called.
std::expected<Sym, std::string> sym_broadcast(const Sym& a, const Sym& b) {
  if (a == "1") return b;
  if (b == "1" || a == b) return a;
  if (sym_extent(a) && sym_extent(b)) return std::unexpected("cannot broadcast " + a + " and " + b);
  return "max(" + a + "," + b + ")";
}

// Plans and resolves with the same shapes, so the planner sees numbers as fixed and names as
// symbolic, and the output is then built from the original texts.
std::string resolve_text(const std::string& equation, std::vector<std::vector<Sym>> shapes, uint64_t opset = 13) {
  std::vector<EinsumInput<Sym>> inputs;
  for (auto& s : shapes) inputs.push_back({s, DataType::Float32});
  auto plan = EinsumPlan::build_for_opset(equation, std::span<const EinsumInput<Sym>>(inputs), opset, sym_extent);
  if (!plan) return plan.error().message();
  auto out = plan->shape.resolve_output_shape(std::span<const std::vector<Sym>>(shapes), sym_broadcast);
  if (!out) {
    // The error variant holds either the string made by the broadcast callback, which is returned
    // as it is, or one of the plan's own errors, reduced here to a fixed text.
    if (auto* e = std::get_if<std::string>(&out.error().v)) return *e;
    return "shape error";
  }
  std::string s = "(";
  for (size_t i = 0; i < out->size(); ++i) s += (i ? ", " : "") + (*out)[i];
  return s + ")";
}

// For a label the output takes the dimension of its witness. With B and C both symbolic that is
// the last one, C; if the second is `4`, the fixed extent wins. Ellipsis axes go through the
// callback instead, one by one: `1` with `A` gives A, and `B` with `1` gives B.
TEST(EinsumPlanTest, SymbolicOutputTakesTheWitnessAndBroadcastsEllipsisDims) {
  EXPECT_EQ(resolve_text("ij,jk->ik", {{"N", "3"}, {"3", "M"}}), "(N, M)");
  EXPECT_EQ(resolve_text("bij,bjk->bik", {{"B", "2", "3"}, {"C", "3", "4"}}), "(C, 2, 4)");
  EXPECT_EQ(resolve_text("bij,bjk->bik", {{"B", "2", "3"}, {"4", "3", "4"}}), "(4, 2, 4)");
  EXPECT_EQ(resolve_text("...i,...i->...", {{"1", "B", "5"}, {"A", "1", "5"}}), "(A, B)");
  EXPECT_EQ(resolve_text("...i,...i->...", {{"X", "5"}, {"Y", "5"}}), "(max(X,Y))");
  // The caller's broadcast error comes back unchanged.
  std::vector<EinsumInput<Sym>> named = {{std::vector<Sym>{"X"}, DataType::Float32}, {std::vector<Sym>{"Y"}, DataType::Float32}};
  auto plan = EinsumPlan::build_for_opset("...,...->...", std::span<const EinsumInput<Sym>>(named), 13, sym_extent);
  ASSERT_TRUE(plan);
  // The plan was made from the names X and Y, so planning found no conflict. Supplying 3 and 4
  // only now makes the callback fail during resolution.
  std::vector<std::vector<Sym>> conflicting = {{"3"}, {"4"}};
  auto out = plan->shape.resolve_output_shape(std::span<const std::vector<Sym>>(conflicting), sym_broadcast);
  ASSERT_FALSE(out);
  EXPECT_EQ(std::get<std::string>(out.error().v), "cannot broadcast 3 and 4");
}

// Covers the errors the plan itself raises when the supplied shapes differ in number or rank from
// the planned ones.
TEST(EinsumPlanTest, SymbolicOutputRefusesInputsThatDoNotFitThePlan) {
  std::vector<EinsumInput<Sym>> inputs = {{std::vector<Sym>{"N", "3"}, DataType::Float32}};
  auto plan = EinsumPlan::build_for_opset("ij->j", std::span<const EinsumInput<Sym>>(inputs), 13, sym_extent);
  ASSERT_TRUE(plan);
  using Err = EinsumOutputShapeError<std::string>;
  // An empty list against a plan for one input: the error carries both counts.
  std::vector<std::vector<Sym>> none;
  auto count = plan->shape.resolve_output_shape(std::span<const std::vector<Sym>>(none), sym_broadcast);
  ASSERT_FALSE(count);
  auto* c = std::get_if<Err::InputCount>(&count.error().v);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->planned, 1u);
  EXPECT_EQ(c->supplied, 0u);
  // The term `ij` was planned with rank 2, so three dimensions are reported as planned 2, supplied
  // 3.
  std::vector<std::vector<Sym>> rank3 = {{"1", "2", "3"}};
  auto rank = plan->shape.resolve_output_shape(std::span<const std::vector<Sym>>(rank3), sym_broadcast);
  ASSERT_FALSE(rank);
  auto* r = std::get_if<Err::InputRank>(&rank.error().v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->planned, 2u);
  EXPECT_EQ(r->supplied, 3u);
}

// On success it returns the element type the plan settled on, so the table can also check that the
// common type is found.
std::string opset_entry(const std::string& equation, std::vector<EinsumInput<Sym>> inputs, uint64_t opset) {
  auto plan = EinsumPlan::build_for_opset(equation, std::span<const EinsumInput<Sym>>(inputs), opset, sym_extent);
  if (!plan) return plan.error().message();
  return std::string("ok ") + std::string(dtype_name(plan->dtype));
}

// Most cases hold two faults at once, so that the expected text shows which is reported first.
TEST(EinsumPlanTest, OpsetEntryReportsEquationFaultsBeforeMissingMetadata) {
  using In = EinsumInput<Sym>;
  const auto f32 = DataType::Float32;
  struct Case {
    const char* what;
    const char* equation;
    std::vector<In> inputs;
    uint64_t opset;
    std::string expected;
  };
  // The order that emerges is: the opset, before the equation is even parsed; equation and rank
  // faults that can be seen from the known shapes; a refused type; a missing type; and last a
  // missing shape. A known shape is checked even when another is absent: with input 0 unknown, the
  // rank of input 1 is still compared with its labels.
  const Case cases[] = {
      {"before Einsum, before parsing", "i..j", {In{}}, 11,
       "Einsum equation `i..j`: effective ai.onnx opset 11 predates Einsum-12; HOW: export this node with ai.onnx "
       "opset >= 12"},
      {"common type", "i,i->i", {In{{{"2"}}, DataType::Int64}, In{{{"2"}}, DataType::Int64}}, 12, "ok Int64"},
      {"rank fault wins over a missing shape", "ij,jk->ik", {In{std::nullopt, f32}, In{{{"3"}}, f32}}, 13,
       "Einsum equation `ij,jk->ik`: input #1 rank 1 does not match its 2 equation labels"},
      {"equation fault with unknown ranks", "ij,jk->q", {In{std::nullopt, f32}, In{{{"3", "4"}}, f32}}, 13,
       "Einsum equation `ij,jk->q`: output label `q` does not appear in any input"},
      {"missing shape", "ij,jk->ik", {In{{{"2", "3"}}, f32}, In{std::nullopt, f32}}, 13,
       "Einsum equation `ij,jk->ik`: input #1 has no available tensor shape/rank"},
      {"missing dtype before missing shape", "ij,jk->ik", {In{std::nullopt, f32}, In{{{"3", "4"}}, std::nullopt}}, 13,
       "Einsum equation `ij,jk->ik`: input #1 has no available tensor dtype"},
      {"refused type before a missing one", "i,i->i", {In{{{"2"}}, std::nullopt}, In{{{"2"}}, DataType::Bool}}, 13,
       "Einsum equation `i,i->i`: input #1 has dtype Bool, which is not admitted by Einsum-12; expected Uint8, "
       "Uint16, Uint32, Uint64, Int8, Int16, Int32, Int64, Float16, Float32, or Float64. HOW: cast every operand to a "
       "schema-supported homogeneous dtype or import ai.onnx opset 28+ when BFloat16 is required"},
      {"mixed types", "i,i->i", {In{{{"2"}}, f32}, In{{{"2"}}, DataType::Float64}}, 13,
       "Einsum equation `i,i->i`: input #1 has dtype Float64, but another known input established homogeneous dtype "
       "Float32"},
      {"ellipsis with unknown rank", "...i,...i->...i", {In{{{"2", "3", "4"}}, f32}, In{std::nullopt, f32}}, 13,
       "Einsum equation `...i,...i->...i`: input #1 has no available tensor shape/rank"},
  };
  // Labelled by `what`, because several cases use the same equation.
  for (const Case& c : cases) EXPECT_EQ(opset_entry(c.equation, c.inputs, c.opset), c.expected) << c.what;
}

}  // namespace
}  // namespace tarnel_ir::einsum
