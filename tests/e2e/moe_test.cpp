// MoE in the real host, on our provider alone (CPU fallback off, every node
// counted as executed), against the host's own com.microsoft MoE kernel:
// tables of expert counts, top-k, activations, SwiGLU forms, biases, element
// types and constant or fed weights over row counts 1 to 33.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

struct MoeTable {
  const char* what;
  const char* cases;
  const char* m = "[1, 2, 7, 33]";
  Tolerance tol = {1e-4, 1e-4};
  bool host = true;  // the host's kernel runs every node (else only the reference judges)
};

const MoeTable kMoeTables[] = {
    {"activations and routing",
     "[{'experts': 4, 'hidden': 16, 'inter': 24, 'k': 1, 'act': 'relu'},"
     " {'experts': 8, 'hidden': 32, 'inter': 16, 'k': 2, 'act': 'gelu', 'bias': True},"
     " {'experts': 6, 'hidden': 24, 'inter': 40, 'k': 3, 'act': 'silu', 'normalize': 1, 'bias': True},"
     " {'experts': 3, 'hidden': 8, 'inter': 8, 'k': 3, 'act': 'identity', 'rank': 3},"
     " {'experts': 16, 'hidden': 64, 'inter': 32, 'k': 4, 'act': 'relu', 'normalize': 1}]"},
    {"interleaved SwiGLU",
     "[{'experts': 4, 'hidden': 16, 'inter': 8, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'bias': True,"
     "  'activation_alpha': 1.702, 'activation_beta': 1.0, 'swiglu_limit': 7.0},"
     " {'experts': 6, 'hidden': 32, 'inter': 16, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'normalize': 1}]"},
    {"fed weights",
     "[{'experts': 4, 'hidden': 16, 'inter': 8, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'const': False, 'bias': True}]"},
    // The host's MoE runs SwiGLU only interleaved: the separate gate (fc3,
    // also behind silu) and the halves layout are judged by the reference.
    {"gated forms the host refuses",
     "[{'experts': 4, 'hidden': 16, 'inter': 8, 'k': 2, 'act': 'swiglu', 'bias': True},"
     " {'experts': 5, 'hidden': 32, 'inter': 16, 'k': 2, 'act': 'swiglu', 'fusion': 2, 'normalize': 1,"
     "  'activation_alpha': 1.702, 'activation_beta': 1.0, 'swiglu_limit': 0.5},"
     " {'experts': 4, 'hidden': 16, 'inter': 24, 'k': 2, 'act': 'silu', 'fc3': True, 'bias': True}]",
     "[1, 2, 7, 33]", {1e-4, 1e-4}, false},
    // The host's Float16 MoE disagrees with its own Float32 kernel on the same
    // weights (all zeros for interleaved SwiGLU), so the reference judges.
    {"half precision",
     "[{'experts': 4, 'hidden': 32, 'inter': 16, 'k': 2, 'act': 'relu', 'dtype': 'float16', 'bias': True},"
     " {'experts': 4, 'hidden': 32, 'inter': 16, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'dtype': 'float16'}]",
     "[1, 9]", {1e-2, 1e-2}, false},
    {"bfloat16", "[{'experts': 4, 'hidden': 32, 'inter': 16, 'k': 2, 'act': 'gelu', 'dtype': 'bfloat16', 'bias': True}]",
     "[1, 9]", {3e-2, 3e-2}, false},
};

// The host's QMoE renormalizes the top-k weights whatever
// normalize_routing_weights says (its MoE does not) and lays zero points out
// as [experts, rows * blocks / pack]: those cases, the 1- and 2-bit codes and
// the gated forms its MoE refuses as well are judged by the reference alone.
const MoeTable kQMoeTables[] = {
    {"bits and blocks",
     "[{'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'bits': 4, 'block': 32,"
     "  'normalize': 1},"
     " {'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'bits': 8, 'block': 16,"
     "  'bias': True, 'normalize': 1},"
     " {'experts': 6, 'hidden': 128, 'inter': 64, 'k': 3, 'act': 'swiglu', 'fusion': 1, 'bits': 4, 'block': 64,"
     "  'normalize': 1, 'bias': True},"
     " {'experts': 8, 'hidden': 128, 'inter': 128, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'bits': 4, 'block': 128,"
     "  'normalize': 1}]"},
    {"activations",
     "[{'experts': 4, 'hidden': 64, 'inter': 32, 'k': 1, 'act': 'relu', 'bits': 4, 'block': 32, 'bias': True,"
     "  'normalize': 1},"
     " {'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'gelu', 'bits': 8, 'block': 32, 'normalize': 1},"
     " {'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'silu', 'bits': 4, 'block': 16, 'rank': 3,"
     "  'normalize': 1}]"},
    {"only the reference",
     "[{'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'relu', 'bits': 4, 'block': 32},"
     " {'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'swiglu', 'fusion': 1, 'bits': 4, 'block': 32,"
     "  'zp': True, 'bias': True},"
     " {'experts': 5, 'hidden': 64, 'inter': 64, 'k': 2, 'act': 'swiglu', 'bits': 8, 'block': 16, 'zp': True,"
     "  'bias': True, 'normalize': 1},"
     " {'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'swiglu', 'fusion': 2, 'bits': 2, 'block': 16,"
     "  'zp': True},"
     " {'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'silu', 'fc3': True, 'bits': 1, 'block': 32},"
     " {'experts': 6, 'hidden': 32, 'inter': 32, 'k': 3, 'act': 'identity', 'bits': 4, 'block': 16,"
     "  'router_weights': True, 'normalize': 1},"
     " {'experts': 6, 'hidden': 32, 'inter': 32, 'k': 2, 'act': 'gelu', 'bits': 2, 'block': 32,"
     "  'router_weights': True}]",
     "[1, 2, 7, 33]", {1e-4, 1e-4}, false},
};

