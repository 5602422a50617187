// The borrowed 4-bit route's AVX2+FMA kernels: the block dot of the decode
// body, the four-weight-row kernel of the n-block body and the
// four-activation-row kernel of the prefill body.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ep_cpu/kernels/lanes/transpose8_avx.h"

#include "ep_cpu/kernels/matmul_nbits/borrowed_int4_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

// The 32 codes of 16 bytes in element order, as four vectors of eight:
// vector q holds the eight nibbles of byte quad q, the quad broadcast from
// memory and each lane shifting its own nibble down. Unpacking the bytes
// into element order took nine shuffles a step, and the shuffle pipes
// bounded the four-row kernel (4096 x 256 codes, one thread, Zen 5: 69
// against 59 us).
struct Codes32 {
  __m256 c[4];
  explicit Codes32(const uint8_t* bytes) {
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i nibble = _mm256_set1_epi32(0x0F);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      int32_t quad;
      std::memcpy(&quad, bytes + 4 * q, 4);
      c[q] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(quad), shifts), nibble));
    }
  }
  // acc + codes x x[0..32), elements 0-7, 8-15, 16-23, 24-31 in turn.
  __m256 fold(__m256 acc, const float* x) const {
    acc = _mm256_fmadd_ps(c[0], _mm256_loadu_ps(x), acc);
    acc = _mm256_fmadd_ps(c[1], _mm256_loadu_ps(x + 8), acc);
    acc = _mm256_fmadd_ps(c[2], _mm256_loadu_ps(x + 16), acc);
    return _mm256_fmadd_ps(c[3], _mm256_loadu_ps(x + 24), acc);
  }
};

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
float reduce8(__m256 a) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

float zero_point_of(const uint8_t* row, size_t b) {
  if (row == nullptr) return 8.0f;
  const uint8_t byte = row[b / 2];
  return static_cast<float>(b % 2 == 0 ? byte & 0x0F : byte >> 4);
}

}  // namespace

float borrowed_int4_block_dot(const float* x, size_t len, const uint8_t* codes) {
  __m256 acc = _mm256_setzero_ps();
  for (size_t s = 0; s < len / 32; ++s) acc = Codes32(codes + 16 * s).fold(acc, x + 32 * s);
  return reduce8(acc);
}

namespace {

// Where the n-block kernel finds each row's scale and zero point of a
// block: the rows' own arrays. The whole blocks take the four rows' scales
// and zero points of a block as one vector load, staged eight blocks at a
// time and transposed in registers (stage). Built one value at a time they
// cost a sixth of the kernel's time at one activation row with zero points;
// laid out ahead of the kernel as an eight-row table, the route's time with
// zero points was 9% above this (4096 x 4096 block 32, one Xeon core,
// processor time: 1.34 against 1.23 ms; level without zero points).
template <size_t w>
struct RowArrays {
  const Int4RowGroup& rows;
  bool any_zero_points = false;
  // Eight staged blocks of the four rows: block j at 8 (j % 4) + 4 (j / 4),
  // rows in lanes.
  alignas(32) float staged_scales[32];
  alignas(32) float staged_zero_points[32];
  explicit RowArrays(const Int4RowGroup& r) : rows(r) {
    for (size_t i = 0; i < w; ++i) any_zero_points = any_zero_points || r.zero_points[i] != nullptr;
  }
  float scale(size_t i, size_t b) const { return rows.scales[i][b]; }
  const float* scale_at(size_t i, size_t b) const { return rows.scales[i] + b; }
  float zero_point(size_t i, size_t b) const { return zero_point_of(rows.zero_points[i], b); }
  // r[0..4) transposed into the staged layout at `out`.
  static void transpose4x8(const __m256 (&r)[4], float* out) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    _mm256_store_ps(out, _mm256_shuffle_ps(t0, t2, 0x44));
    _mm256_store_ps(out + 8, _mm256_shuffle_ps(t0, t2, 0xEE));
    _mm256_store_ps(out + 16, _mm256_shuffle_ps(t1, t3, 0x44));
    _mm256_store_ps(out + 24, _mm256_shuffle_ps(t1, t3, 0xEE));
  }
  // Blocks [b, b + 8), all whole.
  void stage(size_t b) {
    __m256 r[4];
    #pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) r[i] = _mm256_loadu_ps(rows.scales[i < w ? i : 0] + b);
    transpose4x8(r, staged_scales);
    if (!any_zero_points) return;
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i nibble = _mm256_set1_epi32(0x0F);
    #pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
      const uint8_t* zp = rows.zero_points[i < w ? i : 0];
      if (zp == nullptr) {
        r[i] = _mm256_set1_ps(8.0f);
        continue;
      }
      int32_t quad;
      std::memcpy(&quad, zp + b / 2, 4);
      r[i] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(quad), shifts), nibble));
    }
    transpose4x8(r, staged_zero_points);
  }
  // Staged block j.
  __m128 staged_scales4(size_t j) const { return _mm_load_ps(staged_scales + 8 * (j % 4) + 4 * (j / 4)); }
  __m128 staged_zero_points4(size_t j) const {
    return any_zero_points ? _mm_load_ps(staged_zero_points + 8 * (j % 4) + 4 * (j / 4)) : _mm_set1_ps(8.0f);
  }
  // Built in registers: stored a lane at a time and loaded whole, they
  // waited on the stores.
  template <class Of>
  static __m128 lanes(Of of) {
    return _mm_setr_ps(of(0), w > 1 ? of(1) : 0.0f, w > 2 ? of(2) : 0.0f, w > 3 ? of(3) : 0.0f);
  }
  __m128 scales4(size_t b) const {
    return lanes([&](size_t i) { return rows.scales[i][b]; });
  }
  __m128 zero_points4(size_t b) const {
    return any_zero_points ? lanes([&](size_t i) { return zero_point_of(rows.zero_points[i], b); })
                           : _mm_set1_ps(8.0f);
  }
};

