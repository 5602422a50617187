// Shape rule of Einsum: plans the equation with the same planner as the
// kernel, over symbolic dimensions, so inference and execution agree.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::einsum {

ShapeResult<void> einsum(InferenceContext& ctx);

// Where UTF-8 decoding of `bytes` fails: the offset of the bad sequence and
// its length in bytes, or no length when the text ends inside a sequence.
struct Utf8Fault {
  size_t offset;
  std::optional<size_t> length;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

}  // namespace tarnel_shape_inference::handlers::einsum
