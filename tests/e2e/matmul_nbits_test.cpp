// MatMulNBits in the real host, on our provider alone (CPU fallback off, every
// node counted as executed), against the host's own MatMulNBits and against
// the double-precision reference of the model builder: tables of bit widths,
// block sizes, zero points, g_idx and bias over activation row counts 1 to
// 129, with constant and fed weights; the route switches turned one by one;
// then what the host refuses to run and the model is fine with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plugin_host.h"
#include "support/env_guard.h"

namespace tarnel_e2e {
namespace {

// One model per table: one independent node per case (see the builder's
// matmul_nbits_table), one data set per row count.
struct Table {
  const char* what;
  const char* cases;
  const char* m = "[1, 2, 7, 64, 129]";
  bool host = true;  // the host runs every node of the table
  // Against the host: our routes and the host's kernels sum in different
  // orders (and at accuracy level 4 the host quantizes the activation).
  Tolerance host_tol = {2e-4, 1e-3};
  Tolerance ref_tol = {2e-4, 1e-3};
};

const Table kTables[] = {
    {"constant weights, every bit width",
     "[{'k': 100, 'n': 37, 'bits': 4, 'block': 16, 'zp': True, 'bias': True},"
     " {'k': 300, 'n': 70, 'bits': 4, 'block': 32},"
     " {'k': 200, 'n': 33, 'bits': 4, 'block': 64, 'zp': True},"
     " {'k': 260, 'n': 19, 'bits': 4, 'block': 128, 'bias': True},"
     " {'k': 100, 'n': 21, 'bits': 4, 'block': 32, 'g_idx': True},"
     " {'k': 72, 'n': 18, 'bits': 4, 'block': 16, 'g_idx': True, 'g_idx_padded': True, 'bias': True},"
     " {'k': 150, 'n': 40, 'bits': 4, 'block': 32, 'acc': 1, 'zp': True, 'bias': True},"
     " {'k': 90, 'n': 25, 'bits': 2, 'block': 16, 'zp': True},"
     " {'k': 100, 'n': 17, 'bits': 2, 'block': 32, 'bias': True},"
     " {'k': 100, 'n': 33, 'bits': 8, 'block': 32, 'zp': True, 'bias': True},"
     " {'k': 70, 'n': 45, 'bits': 8, 'block': 16},"
     " {'k': 300, 'n': 20, 'bits': 8, 'block': 128, 'zp': True},"
     " {'k': 100, 'n': 30, 'bits': 4, 'block': 32, 'zp': True, 'bias': True, 'rank': 3},"
     " {'k': 512, 'n': 1100, 'bits': 4, 'block': 32, 'zp': True}]"},
    {"float16 activations",
     "[{'k': 100, 'n': 30, 'bits': 4, 'block': 32, 'zp': True, 'bias': True, 'dtype': 'float16'},"
     " {'k': 64, 'n': 17, 'bits': 8, 'block': 16, 'dtype': 'float16'},"
     " {'k': 72, 'n': 24, 'bits': 2, 'block': 32, 'dtype': 'float16'},"
     " {'k': 80, 'n': 20, 'bits': 4, 'block': 16, 'g_idx': True, 'dtype': 'float16'}]",
     "[1, 7, 64]", true, kHalf, kHalf},
    {"fed weights",
     "[{'k': 100, 'n': 37, 'bits': 4, 'block': 32, 'zp': True, 'bias': True, 'const': False},"
     " {'k': 72, 'n': 18, 'bits': 4, 'block': 16, 'g_idx': True, 'const': False},"
     " {'k': 90, 'n': 25, 'bits': 2, 'block': 16, 'zp': True, 'const': False},"
     " {'k': 100, 'n': 33, 'bits': 8, 'block': 32, 'zp': True, 'bias': True, 'const': False},"
     " {'k': 150, 'n': 40, 'bits': 4, 'block': 64, 'acc': 1, 'const': False}]",
     "[1, 2, 7, 129]"},
    // 4096 x 2048 weights: the prefill GEBP takes three rows and more, two
    // rows go to the borrowed route's own prefill body, one row splits its
    // outputs over the threads.
    {"one large weight", "[{'k': 2048, 'n': 4100, 'bits': 4, 'block': 32, 'zp': True, 'bias': True}]",
     "[1, 2, 3]", true, {1e-3, 1e-3}, {1e-3, 1e-3}},
    // Both sides quantize activations at accuracy level 4, each its own way
    // (8-bit weights reach tens, so the difference does too). Row counts and
    // attributes force each integer route: one row without zero points at
    // block 32 the int4 direct dot, zero points or several rows the int8
    // repack (16 rows and more on AMX tiles where the host grants them, block
    // 128 in two tile steps), 8-bit single rows the u8 prepack with 16-bit
    // activations from level 2 (the u8 panels on AVX-512) and f32 ones below,
    // 2-bit weights the packed route.
    {"accuracy level 4",
     "[{'k': 256, 'n': 40, 'bits': 4, 'block': 32, 'acc': 4},"
     " {'k': 1000, 'n': 36, 'bits': 4, 'block': 32, 'acc': 4, 'bias': True},"
     " {'k': 200, 'n': 33, 'bits': 4, 'block': 32, 'acc': 4, 'zp': True, 'bias': True},"
     " {'k': 300, 'n': 20, 'bits': 4, 'block': 128, 'acc': 4, 'zp': True},"
     " {'k': 130, 'n': 30, 'bits': 2, 'block': 64, 'acc': 4, 'zp': True, 'bias': True}]",
     "[1, 7, 16, 20, 65]", true, {0.3, 0.05}, {0.3, 0.05}},
    // From 16 rows the host's quantized 8-bit path strays further from the
    // definition than the tolerance above; our several-row 8-bit products
    // stay in f32 or, on the u8 panels, take 16-bit activations, which the
    // reference judges.
    {"8-bit weights at accuracy levels 1 to 4",
     "[{'k': 128, 'n': 20, 'bits': 8, 'block': 32, 'acc': 4, 'zp': True},"
     " {'k': 1000, 'n': 20, 'bits': 8, 'block': 64, 'acc': 4, 'bias': True},"
     " {'k': 100, 'n': 20, 'bits': 8, 'block': 16, 'acc': 2},"
     " {'k': 100, 'n': 24, 'bits': 8, 'block': 32, 'acc': 1, 'zp': True}]",
     "[1, 7]", true, {0.3, 0.05}, {0.3, 0.05}},
    // The host has no BFloat16 MatMulNBits and no unpacked 8-bit path (8-bit
    // g_idx). With g_idx it also disagrees with the operator's definition
    // (scale and zero point of the column's group, code at its own place) for
    // 4-bit weights with zero points and for 2-bit weights, so the reference
    // judges those. A of rank 1 runs as one row.
    {"only the reference",
     "[{'k': 100, 'n': 21, 'bits': 4, 'block': 32, 'g_idx': True, 'zp': True},"
     " {'k': 130, 'n': 20, 'bits': 2, 'block': 64, 'g_idx': True, 'zp': True},"
     " {'k': 64, 'n': 20, 'bits': 2, 'block': 16, 'g_idx': True, 'g_idx_padded': True, 'const': False},"
     " {'k': 100, 'n': 30, 'bits': 4, 'block': 32, 'zp': True, 'bias': True, 'dtype': 'bfloat16'},"
     " {'k': 64, 'n': 17, 'bits': 8, 'block': 16, 'dtype': 'bfloat16', 'const': False},"
     " {'k': 90, 'n': 21, 'bits': 2, 'block': 16, 'g_idx': True, 'dtype': 'bfloat16'},"
     " {'k': 100, 'n': 33, 'bits': 8, 'block': 32, 'g_idx': True, 'zp': True},"
     " {'k': 100, 'n': 33, 'bits': 8, 'block': 16, 'g_idx': True, 'const': False},"
     " {'k': 100, 'n': 29, 'bits': 4, 'block': 32, 'bias': True, 'rank': 1}]",
     "[1, 2, 7, 64]", false, {}, kHalf},
};

using MatMulNBitsEndToEnd = PluginHost;

TEST_F(MatMulNBitsEndToEnd, AgreesWithTheHostAndTheReference) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.what);
    const ModelCase m = built("matmul_nbits_table", {{"cases", t.cases}, {"m", t.m}});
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
      if (host) expect_same(*ours, *host, d.inputs, nodes, t.host_tol);
      auto out = ours->run(d.inputs);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(compare_outputs(*out, d.outputs, t.ref_tol), "") << "against the reference";
    }
  }
}

