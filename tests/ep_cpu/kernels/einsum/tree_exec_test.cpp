// Contraction-tree execution against a direct sum over every index, per
// element type, plus the route's admission and fallback and the step,
// buffer and output routines' own contracts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ep_cpu/kernels/einsum/tree_route.h"
#include "ep_cpu/kernels/einsum/tree_tile.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/einsum/plan.h"

namespace tarnel_ep_cpu::kernels::einsum {
namespace {

using tarnel_ir::DataType;
using tarnel_ir::einsum::EinsumDimension;
using tarnel_ir::einsum::EinsumShapePlan;
using tarnel_ir::einsum::InputMeta;
using tarnel_ir::einsum::ParsedEquation;
using tarnel_test::HostTensor;
using Dims = std::vector<uint64_t>;

// Parses the equation and builds its plan from input extents. With `symbolic` set, only the rank
// of each input survives, so every extent must be resolved again from the concrete shapes when the
// plan is used.
EinsumShapePlan plan_for(const std::string& eq, const std::vector<Dims>& shapes, bool symbolic = false) {
  auto parsed = ParsedEquation::parse(eq, shapes.size());
  EXPECT_TRUE(parsed.has_value());
  std::vector<InputMeta> metas;
  for (const Dims& s : shapes) {
    InputMeta m;
    for (uint64_t d : s) m.dims.push_back(symbolic ? EinsumDimension::symbolic() : EinsumDimension::of(d));
    metas.push_back(std::move(m));
  }
  auto plan = tarnel_ir::einsum::build_shape_plan(eq, std::move(*parsed), metas, true);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message());
  return std::move(*plan);
}

// The definition: for every combination of all axes, the product of the
// inputs' elements, summed into the output element. Integers wrap in 64 bits
// (then truncate: the same residue as wrapping in their own width).
template <class V>
std::vector<V> direct_sum(const EinsumShapePlan& plan, const std::vector<Dims>& shapes,
                          const std::vector<std::vector<V>>& values) {
  // The extents are looked up by axis and laid out in `iteration_axes` order, whose first
  // `output_rank` entries are the output's axes. The size products and the output offset below
  // both rely on that prefix.
  auto extents = *plan.resolve_concrete_axes(shapes);
  const auto& axes = plan.semantic.iteration_axes;
  std::vector<uint64_t> ext;
  for (const auto& a : axes) ext.push_back(extents.at(a));
  uint64_t out_n = 1, total = 1;
  for (size_t k = 0; k < ext.size(); ++k) {
    // `out_n` covers the output axes and `total` covers all of them. A contracted extent of 0
    // makes `total` 0, so the main loop never runs and the zeros written at construction are the
    // result. For `{3,0},{0,5},{5,2}` that is 3 * 2 = 6 zeros.
    if (k < plan.semantic.output_rank) out_n *= ext[k];
    total *= ext[k];
  }
  std::vector<V> out(out_n, V{});
  std::vector<uint64_t> idx(ext.size(), 0);
  for (uint64_t it = 0; it < total; ++it) {
    uint64_t rest = it;
    // Decodes the flat counter into one index per axis, last axis fastest. With extents {3, 2, 4}
    // and it = 13: 13 % 4 = 1 leaves 3, 3 % 2 = 1 leaves 1, and 1 % 3 = 1, giving {1, 1, 1}.
    for (size_t k = ext.size(); k-- > 0;) {
      idx[k] = rest % ext[k];
      rest /= ext[k];
    }
    V p = V{1};
    for (size_t i = 0; i < shapes.size(); ++i) {
      const auto& prog = plan.semantic.index_programs[i];
      uint64_t off = 0;
      for (size_t d = 0; d < shapes[i].size(); ++d) {
        // An extent of 1 reads index 0 whatever the axis index is, which is how broadcasting
        // enters the reference. In `...ij,...jk->...ik` the {2, 1} and {1, 5} batch extents meet
        // as {2, 5}.
        const uint64_t x = shapes[i][d] == 1 ? 0 : idx[prog.axis_positions[d]];
        // Row-major offset built one dimension at a time. A repeated label maps both dimensions to
        // the same axis, so `ii` with extents {3, 3} and i = 2 reads offset 2 * 3 + 2 = 8, the
        // diagonal.
        off = off * shapes[i][d] + x;
      }
      // Multiplying as unsigned keeps overflow defined for the signed types. For int8, -87 * -87 =
      // 7569, which truncates to the residue 145 and so to -111.
      if constexpr (std::is_integral_v<V>)
        p = static_cast<V>(static_cast<uint64_t>(p) * static_cast<uint64_t>(values[i][off]));
      else
        p *= values[i][off];
    }
    uint64_t o = 0;
    for (size_t k = 0; k < plan.semantic.output_rank; ++k) o = o * ext[k] + idx[k];
    if constexpr (std::is_integral_v<V>)
      out[o] = static_cast<V>(static_cast<uint64_t>(out[o]) + static_cast<uint64_t>(p));
    else
      out[o] += p;
  }
  return out;
}

// An empty shape gives 1, the element count of a scalar, and a single 0 extent gives 0.
uint64_t count_of(const Dims& d) {
  uint64_t n = 1;
  for (uint64_t x : d) n *= x;
  return n;
}

// What one routed call did. `route` stays 0 when the call fails. In the tests here 3 and 4 go with
// the tree having run and 2 with the generic callback having been called.
struct RouteRun {
  std::string status;  // "ok" or the error text
  uint8_t route = 0;
  bool generic_called = false;
};

// Runs the routing entry point over borrowed views of `ins` and `out`, which must outlive the
// call. A null `tree` means the plan's own tree; a test passes another one to exercise a damaged
// tree without touching the plan.
RouteRun run_route(const EinsumShapePlan& plan, const std::vector<HostTensor>& ins, HostTensor& out,
                   const tarnel_ir::einsum::EinsumContractionTreePlan* tree = nullptr) {
  std::vector<tarnel_ep_api::TensorView> views;
  for (const HostTensor& t : ins) views.push_back(t.in());
  std::vector<tarnel_ep_api::TensorMut> outs{out.out()};
  RouteRun r;
  auto generic = [&]() -> tarnel_ep_api::Result<void> {
    r.generic_called = true;
    return {};
  };
  auto res = execute_contraction_tree_or_generic(plan.equation, plan, views, outs,
                                                 tree ? *tree : *plan.semantic.contraction_tree, generic);
  r.status = res ? "ok" : res.error().message();
  if (res) r.route = *res;
  return r;
}

// One equation, its concrete input shapes and the route number the call is expected to return.
struct EquationCase {
  std::string equation;
  std::vector<Dims> shapes;
  uint8_t route;
};

// The cases cover batch axes, a diagonal (`ii`), a scalar output, ellipsis broadcasting, an outer
// product with nothing to contract, permuted outputs and a contracted extent of 0. The chain of
// six inputs is the one expected to report route 4; chains of up to five report 3.
const EquationCase kEquations[] = {
    {"ij,jk,kl->il", {{3, 4}, {4, 5}, {5, 2}}, 3},
    {"bij,bjk->bik", {{2, 3, 4}, {2, 4, 5}}, 3},
    {"bn,anm,bm->ba", {{3, 4}, {2, 4, 5}, {3, 5}}, 3},
    {"ii,ij->j", {{3, 3}, {3, 4}}, 3},
    {"ij,jk->", {{2, 3}, {3, 4}}, 3},
    {"...ij,...jk->...ik", {{2, 1, 3, 4}, {1, 5, 4, 2}}, 3},
    {"i,j->ji", {{3}, {4}}, 3},
    {"abc,cd,de->eba", {{2, 3, 4}, {4, 5}, {5, 3}}, 3},
    {"ab,bc,cd,de->ae", {{2, 3}, {3, 4}, {4, 2}, {2, 3}}, 3},
    {"ab,bc,cd,de,ef->fa", {{2, 3}, {3, 2}, {2, 3}, {3, 2}, {2, 3}}, 3},
    {"ab,bc,cd,de,ef,fg->ag", {{2, 3}, {3, 2}, {2, 3}, {3, 2}, {2, 3}, {3, 2}}, 4},
    {"bii,bij,bjj->b", {{2, 3, 3}, {2, 3, 3}, {2, 3, 3}}, 3},
    {"ij,jk,kl->il", {{3, 0}, {0, 5}, {5, 2}}, 3},
};

// Draws small integers and scales them per type. Halves get multiples of 0.5 in [-1.5, 1.5], which
// both half formats hold exactly; float and double get multiples of 0.37, which are inexact, so
// rounding really happens; integers get multiples of 29 up to 87 in magnitude.
template <class T>
std::vector<T> random_values(size_t n, std::mt19937& rng) {
  std::vector<T> v(n);
  std::uniform_int_distribution<int> d(-3, 3);
  for (auto& x : v) {
    if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>)
      x = T::from_f32(static_cast<float>(d(rng)) * 0.5f);
    else if constexpr (std::is_floating_point_v<T>)
      x = static_cast<T>(d(rng)) * T(0.37);
    else
      x = static_cast<T>(d(rng) * 29);  // products wrap in the small types
  }
  return v;
}

