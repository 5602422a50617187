// Operator descriptors and element-type constraints: sorting, the supported
// type table per (op type, domain) and the per-operand constraints.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_cpu/kernels/operator_table/op_descriptors.h"
#include "kernel_table_stand_ins.h"

namespace {

using tarnel_ep_cpu::kernels::CpuOpDescriptor;
using tarnel_ep_cpu::kernels::DtypeConstraint;
using tarnel_ep_cpu::kernels::input_dtype_constraints_for_op;
using tarnel_ep_cpu::kernels::output_dtype_constraints_for_op;
using tarnel_ep_cpu::kernels::supported_dtypes_for_op;
using tarnel_ir::DataType;
using Types = std::vector<DataType>;

// Copies the view into a vector because std::span has no equality operator. The comparison it
// enables is element by element, so the order of a type list counts as well as its members.
Types as_vector(std::span<const DataType> s) { return Types(s.begin(), s.end()); }

// The order is part of the expectation: the same four types listed in another sequence would not
// compare equal to this.
const Types kFloat4 = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64};

TEST(OpDescriptorsTest, EmptyRegistryGivesNoDescriptors) {
  EXPECT_TRUE(tarnel_ep_cpu::kernels::descriptors_from_registry(tarnel_ep_api::OpRegistry()).empty());
}

TEST(OpDescriptorsTest, FullTableSortsByDomainOpTypeAndVersion) {
  const std::vector<CpuOpDescriptor> d =
      tarnel_ep_cpu::kernels::descriptors_from_registry(tarnel_test::stand_in_registry());
  // The total is the sum of the three domain blocks checked below: 185 + 23 + 8 = 216.
  ASSERT_EQ(d.size(), 216u);
  for (size_t i = 0; i < d.size(); ++i) {
    // The empty domain sorts ahead of any named one, so indices 0 to 184 have it, 185 to 207 are
    // the 23 contrib rows and 208 to 215 the last 8.
    const std::string_view expected = i < 185 ? "" : i < 208 ? "com.microsoft" : "pkg.vorq";
    EXPECT_EQ(d[i].domain, expected) << i;
    EXPECT_FALSE(d[i].supported.empty()) << d[i].op_type;
  }
  EXPECT_EQ(d.front().op_type, "Abs");
  EXPECT_EQ(d.front().since_version, 1u);
  EXPECT_EQ(d.back().op_type, "VarlenAttention");
  EXPECT_EQ(d.back().domain, "pkg.vorq");

  // Searches the empty domain alone and yields d.size() when no row matches, so a result has to be
  // below that before it is used as an index into d.
  auto index_of = [&](std::string_view op, uint64_t since) {
    auto it = std::find_if(d.begin(), d.end(), [&](const CpuOpDescriptor& x) {
      return x.domain.empty() && x.op_type == op && x.since_version == since;
    });
    return static_cast<size_t>(it - d.begin());
  };
  // Byte order: upper-case letters before lower-case ones.
  EXPECT_LT(index_of("DFT", 17), index_of("DequantizeLinear", 10));
  // Within one domain the op type decides before the version. These two names first differ in
  // their last digit, and '1' precedes '2'.
  EXPECT_LT(index_of("ReduceL1", 1), index_of("ReduceL2", 1));
  // Digits come before letters in byte order, so the '2' of ReduceL2 sorts ahead of the 'o' of
  // ReduceLogSum.
  EXPECT_LT(index_of("ReduceL2", 1), index_of("ReduceLogSum", 1));
  EXPECT_LT(index_of("STFT", 17), index_of("Selu", 6));

  // Start of a run: rows of one op type are adjacent after sorting, so the five AveragePool
  // versions are read at fixed steps from here.
  const size_t pool = index_of("AveragePool", 1);
  // Versions are ordered as numbers. Sorted as text, 10, 11 and 19 would come before 7.
  const uint64_t versions[] = {1, 7, 10, 11, 19};
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(d[pool + k].op_type, "AveragePool");
    EXPECT_EQ(d[pool + k].since_version, versions[k]);
    EXPECT_EQ(as_vector(d[pool + k].supported), kFloat4);
  }
}

TEST(OpDescriptorsTest, BuiltTableDescriptorsCoverItsRegistrations) {
  auto [registry, descriptors] = tarnel_ep_cpu::kernels::build_cpu_registry_with_descriptors();
  // Descriptors, table rows and registry keys must agree in number. Two rows with the same key
  // could not both be counted as separate registry keys, so this also guards against duplicates.
  EXPECT_EQ(descriptors.size(), tarnel_ep_cpu::kernels::cpu_kernel_registrations().size());
  EXPECT_EQ(descriptors.size(), registry.keys().size());
  // std::is_sorted accepts equal neighbours, so this proves order but not uniqueness; the size
  // checks above deal with uniqueness. std::tie compares domain first, then op type, then version.
  EXPECT_TRUE(std::is_sorted(descriptors.begin(), descriptors.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.op_type, a.since_version) < std::tie(b.domain, b.op_type, b.since_version);
  }));
}

