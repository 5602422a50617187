// Elementwise arithmetic through the real host: every operator over its
// element types and broadcast patterns, run on our provider alone (CPU
// fallback off, every node counted as executed) and compared with the host's
// own CPU provider, or, for element types the host has no kernel for, with
// the reference computed by the same rules; then the ONNX backend node tests
// of these operators.
#include <gtest/gtest.h>

#include <map>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

const std::vector<std::string> kAllTypes = {"float32", "float64", "float16", "bfloat16", "int8",   "uint8",
                                            "int16",   "uint16",  "int32",   "uint32",   "int64", "uint64"};
const std::vector<std::string> kFloatTypes = {"float32", "float64", "float16", "bfloat16"};

// Same shape, scalar, suffix on either side, middle axis, both sides, empty,
// and long rows and tensors that reach the vector bodies and the split.
const char* kBinaryPatterns =
    "[[[2, 3, 4], [2, 3, 4]], [[2, 3, 4], []], [[4], [2, 3, 4]], [[2, 3, 4], [3, 1]], [[2, 1, 4], [1, 3, 1]],"
    " [[0, 3], [3]], [[70, 1000], [1000]], [[70, 1000], [70, 1000]], [[], []]]";
const char* kVariadicPatterns = "[[[2, 3, 4], [4], [3, 1]], [[2, 3]], [[2, 1, 4], [1, 3, 1]], [[300, 301], [301]]]";
const char* kUnaryPatterns = "[[[2, 3, 4]], [[]], [[0, 5]], [[300, 301]], [[1100, 1000]]]";

bool is_float(const std::string& t) { return t.starts_with("float") || t == "bfloat16"; }

// Tolerances: exact for integers and for IEEE arithmetic (every route rounds
// once per operation); the math-library functions and the f32 activation
// kernels may differ in the last bits, which the half types can turn into
// one unit of their own last place.
Tolerance tolerance(const std::string& op, const std::string& dtype) {
  // The host's Mean rounds differently in the last bit (it does not divide
  // the f32 sum by the count as one operation).
  const bool library = op == "Sqrt" || op == "Erf" || op == "Tanh" || op == "Pow" || op == "Mean";
  if (!is_float(dtype) || !library) return {0, 0};
  if (dtype == "float16") return {1e-3, 1e-3};
  if (dtype == "bfloat16") return {8e-3, 8e-3};
  return {1e-6, 2e-6};
}

