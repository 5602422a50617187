#include "ep_cpu/kernels/matmul_nbits/borrowed_int4.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/borrowed_int4_isa.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/pools/task_pool.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

// The route's fixed sizes.
struct Geometry {
  size_t k, n, block_size, nb, row_bytes, zp_row_bytes;
  explicit Geometry(const BorrowedInt4Operands& op)
      : k(op.k),
        n(op.n),
        block_size(op.block_size),
        nb(op.k / op.block_size + (op.k % op.block_size != 0)),
        row_bytes(nb * op.block_size / 2),
        zp_row_bytes((nb + 1) / 2) {}
};

void require(bool ok, const char* what) {
  if (!ok) tarnel_ir::fault(tarnel_ir::cat("borrowed 4-bit route: ", what, " is shorter than its shape"));
}

void check_operands(const BorrowedInt4Operands& op, const Geometry& g) {
  if (op.k == 0 || op.n == 0 || op.block_size == 0) {
    tarnel_ir::fault("borrowed 4-bit route: K, N and block size must be positive");
  }
  require(op.b.size() >= g.n * g.row_bytes, "B");
  require(op.scales.len >= g.n * g.nb, "scales");
  require(!op.zero_points || op.zero_points->size() >= g.n * g.zp_row_bytes, "zero points");
  require(!op.bias || op.bias->size() >= g.n, "bias");
}

// Scales [first, first + count) widened to f32, in bulk.
void widen_scales(const BorrowedScales& s, size_t first, size_t count, float* dst) {
  if (first + count > s.len) {
    tarnel_ir::fault(tarnel_ir::cat("index out of range: the len is ", s.len, " but the index is ", first + count - 1));
  }
  switch (s.kind) {
    case BorrowedScales::Kind::F32:
      std::memcpy(dst, static_cast<const float*>(s.data) + first, count * sizeof(float));
      return;
    case BorrowedScales::Kind::F16: {
      const auto* src = static_cast<const tarnel_ir::f16*>(s.data) + first;
      if (has_isa(IsaTier::Avx2)) {
        dtype::f16c::widen(src, count, dst);
      } else {
        for (size_t i = 0; i < count; ++i) dst[i] = src[i].to_f32();
      }
      return;
    }
    case BorrowedScales::Kind::Bf16: {
      const auto* src = static_cast<const tarnel_ir::bf16*>(s.data) + first;
      if (has_isa(IsaTier::Avx2)) {
        dtype::bf16x::widen_quieting(src, count, dst);
      } else {
        for (size_t i = 0; i < count; ++i) dst[i] = src[i].to_f32();
      }
      return;
    }
  }
}

uint32_t zero_point(const BorrowedInt4Operands& op, const Geometry& g, size_t n, size_t b) {
  if (!op.zero_points) return 8;
  const uint8_t byte = (*op.zero_points)[n * g.zp_row_bytes + b / 2];
  return b % 2 == 0 ? byte & 0x0F : byte >> 4;
}

const uint8_t* zero_point_row(const BorrowedInt4Operands& op, const Geometry& g, size_t n) {
  return op.zero_points ? op.zero_points->data() + n * g.zp_row_bytes : nullptr;
}

// Output rows [first, first + out.size()) of one activation row, one at a time.
void decode_rows(const BorrowedInt4Operands& op, const Geometry& g, const float* x, const float* sums, bool simd,
                 size_t first, std::span<float> out) {
  const bool aligned = g.block_size % 32 == 0;
  const DotKernel tier = runnable_tier(op.tier);
  const bool vector = simd && aligned && tier != DotKernel::Scalar && has_isa(IsaTier::Avx2);
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t n = first + i;
    const uint8_t* row = op.b.data() + n * g.row_bytes;
    float acc = op.bias ? (*op.bias)[n] : 0.0f;
    for (size_t b = 0; b < g.nb; ++b) {
      const size_t start = b * g.block_size;
      const size_t valid = std::min(g.block_size, g.k - start);
      const uint8_t* codes = row + start / 2;
      float dot;
      if (vector && valid == g.block_size) {
        dot = tier == DotKernel::Avx512Vnni ? avx512::borrowed_int4_block_dot(x + start, valid, codes)
                                            : avx2::borrowed_int4_block_dot(x + start, valid, codes);
      } else {
        dot = borrowed_int4_scalar_dot(x + start, valid, codes);
      }
      const float scale = op.scales.get(n * g.nb + b);
      const float zs = static_cast<float>(zero_point(op, g, n, b)) * sums[b];
      const float centred = dot - zs;
      const float term = centred * scale;
      acc = acc + term;
    }
    out[i] = acc;
  }
}