// The half types are widened through `to_f32`, which loses nothing, so all floating results can be
// compared in double.
template <class T>
double as_double(T v) {
  if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>)
    return v.to_f32();
  else
    return static_cast<double>(v);
}

// Runs every case in `kEquations` for one element type and checks route and values. Integers must
// match exactly and ignore `tolerance`. One generator with a fixed seed feeds all cases, so the
// values differ between cases yet repeat from run to run.
template <class T>
void check_equations(double tolerance) {
  std::mt19937 rng(7);
  for (const EquationCase& c : kEquations) {
    SCOPED_TRACE(c.equation);
    // Each equation runs with known and with open extents. Both must take the same route and give
    // correct values, so leaving the extents open may not cost the tree route.
    for (bool symbolic : {false, true}) {
      const EinsumShapePlan plan = plan_for(c.equation, c.shapes, symbolic);
      std::vector<HostTensor> ins;
      std::vector<std::vector<T>> vals;
      for (const Dims& s : c.shapes) {
        vals.push_back(random_values<T>(count_of(s), rng));
        ins.push_back(HostTensor::of<T>(s, vals.back()));
      }
      // The output shape comes from resolving the plan against the concrete shapes, since a
      // symbolic plan has no extents of its own.
      const Dims out_dims = *plan.resolve_concrete_output_shape(c.shapes);
      HostTensor out = HostTensor::of<T>(out_dims, std::vector<T>(count_of(out_dims)));
      const RouteRun r = run_route(plan, ins, out);
      ASSERT_EQ(r.status, "ok");
      EXPECT_EQ(r.route, c.route);
      EXPECT_FALSE(r.generic_called);
      const std::vector<T> got = out.values<T>();
      if constexpr (std::is_integral_v<T>) {
        EXPECT_EQ(got, direct_sum<T>(plan, c.shapes, vals));
      } else {
        // The reference is computed in double from the inputs as already rounded to T. The
        // tolerance therefore covers only the rounding done while executing, not the rounding of
        // the inputs.
        std::vector<std::vector<double>> dv;
        for (const auto& v : vals) {
          dv.emplace_back();
          for (T x : v) dv.back().push_back(as_double(x));
        }
        const std::vector<double> want = direct_sum<double>(plan, c.shapes, dv);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
          EXPECT_NEAR(as_double(got[i]), want[i], tolerance * (1 + std::abs(want[i]))) << i;
      }
    }
  }
}