class MoeEndToEnd : public PluginHost {
 protected:
  // Each table as one model of independent nodes, all on our provider: every
  // data set against the host's kernels where the host computes the same
  // thing, and against the double-precision reference always.
  void expect_tables(const char* model, std::span<const MoeTable> tables) {
    for (const MoeTable& t : tables) {
      SCOPED_TRACE(t.what);
      const ModelCase m = built(model, {{"cases", t.cases}, {"m", t.m}});
      ASSERT_FALSE(m.data_sets.empty());
      const size_t nodes = node_count(t.cases);
      auto ours = our_session(m.model, /*exclusive=*/true, /*threads=*/4);
      ASSERT_TRUE(ours) << ours.error();
      EXPECT_EQ(nodes_on(*ours, kOurEp), nodes);
      std::optional<Session> host;
      if (t.host) {
        auto h = host_session(m.model, 4);
        ASSERT_TRUE(h) << h.error();
        host = std::move(*h);
      }
      for (const DataSet& d : m.data_sets) {
        if (host) expect_same(*ours, *host, d.inputs, nodes, t.tol);
        auto out = ours->run(d.inputs);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(compare_outputs(*out, d.outputs, t.tol), "") << "against the reference";
      }
    }
  }
};

TEST_F(MoeEndToEnd, AgreesWithTheHostsQMoE) { expect_tables("qmoe_table", kQMoeTables); }

TEST_F(MoeEndToEnd, AgreesWithTheHostsMoE) { expect_tables("moe_table", kMoeTables); }

}  // namespace
}  // namespace tarnel_e2e

namespace tarnel_e2e {
namespace {

// Router edge cases against the host's MoE, where the two differ on
// purpose: a row whose chosen logits tie with a rejected one goes to the lower
// experts here, to the higher ones in the host (the same output once the
// logits favour those); a +infinity logit makes our row NaN (infinity minus
// the infinite maximum), the host's row zero. Ties inside the chosen set
// agree.
TEST_F(MoeEndToEnd, RouterEdgeCasesAgainstTheHost) {
  const ModelCase m = built("moe_table", {{"cases", "[{'experts': 4, 'hidden': 16, 'inter': 8, 'k': 2, 'act': 'relu'}]"},
                                          {"m", "[3]"}});
  ASSERT_FALSE(m.data_sets.empty());
  auto ours = our_session(m.model, /*exclusive=*/true, 1);
  ASSERT_TRUE(ours) << ours.error();
  auto host = host_session(m.model, 1);
  ASSERT_TRUE(host) << host.error();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Tensor> inputs = m.data_sets[0].inputs;
  ASSERT_EQ(inputs[1].name, "r0");
  auto run = [&](Session& s, std::vector<float> router) {
    inputs[1] = Tensor::of<float>("r0", {3, 4}, router);
    auto out = s.run(inputs);
    EXPECT_TRUE(out) << out.error();
    return out ? (*out)[0].values<float>() : std::vector<float>(48);
  };
  const std::vector<float> edge = {1.0f, 2.0f, 2.0f, 0.5f, 0.0f, inf, 1.0f, -1.0f, 3.0f, 3.0f, 3.0f, 3.0f};
  const std::vector<float> x = run(*ours, edge), y = run(*host, edge);
  const float lower = std::nextafter(3.0f, 0.0f);
  const std::vector<float> high = run(*ours, {1.0f, 2.0f, 2.0f, 0.5f, 0.0f, inf, 1.0f, -1.0f, lower, lower, 3.0f, 3.0f});
  const std::vector<float> low = run(*host, {1.0f, 2.0f, 2.0f, 0.5f, 0.0f, inf, 1.0f, -1.0f, 3.0f, 3.0f, lower, lower});
  for (int j = 0; j < 16; ++j) {
    EXPECT_NEAR(x[j], y[j], 1e-5) << "tie inside the chosen set";
    EXPECT_TRUE(std::isnan(x[16 + j]));
    EXPECT_EQ(y[16 + j], 0.0f);
    EXPECT_NEAR(high[32 + j], y[32 + j], 1e-5) << "the host takes the higher experts of a tie";
    EXPECT_NEAR(low[32 + j], x[32 + j], 1e-5) << "we take the lower ones";
  }
}

}  // namespace
}  // namespace tarnel_e2e

namespace tarnel_e2e {
namespace {

// The kernel takes Float32 activations only: a Float16 QMoE node is left to
// the host rather than claimed and then failed.
TEST_F(MoeEndToEnd, Float16QMoEStaysWithTheHost) {
  const ModelCase m = built(
      "qmoe_table", {{"cases", "[{'experts': 4, 'hidden': 64, 'inter': 32, 'k': 2, 'act': 'swiglu', 'fusion': 1,"
                               " 'bits': 4, 'block': 32, 'normalize': 1, 'dtype': 'float16'}]"},
                     {"m", "[2]"}});
  ASSERT_FALSE(m.data_sets.empty());
  auto ours = our_session(m.model, /*exclusive=*/false, 1);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(nodes_on(*ours, kOurEp), 0u);
  auto out = ours->run(m.data_sets[0].inputs);
  ASSERT_TRUE(out) << out.error();
}

}  // namespace
}  // namespace tarnel_e2e
