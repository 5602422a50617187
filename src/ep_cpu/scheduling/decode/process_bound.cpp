/*
 * Applies one decode budget to the process in three steps: resolve the number, narrow the calling
 * thread's CPU mask, then build the global general pool. The mask comes before the pool so that
 * threads started from here afterwards inherit it. Only a rejected configuration is returned as an
 * error; a mask that cannot be set or a pool that already exists is reported on standard error and
 * the call still succeeds.
 */
#include "ep_cpu/scheduling/decode/process_bound.h"

#include <algorithm>

#include "ep_cpu/scheduling/decode/affinity.h"
#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ep_cpu/scheduling/pools/decode_budget.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/topology/core_topology.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/env.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

using tarnel_ir::cat;

std::string prefill_worker_name(size_t index) { return cat("kelt-prefill-", index); }

std::optional<size_t> process_bound_budget(size_t override_value, const std::optional<std::string>& text, size_t n) {
  // Zero means no override. With n = 8, an override of 12 gives 8 whatever the text says; without
  // an override, " 6 " gives 6 and "0" gives none.
  if (override_value != 0) return std::min(override_value, n);
  if (!text) return std::nullopt;
  // The one reading of the variable that trims it (the pools' readings do not).
  auto k = tarnel_ir::env::parse_unsigned_trimmed(*text);
  if (!k || *k == 0) return std::nullopt;
  return std::min(static_cast<size_t>(*k), n);
}

std::expected<void, std::string> try_bound_process_to_decode_budget() {
  static diagnostics::Latch bound;
  if (auto valid = decode_affinity::validate_scheduler_configuration(); !valid) return valid;
  // Taken only after validation, so a rejected configuration does not use up the one attempt. It
  // is taken before the budget is read, though: a first call without a budget ends the matter for
  // the process.
  if (!bound.take()) return {};

  auto budget = process_bound_budget(decode_threads_override.load(std::memory_order_relaxed),
                                     tarnel_ir::env::text(kDecodeThreadsVar), system_files::available_parallelism());
  if (!budget) return {};
  const size_t b = *budget;

  // Only warns: with b = 16 and 8 physical cores, the steps below still use 16. An unknown or zero
  // core count skips the check.
  if (auto p = core_topology::allowed_physical_cores(); p && *p != 0 && b > *p) {
    diagnostics::write_line(cat("zendra: CPU decode budget ", b, " exceeds the ", *p,
                                " physical cores available to this process; the surplus workers are SMT siblings "
                                "that contend rather than add throughput, and they cost both CPU per inference and a "
                                "larger one-off pool construction. Consider ",
                                kDecodeThreadsVar, "=", *p, " unless a measurement on this host says otherwise"));
  }

  auto affinity = tarnel_ir::env::text(decode_affinity::kAffinityVar);
  // A value of blanks counts as unset and falls through to the automatic choice of CPUs.
  if (affinity && !tarnel_ir::env::trim(*affinity).empty()) {
    diagnostics::write_line(cat("zendra: CPU decode budget ", b,
                                " bounds the general thread pool used for prefill and matrix work; process CPU "
                                "affinity is left to the explicit ZENDRA_CPU_DECODE_AFFINITY setting"));
  } else if (auto cpus = decode_affinity::select_budget_cpus(b)) {
    if (auto set = decode_affinity::set_current_thread_affinity(*cpus); set) {
      diagnostics::write_line(cat("zendra: CPU decode budget ", b, " confined the process to ", cpus->size(), " CPUs ",
                                  tarnel_ir::list_text(*cpus),
                                  " (prefill, matrix and decode work stay off the rest of the machine)"));
    } else {
      diagnostics::write_line(cat("zendra: CPU decode budget ", b, ": could not apply process CPU affinity (",
                                  set.error(), "); the general thread pool thread-count bound still applies"));
    }
  }

  // Runs whatever became of the affinity step, since the thread count limits the pool even without
  // a mask.
  if (auto built = general_pool::build_global(b, prefill_worker_name); built) {
    diagnostics::write_line(cat("zendra: CPU decode budget ", b,
                                " bounded the global general thread pool (prefill and matrix parallelism capped at ",
                                b, " workers)"));
  } else {
    diagnostics::write_line(cat("zendra: CPU decode budget ", b,
                                ": the global general thread pool was already built and cannot be resized (",
                                built.error(),
                                "); set the budget before the first inference to bound prefill and matrix "
                                "parallelism"));
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
