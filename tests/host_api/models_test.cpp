// The Python model helpers as later tests use them: parameters, contributed
// domains, and failures that say what went wrong.
#include "host_harness/models.h"

#include <gtest/gtest.h>

#include "host_api/contains.h"
#include "host_harness/host.h"

namespace tarnel_host_harness {
namespace {

// Pairs a model name and parameters the builder must refuse with a fragment of the text it must
// report, such as the misspelt shpe for add.
TEST(Models, BuilderFailuresCarryTheScriptsOutput) {
  struct Case {
    const char* name;
    ModelParams params;
    const char* message;
  } cases[] = {
      {"no_such_model", {}, "unknown model no_such_model"},
      {"add", {{"shpe", "[2]"}}, "add takes no parameter shpe"},
      {"node", {}, "parameter op is required"},
      {"add", {{"dtype", "float7"}}, "unknown dtype float7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_model(c.name, c.params);
    // This must end the test on success, because reading error() from a result that holds a value
    // is undefined.
    ASSERT_FALSE(built);
    EXPECT_TRUE(contains(built.error().message, c.message)) << built.error();
  }
}

TEST(Models, TempDirectoriesGoAwayWithTheCase) {
  std::filesystem::path dir;
  {
    auto built = build_model("add");
    ASSERT_TRUE(built) << built.error();
    // The path is copied out because built, and the case it owns, is destroyed at the closing
    // brace.
    dir = built->dir;
    // Shows the files were there first, so the check below proves removal and not a path that
    // never existed.
    EXPECT_TRUE(std::filesystem::exists(built->model));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A one-node model of the default domain with random inputs and attributes,
// checked against values computed here.
TEST(Models, NodeBuilderMakesRunnableModels) {
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  auto built = build_model("node", {{"op", "LeakyRelu"},
                                    {"inputs", "[['float32', [3, 4]]]"},
                                    {"attrs", "{'alpha': 0.25}"},
                                    {"seed", "7"}});
  ASSERT_TRUE(built) << built.error();
  const DataSet& data = built->data_sets.at(0);
  ASSERT_EQ(data.inputs.size(), 1u);
  // The builder supplies no expected outputs here, so the test works them out from the random
  // inputs.
  EXPECT_TRUE(data.outputs.empty());
  auto out = run_model(*env, built->model, data.inputs);
  ASSERT_TRUE(out) << out.error();
  std::vector<float> x = data.inputs[0].values<float>(), expected;
  // With alpha 0.25 an input of -2 becomes -0.5 and 3 stays 3. Scaling by a power of two does not
  // round normal floats, which is why the comparison can ask for zero tolerance.
  for (float v : x) expected.push_back(v < 0 ? 0.25f * v : v);
  EXPECT_EQ(compare_tensors(out->at(0), Tensor::of<float>("y0", {3, 4}, expected), {0, 0}), "");
}

// Contributed-domain nodes need their domain imported; the builder does that
// and keeps constant inputs as initializers.
TEST(Models, NodeBuilderHandlesContributedDomainsAndInitializers) {
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  auto built = build_model("node", {{"op", "FusedMatMul"},
                                    {"domain", "com.microsoft"},
                                    {"inputs",
                                     "[['float32', [2, 3]], {'dtype': 'float32', 'shape': [3, 2], "
                                     "'values': [1, 0, 0, 1, 1, 1], 'init': True}]"},
                                    {"attrs", "{'alpha': 2.0}"}});
  ASSERT_TRUE(built) << built.error();
  const DataSet& data = built->data_sets.at(0);
  ASSERT_EQ(data.inputs.size(), 1u);  // the initializer is not fed
  auto out = run_model(*env, built->model, data.inputs);
  ASSERT_TRUE(out) << out.error();
  std::vector<float> a = data.inputs[0].values<float>();
  std::vector<float> expected;
  // The constant matrix has rows (1,0), (0,1) and (1,1), so column 0 sums elements 0 and 2 of a
  // row and column 1 sums elements 1 and 2. A row (1,2,3) gives 2*(1+3)=8 and 2*(2+3)=10.
  for (int r = 0; r < 2; ++r) {
    expected.push_back(2 * (a[r * 3 + 0] + a[r * 3 + 2]));
    expected.push_back(2 * (a[r * 3 + 1] + a[r * 3 + 2]));
  }
  // Sums may round differently in the host's kernel, hence a small tolerance in place of the exact
  // match above.
  EXPECT_EQ(compare_tensors(out->at(0), Tensor::of<float>("y0", {2, 2}, expected), {1e-5, 1e-5}), "");
}

}  // namespace
}  // namespace tarnel_host_harness
