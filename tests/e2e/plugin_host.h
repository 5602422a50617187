// The real host with our plug-in registered: the fixture of the end-to-end
// tests. Every test runs its model on our provider and on the host's own CPU
// provider and compares; a model that is fully ours runs with the host's CPU
// fallback switched off, so a node that silently ran on the host fails the
// session, and the executed-node counter read through the plug-in's exports
// must grow by the number of nodes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "host_harness/host.h"
#include "host_harness/models.h"
#include "host_harness/plugin.h"
#include "host_harness/tensor.h"

namespace tarnel_e2e {

using namespace tarnel_host_harness;

inline constexpr const char* kOurEp = "cpu_ep";
inline constexpr const char* kRegistration = "tarnel";

std::string plugin_path();

// Whether the provider's kernel table serves every operator (empty domain)
// at the opset; tests of models whose kernels have not been written skip.
bool provider_has(std::initializer_list<const char*> ops, uint64_t opset);
#define TARNEL_NEED_KERNELS(opset, ...)                                                    \
  do {                                                                                     \
    if (!::tarnel_e2e::provider_has({__VA_ARGS__}, opset))                                 \
      GTEST_SKIP() << "the provider has no kernel yet for one of: " << #__VA_ARGS__;       \
  } while (0)

// The model the builder makes; a failure is reported and gives an empty case.
ModelCase built(const std::string& name, const ModelParams& params = {});

// The tolerances the comparisons share; half-precision attention is held to a
// looser relative bound than the matrix products.
inline constexpr Tolerance kExact = {0, 0};
inline constexpr Tolerance kF32 = {1e-4, 1e-4};
inline constexpr Tolerance kHalf = {2e-2, 1e-2};
inline constexpr Tolerance kHalfAttention = {2e-2, 2e-2};

// One input of a node_table node, as the Python dict the builder reads;
// `extra` continues the dict (", 'low': -7").
inline std::string in(const std::string& dtype, const std::string& shape, const std::string& extra = "") {
  return "{'dtype': '" + dtype + "', 'shape': " + shape + extra + "}";
}

// The nodes of a table builder's cases text: one dict each.
inline size_t node_count(const char* cases) {
  size_t n = 0;
  for (const char* p = cases; *p; ++p) n += *p == '{';
  return n;
}

class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // SetUp with the host's log at `level` (SetUp: errors).
  void set_up(zendra_ort_sys::OrtLoggingLevel level);

  // A session on our provider; `exclusive` switches the host's CPU fallback
  // off.
  HostResult<Session> our_session(const std::filesystem::path& model, bool exclusive, int threads = 1);
  HostResult<Session> host_session(const std::filesystem::path& model, int threads = 1);

  struct SessionPair {
    Session ours, host;
  };
  // our_session and host_session on one model, to be compared by expect_same.
  HostResult<SessionPair> both_sessions(const std::filesystem::path& model, bool exclusive, int threads = 1);

  uint64_t executed() const;

  // One ONNX backend node test (libonnx-testdata) on our provider alone: every
  // data set must run as one executed node and match the host's own provider;
  // it must match the test's expected outputs wherever the host does. Skips
  // when the test data is not installed.
  void expect_onnx_node_test(const std::string& name, Tolerance tol = {1e-5, 1e-5});

  // A "nodes" model (tests/models: independent nodes in one graph, `nodes` a
  // Python list of node dicts) on our provider alone against the host's own
  // provider: every node must run on ours and every output agree within
  // `tol`. Answers the host's refusal, without failing, when it has no kernel
  // for one of the nodes (its session cannot be made); else "".
  std::string expect_nodes_like_host(const std::string& nodes, size_t count, Tolerance tol, int threads = 1,
                              const ModelParams& extra = {});

  // Runs `inputs` on both sessions and checks the outputs agree and that our
  // provider executed `nodes` nodes for the run.
  void expect_same(const Session& ours, const Session& host, std::span<const Tensor> inputs, uint64_t nodes,
                   Tolerance tol = {1e-4, 1e-4});

  std::optional<Env> env;
  std::optional<EpLibrary> library;
  std::optional<PluginLibrary> plugin;
};

// The nodes the host assigned to `ep` in a session.
size_t nodes_on(const Session& s, const std::string& ep);

}  // namespace tarnel_e2e