// The codes, scales and zero points of weight rows [first, first + count)
// (count up to 8), the scales and zero points laid out block by block, eight
// rows wide, in `scales` and `zps` (8 x nb each; zps unused without zero
// points). `row_scales` holds 8 x nb values of scratch for scales that are
// not f32. The layout is transposed in vector registers: one value at a time
// it cost a fifth of the kernel's time at one activation row. AVX-512 only:
// the AVX2 kernels read the rows' own arrays.
Int4RowGroup8 group8(const BorrowedInt4Operands& op, const Geometry& g, size_t first, size_t count, float* row_scales,
                     float* scales, float* zps) {
  Int4RowGroup8 rows;
  rows.count = count;
  const uint8_t* zero_rows[8] = {};
  for (size_t w = 0; w < count; ++w) {
    const size_t n = first + w;
    rows.codes[w] = op.b.data() + n * g.row_bytes;
    zero_rows[w] = zero_point_row(op, g, n);
    rows.bias[w] = op.bias ? (*op.bias)[n] : 0.0f;
  }
  const float* src = nullptr;
  if (op.scales.kind == BorrowedScales::Kind::F32) {
    // check_operands saw N x nb scales.
    src = static_cast<const float*>(op.scales.data) + first * g.nb;
  } else {
    widen_scales(op.scales, first * g.nb, count * g.nb, row_scales);
    src = row_scales;
  }
  avx512::interleave_scales8(src, g.nb, count, g.nb, scales);
  if (op.zero_points) avx512::interleave_zero_points8(zero_rows, count, g.nb, zps);
  rows.scales = scales;
  rows.zero_points = op.zero_points ? zps : nullptr;
  return rows;
}

// The cache lines of bytes [first, first + count) of `base`, element size
// `size`, from the line holding the first.
Int4RowGroup8::Ahead lines_of(const void* base, size_t first, size_t count, size_t size = 1) {
  const auto begin = reinterpret_cast<uintptr_t>(base) + first * size;
  const uintptr_t line = begin & ~uintptr_t{63};
  return {reinterpret_cast<const uint8_t*>(line), (begin + count * size - line + 63) / 64};
}

Int4RowGroup8::Ahead lines_of(const BorrowedScales& s, size_t first, size_t count) {
  return lines_of(s.data, first, count, s.kind == BorrowedScales::Kind::F32 ? 4 : 2);
}

// Output rows in groups of eight weight rows from their block-by-block
// tables on AVX-512; on AVX2 four at a time from the rows' own arrays, which
// that kernel stages block by block itself (the same bits either way).
void nblock_rows(const BorrowedInt4Operands& op, const Geometry& g, const float* x, const float* sums, size_t first,
                 std::span<float> out) {
  AlignedBuffer<float> row_scales(8 * g.nb, AlignedBuffer<float>::Init::Uninit);
  if (!has_isa(IsaTier::Avx512)) {
    for (size_t i = 0; i < out.size(); i += 4) {
      Int4RowGroup rows;
      rows.count = std::min<size_t>(4, out.size() - i);
      const size_t n0 = first + i;
      const float* src = nullptr;
      if (op.scales.kind == BorrowedScales::Kind::F32) {
        // check_operands saw N x nb scales.
        src = static_cast<const float*>(op.scales.data) + n0 * g.nb;
      } else {
        widen_scales(op.scales, n0 * g.nb, rows.count * g.nb, row_scales.data());
        src = row_scales.data();
      }
      for (size_t w = 0; w < rows.count; ++w) {
        rows.codes[w] = op.b.data() + (n0 + w) * g.row_bytes;
        rows.scales[w] = src + w * g.nb;
        rows.zero_points[w] = zero_point_row(op, g, n0 + w);
        rows.bias[w] = op.bias ? (*op.bias)[n0 + w] : 0.0f;
      }
      avx2::borrowed_int4_nblock4(rows, x, sums, g.k, g.block_size, out.data() + i);
    }
    return;
  }
  AlignedBuffer<float> scales(8 * g.nb), zps(op.zero_points ? 8 * g.nb : 0);
  for (size_t i = 0; i < out.size(); i += 8) {
    Int4RowGroup8 rows =
        group8(op, g, first + i, std::min<size_t>(8, out.size() - i), row_scales.data(), scales.data(), zps.data());
    if (i + 8 < out.size()) {
      const size_t next = first + i + 8, count = std::min<size_t>(8, out.size() - i - 8);
      rows.ahead[0] = lines_of(op.scales, next * g.nb, count * g.nb);
      if (op.zero_points) {
        rows.ahead[1] = lines_of(op.zero_points->data(), next * g.zp_row_bytes, count * g.zp_row_bytes);
      }
    }
    avx512::borrowed_int4_nblock8(rows, x, sums, g.k, g.block_size, out.data() + i);
  }
}

