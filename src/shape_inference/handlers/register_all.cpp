/*
 * Fills a registry with handler functions, each stored under a domain, an operator name and a
 * since version. One entry point runs the registrars of the operator families and adds the
 * remaining rows itself; two local helpers cover the elementwise, movement and data operators.
 * Nothing is inferred here: the handlers are only passed as function pointers. The empty domain
 * string is the default ONNX domain, and one handler often serves several operators or versions.
 */
#include "shape_inference/handlers/register_all.h"

#include "shape_inference/handlers/container.h"
#include "shape_inference/handlers/custom_ops.h"
#include "shape_inference/handlers/data_ops.h"
#include "shape_inference/handlers/einsum.h"
#include "shape_inference/handlers/elementwise.h"
#include "shape_inference/handlers/generator.h"
#include "shape_inference/handlers/linalg.h"
#include "shape_inference/handlers/loss.h"
#include "shape_inference/handlers/ml.h"
#include "shape_inference/handlers/movement/concat_slice.h"
#include "shape_inference/handlers/movement/resize.h"
#include "shape_inference/handlers/movement/scatter.h"
#include "shape_inference/handlers/movement/space_depth.h"
#include "shape_inference/handlers/movement/split_gather.h"
#include "shape_inference/handlers/movement/transform.h"
#include "shape_inference/handlers/norm.h"
#include "shape_inference/handlers/pooling.h"
#include "shape_inference/handlers/recurrent.h"
#include "shape_inference/handlers/selection.h"
#include "shape_inference/handlers/sequence.h"
#include "shape_inference/handlers/signal.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference {

// Builds and fills a new registry on each call, so callers get separate tables rather than one
// shared static one.
InferenceRegistry InferenceRegistry::default_registry() {
  InferenceRegistry registry;
  handlers::register_all(registry);
  return registry;
}