// Products that read one activation run as one loop for a single row (our
// kernel writes its siblings' outputs), each product alone for several rows,
// and a node of another format runs by itself: every output agrees with the
// host and the reference, and every node counts as run.
TEST_F(MatMulNBitsEndToEnd, ProductsOfOneActivationRunAsOne) {
  const ModelCase m = built(
      "matmul_nbits_siblings",
      {{"cases",
        "[{'k': 256, 'n': 64, 'bits': 4, 'block': 32, 'acc': 4},"
        " {'k': 256, 'n': 40, 'bits': 4, 'block': 32, 'acc': 4, 'zp': True, 'bias': True},"
        " {'k': 256, 'n': 37, 'bits': 4, 'block': 32, 'acc': 4},"
        " {'k': 256, 'n': 24, 'bits': 8, 'block': 32, 'acc': 4},"
        " {'k': 256, 'n': 48, 'bits': 2, 'block': 32, 'acc': 4, 'zp': True}]"},
       {"m", "[1, 3]"}});
  ASSERT_EQ(m.data_sets.size(), 2u);
  constexpr size_t kNodes = 6;
  auto ours = our_session(m.model, /*exclusive=*/true, /*threads=*/4);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(nodes_on(*ours, kOurEp), kNodes);
  auto host = host_session(m.model, 4);
  ASSERT_TRUE(host) << host.error();
  for (const DataSet& d : m.data_sets) {
    for (int round = 0; round < 2; ++round) {
      // Level 4 quantizes the activation, the host's way and ours apart.
      expect_same(*ours, *host, d.inputs, kNodes, {0.3, 0.05});
      const uint64_t before = executed();
      auto out = ours->run(d.inputs);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(executed() - before, kNodes);
      EXPECT_EQ(compare_outputs(*out, d.outputs, {0.3, 0.05}), "") << "against the reference";
    }
  }
}

