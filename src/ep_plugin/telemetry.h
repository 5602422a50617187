// Process-wide counters of the binding, read and reset through the exported
// telemetry functions. Updates are atomic adds; reads and resets are plain
// atomic loads and stores, so a reset racing an increment may lose it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ep_api/striped_counter.h"

namespace tarnel_ep_plugin::telemetry {

// The executed-node counter is added to by every compute call, so it is striped.
using tarnel_ep_api::StripedCounter;

inline std::atomic<uint64_t> GET_CAPABILITY_CALL_COUNT{0};
inline std::atomic<uint64_t> COMPILED_NODE_COUNT{0};
inline std::atomic<uint64_t> CONSTANT_WEIGHT_INPUTS{0};
inline StripedCounter EXECUTED_NODE_COUNT;
inline std::atomic<uint64_t> WORKSPACE_PLACEMENT_QUERIES{0};

inline void add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }
inline void reset(std::atomic<uint64_t>& counter) { counter.store(0, std::memory_order_relaxed); }
inline void add(StripedCounter& counter, uint64_t n = 1) { counter.add(n); }
inline uint64_t read(const StripedCounter& counter) { return counter.read(); }
inline void reset(StripedCounter& counter) { counter.reset(); }

inline uint64_t get_capability_call_count() { return read(GET_CAPABILITY_CALL_COUNT); }
inline uint64_t compiled_node_count() { return read(COMPILED_NODE_COUNT); }
inline uint64_t constant_weight_inputs() { return read(CONSTANT_WEIGHT_INPUTS); }
inline uint64_t executed_node_count() { return read(EXECUTED_NODE_COUNT); }
inline uint64_t workspace_placement_queries() { return read(WORKSPACE_PLACEMENT_QUERIES); }
inline void reset_get_capability_call_count() { reset(GET_CAPABILITY_CALL_COUNT); }
inline void reset_compiled_node_count() { reset(COMPILED_NODE_COUNT); }
inline void reset_constant_weight_inputs() { reset(CONSTANT_WEIGHT_INPUTS); }
inline void reset_executed_node_count() { reset(EXECUTED_NODE_COUNT); }
inline void reset_workspace_placement_queries() { reset(WORKSPACE_PLACEMENT_QUERIES); }

}  // namespace tarnel_ep_plugin::telemetry
