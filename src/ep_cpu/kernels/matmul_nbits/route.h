// Which computation route one MatMulNBits execution takes, and what every
// route is handed. The first route whose guard holds runs:
//   1. borrowed 4-bit affine (4 bits, accuracy level 0 to 3, no g_idx, B, scales
//      and zero points readable in place), as the prefill GEBP from a few
//      rows up on AVX2+FMA hosts (from 8 rows with AVX-512)
//      (ZENDRA_CPU_MM_INT4_GEBP), else its own decode, n-block or prefill
//      body;
//   2. 2-bit prefill GEBP (2 bits, accuracy level 0 to 3, no g_idx, read in
//      place, AVX2+FMA) from int2_gebp_min_rows rows, its f32 sums those of
//      the 4-bit GEBP for the same dequantized values; then packed 2-bit (2
//      bits, no g_idx), unless the panels take it at level 4;
//   3. int4 panels (4 bits, or 2 bits before route 2, level 4, no g_idx,
//      block up to 2048, AVX2 or better); measured faster than routes 4 to 6 on every tier, one row
//      and many, AMX tiles included (which repack the weight on every call);
//   4. int4 direct dot (4 bits, level 4, one row, no g_idx, no zero points,
//      block 32, a VNNI tier);
//   5. nibble activation (4 bits, level 4, no g_idx, up to 64 rows, no VNNI);
//   6. int8 repack (4 bits, level 4, no g_idx);
//   7. u8 panels (8 bits, no g_idx, the u8 prepack route's 16-bit path,
//      AVX-512BW, or AVX2 with 16-bit activation groups a multiple of 16,
//      whole blocks), one row and many, with the bits of the u8 prepack
//      route's portable body;
//   8. u8 prepack (8 bits, one row, no g_idx);
//   9. f32 dequantized: everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ep_api/error.h"
#include "ep_cpu/kernels/matmul/borrowed_scales.h"
#include "ep_cpu/kernels/matmul_nbits/format.h"
#include "ep_cpu/kernels/matmul_nbits/operands.h"
#include "ep_cpu/kernels/matmul_nbits/prepack.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

enum class Route : uint8_t {
  BorrowedInt4Gebp,
  BorrowedInt4,
  Int2Gebp,
  PackedNBits,
  Int4Panels,
  Int4Direct,
  Nibble,
  Int8Repack,
  U8Panels,
  U8Prepack,
  F32Dequantized,
};

const char* route_name(Route r);

// What the guards read.
struct RouteFacts {
  NBitsShape shape;
  int64_t accuracy_level = 0;
  uint64_t m = 0;
  bool g_idx = false;
  bool zero_points = false;
  // B contiguous host bytes, scales borrowable, zero points absent or
  // contiguous host bytes.
  bool borrowable = false;
  DotKernel tier = DotKernel::Scalar;
  bool simd_gemm = false;   // AVX2 and FMA
  // AVX-512: the borrowed route's eight-row kernels, the packed rows'
  // sixteen-lane tiles.
  bool wide_borrowed = false;
  bool have_avx2 = false;   // the nibble route's processor need
  bool panels = false;      // int4_panels_apply(block_size)
  bool u8_panels = false;   // u8_panels_apply(shape, accuracy_level)
};

// The route by the guards above; the GEBP switch is asked only when the
// borrowed route is otherwise chosen and the GEBP could apply.
Route select_route(const RouteFacts& f, bool (*int4_gebp_enabled)() = &int4_prefill_gebp_enabled);

// The rows from which the borrowed route hands a prefill to the GEBP: 1 for
// block sizes that are not a multiple of 32, else 8 with the borrowed
// route's eight-row kernels, else 6 below 2^23 + 2 weights and 3 from there.
uint64_t int4_gebp_min_rows(const NBitsShape& s, bool wide_borrowed);

// The rows from which a 2-bit weight at accuracy levels 0 to 3 takes the
// GEBP: 10 with the packed rows' sixteen-lane tiles (AVX-512), else 6.
uint64_t int2_gebp_min_rows(bool wide);

// The bytes of a contiguous host view in place (data plus byte offset, its
// storage bytes); none for any other view.
std::optional<std::span<const uint8_t>> contiguous_host_slice(const TensorView& view);

// Everything a route computes from. The result holds M x N values (Y's
// memory, or the kernel's buffer) and is written whole by the route.
struct RouteInput {
  const NBitsShape& shape;
  int64_t accuracy_level;
  PrepackCells& cells;
  const Operands& in;
  std::span<const float> a;                    // M x K
  std::optional<std::span<const float>> bias;  // N
  std::span<float> result;                     // M x N
  DotKernel tier;
  bool weights_constant;
  uint64_t m;

  WeightViews weights() const { return {in.b, in.scales, in.zero_points, in.g_idx}; }
};

// B, scales and zero points read in place (route 1, the int8 GEBP); none
// when one of them cannot be, or holds fewer values than the shape needs.
struct BorrowedWeight {
  std::span<const uint8_t> b;
  BorrowedScales scales;
  std::optional<std::span<const uint8_t>> zero_points;
};
std::optional<BorrowedWeight> borrow_weight(const NBitsShape& s, const TensorView& b, const TensorView& scales,
                                            const TensorView* zero_points);

// Runs the route into r.result; the bias is added by the borrowed routes
// only (the caller adds it for the others).
Result<void> run_route(Route route, const RouteInput& r);
// Whether run_route adds the bias itself.
bool route_adds_bias(Route route);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