TEST(OpDescriptorsTest, SupportedTypesPerOpAndDomain) {
  // Unsigned types lead here, while the integer part of the Reshape list starts with the signed
  // ones. The lists are compared in order, so this one can't be reused there.
  const Types ints = {DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64,
                      DataType::Int8,  DataType::Int16,  DataType::Int32,  DataType::Int64};
  // Also the answer expected for a pair without its own entry, as the unknown operator and the
  // lower-case "relu" below show.
  const Types f32 = {DataType::Float32};
  struct Case {
    std::string_view op, domain;
    Types types;
  };
  // The lookup is by exact pair. Relu has four types in the empty domain, but under "ai.onnx" it
  // gets the Float32 fallback, so this query does not fold that alias the way a registry lookup
  // does.
  const std::vector<Case> cases = {
      {"Relu", "", kFloat4},
      {"Relu", "com.microsoft", f32},
      {"Relu", "ai.onnx", f32},
      {"NotAnOperator", "", f32},
      {"relu", "", f32},
      {"Reshape", "",
       {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64, DataType::Int8, DataType::Int16,
        DataType::Int32, DataType::Int64, DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64,
        DataType::Bool}},
      {"Einsum", "",
       {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64, DataType::Int8, DataType::Int16,
        DataType::Int32, DataType::Int64, DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64}},
      {"BitShift", "", ints},
      {"Xor", "", {DataType::Bool}},
      {"Conv", "", {DataType::Float32, DataType::Float16, DataType::BFloat16}},
      {"MoE", "com.microsoft", {DataType::Float32, DataType::Float16, DataType::BFloat16}},
      {"MatMulNBits", "com.microsoft",
       {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Uint8, DataType::Int32}},
      {"STFT", "", {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Int32, DataType::Int64}},
      {"DsaIndexSelect", "pkg.vorq", {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Int64}},
      {"DsaIndexSelect", "", f32},
      {"NonMaxSuppression", "", {DataType::Float32, DataType::Int64}},
      {"ReduceSum", "", {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64,
                         DataType::Int32, DataType::Int64}},
      {"ReduceL2", "", kFloat4},
      {"QMoE", "com.microsoft", f32},
      {"CompressedSparseAttention", "pkg.vorq", f32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_vector(supported_dtypes_for_op(c.op, c.domain)), c.types) << c.op << " in '" << c.domain << "'";
  }
}

// Every (op type, domain) pair of the kernel table has its facts, all lines of
// one pair name the same ones and the same output-shape family, and the three
// wide type lists serve as many pairs as the descriptors promise.
TEST(OpDescriptorsTest, TypeTableListsEveryRegisteredPairOnce) {
  namespace facts = tarnel_ep_cpu::kernels::facts;
  using tarnel_ep_api::OutputShapeFamily;
  // Keys are views into the registration rows, so no strings are copied and the maps depend on
  // those rows staying alive.
  std::map<std::pair<std::string_view, std::string_view>, const tarnel_ep_cpu::kernels::OperatorFacts*> pairs;
  std::map<std::pair<std::string_view, std::string_view>, OutputShapeFamily> families;
  for (const auto& r : tarnel_ep_cpu::kernels::cpu_kernel_registrations()) {
    // Fatal on null, because the second loop dereferences the stored pointers.
    ASSERT_NE(r.facts, nullptr) << r.op_type;
    // try_emplace keeps the first row's pointer and returns the existing entry for later versions
    // of the pair, so each further row is compared with the first one.
    const auto [at, fresh] = pairs.try_emplace({r.op_type, r.domain}, r.facts);
    EXPECT_EQ(at->second, r.facts) << r.op_type << " in '" << r.domain << "' names two sets of facts";
    const auto [family, first] = families.try_emplace({r.op_type, r.domain}, r.shape);
    EXPECT_EQ(family->second, r.shape) << r.op_type << " in '" << r.domain << "' names two output-shape families";
  }
  // Keyed by the address of the list's first element, so it counts pairs using the same array, not
  // pairs whose lists merely have equal contents.
  std::map<const DataType*, size_t> sharing;
  // Walks pairs rather than rows, so an operator with five versions adds one to its list's count.
  for (const auto& [pair, f] : pairs) {
    // Compares pointers: the lookup by name must return the very object the rows refer to, not an
    // equal copy.
    EXPECT_EQ(tarnel_ep_cpu::kernels::operator_facts(pair.first, pair.second), f) << pair.first;
    EXPECT_EQ(tarnel_ep_cpu::kernels::output_shape_family_for_op(pair.first, pair.second), families[pair])
        << pair.first;
    EXPECT_FALSE(f->supported.empty()) << pair.first;
    ++sharing[f->supported.data()];
  }
  // The 216 rows collapse to 185 pairs once versions are merged. The empty domain's 185 rows are a
  // different count that happens to be equal.
  EXPECT_EQ(pairs.size(), 185u);
  // The three shared lists cover 99 + 30 + 28 = 157 pairs, which leaves 28 pairs with other lists.
  // Moving an operator to another list changes these numbers.
  EXPECT_EQ(sharing[facts::kFloatTypes], 99u);
  EXPECT_EQ(sharing[facts::kNumericAndBoolTypes], 30u);
  EXPECT_EQ(sharing[facts::kNumericTypes], 28u);
}