// The tolerances follow each type's precision. One rounding costs up to 2^-11 (about 0.0005)
// relative in f16 and 2^-8 (about 0.004) in bf16, so 2e-3 and 1e-2 leave room for only a few
// roundings.
TEST(EinsumTreeRoute, FloatEquationsMatchTheDirectSum) {
  check_equations<float>(1e-5);
  check_equations<double>(1e-12);
  check_equations<tarnel_ir::f16>(2e-3);
  check_equations<tarnel_ir::bf16>(1e-2);
}

// The tolerance argument is unused for integers. Reduction modulo the type's width commutes with
// addition and multiplication, so the pairing order of the tree cannot change the result and
// equality is exact.
TEST(EinsumTreeRoute, IntegerEquationsWrapLikeTheDirectSum) {
  check_equations<int8_t>(0);
  check_equations<uint8_t>(0);
  check_equations<int16_t>(0);
  check_equations<uint16_t>(0);
  check_equations<int32_t>(0);
  check_equations<uint32_t>(0);
  check_equations<int64_t>(0);
  check_equations<uint64_t>(0);
}

TEST(EinsumTreeRoute, AlternatingShapesEachRunTheirOwnChoice) {
  // One plan with open extents; the choice kept for one set of shapes must
  // not leak into a call with others.
  const EinsumShapePlan plan = plan_for("ij,jk,kl->il", {{1, 1}, {1, 1}, {1, 1}}, true);
  std::mt19937 rng(11);
  // The first call is cheaper from the left: 1*8*8 + 1*8*50 = 464 multiplications against 8*8*50 +
  // 1*8*50 = 3600. The second is its mirror image. The third returns to the first set of shapes,
  // and the last has a contracted extent of 0.
  const std::vector<std::vector<Dims>> calls{{{1, 8}, {8, 8}, {8, 50}}, {{50, 8}, {8, 8}, {8, 1}},
                                             {{1, 8}, {8, 8}, {8, 50}}, {{3, 2}, {2, 0}, {0, 4}}};
  for (const auto& shapes : calls) {
    std::vector<HostTensor> ins;
    std::vector<std::vector<double>> vals;
    for (const Dims& s : shapes) {
      std::vector<double> v = random_values<double>(count_of(s), rng);
      vals.push_back(v);
      ins.push_back(HostTensor::of<double>(s, v));
    }
    const Dims out_dims{shapes[0][0], shapes[2][1]};
    // Prefilled with -7 so that an element the kernel skips shows up. This matters most for the
    // call with k = 0, which must overwrite all 3 * 4 elements with zeros.
    HostTensor out = HostTensor::of<double>(out_dims, std::vector<double>(count_of(out_dims), -7.0));
    const RouteRun r = run_route(plan, ins, out);
    ASSERT_EQ(r.status, "ok");
    EXPECT_EQ(r.route, 3);
    const std::vector<double> want = direct_sum<double>(plan, shapes, vals);
    const std::vector<double> got = out.values<double>();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * (1 + std::abs(want[i])));
  }
}

TEST(EinsumTreeRoute, FailedSearchAndOversizedTreesRunTheGenericRoute) {
  // Six inputs over 22 axes exceed the greedy budget: no tree at all.
  std::string eq = "ab";
  // Fifteen extra labels join `ab` in the first input, giving it 17 axes, and the chain's a to g
  // bring the equation to 7 + 15 = 22. Every extent is 1, so the data is a single element and only
  // the number of axes is large.
  for (char c : std::string("CDEFGHIJKLMNOPQ")) eq += c;
  eq += ",bc,cd,de,ef,fg->agCDEFGHIJKLMNOPQ";
  std::vector<Dims> shapes{Dims(17, 1), {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
  const EinsumShapePlan failed = plan_for(eq, shapes);
  // Asserted first, because without a failed search the fallback checks below would be testing
  // something else.
  ASSERT_EQ(failed.semantic.contraction_tree->search_kind(), 2);
  std::vector<HostTensor> ins;
  for (const Dims& s : shapes) ins.push_back(HostTensor::of<float>(s, std::vector<float>(count_of(s), 1.f)));
  HostTensor out = HostTensor::of<float>(Dims(17, 1), std::vector<float>(1));
  RouteRun r = run_route(failed, ins, out);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.route, 2);
  EXPECT_TRUE(r.generic_called);

  // Output plus slots against 32 MiB of f32: exactly 8388608 elements fit.
  for (uint64_t rows : {uint64_t{8388608}, uint64_t{8388609}}) {
    // The result has `rows` elements of 4 bytes: 8388608 rows take 33554432 bytes, exactly the
    // limit, and one more row takes 33554436. The two sizes pin the bound as inclusive.
    const std::vector<Dims> s{{rows, 1}, {1, 1}};
    const EinsumShapePlan plan = plan_for("ij,jk->ik", s);
    std::vector<HostTensor> two{HostTensor::of<float>(s[0], std::vector<float>(rows, 2.f)),
                                HostTensor::of<float>(s[1], std::vector<float>{3.f})};
    HostTensor o = HostTensor::of<float>({rows, 1}, std::vector<float>(rows));
    r = run_route(plan, two, o);
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.route, rows == 8388608 ? 3 : 2) << rows;
    // Values are checked only when the tree ran, as the generic callback leaves the output as it
    // was. Each element is 2 * 3 = 6, and the last one shows that the whole length was written.
    if (rows == 8388608) {
      EXPECT_EQ(o.values<float>().back(), 6.f);
    }
  }
}

