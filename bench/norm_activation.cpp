// Activations, normalizations, softmax and reductions against the host's own
// CPU provider: the headline cases (Softmax over [4096, 128] and [32, 32000],
// LayerNormalization and SkipSimplifiedLayerNormalization over [1, 4096] and
// [512, 4096], ReduceMean over [512, 4096] on the last axis, Gelu and Sigmoid
// over 2^20 and 2^24 elements), then the other paths a model lands on: half
// inputs, LogSoftmax, a softmax over a middle axis, the RMS and skip forms,
// the com.microsoft GELU family, the parameterised activations and the other
// reductions. Scales, biases and gammas are constant initializers, as in a
// model. The GB/s column counts the bytes read and written once.
//
// Usage: bench_norm_activation [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;
namespace hh = tarnel_host_harness;

// The result is pasted into the case's inputs parameter as well as its label, so it has to stay a
// bracketed list literal: {4096, 128} becomes "[4096, 128]", and an empty shape becomes "[]".
std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// An empty shape yields 1, the element count of a scalar, and a zero dimension yields 0.
double count(const std::vector<int64_t>& s) {
  double n = 1;
  for (int64_t d : s) n *= static_cast<double>(d);
  return n;
}

// Every name other than float16 and float64 counts as four bytes, so a dtype of another width
// needs its own branch or the byte totals come out wrong.
double elem_bytes(const std::string& dtype) { return dtype == "float16" ? 2 : dtype == "float64" ? 8 : 4; }

// Filled by position in the case list, so the field order matters: {h, true, 0.5, 2} is a constant
// with bounds 0.5 and 2, while {h, true} keeps the default bounds.
struct In {
  std::vector<int64_t> shape;
  bool init = false;  // a constant initializer
  // The bounds reach the spec through std::to_string, which prints six decimals; a magnitude below
  // 5e-7 would arrive as zero.
  double low = -3, high = 3;
};

// A one-node model; the bytes are the non-constant inputs plus the output.
Case node(std::string name, const std::string& op, const std::string& dtype, const std::vector<In>& inputs,
          const std::vector<int64_t>& out, const std::string& attrs = "{}", const std::string& domain = "",
          int opset = 21) {
  std::string specs = "[";
  // Starts from the output; the loop then adds the non-constant inputs. LayerNormalization over
  // [512, 4096] in float32 gives 2 * 2097152 * 4 = 16777216 bytes, its scale and bias left out.
  double bytes = count(out) * elem_bytes(dtype);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Every input takes the node's single dtype. A scale of {4096} is written as {'dtype':
    // 'float32', 'shape': [4096], 'low': 0.500000, 'high': 2.000000, 'init': True}.
    specs += (i ? ", " : "") + std::string("{'dtype': '") + dtype + "', 'shape': " + shape_text(inputs[i].shape) +
             ", 'low': " + std::to_string(inputs[i].low) + ", 'high': " + std::to_string(inputs[i].high) +
             (inputs[i].init ? ", 'init': True" : "") + "}";
    if (!inputs[i].init) bytes += count(inputs[i].shape) * elem_bytes(dtype);
  }
  specs += "]";
  Case c{std::move(name), "node",
         {{"op", op}, {"opset", std::to_string(opset)}, {"inputs", specs}, {"attrs", attrs}}};
  // The key is added just for a named domain; default-domain cases carry no domain parameter at
  // all.
  if (!domain.empty()) c.params.push_back({"domain", domain});
  c.bytes = bytes;
  // Different approximations and summation orders; halves one rounding apart.
  c.tolerance = dtype == "float16" ? hh::Tolerance{4e-3, 4e-3} : hh::Tolerance{2e-4, 2e-4};
  return c;
}