// Flattens constraints to one comparable string. Position 1 with Int64 and Int32 becomes
// "1:Int64,Int32, ", including the trailing comma and space, and an empty list becomes "". Order
// of positions and of types both show in the result.
std::string constraint_text(std::span<const DtypeConstraint> cs) {
  std::string out;
  for (const DtypeConstraint& c : cs) {
    out += std::to_string(c.position) + ":";
    for (DataType t : c.types) out += std::string(tarnel_ir::dtype_name(t)) + ",";
    out += " ";
  }
  return out;
}

TEST(OpDescriptorsTest, OperandConstraints) {
  struct Case {
    std::string_view op, domain;
    std::string inputs, outputs;
  };
  // An empty string means that no operand is constrained. Pairs such as STFT in com.microsoft
  // check that constraints belong to the domain as well as the name. The trailing separators are
  // required by constraint_text.
  const std::vector<Case> cases = {
      {"STFT", "", "0:Float32,Float16,BFloat16, 1:Int64,Int32, 2:Float32,Float16,BFloat16, 3:Int64,Int32, ", ""},
      {"STFT", "com.microsoft", "", ""},
      {"DFT", "", "1:Int64,Int32, 2:Int64,Int32, ", ""},
      {"HammingWindow", "", "0:Int64,Int32, ", ""},
      {"RotaryEmbedding", "com.microsoft", "1:Int64,Int32, ", ""},
      {"RotaryEmbedding", "", "3:Int64,Int32, ", ""},
      {"QMoE", "com.microsoft", "2:Uint8, 5:Uint8, 8:Uint8, 11:Uint8, 12:Uint8, 13:Uint8, ", ""},
      {"GroupQueryAttention", "com.microsoft", "5:Int32, 6:Int64,Int32, 9:Int64,Int32, ", ""},
      {"QLinearMatMul", "",
       "0:Uint8,Int8, 1:Float32, 2:Uint8,Int8, 3:Uint8,Int8, 4:Float32, 5:Uint8,Int8, 6:Float32, 7:Uint8,Int8, ", ""},
      {"DsaIndexSelect", "pkg.vorq",
       "0:Float32,Float16,BFloat16, 1:Float32,Float16,BFloat16, 2:Float32,Float16,BFloat16, 3:Float32, ",
       "0:Int64, "},
      {"DsaIndexSelect", "", "", ""},
      {"Less", "", "", "0:Bool, "},
      {"Equal", "com.microsoft", "", ""},
      {"MatMul", "", "", ""},
      {"ReduceMean", "", "1:Int64, ", ""},
      {"IsNaN", "", "", "0:Bool, "},
      {"MaxPool", "", "", "1:Int64, "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constraint_text(input_dtype_constraints_for_op(c.op, c.domain)), c.inputs) << c.op << " " << c.domain;
    EXPECT_EQ(constraint_text(output_dtype_constraints_for_op(c.op, c.domain)), c.outputs) << c.op << " " << c.domain;
  }
  // One static list serves both operators.
  EXPECT_EQ(input_dtype_constraints_for_op("Attention", "com.microsoft").data(),
            input_dtype_constraints_for_op("RotaryEmbedding", "").data());

  // Counts table rows, not distinct operators, so an operator with several versions adds one for
  // each of them.
  size_t with_outputs = 0;
  for (const auto& r : tarnel_ep_cpu::kernels::cpu_kernel_registrations()) {
    for (auto cs : {input_dtype_constraints_for_op(r.op_type, r.domain),
                    output_dtype_constraints_for_op(r.op_type, r.domain)}) {
      // Strict ordering also rules out two constraints for one position. Starting at 1 lets empty
      // and single-entry lists pass without reading before the first element.
      for (size_t i = 1; i < cs.size(); ++i) EXPECT_LT(cs[i - 1].position, cs[i].position) << r.op_type;
    }
    if (!output_dtype_constraints_for_op(r.op_type, r.domain).empty()) ++with_outputs;
  }
  // Five MaxPool rows and eight others make 13. Adding a version of an operator with output
  // constraints raises this number too.
  EXPECT_EQ(with_outputs, 13u);  // MaxPool has five rows
}

}  // namespace
