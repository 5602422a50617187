// Small readers shared by the movement rules and the other rule families.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::movement {

// The constants of input i's known integer values; none when the input has no
// known values or one of them is not constant. Float data gives an empty list.
std::optional<std::vector<int64_t>> const_ints(const InferenceContext& ctx, size_t index);

// A copy of the node's Ints attribute.
std::optional<std::vector<int64_t>> attr_ints(const InferenceContext& ctx, std::string_view name);

// Fails when the node wires slot `index`, its type is known and its rank is not 1.
ShapeResult<void> validate_vector_input(const InferenceContext& ctx, size_t index, std::string_view op);

// The value as an extent when it lies in 0..=INT64_MAX.
ShapeResult<uint64_t> checked_extent(std::string_view op, __int128 value);

// The index of `axis` (negative counts from the end) in an input of `rank`;
// fails "axis A is out of range for rank R".
ShapeResult<size_t> checked_axis(std::string_view op, int64_t axis, size_t rank);

// Each of `axes` as an index, in the listed order. Fails as checked_axis does
// and, when `repeated` is given, at an index listed twice ("axis N <repeated>");
// the two checks run axis by axis, so the first offending axis decides.
ShapeResult<std::vector<size_t>> checked_axes(std::string_view op, std::span<const int64_t> axes, size_t rank,
                                              std::string_view repeated = {});

// "axis A is outside [-R, R)", the other wording of an axis out of range.
std::string axis_outside(int64_t axis, size_t rank);

}  // namespace tarnel_shape_inference::handlers::movement
