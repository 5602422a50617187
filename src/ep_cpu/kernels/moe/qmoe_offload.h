// QMoE's weight-offload companions: the route-first prefetch of leased
// experts, the budget fit test that allows it, and the route dump
// (ZENDRA_QMOE_ROUTE_DUMP).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "ep_api/error.h"
#include "ep_cpu/kernels/moe/expert_host_cache.h"

namespace tarnel_ep_cpu::kernels::qmoe {

// ZENDRA_WEIGHT_OFFLOAD is exactly "1". Read at every QMoE kernel creation.
bool weight_offload_switch();
// On unless ZENDRA_WEIGHT_OFFLOAD_PREFETCH is exactly "0". Read at every QMoE
// kernel creation.
bool prefetch_switch();

using LeaseAt = std::function<Result<ExpertHandle>(size_t position)>;
using ConsumeAt = std::function<Result<void>(size_t position, const ExpertHandle& expert)>;
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Leases positions 0 .. n - 1 in order on one worker thread, one ahead of
// `consume`, which runs on the calling thread; every lease is released
// before this returns. The first error ends the walk ("route-first prefetch
// worker unavailable" / "... stopped" when the worker is gone). When the
// system refuses the worker thread the walk runs sequentially instead. A
// fault on the worker is raised again here once it has been joined.
Result<void> run_prefetched(size_t n, const LeaseAt& lease, const ConsumeAt& consume,
                            const ThreadStarter& start_thread = {});

// Prefetch may hold every expert of the layer: a budget of 0 (nothing is
// kept) or one of at least experts * expanded_bytes. An unusable budget
// does not fit.
bool prefetch_fits(const WeightOffloadHostCache& cache, uint64_t experts, uint64_t expanded_bytes);

// "QMOE_ROUTE_CPU call={call} row={row} order=[..] set=[..] min_sel_logit=..
// max_rej_logit=.. margin=.." for one row, without the line feed.
std::string route_dump_line(uint64_t call, uint64_t row, std::span<const uint64_t> order,
                            std::span<const float> logits);
// Writes the row's line to standard error while ZENDRA_QMOE_ROUTE_DUMP is set
// (any value), numbering lines across the process.
void dump_route(uint64_t row, std::span<const uint64_t> order, std::span<const float> logits);

// f32 in the dump's scientific form: 1.50000000e0, -2.50000000e-1, inf, NaN.
std::string scientific8(float value);

}  // namespace tarnel_ep_cpu::kernels::qmoe
