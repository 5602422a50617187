// Control-flow operators whose bodies hold nodes the provider could take. A
// fused node of ours inside a body the host expanded from a function fails
// the session, so every body stays with the host: sessions must build, the
// main graph's nodes run on our provider and the results match the host's
// and the reference.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class ControlFlowE2e : public PluginHost {};

// Add, Loop, If, Scan, Add: every body adds; the If takes each branch once.
TEST_F(ControlFlowE2e, BodiesWithAddRunOnTheHostAroundOurNodes) {
  TARNEL_NEED_KERNELS(17, "Add");
  ModelCase c = built("control_flow");
  ASSERT_EQ(c.data_sets.size(), 2u);
  auto sessions = both_sessions(c.model, /*exclusive=*/false);
  ASSERT_TRUE(sessions) << sessions.error();
  // The Add before the control flow and the one after it.
  EXPECT_EQ(nodes_on(sessions->ours, kOurEp), 2u);
  for (const DataSet& d : c.data_sets) {
    expect_same(sessions->ours, sessions->host, d.inputs, 2, {0, 0});
    auto got = sessions->ours.run(d.inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(compare_outputs(*got, d.outputs, {0, 0}), "") << "against the reference";
  }
}

// The backend tests whose SequenceMap the host expands into a Loop with an
// Add in its body.
TEST_F(ControlFlowE2e, SequenceMapNodeTestsBuildSessions) {
  TARNEL_NEED_KERNELS(17, "Add");
  for (const char* name : {"test_sequence_map_add_1_sequence_1_tensor", "test_sequence_map_add_2_sequences"}) {
    SCOPED_TRACE(name);
    const auto dir = onnx_node_test_dir(name);
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    auto ours = our_session(dir / "model.onnx", /*exclusive=*/false);
    EXPECT_TRUE(ours) << ours.error();
  }
}

}  // namespace
}  // namespace tarnel_e2e
