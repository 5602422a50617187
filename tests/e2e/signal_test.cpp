// DFT, STFT and the window generators through the real host: the ONNX
// backend node tests, then tables of forms (axes, padding and cutting, one-
// sided and inverse, complex input, windows and element types) compared with
// the host's own kernels. The host's STFT of a complex signal returns
// garbage, so that form is checked against a reference in tests/ep_cpu only.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class SignalE2e : public PluginHost {};

TEST_F(SignalE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(17, "DFT", "STFT", "HannWindow", "HammingWindow", "BlackmanWindow");
  for (const char* t : {"test_dft", "test_dft_axis", "test_dft_inverse", "test_stft", "test_stft_with_window",
                        "test_hannwindow", "test_hannwindow_symmetric", "test_hammingwindow",
                        "test_hammingwindow_symmetric", "test_blackmanwindow", "test_blackmanwindow_symmetric"}) {
    // The host leaves up to 2e-4 in bins that are exactly 0.
    expect_onnx_node_test(t, {1e-3, 1e-4});
  }
}

TEST_F(SignalE2e, FormsLikeTheHost) {
  TARNEL_NEED_KERNELS(17, "DFT", "STFT", "HannWindow", "HammingWindow", "BlackmanWindow");
  const std::string nodes =
      "["
      // Radix-2 and direct lengths, full and one-sided, along either axis.
      "{'op': 'DFT', 'inputs': [['float32', [3, 16, 1]]], 'attrs': {'axis': 1}},"
      "{'op': 'DFT', 'inputs': [['float32', [3, 12, 1]]], 'attrs': {'axis': 1, 'onesided': 1}},"
      "{'op': 'DFT', 'inputs': [['float32', [2, 5, 7, 1]]], 'attrs': {'axis': 2}},"
      "{'op': 'DFT', 'inputs': [['float64', [2, 9, 1]]], 'attrs': {'axis': 1, 'onesided': 1}},"
      // Complex input, inverse, a cut and a padded length.
      "{'op': 'DFT', 'inputs': [['float32', [2, 10, 2]]], 'attrs': {'axis': 1, 'inverse': 1}},"
      "{'op': 'DFT', 'inputs': [['float32', [2, 10, 2]],"
      "  {'dtype': 'int64', 'shape': [], 'values': 6, 'init': True}], 'attrs': {'axis': 1}},"
      "{'op': 'DFT', 'inputs': [['float32', [2, 10, 1]],"
      "  {'dtype': 'int32', 'shape': [], 'values': 16, 'init': True}], 'attrs': {'axis': 1, 'onesided': 1}},"
      // Frames by frame_length and by a window of a direct length.
      "{'op': 'STFT', 'inputs': [['float32', [2, 100, 1]], {'dtype': 'int64', 'shape': [], 'values': 10, 'init': True},"
      "  None, {'dtype': 'int64', 'shape': [], 'values': 32, 'init': True}]},"
      "{'op': 'STFT', 'inputs': [['float32', [1, 90, 1]], {'dtype': 'int32', 'shape': [], 'values': 7, 'init': True},"
      "  ['float32', [24]]], 'attrs': {'onesided': 0}},"
      // A size held in an initializer would be folded by the host first.
      "{'op': 'HannWindow', 'inputs': [{'dtype': 'int64', 'shape': [], 'values': 16}],"
      "  'outputs': [['float32', None]]},"
      "{'op': 'HammingWindow', 'inputs': [{'dtype': 'int32', 'shape': [], 'values': 11}],"
      "  'attrs': {'periodic': 0}, 'outputs': [['float32', None]]},"
      "{'op': 'BlackmanWindow', 'inputs': [{'dtype': 'int64', 'shape': [], 'values': 9}],"
      "  'attrs': {'output_datatype': 11}, 'outputs': [['float64', None]]},"
      "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, 12, {1e-4, 1e-4}, 1, {{"opset", "17"}}), "");
}

// From opset 20 the axis is an input and defaults to -2.
TEST_F(SignalE2e, AxisInputFromOpset20) {
  TARNEL_NEED_KERNELS(20, "DFT");
  const std::string nodes =
      "["
      "{'op': 'DFT', 'inputs': [['float32', [2, 6, 8, 1]]]},"
      "{'op': 'DFT', 'inputs': [['float32', [2, 6, 8, 1]], None,"
      "  {'dtype': 'int64', 'shape': [], 'values': 1, 'init': True}], 'attrs': {'onesided': 1}},"
      "{'op': 'DFT', 'inputs': [['float32', [2, 6, 8, 2]], {'dtype': 'int64', 'shape': [], 'values': 5, 'init': True},"
      "  {'dtype': 'int64', 'shape': [], 'values': -3, 'init': True}], 'attrs': {'inverse': 1}},"
      "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, 3, {1e-4, 1e-4}, 1, {{"opset", "20"}}), "");
}

}  // namespace
}  // namespace tarnel_e2e
