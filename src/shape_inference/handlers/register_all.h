// The table of every shape rule of the system, keyed by (domain, op type,
// since version).
#pragma once

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers {

// Fills the registry with all 266 entries: the family tables plus the rows
// registered here.
void register_all(InferenceRegistry& registry);

}  // namespace tarnel_shape_inference::handlers
