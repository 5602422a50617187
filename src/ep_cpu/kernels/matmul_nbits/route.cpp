#include "ep_cpu/kernels/matmul_nbits/route.h"

#include "ep_cpu/kernels/matmul/quant_gebp.h"
#include "ep_cpu/kernels/matmul_nbits/borrowed_int4.h"
#include "ep_cpu/kernels/matmul_nbits/decode_pool.h"
#include "ep_cpu/kernels/matmul_nbits/f32_route.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

const char* route_name(Route r) {
  switch (r) {
    case Route::BorrowedInt4Gebp: return "borrowed 4-bit prefill GEBP";
    case Route::BorrowedInt4: return "borrowed 4-bit";
    case Route::PackedNBits: return "packed 2-bit";
    case Route::Int4Direct: return "int4 direct dot";
    case Route::Nibble: return "nibble activation";
    case Route::Int8Repack: return "int8 repack";
    case Route::U8Prepack: return "u8 prepack";
    case Route::F32Dequantized: return "f32 dequantized";
  }
  return "?";
}

uint64_t int4_gebp_min_rows(const NBitsShape& s) {
  if (s.block_size % 32 != 0) return 1;
  // Larger weights amortise the GEBP's packing over fewer rows.
  return s.n * s.k < 8388610 ? 6 : 3;
}

Route select_route(const RouteFacts& f, bool (*int4_gebp_enabled)()) {
  const uint64_t bits = f.shape.bits;
  const bool level4 = f.accuracy_level == 4;
  if (bits == 4 && f.accuracy_level == 0 && !f.g_idx && f.borrowable) {
    if (f.m >= int4_gebp_min_rows(f.shape) && f.simd_gemm && int4_gebp_enabled()) return Route::BorrowedInt4Gebp;
    return Route::BorrowedInt4;
  }
  if (bits == 2 && !f.g_idx) return Route::PackedNBits;
  if (bits == 4 && level4 && !f.g_idx) {
    if (f.m == 1 && supports_int4_direct(f.tier, f.shape.block_size, f.zero_points)) return Route::Int4Direct;
    if (f.m <= 64 && !uses_vnni_int4_direct(f.tier) && f.have_avx2) return Route::Nibble;
    return Route::Int8Repack;
  }
  if (bits == 8 && f.m == 1 && !f.g_idx) return Route::U8Prepack;
  return Route::F32Dequantized;
}

std::optional<std::span<const uint8_t>> contiguous_host_slice(const TensorView& view) {
  if (view.backing.kind != tarnel_ep_api::TensorBacking::Kind::Host || !view.is_contiguous()) return std::nullopt;
  if (view.data == nullptr) return std::nullopt;
  return std::span<const uint8_t>(view.bytes(), view.byte_size());
}

std::optional<BorrowedWeight> borrow_weight(const NBitsShape& s, const TensorView& b, const TensorView& scales,
                                            const TensorView* zero_points) {
  const auto codes = contiguous_host_slice(b);
  const auto sc = borrowed_scales(scales);
  if (!codes || !sc) return std::nullopt;
  const uint64_t blocks = s.n * s.k_blocks();
  if (codes->size() < blocks * s.blob_size() || sc->len < blocks) return std::nullopt;
  BorrowedWeight w{*codes, *sc, std::nullopt};
  if (zero_points) {
    w.zero_points = contiguous_host_slice(*zero_points);
    if (!w.zero_points || w.zero_points->size() < s.n * s.zp_row_bytes()) return std::nullopt;
  }
  return w;
}

bool route_adds_bias(Route route) { return route == Route::BorrowedInt4Gebp || route == Route::BorrowedInt4; }

Result<void> run_route(Route route, const RouteInput& r) {
  switch (route) {
    case Route::BorrowedInt4Gebp:
    case Route::BorrowedInt4: {
      const std::optional<BorrowedWeight> w = borrow_weight(r.shape, *r.in.b, *r.in.scales, r.in.zero_points);
      if (!w) return std::unexpected(error("weight inputs cannot be read in place"));
      if (route == Route::BorrowedInt4Gebp) {
        const matmul::x86_sgemm::Int4Weight weight(w->b, w->zero_points, r.shape.block_size, r.shape.k_blocks());
        matmul::x86_sgemm::quant_prefill_gebp(r.a, weight, w->scales, r.bias, r.result, r.m, r.shape.k, r.shape.n);
        return {};
      }
      const BorrowedInt4Operands op{r.a,    w->b,      w->scales, w->zero_points,     r.bias, r.result,
                                    r.m,    r.shape.k, r.shape.n, r.shape.block_size, r.tier};
      if (r.m == 1) return with_decode_pool_lazy([&] { borrowed_int4_route(op); });
      return with_decode_pool([&] { borrowed_int4_route(op); });
    }
    case Route::PackedNBits:
    case Route::Int4Direct:
    case Route::Nibble:
    case Route::Int8Repack:
    case Route::U8Prepack:
      // The integer routes are not built yet; the f32 route computes every
      // weight they would take.
    case Route::F32Dequantized:
      return f32_dequantized_route(r);
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