// Decode and n-block: activation rows one after another, the outputs of each
// through the decode row dispatch.
void row_by_row(const BorrowedInt4Operands& op, const Geometry& g, BorrowedBody body, bool simd) {
  const size_t rows = std::min(op.a.size() / g.k, op.out.size() / g.n);
  const RowDispatch d{DispatchOrder::ScopeFirst, g.k, true, op.m};
  for (size_t m = 0; m < rows; ++m) {
    const float* x = op.a.data() + m * g.k;
    const std::vector<float> sums = activation_block_sums(std::span<const float>(x, g.k), g.block_size);
    std::span<float> out = op.out.subspan(m * g.n, g.n);
    if (body == BorrowedBody::NBlock) {
      parallel_output_rows_repeated(
          out, d, [&](size_t first, std::span<float> part) { nblock_rows(op, g, x, sums.data(), first, part); });
    } else {
      parallel_output_rows_repeated(out, d, [&](size_t first, std::span<float> part) {
        decode_rows(op, g, x, sums.data(), simd, first, part);
      });
    }
  }
}

// Activation rows [m, m + 4), fewer at the end, and their block sums: the
// rows one call of a four-row kernel takes. Returns how many.
size_t row_quad(const BorrowedInt4Operands& op, const Geometry& g, const std::vector<float>& sums, size_t m,
                const float* (&x)[4], const float* (&s)[4]) {
  const size_t r = std::min<size_t>(4, op.m - m);
  for (size_t i = 0; i < r; ++i) {
    x[i] = op.a.data() + (m + i) * g.k;
    s[i] = sums.data() + (m + i) * g.nb;
  }
  return r;
}

// Output columns [c0, c1) of every activation row on AVX-512: eight weight
// rows by four activation rows at a time, the weight rows of a tile (about
// 128 KB of codes) staying in the core's caches while every activation row
// passes over them.
void prefill_columns8(const BorrowedInt4Operands& op, const Geometry& g, const std::vector<float>& sums, size_t c0,
                      size_t c1) {
  const size_t tile = std::clamp<size_t>(131072 / g.row_bytes / 8 * 8, 8, 64);
  const size_t groups = tile / 8;
  AlignedBuffer<float> row_scales(8 * g.nb, AlignedBuffer<float>::Init::Uninit);
  AlignedBuffer<float> scales(groups * 8 * g.nb), zps(op.zero_points ? groups * 8 * g.nb : 0);
  Int4RowGroup8 rows[8];
  for (size_t t0 = c0; t0 < c1; t0 += tile) {
    const size_t t1 = std::min(c1, t0 + tile);
    size_t count = 0;
    for (size_t n0 = t0; n0 < t1; n0 += 8, ++count) {
      rows[count] = group8(op, g, n0, std::min<size_t>(8, t1 - n0), row_scales.data(),
                           scales.data() + count * 8 * g.nb, op.zero_points ? zps.data() + count * 8 * g.nb : nullptr);
    }
    for (size_t m = 0; m < op.m; m += 4) {
      const float* x[4];
      const float* s[4];
      const size_t r = row_quad(op, g, sums, m, x, s);
      for (size_t i = 0; i < count; ++i) {
        avx512::borrowed_int4_rows8(rows[i], x, s, r, g.k, g.block_size, op.out.data() + m * g.n + t0 + 8 * i, g.n);
      }
    }
  }
}