const std::string kMs = "com.microsoft";

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_norm_activation");
  if (!bench) return 0;
  std::vector<Case> cases;
  // The headline cases.
  for (const std::vector<int64_t>& s : {std::vector<int64_t>{4096, 128}, std::vector<int64_t>{32, 32000}}) {
    // From opset 13 on, Softmax normalizes along the one given axis; earlier opsets flatten the
    // input to two dimensions around it.
    Case c = node("Softmax f32 " + shape_text(s), "Softmax", "float32", {{s}}, s, "{'axis': -1}", "", 13);
    if (s[0] == 4096) c.bound_output = true;
    cases.push_back(c);
  }
  for (int64_t rows : {1, 512}) {
    const std::vector<int64_t> x = {rows, 4096}, h = {4096};
    // The inputs are positional: data, scale, bias. Scale and bias have the length of the
    // normalized last axis. Opset 17 is the first with this operator in the default domain.
    cases.push_back(node("LayerNormalization f32 " + shape_text(x), "LayerNormalization", "float32",
                         {{x}, {h, true, 0.5, 2}, {h, true}}, x, "{'axis': -1}", "", 17));
    // Both the data and the skip input are non-constant, so three tensors count: for one row, 3 *
    // 4096 * 4 = 49152 bytes.
    cases.push_back(node("SkipSimplifiedLayerNormalization f32 " + shape_text(x), "SkipSimplifiedLayerNormalization",
                         "float32", {{x}, {x}, {h, true, 0.5, 2}}, x, "{}", kMs));
  }
  {
    // The encoder block's shapes: 128 tokens of 768, 12 heads' scores.
    const std::vector<int64_t> x = {1, 128, 768}, h = {768};
    cases.push_back(node("LayerNormalization f32 " + shape_text(x), "LayerNormalization", "float32",
                         {{x}, {h, true, 0.5, 2}, {h, true}}, x, "{'axis': -1}", "", 17));
    const std::vector<int64_t> scores = {1, 12, 128, 128};
    cases.push_back(node("Softmax f32 " + shape_text(scores), "Softmax", "float32", {{scores}}, scores,
                         "{'axis': -1}", "", 13));
  }
  // The axes are an attribute here, which ReduceMean accepts up to opset 17; from 18 on they are
  // an input. The reduced axis stays as 1 because keepdims defaults to 1.
  cases.push_back(node("ReduceMean f32 [512, 4096] last axis", "ReduceMean", "float32", {{{512, 4096}}}, {512, 1},
                       "{'axes': [-1]}", "", 13));
  for (int lg : {20, 24}) {
    const std::vector<int64_t> s = {int64_t{1} << lg};
    const std::string size = " 2^" + std::to_string(lg);
    // The default domain has Gelu from opset 20; the next case runs the operator of the same name
    // from the other domain.
    cases.push_back(node("Gelu f32" + size, "Gelu", "float32", {{s}}, s, "{}", "", 20));
    cases.push_back(node("Gelu com.microsoft f32" + size, "Gelu", "float32", {{s}}, s, "{}", kMs));
    cases.push_back(node("Sigmoid f32" + size, "Sigmoid", "float32", {{s}}, s));
  }
  // Other element types and forms.
  cases.push_back(node("Softmax f16 [4096, 128]", "Softmax", "float16", {{{4096, 128}}}, {4096, 128}, "{}", "", 13));
  // Along axis 1 the 128 values of one softmax lie 64 elements apart in row-major order, not side
  // by side.
  cases.push_back(node("Softmax f32 [64, 128, 64] axis 1", "Softmax", "float32", {{{64, 128, 64}}}, {64, 128, 64},
                       "{'axis': 1}", "", 13));
  cases.push_back(node("LogSoftmax f32 [4096, 128]", "LogSoftmax", "float32", {{{4096, 128}}}, {4096, 128}, "{}", "", 13));
  cases.push_back(node("Softmax f32 [1, 128, 512] axis 1", "Softmax", "float32", {{{1, 128, 512}}}, {1, 128, 512},
                       "{'axis': 1}", "", 13));
  cases.push_back(node("LogSoftmax f32 [1, 128, 4096] axis 1", "LogSoftmax", "float32", {{{1, 128, 4096}}},
                       {1, 128, 4096}, "{'axis': 1}", "", 13));
  // Shared by the cases below, whose labels spell out [512, 4096] by hand; a change here must be
  // repeated in them.
  const std::vector<int64_t> x = {512, 4096}, h = {4096};
  cases.push_back(node("LayerNormalization f16 [512, 4096]", "LayerNormalization", "float16",
                       {{x}, {h, true, 0.5, 2}, {h, true}}, x, "{}", "", 17));
  cases.push_back(node("RMSNormalization f32 [512, 4096]", "RMSNormalization", "float32", {{x}, {h, true, 0.5, 2}}, x,
                       "{}", "", 23));
  cases.push_back(node("SimplifiedLayerNormalization f32 [512, 4096]", "SimplifiedLayerNormalization", "float32",
                       {{x}, {h, true, 0.5, 2}}, x));
  cases.push_back(node("SkipLayerNormalization f32 [512, 4096]", "SkipLayerNormalization", "float32",
                       {{x}, {x}, {h, true, 0.5, 2}, {h, true}}, x, "{}", kMs));
  cases.push_back(node("SkipSimplifiedLayerNormalization f16 [512, 4096]", "SkipSimplifiedLayerNormalization",
                       "float16", {{x}, {x}, {h, true, 0.5, 2}}, x, "{}", kMs));
  const std::vector<int64_t> m = {int64_t{1} << 22};
  for (const char* op : {"Relu", "Silu", "Exp", "Tanh", "Elu", "LeakyRelu", "HardSigmoid", "Softplus", "Mish"}) {
    if (std::string(op) == "Silu") continue;  // the host has no com.microsoft Silu
    // Opset 18 is the first that has Mish; the other operators in the list exist there too.
    cases.push_back(node(std::string(op) + " f32 2^22", op, "float32", {{m}}, m, "{}", "", 18));
  }
  cases.push_back(node("Sigmoid f16 2^22", "Sigmoid", "float16", {{m}}, m));
  cases.push_back(node("Gelu f16 2^22", "Gelu", "float16", {{m}}, m, "{}", "", 20));
  cases.push_back(node("FastGelu f32 [512, 4096] + bias", "FastGelu", "float32", {{x}, {h, true}}, x, "{}", kMs));
  cases.push_back(node("BiasGelu f32 [512, 4096]", "BiasGelu", "float32", {{x}, {h, true}}, x, "{}", kMs));
  cases.push_back(node("QuickGelu f32 [512, 4096]", "QuickGelu", "float32", {{x}}, x, "{}", kMs));
  // ReduceSum takes its axes as an attribute only up to opset 12, one version earlier than the
  // opset of the other reductions here. With keepdims 0 the output is {4096}, not {1, 4096}.
  cases.push_back(node("ReduceSum f32 [512, 4096] axis 0", "ReduceSum", "float32", {{x}}, {4096}, "{'axes': [0], 'keepdims': 0}",
                       "", 12));
  cases.push_back(node("ReduceMax f32 [512, 4096] last axis", "ReduceMax", "float32", {{x}}, {512, 1}, "{'axes': [1]}",
                       "", 13));
  cases.push_back(node("ReduceLogSumExp f32 [512, 4096] last axis", "ReduceLogSumExp", "float32", {{x}}, {512, 1},
                       "{'axes': [1]}", "", 13));
  // Scale and bias hold one value for each of the 64 channels.
  cases.push_back(node("InstanceNormalization f32 [8, 64, 56, 56]", "InstanceNormalization", "float32",
                       {{{8, 64, 56, 56}}, {{64}, true, 0.5, 2}, {{64}, true}}, {8, 64, 56, 56}));
  // The slope's shape {64, 1, 1} lines up with the trailing dimensions, giving one slope per
  // channel; {64} would be matched against the last axis of 56 and fail to broadcast. The data's
  // default range reaches below zero, where the slope applies.
  cases.push_back(node("PRelu f32 [8, 64, 56, 56] per channel", "PRelu", "float32",
                       {{{8, 64, 56, 56}}, {{64, 1, 1}, true, 0.1, 0.3}}, {8, 64, 56, 56}));
  // Up to this point the cases are only descriptions in text and numbers; the list is complete
  // before it is handed over.
  bench->run(cases);
  return 0;
}
