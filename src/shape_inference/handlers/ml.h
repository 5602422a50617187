// Shape rules of the classical machine-learning operators of "ai.onnx.ml"
// and of StringNormalizer and TfIdfVectorizer.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::ml {

// Adds the family's 11 rows (Binarizer and Imputer with the copy-input rule).
void register_handlers(InferenceRegistry& registry);

ShapeResult<void> float_output(InferenceContext& ctx);      // Normalizer, Scaler
ShapeResult<void> label_encoder(InferenceContext& ctx);     // LabelEncoder 2 and 4
ShapeResult<void> label_encoder_v1(InferenceContext& ctx);  // CategoryMapper, LabelEncoder 1
ShapeResult<void> string_normalizer(InferenceContext& ctx);
ShapeResult<void> tf_idf_vectorizer(InferenceContext& ctx);
ShapeResult<void> array_feature_extractor(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::ml
