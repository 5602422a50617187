// Every Einsum route, forced by the kernel's mode, against the f64 oracle
// over a table of equations and every admitted element type, plus the route
// the default mode picks for each. Inputs are small integers, so that every
// route's sums are exact and any difference is a fault, not rounding.
#include <gtest/gtest.h>

#include <cmath>

#include "einsum_fixture.h"
#include "ep_cpu/kernels/einsum/route_telemetry.h"
#include "ir/text.h"

namespace tarnel_test::einsum_test {
namespace {

using es::EinsumMode;
using es::EinsumRoute;

struct RouteCase {
  const char* equation;
  // One extent list per operand, in equation order; an empty list is a scalar, as in ",->".
  std::vector<std::vector<uint64_t>> dims;
  EinsumRoute f32_route;  // the default mode's route for Float32
  EinsumRoute int_route;  // ... and for Int32
};

// The function-local static is built once, on the first call, and lives until the program ends, so
// a test may hold a reference to an entry.
const std::vector<RouteCase>& cases() {
  using R = EinsumRoute;
  // Output extents follow from the equation: "...ij,...jk->...ik" over {1, 2, 3} and {5, 3, 4}
  // broadcasts the ellipsis extent 1 against 5 and gives {5, 2, 4}. Entries with three to five
  // operands expect the exact tree, the one with six the greedy tree.
  static const std::vector<RouteCase> kCases = {
      {"ij,jk->ik", {{2, 3}, {3, 4}}, R::GemmDirect, R::ScalarGemm},
      {"bij,bjk->bik", {{2, 3, 4}, {2, 4, 5}}, R::GemmDirect, R::ScalarGemm},
      {"bij,bkj->bik", {{2, 3, 4}, {2, 5, 4}}, R::GemmDirect, R::ScalarGemm},
      {"ij,jk->ki", {{2, 3}, {3, 4}}, R::GemmDirect, R::ScalarGemm},
      {"abj,jk->akb", {{2, 3, 4}, {4, 5}}, R::GemmScratch, R::ScalarGemm},
      {"bhqd,bhkd->bhqk", {{2, 2, 3, 4}, {2, 2, 5, 4}}, R::GemmDirect, R::ScalarGemm},
      {"i,i->", {{7}, {7}}, R::GemmDirect, R::ScalarGemm},
      {"i,j->ij", {{3}, {4}}, R::ReductionLoops, R::ReductionLoops},
      {"...ij,...jk->...ik", {{1, 2, 3}, {5, 3, 4}}, R::GemmDirect, R::ScalarGemm},
      {"ij,ij->ij", {{3, 4}, {3, 4}}, R::ReductionLoops, R::ReductionLoops},
      {",->", {{}, {}}, R::ReductionLoops, R::ReductionLoops},
      {"ijk,ijk->ikj", {{2, 5, 3}, {2, 5, 3}}, R::ReductionLoops, R::ReductionLoops},
      {"ij->ji", {{2, 3}}, R::PermutationCopy, R::PermutationCopy},
      {"ii->i", {{3, 3}}, R::PermutationCopy, R::PermutationCopy},
      {"...ii->...i", {{2, 3, 3}}, R::PermutationCopy, R::PermutationCopy},
      {"ii->", {{4, 4}}, R::ReductionLoops, R::ReductionLoops},
      {"ij->", {{3, 5}}, R::ReductionLoops, R::ReductionLoops},
      {"iij,jk->ik", {{3, 3, 2}, {2, 4}}, R::GemmDirect, R::ScalarGemm},
      {"bn,anm,bm->ba", {{2, 3}, {4, 3, 5}, {2, 5}}, R::ExactTree, R::ExactTree},
      {"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 2}}, R::ExactTree, R::ExactTree},
      {"ab,bc,cd,de->ae", {{2, 3}, {3, 2}, {2, 3}, {3, 2}}, R::ExactTree, R::ExactTree},
      {"a,ab,bc,c,d->ad", {{2}, {2, 3}, {3, 2}, {2}, {3}}, R::ExactTree, R::ExactTree},
      {"ab,bc,cd,de,ef,fa->", {{2, 2}, {2, 3}, {3, 2}, {2, 2}, {2, 3}, {3, 2}}, R::GreedyTree, R::GreedyTree},
  };
  return kCases;
}

const DataType kTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64,
                           DataType::Int8,    DataType::Uint8,   DataType::Int16,    DataType::Uint16,
                           DataType::Int32,   DataType::Uint32,  DataType::Int64,    DataType::Uint64};

bool is_unsigned(DataType t) {
  return t == DataType::Uint8 || t == DataType::Uint16 || t == DataType::Uint32 || t == DataType::Uint64;
}
bool is_float(DataType t) {
  return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16 || t == DataType::Float64;
}

// The exact result as the element type stores it: integers wrap.
double stored(DataType dt, double exact) {
  // The round trip through a one-element tensor gives the reference the precision of the type.
  if (is_float(dt)) return doubles(tensor(dt, {1}, {exact}))[0];
  // Narrowing from int64_t keeps the low bits: 300 becomes 44 as Uint8, and 200 becomes -56 as
  // Int8.
  const auto i = static_cast<int64_t>(std::llround(exact));
  return with_type(dt, [&](auto z) -> double {
    using T = decltype(z);
    // The 0.0 branch only lets the lambda compile for a non-integral T; float types have already
    // returned above.
    if constexpr (std::is_integral_v<T>)
      return static_cast<double>(static_cast<T>(i));
    else
      return 0.0;
  });
}

struct Outcome {
  std::vector<double> values;
  EinsumRoute route{};
};

// Runs one equation in one mode on generated inputs and returns the output as doubles with the
// route taken. A failed create or run is recorded by EXPECT and gives an empty Outcome, because
// the ASSERT macros cannot be used in a function that returns a value.
Outcome run_case(const RouteCase& c, DataType dt, EinsumMode mode, bool unsigned_values) {
  // BFloat16 runs at opset 28, the other types at 12, the opset in which ONNX introduced Einsum.
  const uint64_t opset = dt == DataType::BFloat16 ? 28 : 12;
  auto k = create(c.equation, c.dims, mode, opset);
  EXPECT_TRUE(k) << k.error().message();
  if (!k) return {};
  std::vector<HostTensor> ins;
  // Values depend on element count, operand index and signedness, not on the type or mode, so one
  // Float32 oracle run can serve as reference for many runs.
  for (size_t i = 0; i < c.dims.size(); ++i)
    ins.push_back(tensor(dt, c.dims[i], small_values(numel(c.dims[i]), static_cast<int>(i), unsigned_values)));
  std::vector<const HostTensor*> ptrs;
  // Pointers are taken only once ins is complete: a push_back that reallocates would leave earlier
  // ones dangling.
  for (const HostTensor& t : ins) ptrs.push_back(&t);
  auto shape = as_einsum(**k).plan().resolve_concrete_output_shape(
      std::vector<std::vector<uint64_t>>(c.dims.begin(), c.dims.end()));
  EXPECT_TRUE(shape);
  // The 0x5a fill exposes an element that a route leaves unwritten or adds to without clearing it
  // first.
  HostTensor out = HostTensor::filled(dt, *shape, 0x5a);
  auto r = run(**k, ptrs, out);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  return Outcome{doubles(out), *r};
}

class EinsumRoutesTest : public ::testing::TestWithParam<size_t> {};

TEST_P(EinsumRoutesTest, EveryModeAndTypeMatchesTheOracle) {
  const RouteCase& c = cases()[GetParam()];
  // The Float32 oracle over the unsigned and the signed inputs.
  const Outcome oracle_signed = run_case(c, DataType::Float32, EinsumMode::Oracle, false);
  // Unsigned types are fed different inputs, so they need a reference of their own.
  const Outcome oracle_unsigned = run_case(c, DataType::Float32, EinsumMode::Oracle, true);
  EXPECT_EQ(oracle_signed.route, EinsumRoute::Oracle);

  for (DataType dt : kTypes) {
    const Outcome& ref = is_unsigned(dt) ? oracle_unsigned : oracle_signed;
    for (EinsumMode mode : {EinsumMode::Optimized, EinsumMode::GenericNative, EinsumMode::Oracle}) {
      SCOPED_TRACE(tarnel_ir::cat(c.equation, " ", dt, " mode ", static_cast<int>(mode)));
      const Outcome got = run_case(c, dt, mode, is_unsigned(dt));
      // This must be an ASSERT: the loop below indexes got.values by the reference's size, and a
      // failed run returns no values.
      ASSERT_EQ(got.values.size(), ref.values.size());
      for (size_t i = 0; i < ref.values.size(); ++i) EXPECT_EQ(got.values[i], stored(dt, ref.values[i])) << i;
      // Stays empty for Float64 and BFloat16 in the default mode: their values are checked, their
      // route is not.
      std::optional<EinsumRoute> want;
      if (mode == EinsumMode::GenericNative) want = EinsumRoute::GenericNative;
      if (mode == EinsumMode::Oracle) want = EinsumRoute::Oracle;
      if (mode == EinsumMode::Optimized && (dt == DataType::Float32 || dt == DataType::Float16)) want = c.f32_route;
      if (mode == EinsumMode::Optimized && !is_float(dt)) want = c.int_route;
      if (want) {
        EXPECT_EQ(static_cast<int>(got.route), static_cast<int>(*want));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Equations, EinsumRoutesTest, ::testing::Range(size_t{0}, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // GoogleTest accepts only letters, digits and underscores here. Entry
                           // 12, "ij->ji", becomes ij__ji_12; the index keeps names unique even if
                           // equations differ only in punctuation.
                           std::string name;
                           for (char ch : std::string(cases()[info.param].equation))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name + "_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tarnel_test::einsum_test
