#include "ep_cpu/kernels/matmul/gemm.h"

#include <algorithm>

#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/kernels/general_loops.h"
#include "ep_cpu/kernels/matmul/gemm_generic.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"

namespace tarnel_ep_cpu::kernels::matmul {

tarnel_ep_api::Result<void> gemm_with_backend(CpuBackend backend, std::span<const float> a,
                                              std::span<const float> b, std::span<float> c, size_t M, size_t K,
                                              size_t N) {
  if (dispatch_ledger::enabled()) {
    dispatch_ledger::Observation o;
    o.threads = general_width();
    o.m = M;
    o.n = N;
    o.k = K;
    o.family = dispatch_ledger::kGemmF32;
    o.tier = dispatch_ledger::simd_tier();
    dispatch_ledger::record(o);
  }
  if (backend == CpuBackend::Generic) {
    gemm_generic(a, b, c, M, K, N);
    return {};
  }
  if (M == 0 || N == 0) return {};
  if (K == 0) {
    std::fill(c.begin(), c.end(), 0.0f);
  } else if (M == 1) {
    x86_sgemm::sgemm_simd_m1(a, b, c, K, N);
  } else {
    x86_sgemm::sgemm_simd_packed(a, b, c, M, K, N);
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::matmul