// Output columns [c0, c1) of every activation row.
void prefill_columns(const BorrowedInt4Operands& op, const Geometry& g, const std::vector<float>& sums, size_t c0,
                     size_t c1) {
  if (has_isa(IsaTier::Avx512)) {
    prefill_columns8(op, g, sums, c0, c1);
    return;
  }
  AlignedBuffer<float> scales(g.nb, AlignedBuffer<float>::Init::Uninit);
  float results[4];
  for (size_t n = c0; n < c1; ++n) {
    Int4RowGroup weight;
    weight.count = 1;
    weight.codes[0] = op.b.data() + n * g.row_bytes;
    widen_scales(op.scales, n * g.nb, g.nb, scales.data());
    weight.scales[0] = scales.data();
    weight.zero_points[0] = zero_point_row(op, g, n);
    weight.bias[0] = op.bias ? (*op.bias)[n] : 0.0f;
    for (size_t m = 0; m < op.m; m += 4) {
      const float* x[4];
      const float* s[4];
      const size_t r = row_quad(op, g, sums, m, x, s);
      avx2::borrowed_int4_rowblock(weight, x, s, r, g.k, g.block_size, results);
      for (size_t i = 0; i < r; ++i) op.out[(m + i) * g.n + n] = results[i];
    }
  }
}

void prefill(const BorrowedInt4Operands& op, const Geometry& g) {
  if (op.a.size() < sat_mul(op.m, g.k) || op.out.size() < sat_mul(op.m, g.n)) {
    tarnel_ir::fault("borrowed 4-bit route: activation or output is shorter than M rows");
  }
  std::vector<float> sums(op.m * g.nb);
  for (size_t m = 0; m < op.m; ++m) {
    const std::vector<float> row = activation_block_sums(op.a.subspan(m * g.k, g.k), g.block_size);
    std::copy(row.begin(), row.end(), sums.begin() + m * g.nb);
  }
  auto columns = [&](size_t c0, size_t c1) { prefill_columns(op, g, sums, c0, c1); };
  const size_t threads = general_width();
  const size_t mk = sat_mul(op.m, g.k);
  if (task_runtime::loop_home() == task_runtime::LoopHome::Own &&
      threads > task_runtime::global_pool().workers() + 1 && sat_mul(mk, g.n) > 536870911) {
    const size_t per = std::max<size_t>(1, g.n / threads + (g.n % threads != 0));
    const size_t chunks = g.n / per + (g.n % per != 0);
    if (chunks < 2) {
      columns(0, g.n);
      return;
    }
    kernels::general_for(chunks, [&](size_t i) {
      columns(i * per, std::min(g.n, (i + 1) * per));
    });
    return;
  }
  const size_t grain = mk == 0 ? std::max<size_t>(g.n, 1)
                               : std::clamp<size_t>(524288 / mk + (524288 % mk != 0), 1, std::max<size_t>(g.n, 1));
  task_runtime::for_each_range(g.n, grain, columns);
}

}  // namespace

float borrowed_int4_scalar_dot(const float* x, size_t valid, const uint8_t* codes) {
  float sum = 0.0f;
  for (size_t j = 0; 2 * j < valid; ++j) {
    const float lo = static_cast<float>(codes[j] & 0x0F) * x[2 * j];
    sum = sum + lo;
    if (2 * j + 1 < valid) {
      const float hi = static_cast<float>(codes[j] >> 4) * x[2 * j + 1];
      sum = sum + hi;
    }
  }
  return sum;
}

BorrowedBody borrowed_body(size_t m, DotKernel tier, size_t block_size) {
  const bool vector = tier != DotKernel::Scalar && block_size % 32 == 0;
  if (vector && m >= 2 && int4_prefill_body_enabled()) return BorrowedBody::Prefill;
  if (vector && int4_nblock_body_enabled()) return BorrowedBody::NBlock;
  return BorrowedBody::Decode;
}

void borrowed_int4_run(const BorrowedInt4Operands& op, BorrowedBody body, bool simd) {
  const Geometry g(op);
  check_operands(op, g);
  // The four-row kernels exist in their AVX2+FMA form only.
  if (!has_isa(IsaTier::Avx2)) body = BorrowedBody::Decode;
  if (body == BorrowedBody::Prefill) {
    prefill(op, g);
  } else {
    row_by_row(op, g, body, simd);
  }
}

void borrowed_int4_route(const BorrowedInt4Operands& op) {
  borrowed_int4_run(op, borrowed_body(op.m, op.tier, op.block_size), int4_borrowed_simd_enabled());
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