class ElementwiseE2e : public PluginHost {
 protected:
  // Builds the model, runs it on our provider alone and compares with the
  // host (or with the reference when the host cannot run it, or when
  // `like_host` is false because the rules differ on purpose).
  void check(const std::string& op, const std::string& dtype, const ModelParams& extra, size_t nodes,
             bool like_host = true) {
    SCOPED_TRACE(op + " " + dtype);
    ModelParams params = {{"op", op}, {"dtype", dtype}};
    params.insert(params.end(), extra.begin(), extra.end());
    auto c = build_model("elementwise", params);
    ASSERT_TRUE(c) << c.error();
    auto ours = our_session(c->model, /*exclusive=*/true, /*threads=*/4);
    ASSERT_TRUE(ours) << ours.error();
    const uint64_t before = executed();
    auto got = ours->run(c->data_sets[0].inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(executed() - before, nodes);
    const Tolerance tol = tolerance(op, dtype);
    auto host = like_host ? host_session(c->model, 4) : std::unexpected(HostError::harness("check", "skipped"));
    if (host) {
      auto want = host->run(c->data_sets[0].inputs);
      if (want) {
        EXPECT_EQ(compare_outputs(*got, *want, tol), "") << "against the host";
        ++against_host[op];
        return;
      }
    }
    EXPECT_EQ(compare_outputs(*got, c->data_sets[0].outputs, tol), "") << "against the reference";
    ++against_reference[op];
  }

  void TearDown() override {
    for (const auto& [op, n] : against_host) std::cout << "[ COMPARED ] " << op << ": " << n << " against the host, "
                                                      << against_reference[op] << " against the reference\n";
    PluginHost::TearDown();
  }

  std::map<std::string, int> against_host, against_reference;
};

TEST_F(ElementwiseE2e, AddSubMulDiv) {
  TARNEL_NEED_KERNELS(17, "Add", "Sub", "Mul", "Div");
  for (const char* op : {"Add", "Sub", "Mul", "Div"}) {
    for (const std::string& t : kAllTypes) check(op, t, {{"patterns", kBinaryPatterns}}, 9);
  }
}

TEST_F(ElementwiseE2e, MinMaxSumMean) {
  TARNEL_NEED_KERNELS(17, "Min", "Max", "Sum", "Mean");
  for (const char* op : {"Min", "Max"}) {
    for (const std::string& t : kAllTypes) check(op, t, {{"patterns", kVariadicPatterns}}, 4);
  }
  for (const char* op : {"Sum", "Mean"}) {
    for (const std::string& t : kFloatTypes) check(op, t, {{"patterns", kVariadicPatterns}}, 4);
  }
}

TEST_F(ElementwiseE2e, Pow) {
  TARNEL_NEED_KERNELS(17, "Pow");
  const char* patterns = "[[[2, 3, 4], [2, 3, 4]], [[2, 3, 4], []], [[2, 3, 4], [3, 1]], [[0, 3], [3]]]";
  // The base types ONNX admits for Pow; the exponent may be any numeric type.
  for (const char* t : {"float32", "float64", "float16", "bfloat16", "int32", "int64"}) {
    check("Pow", t, {{"patterns", patterns}}, 4);
  }
  for (const std::string& e : kAllTypes) check("Pow", "float32", {{"patterns", patterns}, {"exp_dtype", e}}, 4);
  for (const char* e : {"int8", "uint64"}) check("Pow", "int64", {{"patterns", patterns}, {"exp_dtype", e}}, 4);
  // Fractional exponents of negative integer bases give NaN, which converts
  // to 0 here, and 0 to a negative power saturates; the host leaves both
  // conversions to the processor.
  check("Pow", "int32", {{"patterns", patterns}, {"exp_dtype", "float32"}}, 4, /*like_host=*/false);
  check("Pow", "int64", {{"patterns", patterns}, {"exp_dtype", "float16"}}, 4, /*like_host=*/false);
}

TEST_F(ElementwiseE2e, Mod) {
  TARNEL_NEED_KERNELS(17, "Mod");
  const char* patterns = "[[[2, 3, 4], [2, 3, 4]], [[2, 3, 4], []], [[2, 3, 4], [3, 1]], [[0, 3], [3]]]";
  for (const std::string& t : kAllTypes) {
    if (is_float(t)) {
      check("Mod", t, {{"patterns", patterns}, {"attrs", "{'fmod': 1}"}}, 4);
    } else {
      check("Mod", t, {{"patterns", patterns}}, 4);
      check("Mod", t, {{"patterns", patterns}, {"attrs", "{'fmod': 1}"}}, 4);
    }
  }
}

TEST_F(ElementwiseE2e, SqrtErfTanh) {
  TARNEL_NEED_KERNELS(17, "Sqrt", "Erf", "Tanh");
  for (const char* op : {"Sqrt", "Erf", "Tanh"}) {
    for (const std::string& t : kFloatTypes) check(op, t, {{"patterns", kUnaryPatterns}}, 5);
  }
}

// The ONNX backend node tests of these operators, from Debian's
// libonnx-testdata, against their own expected outputs and the host.
// The erf form of GELU (Div, Erf, Add, Mul, Mul) runs as one pass where its
// values stay inside the group; that pass must give the bits of the five
// nodes run one by one, as they run when the Erf's value leaves the model:
// below the vector bodies' length, in them, and split over threads.
TEST_F(ElementwiseE2e, ErfGeluInOnePassGivesTheBitsOfItsFiveNodes) {
  TARNEL_NEED_KERNELS(17, "Div", "Erf", "Add", "Mul");
  for (const char* rows_cols : {"1 5", "4 40", "130 1031"}) {
    std::string rows(rows_cols), cols = rows.substr(rows.find(' ') + 1);
    rows.resize(rows.find(' '));
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(rows_cols) + " threads " + std::to_string(threads));
      const ModelCase one = built("erf_gelu", {{"rows", rows}, {"cols", cols}});
      const ModelCase five = built("erf_gelu", {{"rows", rows}, {"cols", cols}, {"expose_erf", "True"}});
      auto fused = our_session(one.model, /*exclusive=*/true, threads);
      ASSERT_TRUE(fused) << fused.error();
      auto apart = our_session(five.model, /*exclusive=*/true, threads);
      ASSERT_TRUE(apart) << apart.error();
      const uint64_t before = executed();
      auto got = fused->run(one.data_sets[0].inputs);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(executed() - before, 5u);
      auto want = apart->run(one.data_sets[0].inputs);
      ASSERT_TRUE(want) << want.error();
      ASSERT_EQ(want->size(), 2u);
      EXPECT_EQ(compare_tensors((*got)[0], (*want)[0], {0, 0}), "");
    }
  }
}

