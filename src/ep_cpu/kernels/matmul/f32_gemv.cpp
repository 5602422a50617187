/*
 * Multiplies one activation row by a weight stored in column panels and splits whole panels over
 * the pool. Checks and the ledger entry come first, then the empty shapes, then the parallel loop.
 * Each task passes a disjoint panel range to one kernel, picked once per process by ISA, so tasks
 * write separate parts of c and share no state.
 */
#include "ep_cpu/kernels/matmul/f32_gemv.h"

#include <algorithm>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/f32_gemv_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::f32_gemv {

namespace {

using Panels = void (*)(const float*, const float*, float*, size_t, size_t, size_t);

Panels panels_kernel() {
  static const Panels run = has_isa(IsaTier::Avx512) ? avx512::panels : avx2::panels;
  return run;
}

}  // namespace

void gemv_panels(std::span<const float> a, std::span<const float> panels, std::span<float> c, size_t K, size_t N) {
  namespace xs = x86_sgemm;
  if (N % xs::kBPanelCols != 0 || a.size() < K || panels.size() < checked_mul(K, N) || c.size() < N) {
    tarnel_ir::fault(tarnel_ir::cat("f32_gemv: single row of ", K, " by ", N, " on ", a.size(), ", ", panels.size(),
                                    ", ", c.size(), " values"));
  }
  if (dispatch_ledger::enabled()) {
    dispatch_ledger::Observation o;
    o.threads = general_width();
    o.m = 1;
    o.n = N;
    o.k = K;
    o.family = dispatch_ledger::kGemmF32;
    o.tier = dispatch_ledger::simd_tier();
    dispatch_ledger::record(o);
  }
  // With no columns, units and share would both be zero, and the task count below would divide by
  // zero.
  if (N == 0) return;
  if (K == 0) {
    std::fill_n(c.data(), N, 0.0f);
    return;
  }
  const Panels run = panels_kernel();
  const size_t units = N / xs::kBPanelCols;
  const bool serial = checked_mul(K, N) < xs::kM1SerialBytes / sizeof(float);
  // Rounding up leaves the last task short: 10 panels on 4 threads give shares of 3, 3, 3 and 1.
  const size_t share = serial ? units : ceil_div(units, std::min(general_width(), units));
  general_for_fixed(ceil_div(units, share), [&](size_t i) {
    const size_t lo = i * share;
    run(a.data(), panels.data(), c.data(), K, lo, std::min(units, lo + share) - lo);
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul::f32_gemv