TEST(EinsumTreeRoute, ABrokenSelectedTreeFallsBackToTheGenericRoute) {
  const std::vector<Dims> shapes{{2, 3}, {3, 4}, {4, 2}};
  const EinsumShapePlan plan = plan_for("ij,jk,kl->il", shapes);
  // A copy, so the plan keeps its intact tree. Every supported candidate is damaged below, since
  // the test does not know which one will be selected. Root 0 names an input instead of a step's
  // result.
  auto tree = *plan.semantic.contraction_tree;
  for (auto& c : tree.candidates)
    if (auto* s = std::get_if<tarnel_ir::einsum::EinsumSupportedContractionTreeCandidate>(&c.plan)) s->root = 0;
  std::vector<HostTensor> ins;
  for (const Dims& s : shapes) ins.push_back(HostTensor::of<float>(s, std::vector<float>(count_of(s), 1.f)));
  HostTensor out = HostTensor::of<float>({2, 2}, std::vector<float>(4));
  // The damage must not surface as an error: the call succeeds, and only the route number and the
  // callback flag show that the tree was given up.
  const RouteRun r = run_route(plan, ins, out, &tree);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.route, 2);
  EXPECT_TRUE(r.generic_called);
}

// The driver's own checks over a hand-edited candidate of 'ij,jk,kl->il'.
TEST(EinsumTreeDriver, MalformedCandidatesFailWithTheirMessage) {
  const std::vector<Dims> shapes{{2, 3}, {3, 4}, {4, 2}};
  const EinsumShapePlan plan = plan_for("ij,jk,kl->il", shapes);
  const auto& tree = *plan.semantic.contraction_tree;
  tarnel_ir::einsum::EinsumSupportedContractionTreeCandidate base;
  // The id spells the pairing order: inputs 0 and 1 first, then their result with input 2. Inputs
  // are values v0 to v2 and each step's result takes the next number, so the steps produce v3 and
  // v4.
  for (const auto& c : tree.candidates)
    if (c.id == "((0,1),2)") base = *c.supported();
  // Only v3 needs a slot, since v4 is the root. The edits below index `temporaries[0]` on that
  // basis.
  ASSERT_EQ(base.temporaries.size(), 1u);
  auto extents = *plan.resolve_concrete_axes(shapes);
  const TreeKernelView kernel{plan.equation, plan, extents};
  std::vector<HostTensor> ins;
  for (const Dims& s : shapes) ins.push_back(HostTensor::of<float>(s, std::vector<float>(count_of(s), 1.f)));
  std::vector<tarnel_ep_api::TensorView> views;
  for (const HostTensor& t : ins) views.push_back(t.in());
  HostTensor out = HostTensor::of<float>({2, 2}, std::vector<float>(4, -1.f));
  const std::vector<tarnel_ep_api::TensorMut> outs{out.out()};
  // Calls the typed driver directly, without the route's fallback, so that the driver's own
  // message is visible. `admitted` is the byte count granted to the workspace; its default of 1
  // MiB is far more than these shapes need.
  auto run = [&](const tarnel_ir::einsum::EinsumSupportedContractionTreeCandidate& c, uint64_t admitted = 1 << 20) {
    auto r = execute_contraction_tree_typed<float>(kernel, views, outs, c, admitted, kTreeWorkspaceLimit);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string pre = "kernel execution failed: Einsum `ij,jk,kl->il` ";
  EXPECT_EQ(run(base), "ok");
  // With all inputs 1, each output element counts the (j, k) pairs: 3 * 4 = 12. It also replaces
  // the -1 the buffer started with.
  EXPECT_EQ(out.values<float>(), std::vector<float>(4, 12.f));

  // With no steps and root 2, the root is the last input, so there is no computed value to write
  // out.
  auto leaf_root = base;
  leaf_root.steps.clear();
  leaf_root.temporaries.clear();
  leaf_root.root = 2;
  EXPECT_EQ(run(leaf_root), pre + "contraction candidate ended at an input leaf");
  // Once the root is no longer v4, that value is an ordinary temporary and needs storage of its
  // own. The duplicated entry supplies it, so the run gets past storage and fails on the root v9
  // that no step produces.
  auto missing_root = base;
  missing_root.temporaries.push_back(missing_root.temporaries[0]);
  missing_root.temporaries[1].value = 4;
  missing_root.root = 9;
  EXPECT_EQ(run(missing_root), pre + "contraction candidate did not produce final value v9");
  // Only the second step is edited, to read v5, a value that neither an input nor a step provides.
  auto unavailable = base;
  std::get<tarnel_ir::einsum::EinsumBinaryContractionPlan>(unavailable.steps[1].v).left = 5;
  EXPECT_EQ(run(unavailable), pre + "contraction candidate referenced unavailable value v5");
  // The candidate has one temporary, so slot 5 lies outside its schedule. The message names the
  // value, v3, and not the slot.
  auto bad_slot = base;
  bad_slot.temporaries[0].slot = 5;
  EXPECT_EQ(run(bad_slot), pre + "contraction candidate has an invalid temporary schedule for v3");
  // A candidate whose ids stop below the last input.
  auto short_ids = base;
  // With root 1 and no steps, the value numbering ends before input v2, and the driver must report
  // that instead of indexing past the end.
  short_ids.steps.clear();
  short_ids.temporaries.clear();
  short_ids.root = 1;
  EXPECT_EQ(run(short_ids), pre + "contraction candidate has no value for input v2");
  // The final buffer (4 elements) and the parked temporary (8) are retained.
  EXPECT_EQ(run(base, 47), pre +
                               "contraction-tree accumulator workspace retained 48 bytes after admitting 47 bytes "
                               "against the 33554432-byte limit. HOW: use the GenericNative route or reduce the "
                               "output/intermediate extents.");
  EXPECT_EQ(run(base, 48), "ok");
  // A fourth view for a three-input equation has no matching operand in the plan, and the driver
  // names it by its index, 3.
  std::vector<tarnel_ep_api::TensorView> extra = views;
  extra.push_back(views[0]);
  auto r = execute_contraction_tree_typed<float>(kernel, extra, outs, base, 1 << 20, kTreeWorkspaceLimit);
  EXPECT_EQ(r.error().message(), pre + "contraction tree references missing input #3");
}

TEST(EinsumTreeDriver, ReleasingIntoAnOccupiedSlotFails) {
  // (((0,1),2),3) with both temporaries put in slot 0: v4 is parked at step 1
  // while v5 holds its own buffer, so parking v5 at step 2 finds it full.
  const std::vector<Dims> shapes{{2, 3}, {3, 4}, {4, 5}, {5, 2}};
  const EinsumShapePlan plan = plan_for("ij,jk,kl,lm->im", shapes);
  tarnel_ir::einsum::EinsumSupportedContractionTreeCandidate c;
  for (const auto& cand : plan.semantic.contraction_tree->candidates)
    if (cand.id == "(((0,1),2),3)") c = *cand.supported();
  // Four inputs are v0 to v3, so the three steps give v4, v5 and v6. The last is the root, which
  // leaves two temporaries to share a slot.
  ASSERT_EQ(c.temporaries.size(), 2u);
  c.temporaries[1].slot = 0;
  auto extents = *plan.resolve_concrete_axes(shapes);
  const TreeKernelView kernel{plan.equation, plan, extents};
  std::vector<HostTensor> ins;
  std::vector<tarnel_ep_api::TensorView> views;
  for (const Dims& s : shapes) ins.push_back(HostTensor::of<float>(s, std::vector<float>(count_of(s), 1.f)));
  for (const HostTensor& t : ins) views.push_back(t.in());
  HostTensor out = HostTensor::of<float>({2, 2}, std::vector<float>(4));
  auto r = execute_contraction_tree_typed<float>(kernel, views, std::vector<tarnel_ep_api::TensorMut>{out.out()}, c,
                                                 1 << 20, kTreeWorkspaceLimit);
  EXPECT_EQ(r.error().message(),
            "kernel execution failed: Einsum `ij,jk,kl,lm->im` contraction temporary slot 0 was released twice at "
            "step 2");
}

TEST(EinsumTreeSteps, ProductEdgeCases) {
  // Products of -0.0 sum to -0.0: the sum starts from the first product.
  const float neg[] = {-0.0f, -0.0f};
  const float one[] = {1.f, 1.f};
  // An accessor's strides count elements, one per step axis, with the kept axes first and the
  // contracted ones after them. Here there is a single contracted axis of extent 2.
  TreeAccessor a{0, neg, {1}}, b{0, one, {1}};
  std::vector<float> out(1, 7.f);
  const std::vector<TreeAccessor> ab{a, b};
  ASSERT_TRUE(evaluate_tree_product<float>(out, Dims{}, Dims{2}, ab));
  // Comparing with 0 accepts either sign, so `signbit` is what decides. A sum started from +0.0
  // would fail, because +0.0 + -0.0 is +0.0.
  EXPECT_TRUE(std::signbit(out[0]) && out[0] == 0.f);
  // Int8 wraps: 100 * 3 = 300 -> 44.
  const int8_t h[] = {100}, t[] = {3};
  std::vector<int8_t> w(1);
  const std::vector<TreeAccessor> wrap{{0, h, {0}}, {0, t, {0}}};
  ASSERT_TRUE(evaluate_tree_product<int8_t>(w, Dims{1}, Dims{}, wrap));
  EXPECT_EQ(w[0], 44);
  // A contracted extent of 0 writes zeros; a wrong buffer length is refused.
  std::vector<float> z(3, 5.f);
  // Stride 0 along the kept axis and 1 along the contracted one. With a contracted extent of 0
  // there is no first product to start from, so the zeros have to be written explicitly over the
  // old 5s.
  const std::vector<TreeAccessor> zero{{0, one, {0, 1}}};
  ASSERT_TRUE(evaluate_tree_product<float>(z, Dims{3}, Dims{0}, zero));
  EXPECT_EQ(z, std::vector<float>(3, 0.f));
  auto bad = evaluate_tree_product<float>(z, Dims{4}, Dims{}, zero);
  EXPECT_EQ(bad.error().message(),
            "kernel execution failed: Einsum contraction-tree output buffer has 3 elements, expected 4");
}

TEST(EinsumTreeSteps, SplitAndVectorRowsGiveTheDefinitionsBits) {
  struct Case {
    uint64_t m, k, n;
    bool right_rows;  // the right operand stored [j][c] (scattered along j) rather than [c][j]
    bool swapped = false;  // the operands given right first
  };
  // Large enough to split (tiles of rows, ragged in both directions); scattered
  // and copied; scattered and gathered in place; the tile's operands swapped.
  for (const Case& c : {Case{300, 257, 200, false}, Case{300, 257, 200, true}, Case{4, 2, 200, true},
                        Case{7, 33, 70, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.k << "x" << c.n << (c.right_rows ? " rows" : "")
                                    << (c.swapped ? " swapped" : ""));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> l(c.m * c.k), r(c.k * c.n);
    for (auto& x : l) x = d(rng);
    for (auto& x : r) x = d(rng);
    // Reads element (c, j) of the right operand in whichever layout the case uses, so that the
    // reference loop below is the same for both.
    auto right = [&](uint64_t cc, uint64_t j) { return c.right_rows ? r[j * c.k + cc] : r[cc * c.n + j]; };
    // Step axes i, j (kept) then c (contracted).
    const std::vector<int64_t> rs = c.right_rows ? std::vector<int64_t>{0, int64_t(c.k), 1}
                                                 : std::vector<int64_t>{0, 1, int64_t(c.n)};
    // The left operand is stored [i][c] and does not depend on j, hence stride k for i, 0 for j
    // and 1 for c.
    std::vector<TreeAccessor> acc{{0, l.data(), {int64_t(c.k), 0, 1}}, {0, r.data(), rs}};
    // Swapping the operands may not change a bit, since multiplication commutes exactly; only the
    // order of the additions matters.
    if (c.swapped) std::swap(acc[0], acc[1]);
    std::vector<float> par(c.m * c.n), ser(c.m * c.n);
    ASSERT_TRUE(evaluate_tree_product<float>(par, Dims{c.m, c.n}, Dims{c.k}, acc));
    {
      task_runtime::testing::ForceSerial serial;
      ASSERT_TRUE(evaluate_tree_product<float>(ser, Dims{c.m, c.n}, Dims{c.k}, acc));
    }
    // Compared as bytes, so a difference in the last bit or in the sign of a zero fails. Splitting
    // the work among threads must not alter how any single sum is formed.
    EXPECT_EQ(0, std::memcmp(par.data(), ser.data(), par.size() * sizeof(float)));
    // The definition's order: each sum starts from its first product and adds
    // the next product to it, one rounding each.
    std::vector<float> want(c.m * c.n);
    for (uint64_t i = 0; i < c.m; ++i)
      for (uint64_t j = 0; j < c.n; ++j) {
        // The additions run in ascending c. Floating-point addition is not associative, so an
        // implementation that kept partial sums along c and joined them at the end could differ in
        // the low bits.
        float sum = l[i * c.k] * right(0, j);
        for (uint64_t cc = 1; cc < c.k; ++cc) sum = l[i * c.k + cc] * right(cc, j) + sum;
        want[i * c.n + j] = sum;
      }
    EXPECT_EQ(0, std::memcmp(par.data(), want.data(), want.size() * sizeof(float)));
  }
}

// out[b][a] = sum over n of x[a][n][b] * y[b][n]: neither operand runs along
// a, both along b once y is copied, so the step runs by columns.
TEST(EinsumTreeSteps, ColumnsOfAStepGiveTheDefinitionsBits) {
  const uint64_t nb = 64, na = 50, nn = 41;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> x(na * nn * nb), y(nb * nn);
  for (auto& v : x) v = d(rng);
  for (auto& v : y) v = d(rng);
  // Strides follow the step axes b, a, n. Element x[a][n][b] lies at (a * 41 + n) * 64 + b, so
  // they are 1, 2624 and 64; y[b][n] has stride 41 along b, none along a and 1 along n.
  const std::vector<TreeAccessor> acc{{0, x.data(), {1, int64_t(nn * nb), int64_t(nb)}},
                                      {0, y.data(), {int64_t(nn), 0, 1}}};
  std::vector<float> par(nb * na), ser(nb * na), want(nb * na);
  ASSERT_TRUE(evaluate_tree_product<float>(par, Dims{nb, na}, Dims{nn}, acc));
  {
    task_runtime::testing::ForceSerial serial;
    ASSERT_TRUE(evaluate_tree_product<float>(ser, Dims{nb, na}, Dims{nn}, acc));
  }
  for (uint64_t b = 0; b < nb; ++b)
    for (uint64_t a = 0; a < na; ++a) {
      float sum = x[a * nn * nb + b] * y[b * nn];
      for (uint64_t n = 1; n < nn; ++n) sum = x[(a * nn + n) * nb + b] * y[b * nn + n] + sum;
      want[b * na + a] = sum;
    }
  // The parallel and serial results are each held against the reference, so a mistake common to
  // both still fails.
  EXPECT_EQ(0, std::memcmp(par.data(), want.data(), want.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(ser.data(), want.data(), want.size() * sizeof(float)));
}

// Each tier's tiles against the definition, whichever tier the steps pick here.
TEST(EinsumTreeSteps, EveryTiersTilesGiveTheDefinitionsBits) {
  // Both extents leave a remainder: 83 is 10 * 8 + 3 and also 5 * 16 + 3. The output row length 90
  // exceeds the 83 columns, and the left row length 21 exceeds the 19 reduced elements, so mixing
  // up a stride with an extent changes the result.
  const uint64_t rows = 11, cols = 83, red = 19, ldo = 90, a_row = 21;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> a(rows * a_row), b(red * cols);
  for (auto& x : a) x = d(rng);
  for (auto& x : b) x = d(rng);
  std::vector<float> want(rows * ldo, 0.f);
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) {
      float sum = a[i * a_row] * b[j];
      for (uint64_t r = 1; r < red; ++r) sum = a[i * a_row + r] * b[r * cols + j] + sum;
      want[i * ldo + j] = sum;
    }
  // The tiles are called by address, past the tier selection, so a machine with AVX-512 tests the
  // AVX2 tile as well.
  const std::pair<IsaTier, TreeTileFn> tiers[] = {{IsaTier::Avx2, &avx2::tree_pair_tile_f32},
                                                  {IsaTier::Avx512, &avx512::tree_pair_tile_f32}};
  for (const auto& [tier, tile] : tiers) {
    // A tile built for instructions the processor lacks would stop the process, so such tiers are
    // skipped rather than failed.
    if (!has_isa(tier)) continue;
    std::vector<float> got(rows * ldo, 0.f);
    tile(got.data(), ldo, rows, cols, a.data(), int64_t(a_row), 1, b.data(), int64_t(cols), red);
    // The comparison spans whole rows, including the 7 padding elements after column 83. They are
    // zero in both buffers, so a tile that stores a full vector past the last column is caught.
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float))) << static_cast<int>(tier);
  }
}

