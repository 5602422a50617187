#include "ep_cpu/kernels/matmul_nbits/f32_route.h"

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/quant_gebp.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul_nbits/gemv_nk.h"
#include "ep_cpu/kernels/matmul_nbits/mm_profile.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

// The N x K weight: the kept one for constant weights (built and timed on
// first use), else one built for this execution. Only builds that serve
// several executions, or the several-rows path, are timed.
Result<FormRef<PackedArray<float>>> weight_nk(const RouteInput& r, bool time_every_build) {
  auto build = [&] {
    auto once = [&] { return dequantize_weight(r.shape, r.weights(), Orientation::NK); };
    if (!r.weights_constant && !time_every_build) return once();
    return mm_profile::timed("dequant-nk", nbits_weight_bytes(r.shape), once);
  };
  return keep_form(r.cells.dequantized_nk, r.weights_constant, r.shape.n, build, numa_place_nk);
}

Result<void> one_row(const RouteInput& r) {
  const FormRef<PackedArray<float>> w = TARNEL_TRY(weight_nk(r, false));
  const float* wp = w->data();
  const float* x = r.a.data();
  const size_t k = r.shape.k;
  return with_decode_pool_lazy([&] {
    const RowDispatch d{DispatchOrder::SplitFirst, k, true, 0};
    parallel_output_rows_repeated(r.result.first(r.shape.n), d,
                                  [&](size_t first, std::span<float> out) { gemv_nk_rows(wp, x, k, first, out); });
  });
}

}  // namespace

Result<bool> try_prefill_nk_nt(const RouteInput& r) {
  if (CpuBackend::auto_detect() != CpuBackend::Simd) return false;
  const FormRef<PackedArray<float>> w = TARNEL_TRY(weight_nk(r, true));
  if (r.m != 0) {
    matmul::x86_sgemm::sgemm_simd_nt_packed(r.a, std::span<const float>(w->data(), w->size()), r.result, r.m,
                                            r.shape.k, r.shape.n);
  }
  return true;
}

bool try_int8_prefill_gebp(const RouteInput& r) {
  if (r.shape.bits != 8 || r.in.g_idx != nullptr || r.m < 2) return false;
  if (!has_isa(IsaTier::Avx2) || !int8_prefill_gebp_enabled()) return false;
  const std::optional<BorrowedWeight> bw = borrow_weight(r.shape, *r.in.b, *r.in.scales, r.in.zero_points);
  if (!bw) return false;
  const matmul::x86_sgemm::Int8Weight weight(bw->b, bw->zero_points, r.shape.block_size, r.shape.k_blocks());
  matmul::x86_sgemm::quant_prefill_gebp(r.a, weight, bw->scales, std::nullopt, r.result, r.m, r.shape.k, r.shape.n);
  return true;
}

Result<void> f32_dequantized_route(const RouteInput& r) {
  if (r.m == 1) return one_row(r);
  // The in-place GEBP goes first for 8-bit weights whether or not they are
  // constant: it needs no copy of the weight, where the panel path would keep
  // an f32 one four times the size of B beside it.
  if (try_int8_prefill_gebp(r)) return {};
  if (TARNEL_TRY(try_prefill_nk_nt(r))) return {};
  PackedArray<float> w = TARNEL_TRY(mm_profile::timed("dequant-kn", nbits_weight_bytes(r.shape), [&] {
    return dequantize_weight(r.shape, r.weights(), Orientation::KN);
  }));
  return matmul::gemm_with_backend(CpuBackend::auto_detect(), r.a, std::span<const float>(w.data(), w.size()),
                                   r.result, r.m, r.shape.k, r.shape.n);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
