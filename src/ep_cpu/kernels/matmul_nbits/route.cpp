#include "ep_cpu/kernels/matmul_nbits/route.h"

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/quant_gebp.h"
#include "ep_cpu/kernels/matmul_nbits/borrowed_int4.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ep_cpu/kernels/matmul_nbits/amx.h"
#include "ep_cpu/kernels/matmul_nbits/f32_route.h"
#include "ep_cpu/kernels/matmul_nbits/int2_gebp.h"
#include "ep_cpu/kernels/matmul_nbits/int4_direct.h"
#include "ep_cpu/kernels/matmul_nbits/int4_panels.h"
#include "ep_cpu/kernels/matmul_nbits/int8_repack.h"
#include "ep_cpu/kernels/matmul_nbits/nibble.h"
#include "ep_cpu/kernels/matmul_nbits/packed_nbits.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels.h"
#include "ep_cpu/kernels/matmul_nbits/u8_route.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

const char* route_name(Route r) {
  switch (r) {
    case Route::BorrowedInt4Gebp: return "borrowed 4-bit prefill GEBP";
    case Route::BorrowedInt4: return "borrowed 4-bit";
    case Route::Int2Gebp: return "2-bit prefill GEBP";
    case Route::PackedNBits: return "packed 2-bit";
    case Route::Int4Panels: return "int4 panels";
    case Route::Int4Direct: return "int4 direct dot";
    case Route::Nibble: return "nibble activation";
    case Route::Int8Repack: return "int8 repack";
    case Route::U8Panels: return "u8 panels";
    case Route::U8Prepack: return "u8 prepack";
    case Route::F32Dequantized: return "f32 dequantized";
  }
  return "?";
}

uint64_t int4_gebp_min_rows(const NBitsShape& s, bool wide_borrowed) {
  if (s.block_size % 32 != 0) return 1;
  // The eight-by-four kernels widen each code once for four activation rows
  // and beat the GEBP's packing in one pass; from 8 rows (two passes) the
  // GEBP is ahead on one thread and on eight (4096 x 4096, Zen 5, host time
  // / ours: eight threads 1.02 against 1.20, one 1.11 against 1.21, and 1.02
  // against 1.32 with zero points). From 5 to 7 rows they are level on eight
  // threads and the kernels ahead on one.
  if (wide_borrowed) return 8;
  // Larger weights amortise the GEBP's packing over fewer rows.
  return s.n * s.k < 8388610 ? 6 : 3;
}

uint64_t int2_gebp_min_rows(bool wide) {
  // The packed rows dequantize each code once per tile of rows and keep one
  // chain of additions per output; the GEBP dequantizes the weight once per
  // call and runs FMA tiles. Level at 10 rows with the sixteen-lane tiles
  // and at 6 with the eight-lane ones (4096 x 4096, block 32, Zen 5, packed
  // rows -> GEBP, eight threads / one thread: AVX-512 8 rows 0.37 -> 0.44 /
  // 3.0 -> 3.8 ms, 10 rows 0.56 -> 0.49 / 3.9 -> 3.9, 16 rows 1.10 -> 0.70
  // / 10.2 -> 6.0; AVX2 4 rows 0.49 -> 0.58 / 3.7 -> 4.6, 6 rows 0.63 ->
  // 0.63 / 5.1 -> 4.5, 8 rows 0.93 -> 0.79 / 7.6 -> 6.9).
  return wide ? 10 : 6;
}