TEST(EinsumTreeLeaves, DiagonalsBroadcastsAndRefusals) {
  const EinsumShapePlan plan = plan_for("ii,i->i", {{3, 3}, {3}});
  HostTensor sq = HostTensor::of<float>({3, 3}, std::vector<float>(9));
  // The repeated label collapses the 3x3 input to one axis of extent 3. One step along the
  // diagonal moves a row and a column, so its stride is 3 + 1 = 4.
  auto leaf = prepare_tree_leaf<float>(plan.equation, sq.in(), plan.operands[0]);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->extents, Dims{3});
  EXPECT_EQ(int64_t(leaf->strides[0]), 4);
  auto wrong = prepare_tree_leaf<float>(plan.equation, HostTensor::of<double>({3, 3}, std::vector<double>(9)).in(),
                                        plan.operands[0]);
  EXPECT_EQ(wrong.error().message(),
            "kernel execution failed: Einsum `ii,i->i` contraction tree expected Float32, but input #0 has Float64");

  // An extent-1 axis against a step extent of 5 is broadcast (stride 0).
  TreeValue<float> v = DenseTreeValue<float>{{EinsumAxis::label('a'), EinsumAxis::label('b')}, {1, 4}, {}};
  const std::vector<EinsumAxis> step{EinsumAxis::label('b'), EinsumAxis::label('a'), EinsumAxis::label('c')};
  // The value is laid out (a, b) with extents {1, 4} while the step asks for b, a, c. That gives
  // stride 1 for b, 0 for the broadcast a, and 0 for c, which the value does not have.
  auto acc = prepare_tree_accessor<float>("e", v, step, Dims{4, 5, 2});
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->strides, (std::vector<int64_t>{1, 0, 0}));
  EXPECT_EQ(acc->reads_accumulator, 1u);
  // A step that leaves out an axis the value still carries is refused. Going on would read just
  // one element along that axis without saying so.
  auto omitted = prepare_tree_accessor<float>("e", v, std::vector<EinsumAxis>{}, Dims{});
  EXPECT_EQ(omitted.error().message(), "kernel execution failed: Einsum `e` contraction step omitted live label `a`");
  // The farthest offset is (2^40 - 1) * 2^30, close to 2^70 and beyond 64 bits. The strides are
  // 128-bit so that such a product can be computed and then rejected.
  auto far = validate_offset_range("e", Dims{uint64_t{1} << 40}, std::vector<i128>{i128{1} << 30});
  EXPECT_EQ(far.error().message(),
            "kernel execution failed: Einsum `e` contraction-tree value overflowed usize; HOW: use smaller concrete "
            "dimensions");
  // An extent of 0 means no element is ever addressed, so even a stride of 2^100 and a negative
  // one are accepted.
  EXPECT_TRUE(validate_offset_range("e", Dims{0, 3}, std::vector<i128>{i128{1} << 100, -5}));
}

