/*
 * Sets output types for feature-preparation operators, whose shapes mostly follow input 0 while
 * the element type is fixed or read from attributes. Rank errors are raised only for inputs whose
 * type is known; an unknown input leaves the output unset. An extent that depends on the data
 * becomes a fresh symbol.
 */
#include "shape_inference/handlers/ml.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "shape_inference/handlers/custom_ops.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::ml {

void register_handlers(InferenceRegistry& registry) {
  const char* ml = "ai.onnx.ml";
  registry.register_handler(ml, "Normalizer", 1, float_output);
  registry.register_handler(ml, "Scaler", 1, float_output);
  registry.register_handler(ml, "LabelEncoder", 2, label_encoder);
  registry.register_handler(ml, "LabelEncoder", 4, label_encoder);
  // CategoryMapper and the first LabelEncoder share a rule because both pick their output type
  // from the kind of default they carry.
  registry.register_handler(ml, "CategoryMapper", 1, label_encoder_v1);
  registry.register_handler(ml, "LabelEncoder", 1, label_encoder_v1);
  registry.register_handler(ml, "ArrayFeatureExtractor", 1, array_feature_extractor);
  registry.register_handler("", "StringNormalizer", 10, string_normalizer);
  registry.register_handler("", "TfIdfVectorizer", 9, tf_idf_vectorizer);
  registry.register_handler(ml, "Binarizer", 1, custom_ops::output_takes_input_0_type);
  registry.register_handler(ml, "Imputer", 1, custom_ops::output_takes_input_0_type);
}

ShapeResult<void> float_output(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, TypeInfo{in->shape, DataType::Float32});
  return {};
}

namespace {

// Yields a type only when the attribute exists and really holds a tensor; otherwise label_encoder
// moves on to its next choice or leaves the type unknown.
std::optional<DataType> tensor_attr_dtype(const InferenceContext& ctx, std::string_view name) {
  const tarnel_ir::Attribute* a = ctx.node().attr(name);
  if (!a || !a->as_tensor()) return std::nullopt;
  return a->as_tensor()->data_type;
}

}  // namespace

ShapeResult<void> label_encoder(InferenceContext& ctx) {
  // Values decide before defaults; within each, the order of the kinds.
  std::optional<DataType> dtype;
  // The first match wins: with both values_floats and default_string present, the result is
  // Float32. For the list and scalar attributes presence alone counts, as their contents are not
  // read.
  if (ctx.has_attr("values_strings"))
    dtype = DataType::String;
  else if (ctx.has_attr("values_int64s"))
    dtype = DataType::Int64;
  else if (ctx.has_attr("values_floats"))
    dtype = DataType::Float32;
  else if (auto t = tensor_attr_dtype(ctx, "values_tensor"))
    dtype = t;
  else if (ctx.has_attr("default_string"))
    dtype = DataType::String;
  else if (ctx.has_attr("default_int64"))
    dtype = DataType::Int64;
  else if (ctx.has_attr("default_float"))
    dtype = DataType::Float32;
  else
    dtype = tensor_attr_dtype(ctx, "default_tensor");
  const TypeInfo* in = ctx.input_type(0);
  if (dtype && in) ctx.set_output_type(0, TypeInfo{in->shape, *dtype});
  return {};
}

ShapeResult<void> label_encoder_v1(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const bool s = ctx.has_attr("default_string"), i = ctx.has_attr("default_int64");
  // Exactly one default must be present to decide the type. With both or neither the choice is
  // ambiguous, so the output is left unset without an error.
  if (s == i) return {};
  ctx.set_output_type(0, TypeInfo{in->shape, s ? DataType::String : DataType::Int64});
  return {};
}

ShapeResult<void> string_normalizer(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() != 1 && in->rank() != 2)
    return rank_error("StringNormalizer", 0, in->rank(), "input must be rank 1 or 2");
  std::vector<DimExpr> out = in->shape;
  // Stopword removal can drop strings, so the last extent is known only at run time. A [1,C] input
  // keeps its leading 1, and the rank check makes back() valid.
  out.back() = ctx.fresh_dim();
  ctx.set_output_type(0, TypeInfo{std::move(out), DataType::String});
  return {};
}

// Replaces the last axis with the feature count: [C] becomes [F] and [N,C] becomes [N,F].
ShapeResult<void> tf_idf_vectorizer(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() != 1 && in->rank() != 2)
    return rank_error("TfIdfVectorizer", 0, in->rank(), "input must be rank 1 or 2");
  const std::vector<DimExpr> shape = in->shape;
  std::optional<DimExpr> features;
  if (auto idx = ctx.attr_ints("ngram_indexes"); idx && !idx->empty()) {
    // Each n-gram is counted in the output column its index names, so the width is the largest
    // index plus one: [0,3,1] gives 4.
    const int64_t m = *std::max_element(idx->begin(), idx->end());
    // The upper bound keeps m + 1 from overflowing, and the lower one keeps the extent from going
    // negative. Outside that range the width becomes a fresh symbol.
    if (m >= -1 && m < INT64_MAX) features = DimExpr::constant(m + 1);
  }
  DimExpr f = features ? *features : ctx.fresh_dim();
  std::vector<DimExpr> out;
  if (shape.size() == 2) out.push_back(shape[0]);
  out.push_back(std::move(f));
  ctx.set_output_type(0, TypeInfo{std::move(out), DataType::Float32});
  return {};
}

ShapeResult<void> array_feature_extractor(InferenceContext& ctx) {
  const TypeInfo* x = ctx.input_type(0);
  if (!x) return {};
  if (x->rank() == 0) return rank_error("ArrayFeatureExtractor", 0, 0, "input must have rank at least 1");
  const TypeInfo* idx = ctx.input_type(1);
  if (!idx) return {};
  if (idx->rank() != 1) return rank_error("ArrayFeatureExtractor", 1, idx->rank(), "indices must be rank 1");
  std::vector<DimExpr> out = x->shape;
  // One column is kept per index: x=[6,10] with three indices gives [6,3]. The index values
  // themselves are not needed.
  out.back() = idx->shape[0];
  ctx.set_output_type(0, TypeInfo{std::move(out), x->dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::ml