// The row counts are compile-time so that the sums stay in registers; with
// a run-time count they went through memory on every step. The whole blocks
// of 32 k run first in a loop of their own, their steps a constant at the
// common sizes, and a short last block after them: each of v, s and z takes
// its terms in the same order either way. Tested in the block loop, the
// checks and the counted step loop around one step a block cost about as
// much as the block's products.
template <size_t w, size_t kSteps, class Table>
void nblock_rows(const uint8_t* const* row_codes, const float* bias, Table& table, const float* x,
                 const float* sums, size_t k, size_t block_size, float* out) {
  const size_t nb = k / block_size + (k % block_size != 0);
  const size_t steps = kSteps != 0 ? kSteps : block_size / 32;
  const size_t whole = block_size % 32 == 0 ? k / block_size : 0;
  __m256 v[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  float s[4] = {}, z[4] = {};
  auto zero_point_terms = [&](size_t b) {
    #pragma GCC unroll 4
    for (size_t i = 0; i < w; ++i) {
      const float zs = table.zero_point(i, b) * table.scale(i, b);
      const float term = zs * sums[b];
      z[i] = term + z[i];
    }
  };
  const uint8_t* codes[4];
  #pragma GCC unroll 4
  for (size_t i = 0; i < w; ++i) codes[i] = row_codes[i];
  // The whole blocks take the rows' zero-point terms a row a lane, the
  // lanes' products and sums those of the scalar terms: one at a time they
  // were a third of the block's instructions.
  __m128 zv = _mm_setzero_ps();
  auto whole_block = [&](size_t b, __m128 scales4, __m128 zero_points4) __attribute__((always_inline)) {
    const float* xb = x + b * block_size;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    #pragma GCC unroll 4
    for (size_t step = 0; step < steps; ++step) {
      #pragma GCC unroll 4
      for (size_t i = 0; i < w; ++i) acc[i] = Codes32(codes[i] + 16 * step).fold(acc[i], xb + 32 * step);
    }
    #pragma GCC unroll 4
    for (size_t i = 0; i < w; ++i) {
      v[i] = _mm256_fmadd_ps(acc[i], _mm256_broadcast_ss(table.scale_at(i, b)), v[i]);
      codes[i] += block_size / 2;
    }
    const __m128 zs = _mm_mul_ps(zero_points4, scales4);
    zv = _mm_add_ps(_mm_mul_ps(zs, _mm_set1_ps(sums[b])), zv);
  };
  // Eight blocks at a time with their scales and zero points staged, then
  // the rest: a check on every block cost as much as the staging saved.
  size_t b = 0;
  for (; b + 8 <= whole; b += 8) {
    table.stage(b);
    for (size_t j = 0; j < 8; ++j) whole_block(b + j, table.staged_scales4(j), table.staged_zero_points4(j));
  }
  for (; b < whole; ++b) whole_block(b, table.scales4(b), table.zero_points4(b));
  alignas(16) float zl[4];
  _mm_store_ps(zl, zv);
  #pragma GCC unroll 4
  for (size_t i = 0; i < w; ++i) z[i] = zl[i];
  for (size_t b = whole; b < nb; ++b) {
    const size_t start = b * block_size;
    const size_t valid = k - start < block_size ? k - start : block_size;
    #pragma GCC unroll 4
    for (size_t i = 0; i < w; ++i) {
      const float q = borrowed_int4_scalar_dot(x + start, valid, row_codes[i] + start / 2);
      const float prod = q * table.scale(i, b);
      s[i] = prod + s[i];
    }
    zero_point_terms(b);
  }
  #pragma GCC unroll 4
  for (size_t i = 0; i < w; ++i) {
    const float r = reduce8(v[i]) + bias[i];
    out[i] = (r + s[i]) - z[i];
  }
}

template <size_t w, class Table>
void nblock_rows_of(const uint8_t* const* codes, const float* bias, Table& table, const float* x,
                    const float* sums, size_t k, size_t block_size, float* out) {
  switch (block_size) {
    case 32: return nblock_rows<w, 1>(codes, bias, table, x, sums, k, block_size, out);
    case 64: return nblock_rows<w, 2>(codes, bias, table, x, sums, k, block_size, out);
    default: return nblock_rows<w, 0>(codes, bias, table, x, sums, k, block_size, out);
  }
}

template <size_t w>
void nblock_arrays(const Int4RowGroup& rows, const float* x, const float* sums, size_t k, size_t block_size,
                   float* out) {
  RowArrays<w> table(rows);
  nblock_rows_of<w>(rows.codes, rows.bias, table, x, sums, k, block_size, out);
}

template <size_t r>
void rowblock_rows_of(const Int4RowGroup& weight_row, const float* const* x, const float* const* sums, size_t k,
                      size_t block_size, float* out);

}  // namespace