TEST(EinsumTreeBuffers, ParkedBuffersKeepCapacityAndCountIt) {
  const EinsumShapePlan plan = plan_for("ij,jk->ik", {{4, 5}, {5, 3}});
  // Buffer sizes follow the extents in this map, not those the plan was built with: an output over
  // i needs 20 elements and one over k needs 8.
  std::map<EinsumAxis, uint64_t> extents{{EinsumAxis::label('i'), 20}, {EinsumAxis::label('k'), 8}};
  const TreeKernelView kernel{plan.equation, plan, extents};
  std::vector<RetainedTreeSlot<float>> slots(1);
  std::vector<float> parked(12);
  for (size_t i = 0; i < 12; ++i) parked[i] = float(i + 1);
  slots[0].buffer = parked;
  // Indexed by value number: the two inputs have no storage and v2 is assigned slot 0, where the
  // tests park a buffer.
  const std::vector<std::optional<TreeSlotAssignment>> assign{std::nullopt, std::nullopt, TreeSlotAssignment{0, 3}};
  const std::vector<EinsumAxis> grow{EinsumAxis::label('i')}, shrink{EinsumAxis::label('k')};
  auto g = take_tree_output_buffer<float>("e", 2, grow, 9, assign, slots, kernel);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 20u);
  // Growing from 12 to 20 keeps the old contents and zero-fills only the new tail. A reused buffer
  // therefore still holds earlier values, and a step cannot count on finding zeros in it.
  EXPECT_EQ((*g)[11], 12.f);
  EXPECT_EQ((*g)[12], 0.f);
  // Taking the buffer empties the slot, so the same memory cannot be handed out twice.
  EXPECT_FALSE(slots[0].buffer.has_value());
  slots[0].buffer = parked;
  auto s = take_tree_output_buffer<float>("e", 2, shrink, 9, assign, slots, kernel);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 8u);
  // Shrinking to 8 elements keeps room for 12, so a later, larger value can use the buffer without
  // allocating.
  EXPECT_EQ(s->capacity(), 12u);
  std::vector<std::optional<TreeValue<float>>> values(1);
  values[0] = DenseTreeValue<float>{shrink, {8}, std::move(*s)};
  slots[0].buffer = std::vector<float>(5);
  auto bytes = contraction_tree_capacity_bytes<float>("e", 10, values, slots);
  // Counted by capacity and not by length: 10 for the output, 12 for the live value although it
  // holds only 8, and 5 for the parked buffer, so 27 * 4 = 108 bytes.
  EXPECT_EQ(*bytes, (10u + 12u + 5u) * 4u);
  // Value 7 lies beyond the three assignments, which must give an error and not an out-of-range
  // read.
  auto none = take_tree_output_buffer<float>("e", 7, grow, 9, assign, slots, kernel);
  EXPECT_EQ(none.error().message(), "kernel execution failed: Einsum `e` contraction candidate omitted storage for v7");
}