TEST_F(ElementwiseE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(10, "Add", "Sub", "Mul", "Div", "Pow", "Mod", "Min", "Max", "Sum", "Mean", "Sqrt", "Erf",
                      "Tanh");
  const std::vector<std::string> tests = {
      "test_add", "test_add_bcast", "test_add_uint8", "test_sub", "test_sub_bcast", "test_sub_example",
      "test_sub_uint8", "test_mul", "test_mul_bcast", "test_mul_example", "test_mul_uint8", "test_div",
      "test_div_bcast", "test_div_example", "test_div_uint8", "test_pow", "test_pow_bcast_array",
      "test_pow_bcast_scalar", "test_pow_example", "test_pow_types_float", "test_pow_types_float32_int32",
      "test_pow_types_float32_int64", "test_pow_types_float32_uint32", "test_pow_types_float32_uint64",
      "test_pow_types_int", "test_pow_types_int32_float32", "test_pow_types_int32_int32",
      "test_pow_types_int64_float32", "test_pow_types_int64_int64", "test_mod_broadcast", "test_mod_int64_fmod",
      "test_mod_mixed_sign_float16", "test_mod_mixed_sign_float32", "test_mod_mixed_sign_float64",
      "test_mod_mixed_sign_int16", "test_mod_mixed_sign_int32", "test_mod_mixed_sign_int64",
      "test_mod_mixed_sign_int8", "test_mod_uint16", "test_mod_uint32", "test_mod_uint64", "test_mod_uint8",
      "test_min_example", "test_min_float16", "test_min_float32", "test_min_float64", "test_min_int16",
      "test_min_int32", "test_min_int64", "test_min_int8", "test_min_one_input", "test_min_two_inputs",
      "test_min_uint16", "test_min_uint32", "test_min_uint64", "test_min_uint8", "test_max_example",
      "test_max_float16", "test_max_float32", "test_max_float64", "test_max_int16", "test_max_int32",
      "test_max_int64", "test_max_int8", "test_max_one_input", "test_max_two_inputs", "test_max_uint16",
      "test_max_uint32", "test_max_uint64", "test_max_uint8", "test_sum_example", "test_sum_one_input",
      "test_sum_two_inputs", "test_mean_example", "test_mean_one_input", "test_mean_two_inputs", "test_sqrt",
      "test_sqrt_example", "test_erf", "test_tanh", "test_tanh_example"};
  for (const std::string& name : tests) {
    SCOPED_TRACE(name);
    const auto dir = onnx_node_test_dir(name);
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    auto c = load_test_case(dir);
    ASSERT_TRUE(c) << c.error();
    auto ours = our_session(c->model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    for (const DataSet& d : c->data_sets) {
      const uint64_t before = executed();
      auto got = ours->run(d.inputs);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(executed() - before, 1u);
      EXPECT_EQ(compare_outputs(*got, d.outputs, {1e-5, 1e-5}), "") << "against the test's outputs";
      auto host = host_session(c->model);
      if (!host) continue;
      auto want = host->run(d.inputs);
      if (want) {
        EXPECT_EQ(compare_outputs(*got, *want, {1e-5, 1e-5}), "") << "against the host";
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_e2e