namespace handlers {

namespace {

// Adds 77 rows from three local tables, two name lists and a few single calls. The tables end with
// the function, but the names they point to are string literals and stay valid afterwards.
void register_elementwise(InferenceRegistry& r) {
  // LRN and MeanVarianceNormalization also take the unary rule; the
  // normalization table registers them.
  struct Row {
    const char* op;
    uint64_t since;
  };
  // Some of these operators take more than one input, as Clip and ReverseSequence do, yet by their
  // ONNX definition the output keeps the shape and element type of the first. A name may appear
  // twice with different versions, like GroupNormalization at 18 and 21, because the version is
  // part of the key.
  const Row unary_rows[] = {
      {"Relu", 1},          {"Erf", 1},         {"Tanh", 1},         {"Sigmoid", 1},
      {"Sqrt", 1},          {"Exp", 1},         {"Log", 1},          {"Neg", 1},
      {"Abs", 1},           {"Sin", 1},         {"Cos", 1},          {"Reciprocal", 1},
      {"Softplus", 1},      {"Softsign", 1},    {"Floor", 1},        {"Ceil", 1},
      {"Round", 1},         {"Sign", 1},        {"Acos", 7},         {"Asin", 7},
      {"Atan", 7},          {"Tan", 7},         {"Acosh", 9},        {"Asinh", 9},
      {"Atanh", 9},         {"Cosh", 9},        {"Sinh", 9},         {"Clip", 1},
      {"Elu", 1},           {"HardSigmoid", 1}, {"LeakyRelu", 1},    {"Selu", 6},
      {"ThresholdedRelu", 10}, {"Shrink", 9},   {"Celu", 12},        {"HardSwish", 14},
      {"Mish", 18},         {"Hardmax", 13},    {"LpNormalization", 1}, {"GroupNormalization", 18},
      {"GroupNormalization", 21}, {"Gelu", 20}, {"Swish", 24},       {"BitwiseNot", 18},
      {"ReverseSequence", 10},
  };
  for (const Row& row : unary_rows) r.register_handler("", row.op, row.since, elementwise::unary);
  const Row binary_rows[] = {
      {"Add", 1},         {"Sub", 1},         {"Mul", 1},        {"Div", 1},         {"Pow", 1},   {"Mod", 10},
      {"BitShift", 11},   {"BitwiseAnd", 18}, {"BitwiseOr", 18}, {"BitwiseXor", 18}, {"PRelu", 16},
  };
  for (const Row& row : binary_rows) r.register_handler("", row.op, row.since, elementwise::binary);
  // Comparisons and logical operators broadcast like the arithmetic ones above but yield bool
  // whatever the operand type, so they cannot use the plain binary rule.
  const Row boolean_rows[] = {
      {"Less", 1}, {"Greater", 1}, {"Equal", 1}, {"And", 1}, {"Or", 1}, {"Xor", 1}, {"LessOrEqual", 12},
      {"GreaterOrEqual", 12},
  };
  for (const Row& row : boolean_rows) r.register_handler("", row.op, row.since, elementwise::boolean_binary);
  r.register_handler("", "Not", 1, elementwise::logical_not);
  // IsNaN and IsInf, like Not, give a bool tensor of the input's shape, so they share its rule.
  r.register_handler("", "IsNaN", 9, elementwise::logical_not);
  r.register_handler("", "IsInf", 10, elementwise::logical_not);
  // These accept one or more inputs, so the two-operand rule does not fit them.
  for (const char* op : {"Min", "Max", "Sum", "Mean"}) r.register_handler("", op, 1, elementwise::variadic);
  r.register_handler("", "Where", 1, elementwise::where_op);
  // Gelu also has a row in the default domain from version 20; the domain in the key keeps the two
  // entries apart.
  for (const char* op : {"Gelu", "FastGelu", "BiasGelu", "QuickGelu", "Silu"})
    r.register_handler("com.microsoft", op, 1, elementwise::unary);
}

// Adds 57 rows. Where a version changes how the inputs are laid out, the later row names a
// different handler; where it does not, the rows repeat the same one.
void register_movement_and_data(InferenceRegistry& r) {
  r.register_handler("", "Transpose", 1, movement::transpose);
  r.register_handler("", "Reshape", 1, movement::reshape);
  r.register_handler("", "Flatten", 1, movement::flatten);
  r.register_handler("", "Squeeze", 1, movement::squeeze_v1);
  // From opset 13 the axes arrive as an input instead of an attribute, so Squeeze, and Unsqueeze
  // below, need one rule for each form.
  r.register_handler("", "Squeeze", 13, movement::squeeze_v13);
  r.register_handler("", "Unsqueeze", 1, movement::unsqueeze_v1);
  r.register_handler("", "Unsqueeze", 13, movement::unsqueeze_v13);
  r.register_handler("", "Expand", 8, movement::expand);
  r.register_handler("", "Resize", 10, movement::resize_v10);
  // Version 11 puts roi at input 1, which moves scales to input 2 and adds sizes after it, so a
  // rule written for the version 10 input positions cannot read these nodes.
  r.register_handler("", "Resize", 11, movement::resize);
  r.register_handler("", "Concat", 1, movement::concat);
  r.register_handler("", "Slice", 1, movement::slice);
  for (uint64_t since : {1, 11, 13}) r.register_handler("", "DepthToSpace", since, movement::depth_to_space);
  for (uint64_t since : {1, 13}) r.register_handler("", "SpaceToDepth", since, movement::space_to_depth);
  r.register_handler("", "Col2Im", 18, movement::col2im);
  r.register_handler("", "CenterCropPad", 18, movement::center_crop_pad);

  r.register_handler("", "Split", 1, movement::split_gather::split);
  r.register_handler("", "Gather", 1, movement::split_gather::gather);
  r.register_handler("", "GatherElements", 1, movement::split_gather::gather_elements);
  for (uint64_t since : {11, 12, 13}) r.register_handler("", "GatherND", since, movement::split_gather::gather_nd);
  // ONNX replaced Scatter with ScatterElements at opset 11; both names lead to the same rule.
  r.register_handler("", "Scatter", 9, movement::scatter::scatter_elements);
  for (uint64_t since : {11, 13, 16})
    r.register_handler("", "ScatterElements", since, movement::scatter::scatter_elements);
  for (uint64_t since : {11, 13, 16, 18}) r.register_handler("", "ScatterND", since, movement::scatter::scatter_nd);
  r.register_handler("", "TensorScatter", 24, movement::scatter::tensor_scatter);
  r.register_handler("", "Trilu", 14, movement::scatter::trilu);

  r.register_handler("", "Shape", 1, data_ops::shape);
  r.register_handler("", "Size", 1, data_ops::size);
  r.register_handler("", "Constant", 1, data_ops::constant);
  r.register_handler("", "ConstantOfShape", 1, data_ops::constant_of_shape);
  r.register_handler("", "Cast", 1, data_ops::cast);
  r.register_handler("", "CastLike", 1, data_ops::cast_like);
  r.register_handler("", "Identity", 1, data_ops::identity);
  r.register_handler("", "Dropout", 1, data_ops::dropout);
  r.register_handler("", "EyeLike", 9, data_ops::eye_like);
  // Six versions of two operators give 12 rows. A new version needs an entry in this one list to
  // cover both.
  for (uint64_t since : {10, 13, 19, 21, 23, 25}) {
    r.register_handler("", "QuantizeLinear", since, data_ops::quantize_linear);
    r.register_handler("", "DequantizeLinear", since, data_ops::dequantize_linear);
  }
  // This operator computes its own scale and zero point and returns them as extra outputs, so it
  // does not share the QuantizeLinear rule.
  r.register_handler("", "DynamicQuantizeLinear", 11, data_ops::dynamic_quantize_linear);
}

}  // namespace

// Runs the family registrars and adds 19 rows directly. Adding or removing a row anywhere changes
// the total stated in the header.
void register_all(InferenceRegistry& r) {
  custom_ops::register_handlers(r);
  register_elementwise(r);
  linalg::register_handlers(r);
  norm::register_handlers(r);
  register_movement_and_data(r);
  pooling::register_handlers(r);
  // RNN and GRU share handlers because both have a single state output after Y, while LSTM has
  // two. The rows at 14 switch to the handlers that read the layout attribute.
  r.register_handler("", "RNN", 1, recurrent::gru_pre_14);
  r.register_handler("", "GRU", 1, recurrent::gru_pre_14);
  r.register_handler("", "RNN", 14, recurrent::gru_14);
  r.register_handler("", "GRU", 14, recurrent::gru_14);
  r.register_handler("", "LSTM", 1, recurrent::lstm_pre_14);
  r.register_handler("", "LSTM", 14, recurrent::lstm_14);
  selection::register_handlers(r);
  r.register_handler("", "Tile", 6, sequence::tile);
  r.register_handler("", "Range", 11, sequence::range);
  r.register_handler("", "CumSum", 11, sequence::cum_sum);
  r.register_handler("", "CumSum", 14, sequence::cum_sum);
  r.register_handler("", "RandomNormal", 1, generator::random);
  r.register_handler("", "RandomUniform", 1, generator::random);
  r.register_handler("", "RandomNormalLike", 1, generator::random_like);
  r.register_handler("", "RandomUniformLike", 1, generator::random_like);
  // Bernoulli takes its shape from its input and may override the element type by attribute, just
  // as the Like generators do.
  r.register_handler("", "Bernoulli", 15, generator::random_like);
  r.register_handler("", "Multinomial", 7, generator::multinomial);
  r.register_handler("", "Einsum", 12, einsum::einsum);
  signal::register_handlers(r);
  r.register_handler("", "NegativeLogLikelihoodLoss", 12, loss::nll_loss);
  r.register_handler("", "SoftmaxCrossEntropyLoss", 12, loss::softmax_cross_entropy_loss);
  ml::register_handlers(r);
  container::register_handlers(r);
}

}  // namespace handlers
}  // namespace tarnel_shape_inference