TEST(EinsumTreeOutput, PermutedWritesRoundAndCheckTheView) {
  const EinsumShapePlan plan = plan_for("ij,jk->ki", {{2, 3}, {3, 2}});
  auto extents = *plan.resolve_concrete_axes(std::vector<Dims>{{2, 3}, {3, 2}});
  const TreeKernelView kernel{plan.equation, plan, extents};
  // Root (i, k) = [[1.00390625, 2], [3, nan]]; output (k, i) is its transpose.
  const float snan = std::bit_cast<float>(0xFF800001u);
  const DenseTreeValue<float> root{{EinsumAxis::label('i'), EinsumAxis::label('k')}, {2, 2},
                                   {1.00390625f, 2.f, 3.f, snan}};
  // Exchanges the two axes, so output element (k, i) takes root element (i, k): position 1 of the
  // output is root position 2, the value 3.
  const std::vector<size_t> perm{1, 0};
  HostTensor o = HostTensor::of<tarnel_ir::bf16>({2, 2}, std::vector<tarnel_ir::bf16>(4));
  ASSERT_TRUE(write_tree_output<tarnel_ir::bf16>(plan.equation, kernel, root, perm,
                                                 std::vector<tarnel_ep_api::TensorMut>{o.out()}));
  const auto got = o.values<tarnel_ir::bf16>();
  // 1.00390625 is 1 + 2^-8, halfway between the bf16 neighbours 1 and 1 + 2^-7, and the tie goes
  // to the even one, 1.
  EXPECT_EQ(got[0].to_f32(), 1.0f);
  EXPECT_EQ(got[1].to_f32(), 3.0f);
  EXPECT_EQ(got[2].to_f32(), 2.0f);
  // Keeping just the upper 16 bits of 0xFF800001 would give 0xFF80, which is minus infinity.
  // Setting the quiet bit keeps it a NaN, and the sign survives: 0xFFC0.
  EXPECT_EQ(got[3].bits, 0xFFC0u);
  // The element count is right but the rank is not, so the check must compare the shapes
  // themselves.
  HostTensor wrong = HostTensor::of<tarnel_ir::bf16>({4}, std::vector<tarnel_ir::bf16>(4));
  auto bad = write_tree_output<tarnel_ir::bf16>(plan.equation, kernel, root, perm,
                                                std::vector<tarnel_ep_api::TensorMut>{wrong.out()});
  EXPECT_EQ(bad.error().message(),
            "invalid tensor view: Einsum `ij,jk->ki` expected output shape [2, 2], got [4]");
  // The identity layout goes through the dense writer, strides included.
  const DenseTreeValue<float> same{{EinsumAxis::label('k'), EinsumAxis::label('i')}, {2, 2}, {1, 2, 3, 4}};
  std::vector<float> backing(8, 0.f);
  tarnel_test::ViewSpec strided({2, 2}, {4, 2}, backing.data(), DataType::Float32);
  ASSERT_TRUE(write_tree_output<float>(plan.equation, kernel, same, std::vector<size_t>{0, 1},
                                       std::vector<tarnel_ep_api::TensorMut>{strided.out()}));
  // Strides {4, 2} put row 0 at offsets 0 and 2 and row 1 at 4 and 6. The zeros between them show
  // that the gaps are left alone.
  EXPECT_EQ(backing, (std::vector<float>{1, 0, 2, 0, 3, 0, 4, 0}));
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::einsum