Route select_route(const RouteFacts& f, bool (*int4_gebp_enabled)()) {
  const uint64_t bits = f.shape.bits;
  const bool level4 = f.accuracy_level == 4;
  // Levels 1 to 3 ask for float arithmetic at least as fine as theirs, which
  // the borrowed route's f32 sums are; the dequantized route reads an f32
  // weight eight times the size (4096 x 4096, one row, eight threads, Zen 5:
  // 0.46 against 0.16 ms).
  if (bits == 4 && f.accuracy_level < 4 && !f.g_idx && f.borrowable) {
    if (f.m >= int4_gebp_min_rows(f.shape, f.wide_borrowed) && f.simd_gemm && int4_gebp_enabled()) return Route::BorrowedInt4Gebp;
    return Route::BorrowedInt4;
  }
  // At level 4 the 2-bit codes take the int4 panels' integer dots, beside
  // their zero points, rather than the f32 dequantization of every code
  // (4096 x 4096, one row, one thread, Zen 5: 1.11 against 0.16 ms; the AVX2
  // tier 1.54 against 0.24, both with the codes held as 4-bit ones).
  if (bits == 2 && level4 && !f.g_idx && f.panels) return Route::Int4Panels;
  if (bits == 2 && !level4 && !f.g_idx && f.borrowable && f.simd_gemm && f.m >= int2_gebp_min_rows(f.wide_borrowed)) {
    return Route::Int2Gebp;
  }
  if (bits == 2 && !f.g_idx) return Route::PackedNBits;
  if (bits == 4 && level4 && !f.g_idx) {
    if (f.panels) return Route::Int4Panels;
    if (f.m == 1 && supports_int4_direct(f.tier, f.shape.block_size, f.zero_points)) return Route::Int4Direct;
    if (f.m <= 64 && !uses_vnni_int4_direct(f.tier) && f.have_avx2) return Route::Nibble;
    return Route::Int8Repack;
  }
  if (bits == 8 && !f.g_idx && f.u8_panels) return Route::U8Panels;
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

bool route_adds_bias(Route route) {
  return route == Route::BorrowedInt4Gebp || route == Route::BorrowedInt4 || route == Route::Int2Gebp;
}

Result<void> run_route(Route route, const RouteInput& r) {
  const uint64_t k = r.shape.k, n = r.shape.n, bits = r.shape.bits, bs = r.shape.block_size;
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
    case Route::Int2Gebp: {
      const std::optional<BorrowedWeight> w = borrow_weight(r.shape, *r.in.b, *r.in.scales, r.in.zero_points);
      if (!w) return std::unexpected(error("weight inputs cannot be read in place"));
      const Int2Weight weight(w->b, w->zero_points, bs, r.shape.k_blocks());
      matmul::x86_sgemm::quant_prefill_gebp(r.a, weight, w->scales, r.bias, r.result, r.m, k, n);
      return {};
    }
    case Route::PackedNBits: {
      const auto w = TARNEL_TRY(keep_form(
          r.cells.packed_nbits, r.weights_constant, n, [&] { return prepack_nbits_weight(r.shape, r.weights()); },
          numa_place_nbits));
      if (r.m == 1) {
        return with_decode_pool_lazy([&] { packed_nbits_output_row(r.a.first(k), *w, r.result, k, bits, bs, true); });
      }
      packed_nbits_gemm(r.a, *w, r.result, r.m, k, n, bits, bs);
      return {};
    }
    case Route::Int4Panels: {
      const auto w = TARNEL_TRY(keep_form(
          r.cells.int4_panels, r.weights_constant, n, [&] { return prepack_int4_panels(r.shape, r.weights()); },
          numa_place_panels));
      if (r.m == 1) return with_decode_pool([&] { int4_panel_matmul(r.a, *w, r.result, 1, k, n, r.tier); });
      int4_panel_matmul(r.a, *w, r.result, r.m, k, n, r.tier);
      return {};
    }
    case Route::Int4Direct: {
      const auto w = TARNEL_TRY(keep_form(
          r.cells.packed_int4, r.weights_constant, n, [&] { return prepack_int4_weight(r.shape, r.weights()); },
          numa_place_int4));
      return with_decode_pool([&] { int4_direct_route(r.a.first(k), *w, r.result, k, r.tier); });
    }
    case Route::Nibble: {
      const auto w = TARNEL_TRY(keep_form(
          r.cells.packed_nbits, r.weights_constant, n, [&] { return prepack_nbits_weight(r.shape, r.weights()); },
          numa_place_nbits));
      return with_decode_pool([&] { int4_nibble_route(r.a, *w, r.result, r.m, k, n, bs); });
    }
    case Route::Int8Repack: {
      const auto w = TARNEL_TRY(keep_form(
          r.cells.int8_weight, r.weights_constant, n, [&] { return prepack_int8_weight(r.shape, r.weights()); },
          numa_place_int8));
      if (r.m == 1) return with_decode_pool([&] { int8_matmul(r.a, *w, r.result, 1, k, n, bs, r.tier); });
      if (amx::amx_path_applies(r.m, bs, has_isa(IsaTier::Amx))) {
        amx::int8_matmul_amx(r.a, *w, r.result, k, n, bs);
      } else {
        int8_matmul(r.a, *w, r.result, r.m, k, n, bs, r.tier);
      }
      return {};
    }
    case Route::U8Panels: {
      const auto w = TARNEL_TRY(keep_form(
          r.cells.u8_panels, r.weights_constant, n, [&] { return prepack_u8_panels(r.shape, r.weights()); },
          numa_place_u8_panels));
      if (r.m == 1) return with_decode_pool([&] { u8_panel_matmul(r.a, *w, r.result, 1, k, n); });
      u8_panel_matmul(r.a, *w, r.result, r.m, k, n);
      return {};
    }
    case Route::U8Prepack: {
      const auto w = TARNEL_TRY(keep_form(
          r.cells.packed_u8, r.weights_constant, n, [&] { return prepack_u8_weight(r.shape, r.weights()); },
          numa_place_u8));
      const bool int16 = eight_bit_int16_activation() && r.accuracy_level >= 2;
      return with_decode_pool([&] { u8_prepack_route(int16, r.a.first(k), r.result, k, bs, *w); });
    }
    case Route::F32Dequantized:
      return f32_dequantized_route(r);
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
