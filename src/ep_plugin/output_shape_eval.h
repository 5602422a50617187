// Internal to the output-shape evaluators: one evaluator per strategy, split
// by family over several files, and the helpers they share.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_plugin/dim_vec.h"
#include "ep_plugin/output_shape.h"
#include "ep_plugin/output_shape_rules.h"

namespace tarnel_ep_plugin::eval {

using Views = std::span<const tarnel_ep_api::TensorView>;
using Shapes = std::vector<DimVec>;
using SI = ShapeInference;

// Carries the error alone, so the same `return fail(...)` converts into whichever ShapeResult the
// caller returns, be it a shape list, an optional or a HeadSplit.
inline std::unexpected<PluginError> fail(std::string message) { return failure(std::move(message)); }

// Neither this nor `rank` checks `i`: the caller must first establish that the node has that many
// inputs. The span owns nothing and refers to the view's extents.
inline std::span<const uint64_t> dims(Views v, size_t i) { return v[i].dims; }
inline size_t rank(Views v, size_t i) { return v[i].dims.size(); }
// The index is tested first, so a trailing input left off the list and one passed with null data
// both read as absent.
inline bool has_data(Views v, size_t i) { return i < v.size() && v[i].data != nullptr; }

// Built with push_back because an initializer list would copy the shape instead of moving it.
inline Shapes one(DimVec shape) {
  Shapes out;
  out.push_back(std::move(shape));
  return out;
}

// Attention, normalization, signal and generator families.
ShapeResult<Shapes> dsa_index_select(const SI::DsaIndexSelect& s, Views v);
ShapeResult<Shapes> multi_head_attention(const SI::MultiHeadAttention& s, Views v);
ShapeResult<Shapes> group_query_attention(const SI::GroupQueryAttention& s, Views v);
ShapeResult<Shapes> rotary_embedding(Views v);
ShapeResult<Shapes> contrib_attention(const SI::ContribAttention& s, Views v);
ShapeResult<Shapes> packed_multi_head_attention(Views v);
ShapeResult<Shapes> attention(const SI::Attention& s, Views v);
ShapeResult<Shapes> layer_norm(const SI::LayerNorm& s, Views v);
ShapeResult<Shapes> causal_conv_with_state(Views v);
ShapeResult<Shapes> constant_of_shape(Views v);
ShapeResult<Shapes> expand(Views v);
ShapeResult<Shapes> tile(Views v);
ShapeResult<Shapes> window(Views v);
ShapeResult<Shapes> dft(const SI::Dft& s, Views v);

}  // namespace tarnel_ep_plugin::eval