void borrowed_int4_nblock4(const Int4RowGroup& rows, const float* x, const float* sums, size_t k, size_t block_size,
                           float* out) {
  switch (rows.count) {
    case 1: return nblock_arrays<1>(rows, x, sums, k, block_size, out);
    case 2: return nblock_arrays<2>(rows, x, sums, k, block_size, out);
    case 3: return nblock_arrays<3>(rows, x, sums, k, block_size, out);
    default: return nblock_arrays<4>(rows, x, sums, k, block_size, out);
  }
}

namespace {

// As the n-block kernel: the whole blocks run in a loop of their own, their
// steps a constant at block 32 and 64, and the short or scalar blocks after
// them; v, s and z each take their terms in block order either way. Tested
// in the block loop, the block's checks and counted step loop cost about a
// third of the time at two activation rows (4096 x 4096 block 32, one Zen 5
// core in the host: 2.47-2.87 -> 1.74-1.92 ms).
template <size_t r, size_t kSteps>
void rowblock_rows(const Int4RowGroup& weight_row, const float* const* x, const float* const* sums, size_t k,
                   size_t block_size, float* out) {
  const uint8_t* codes = weight_row.codes[0];
  const float* scales = weight_row.scales[0];
  const uint8_t* zps = weight_row.zero_points[0];
  const size_t nb = k / block_size + (k % block_size != 0);
  const size_t steps = kSteps != 0 ? kSteps : block_size / 32;
  const size_t whole = block_size % 32 == 0 ? k / block_size : 0;
  __m256 v[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  float s[4] = {}, z[4] = {};
  auto zero_point_terms = [&](size_t b, float scale) {
    const float sz = scale * zero_point_of(zps, b);
    #pragma GCC unroll 4
    for (size_t i = 0; i < r; ++i) {
      const float term = sz * sums[i][b];
      z[i] = term + z[i];
    }
  };
  for (size_t b = 0; b < whole; ++b) {
    const size_t start = b * block_size;
    const float scale = scales[b];
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    #pragma GCC unroll 4
    for (size_t step = 0; step < steps; ++step) {
      const Codes32 c(codes + start / 2 + 16 * step);
      #pragma GCC unroll 4
      for (size_t i = 0; i < r; ++i) acc[i] = c.fold(acc[i], x[i] + start + 32 * step);
    }
    #pragma GCC unroll 4
    for (size_t i = 0; i < r; ++i) v[i] = _mm256_fmadd_ps(acc[i], _mm256_set1_ps(scale), v[i]);
    zero_point_terms(b, scale);
  }
  for (size_t b = whole; b < nb; ++b) {
    const size_t start = b * block_size;
    const size_t valid = k - start < block_size ? k - start : block_size;
    const float scale = scales[b];
    #pragma GCC unroll 4
    for (size_t i = 0; i < r; ++i) {
      const float q = borrowed_int4_scalar_dot(x[i] + start, valid, codes + start / 2);
      const float prod = q * scale;
      s[i] = prod + s[i];
    }
    zero_point_terms(b, scale);
  }
  #pragma GCC unroll 4
  for (size_t i = 0; i < r; ++i) {
    const float t = reduce8(v[i]) + weight_row.bias[0];
    out[i] = (t + s[i]) - z[i];
  }
}

template <size_t r>
void rowblock_rows_of(const Int4RowGroup& weight_row, const float* const* x, const float* const* sums, size_t k,
                      size_t block_size, float* out) {
  switch (block_size) {
    case 32: return rowblock_rows<r, 1>(weight_row, x, sums, k, block_size, out);
    case 64: return rowblock_rows<r, 2>(weight_row, x, sums, k, block_size, out);
    default: return rowblock_rows<r, 0>(weight_row, x, sums, k, block_size, out);
  }
}

}  // namespace

void borrowed_int4_rowblock(const Int4RowGroup& weight_row, const float* const* x, const float* const* sums,
                            size_t r, size_t k, size_t block_size, float* out) {
  switch (r) {
    case 1: return rowblock_rows_of<1>(weight_row, x, sums, k, block_size, out);
    case 2: return rowblock_rows_of<2>(weight_row, x, sums, k, block_size, out);
    case 3: return rowblock_rows_of<3>(weight_row, x, sums, k, block_size, out);
    default: return rowblock_rows_of<4>(weight_row, x, sums, k, block_size, out);
  }
}

namespace {

// Rows r[0..8) of eight floats each, transposed: out + 8 j holds element j of
// every row.
void transpose8_store(__m256 (&r)[8], float* out) {
  transpose8(r);
  for (int j = 0; j < 8; ++j) _mm256_storeu_ps(out + 8 * j, r[j]);
}

}  // namespace

void interleave_scales8(const float* rows, size_t stride, size_t count, size_t nb, float* out) {
  const float* row[8];
  for (size_t i = 0; i < 8; ++i) row[i] = rows + (i < count ? i : count - 1) * stride;
  size_t b = 0;
  for (; b + 8 <= nb; b += 8) {
    __m256 r[8];
    for (size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(row[i] + b);
    transpose8_store(r, out + 8 * b);
  }
  for (; b < nb; ++b)
    for (size_t i = 0; i < 8; ++i) out[8 * b + i] = row[i][b];
}

void interleave_zero_points8(const uint8_t* const* zero_points, size_t count, size_t nb, float* out) {
  const uint8_t* row[8];
  for (size_t i = 0; i < 8; ++i) row[i] = zero_points[i < count ? i : count - 1];
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i nibble = _mm256_set1_epi32(15);
  size_t b = 0;
  for (; b + 8 <= nb; b += 8) {
    __m256 r[8];
    for (size_t i = 0; i < 8; ++i) {
      int32_t quad;
      std::memcpy(&quad, row[i] + b / 2, 4);
      r[i] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(quad), shifts), nibble));
    }
    transpose8_store(r, out + 8 * b);
  }
  for (; b < nb; ++b) {
    for (size_t i = 0; i < 8; ++i) {
      const uint8_t byte = row[i][b / 2];
      out[8 * b + i] = static_cast<float>(b % 2 == 0 ? byte & 0x0F : byte >> 4);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
