/*
 * Multiplies one f32 row by a matrix of 16-bit floats that is handed to the kernels as stored.
 * try_half_decode_gemv tests whether the route applies, gets A as f32 from the prepack and calls
 * the dispatcher, which picks a kernel by the weight's layout and may swap in the prepack's
 * transposed copy. An empty optional means the route does not apply; an error means that B or the
 * dense A failed.
 */
#include "ep_cpu/kernels/matmul/decode_gemv.h"

#include "ep_cpu/kernels/matmul/half_gemv.h"
#include "ep_cpu/kernels/matmul/half_switch.h"
#include "ep_cpu/kernels/matmul/weight_transpose.h"
#include "ir/try.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu::kernels::matmul {

using tarnel_ir::DataType;

bool half_decode_gemv_enabled() {
  // Initialized on the first call, so a later change of the variable has no effect in this
  // process.
  static const bool enabled = read_route_switch(tarnel_ir::env::kMmHalfGemv);
  return enabled;
}

void half_decode_gemv_dispatch(DataType type, const MatMulPrepack& prepack, const tarnel_ep_api::TensorView& w_view,
                               std::span<const float> x, std::span<const uint16_t> w, std::span<float> out, size_t K,
                               size_t N, bool w_is_nk) {
  if (w_is_nk) {
    half_gemv::gemv_half_nk(type, x, w, out, K, N);
    return;
  }
  size_t kn = 0;
  // The overflow test fills kn and must come before the comparisons that use it; kn <= w.size() is
  // what permits w.first(kn) below.
  const bool cacheable = prepack.is_constant(1) && w_view.dtype == type && w_view.is_contiguous() &&
                         weight_transpose::WEIGHT_TRANSPOSE_CACHE_ENABLED.load(std::memory_order_relaxed) &&
                         !__builtin_mul_overflow(K, N, &kn) && kn == w_view.numel() && kn <= w.size();
  if (cacheable) {
    // Both types arrive as uint16_t, so the tag carries what the span cannot show.
    const uint16_t tag = type == DataType::BFloat16 ? 1 : 0;
    if (auto wt = prepack.transposed_b_half(w.first(kn), K, N, tag)) {
      half_gemv::gemv_half_nk(type, x, *wt, out, K, N);
      return;
    }
  }
  half_gemv::gemv_half_kn_all(type, x, w, out, K, N);
}

tarnel_ep_api::Result<std::optional<std::vector<float>>> try_half_decode_gemv(const MatMulPrepack& prepack,
                                                                              const tarnel_ep_api::TensorView& a,
                                                                              const tarnel_ep_api::TensorView& b,
                                                                              const MatMulGeometry& g) {
  if (g.m != 1 || g.batch_count() > 1) return std::nullopt;
  if (g.b_rank != 2) return std::nullopt;
  uint64_t kn = 0;
  if (!b.is_contiguous() || __builtin_mul_overflow(g.k, g.n, &kn) || b.numel() != kn) return std::nullopt;
  if (!half_decode_gemv_enabled()) return std::nullopt;
  const DataType t = a.dtype;
  if (b.dtype != t || (t != DataType::Float16 && t != DataType::BFloat16)) return std::nullopt;
  if (!half_gemv::simd_available(t)) return std::nullopt;
  // Checked after the tests of shape, switch and type, so that a bad B is reported only once those
  // have passed, and before its data is read.
  TARNEL_TRY(b.validate());
  const DenseF32 x = TARNEL_TRY(prepack.dense(0, a));
  if (x.size() != g.k) return std::nullopt;
  std::vector<float> out(g.n, 0.0f);
  half_decode_gemv_dispatch(t, prepack, b, x.span(), {b.typed<uint16_t>(), kn}, out, g.k, g.n, false);
  return out;
}

}  // namespace tarnel_ep_cpu::kernels::matmul
