// DFT, STFT, window generators, MelWeightMatrix and the two losses.
#include "shape_inference/handlers/signal.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/handlers/loss.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::signal {
namespace {

using namespace tarnel_shape_inference::test;

// Checks the rules for Fourier transforms, window generators, the mel weight matrix and two loss
// functions through tables of nodes, inputs and expected text. DFT rows end with an opset number,
// since the transform axis is an attribute at opset 17 but an input at opset 20. The last test
// registers the handlers and looks them up by operator name and opset.
TEST(SignalRulesTest, Dft) {
  auto n = [](size_t inputs = 1) { return NodeBuilder("DFT", inputs); };
  // A one-sided transform keeps n / 2 + 1 bins: 16 gives 9, and an explicit length of 10 gives 6.
  // The last dimension always becomes 2 for real and imaginary parts, so neither -1 nor 2 may name
  // it as the axis at rank 3. With a one-sided transform over an unknown axis, either leading
  // extent might shrink, so both turn into `?`.
  run_table(dft, {
      {"plain", n(), {f32({1, 16, 1})}, "Float32[1, 16, 2]", 17},
      {"onesided", n().attr("onesided", 1), {f32({1, 16, 1})}, "Float32[1, 9, 2]", 17},
      {"length", n(2), {f32({1, 16, 1}), scalar(10)}, "Float32[1, 10, 2]", 17},
      {"length onesided", n(2).attr("onesided", 1), {f32({1, 16, 1}), scalar(10)}, "Float32[1, 6, 2]", 17},
      {"length unknown onesided", n(2).attr("onesided", 1), {f32({1, 16, 1}), unknown()}, "Float32[1, ?, 2]", 17},
      {"opset 20 default axis", n(), {f32({2, 8, 1})}, "Float32[2, 8, 2]", 20},
      {"axis input unknown", n(3).absent(1).attr("onesided", 1), {f32({2, 8, 1}), unknown(), unknown()}, "Float32[?, ?, 2]", 20},
      {"axis input known", n(3).absent(1).attr("onesided", 1), {f32({4, 8, 1}), unknown(), scalar(0)}, "Float32[3, 8, 2]", 20},
      {"axis -1", n().attr("axis", -1), {f32({2, 8, 1})}, "op `DFT`: axis -1 is invalid for a tensor of rank 3", 17},
      {"axis 2", n().attr("axis", 2), {f32({2, 8, 1})}, "op `DFT`: axis 2 is invalid for a tensor of rank 3", 17},
      {"rank 1", n(), {f32({8})}, "op `DFT`: input #0 has invalid rank 1 (input must have rank >= 2 (including the complex dimension))", 17},
  });
}

TEST(SignalRulesTest, Stft) {
  auto n = [](size_t inputs = 3) { return NodeBuilder("STFT", inputs); };
  const NodeIo sig = f32({1, 256, 1});
  // Frames are (256 - 128) / 64 + 1 = 3, and the default one-sided output has 128 / 2 + 1 = 65
  // bins. Complex signals are accepted only with onesided 0. An unknown step loses just the frame
  // count, whereas a window without a shape is an error because the frame length would come from
  // it.
  run_table(stft, {
      {"plain", n(), {sig, scalar(64), f32({128})}, "Float32[1, 3, 65, 2]"},
      {"two-sided", n().attr("onesided", 0), {sig, scalar(64), f32({128})}, "Float32[1, 3, 128, 2]"},
      {"length mismatch", n(4), {sig, scalar(64), f32({128}), scalar(100)},
       "op `STFT`: window length 128 must equal frame_length 100"},
      {"frame exceeds signal", n(4).absent(2), {f32({1, 100, 1}), scalar(1), unknown(), scalar(128)},
       "op `STFT`: frame length 128 exceeds signal length 100; STFT uses complete unpadded frames"},
      {"complex onesided", n(), {f32({1, 256, 2}), scalar(64), f32({128})},
       "op `STFT`: onesided=1 requires a real signal (last dimension 1)"},
      {"complex two-sided", n().attr("onesided", 0), {f32({1, 256, 2}), scalar(64), f32({128})}, "Float32[1, 3, 128, 2]"},
      {"no window or length", n(2), {sig, scalar(64)}, "op `STFT`: either optional window or frame_length must be provided"},
      {"step unknown", n(), {sig, typed(DataType::Int64, {}), f32({128})}, "Float32[1, ?, 65, 2]"},
      {"window untyped", n(), {sig, scalar(64), unknown()}, "op `STFT`: window input has no tensor shape"},
      {"zero step", n(), {sig, scalar(0), f32({128})}, "op `STFT`: frame_step must be greater than zero, got 0"},
      {"signal rank", n(), {f32({256, 1}), scalar(64), f32({128})},
       "op `STFT`: input #0 has invalid rank 2 (signal must have rank 3: [batch, signal_length, 1|2])"},
      {"channels", n(), {f32({1, 256, 3}), scalar(64), f32({128})},
       "op `STFT`: signal's last dimension must be 1 (real) or 2 (complex), got 3"},
  });
}

TEST(SignalRulesTest, Generators) {
  // A size of 0 gives an unknown extent instead of 0. Type code 11 selects Float64, and the
  // unrecognised code 99 falls back to Float32 without an error.
  run_table(window, {
      {"size 0 is fresh", NodeBuilder("HannWindow"), {scalar(0)}, "Float32[?]"},
      {"double", NodeBuilder("HannWindow").attr("output_datatype", 11), {scalar(8)}, "Float64[8]"},
      {"bad code", NodeBuilder("BlackmanWindow").attr("output_datatype", 99), {scalar(8)}, "Float32[8]"},
  });
  // The rows are 512 / 2 + 1 = 257 spectrum bins and the columns are the 80 mel bands; the sample
  // rate does not affect the shape.
  run_table(mel_weight_matrix, {
      {"known", NodeBuilder("MelWeightMatrix", 5), {scalar(80), scalar(512), scalar(16000), f32({}), f32({})}, "Float32[257, 80]"},
      {"unknown", NodeBuilder("MelWeightMatrix", 5), {unknown(), unknown()}, "Float32[?, ?]"},
  });
}

TEST(LossRulesTest, Reductions) {
  using loss::nll_loss;
  using loss::softmax_cross_entropy_loss;
  auto sce = [](const char* reduction) { return NodeBuilder("SoftmaxCrossEntropyLoss", 2, 2).attr("reduction", reduction); };
  // The reduction name is matched exactly, so "NONE" reduces to a scalar. With "none" the loss
  // takes its shape from the labels: unknown labels leave the first output as `-`, while the
  // second still copies the scores.
  run_table(softmax_cross_entropy_loss, {
      {"none", sce("none"), {f32({4, 10}), typed(DataType::Int64, {4})}, "Float32[4] | Float32[4, 10]"},
      {"capitals reduce", sce("NONE"), {f32({4, 10}), typed(DataType::Int64, {4})}, "Float32[] | Float32[4, 10]"},
      {"default mean", NodeBuilder("SoftmaxCrossEntropyLoss", 2), {f32({4, 10}), unknown()}, "Float32[]"},
      {"none, labels unknown", sce("none"), {f32({4, 10}), unknown()}, "- | Float32[4, 10]"},
  });
  // Here the unreduced shape comes from the scores by dropping class axis 1, so [4, 10, 7, 7]
  // becomes [4, 7, 7] with no labels described. Rank 1 has no class axis to drop.
  run_table(nll_loss, {
      {"none", NodeBuilder("NegativeLogLikelihoodLoss", 2).attr("reduction", "none"), {f32({4, 10, 7, 7})}, "Float32[4, 7, 7]"},
      {"sum", NodeBuilder("NegativeLogLikelihoodLoss", 2).attr("reduction", "sum"), {f32({4, 10})}, "Float32[]"},
      {"rank", NodeBuilder("NegativeLogLikelihoodLoss", 2), {f32({10})},
       "op `NegativeLogLikelihoodLoss`: input #0 has invalid rank 1 (input rank must be >= 2 (N, C, ...))"},
  });
}

TEST(SignalRulesTest, RegistrationFindsEveryRow) {
  InferenceRegistry reg;
  register_handlers(reg);
  EXPECT_EQ(reg.entry_count(), 7u);
  // DFT has no rule before opset 17.
  EXPECT_FALSE(reg.get("", "DFT", 16).has_value());
  // Both opsets resolve to the same entry, so the dft rule itself has to tell the axis attribute
  // from the axis input.
  EXPECT_EQ(reg.get("", "DFT", 19), reg.get("", "DFT", 20));
  EXPECT_EQ(run_registered(reg, NodeBuilder("HammingWindow"), {scalar(4)}, 17), "Float32[4]");
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::signal
