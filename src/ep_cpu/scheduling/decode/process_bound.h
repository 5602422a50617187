// Applies the decode thread budget (ZENDRA_CPU_DECODE_THREADS, trimmed) to the
// whole process once, from the CPU provider's initialisation.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "ep_cpu/scheduling/error.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// Validates ZENDRA_CPU_DECODE_PLACEMENT and ZENDRA_CPU_DECODE_AFFINITY; an
// invalid value is the only error (its text unchanged), and a later call
// validates again. The first call that passes validation then acts, once per
// process, when a positive budget b is set (capped at the CPU count):
//   - warns when b exceeds the allowed physical cores;
//   - unless ZENDRA_CPU_DECODE_AFFINITY is set, confines the calling thread
//     (and the threads it starts later) to b CPUs chosen by the placement;
//   - builds the general pool with b participants, workers named
//     "kelt-prefill-<i>", reporting on standard error whether it was built
//     or already existed.
// Every later call returns success at once.
SchedulingResult<void> try_bound_process_to_decode_budget();

// "kelt-prefill-<index>".
std::string prefill_worker_name(size_t index);

// The budget the process bound applies: min(override, n), else the trimmed
// number capped at n; none for unset, unparsable or 0.
std::optional<size_t> process_bound_budget(size_t override_value, const std::optional<std::string>& text, size_t n);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