// Every route and body, forced in turn by its switch, computes the reference.
TEST_F(MatMulNBitsEndToEnd, EverySwitchKeepsTheResult) {
  const char* cases =
      "[{'k': 300, 'n': 70, 'bits': 4, 'block': 32, 'zp': True, 'bias': True},"
      " {'k': 100, 'n': 40, 'bits': 4, 'block': 16, 'bias': True},"
      " {'k': 100, 'n': 33, 'bits': 8, 'block': 32, 'zp': True, 'bias': True},"
      " {'k': 90, 'n': 25, 'bits': 2, 'block': 16, 'g_idx': True},"
      " {'k': 100, 'n': 33, 'bits': 4, 'block': 32, 'acc': 1}]";
  const ModelCase m = built("matmul_nbits_table", {{"cases", cases}, {"m", "[1, 2, 7]"}});
  ASSERT_FALSE(m.data_sets.empty());
  auto ours = our_session(m.model, /*exclusive=*/true, /*threads=*/4);
  ASSERT_TRUE(ours) << ours.error();
  const std::pair<const char*, const char*> switches[] = {
      {"ZENDRA_CPU_MM_INT4_GEBP", "0"},    {"ZENDRA_CPU_MM_INT4_PREFILL", " OFF "},
      {"ZENDRA_CPU_MM_INT4_NBLK", "off"},  {"ZENDRA_CPU_MM_INT8_GEBP", "0"},
      {"VORQ_CPU_GEMM_BACKEND", "generic"},
  };
  // Cumulative: each switch adds to the ones before, down to the decode body
  // and the portable GEMM.
  tarnel_test::EnvGuard env;
  for (const auto& [name, value] : switches) {
    SCOPED_TRACE(name);
    env.set(name, value);
    for (const DataSet& d : m.data_sets) {
      const uint64_t before = executed();
      auto out = ours->run(d.inputs);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(executed() - before, 5u);
      EXPECT_EQ(compare_outputs(*out, d.outputs, {2e-4, 1e-3}), "");
    }
  }
}

// Attributes the kernel cannot serve leave the node to the host, which then
// refuses the model itself rather than our provider failing to compile it.
TEST_F(MatMulNBitsEndToEnd, NodesTheKernelRefusesAreNotClaimed) {
  const ModelCase m = built("matmul_nbits_table",
                            {{"cases", "[{'k': 64, 'n': 16, 'bits': 4, 'block': 32}, {'k': 64, 'n': 16, 'bits': 3, 'block': 32}]"}});
  ASSERT_FALSE(m.data_sets.empty());
  auto so = SessionOptions::create(1);
  ASSERT_TRUE(so);
  ASSERT_TRUE(so->record_ep_graph_assignment_info());
  auto devices = env->ep_devices_named(kOurEp);
  ASSERT_TRUE(devices);
  ASSERT_TRUE(so->append_ep(*env, *devices));
  auto s = Session::create(*env, m.model, *so);
  // The host may refuse bits = 3 itself; when it builds the session, the node
  // must be its own.
  if (s) {
    EXPECT_EQ(nodes_on(*s, kOurEp), 1u);
  } else {
    EXPECT_EQ(s.error().message.find("Compile:"), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace tarnel_e2e
