// The borrowed 4-bit block dot on 16-lane registers.
#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/matmul_nbits/borrowed_int4_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

// Zero-masked forms of the conversions: the unmasked intrinsics pass an
// undefined vector that g++ 12 reports as uninitialised.
constexpr __mmask16 kAll = 0xFFFF;

__m512 codes_to_ps(__m128i bytes) { return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepu8_epi32(kAll, bytes)); }

// One 32-element step of two weight rows a and b as four vectors: vector q
// holds elements 8q..8q+7 of row a in lanes 0-7 and of row b in lanes 8-15.
// Each lane takes the four bytes of its eight codes, broadcast from memory
// (no shuffle), shifted by its own count so that its code is the low four
// bits: the shuffles of spreading the bytes apart and zero-extending them
// were the kernel's bound.
struct PairCodes {
  __m512 c[4];
  PairCodes(const uint8_t* a, const uint8_t* b) {
    const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
    const __m512 table = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      int32_t wa, wb;
      std::memcpy(&wa, a + 4 * q, 4);
      std::memcpy(&wb, b + 4 * q, 4);
      const __m512i both = _mm512_mask_set1_epi32(_mm512_set1_epi32(wa), 0xFF00, wb);
      c[q] = _mm512_maskz_permutexvar_ps(kAll, _mm512_maskz_srlv_epi32(kAll, both, shifts), table);
    }
  }
};

// x[0..8) in both halves.
__m512 twice(const float* x) { return _mm512_maskz_broadcast_f32x8(kAll, _mm256_loadu_ps(x)); }

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)), as the 8-lane reduction.
float reduce8(const float* a) { return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7])); }

}  // namespace

float borrowed_int4_block_dot(const float* x, size_t len, const uint8_t* codes) {
  __m512 acc = _mm512_setzero_ps();
  const __m128i mask = _mm_set1_epi8(0x0F);
  for (size_t s = 0; s < len / 32; ++s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16 * s));
    const __m128i lo = _mm_and_si128(v, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
    const __m512 c0 = codes_to_ps(_mm_unpacklo_epi8(lo, hi));
    const __m512 c1 = codes_to_ps(_mm_unpackhi_epi8(lo, hi));
    acc = _mm512_fmadd_ps(c0, _mm512_loadu_ps(x + 32 * s), acc);
    acc = _mm512_fmadd_ps(c1, _mm512_loadu_ps(x + 32 * s + 16), acc);
  }
  const __m256 a = _mm256_add_ps(_mm512_maskz_extractf32x8_ps(0xFF, acc, 0), _mm512_maskz_extractf32x8_ps(0xFF, acc, 1));
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

namespace {

// The whole blocks [0, nfull) of the n-block kernel into v (each row's
// scaled block sums) and z (its zero-point terms), apart from the scalar
// blocks so that no call sits in this loop: across one, every live register
// went to the stack and back each block. kSteps: the block's 32-element
// steps when a constant (block 32), else 0.
template <size_t Pairs, size_t kSteps>
void nblock_full_blocks(const uint8_t* const* codes, const __m512i* pick, const Int4RowGroup8& rows, const float* x,
                        const float* sums, size_t nfull, size_t block_size, size_t row_bytes, __m512* v, __m256& z) {
  const size_t steps = kSteps != 0 ? kSteps : block_size / 32;
  // The caller's next group of rows usually follows these in memory: its
  // lines are requested a group ahead, so that a weight streamed from memory
  // does not wait on every new group's eight streams (a wrong guess only
  // costs the request).
  const size_t ahead = 2 * Pairs * row_bytes;
  // The next group's scales and zero points too: their tables are laid out
  // from them before that group starts, and without the request each group
  // began waiting on memory (a third of the kernel's time at one row).
  const uint8_t* const next_scales = rows.ahead[0].first;
  const uint8_t* const next_zero_points = rows.ahead[1].first;
  const size_t scale_lines = rows.ahead[0].lines, zero_point_lines = rows.ahead[1].lines;
  for (size_t b = 0; b < nfull; ++b) {
    const size_t start = b * block_size;
    const float* xb = x + start;
    const __m256 scales8 = _mm256_loadu_ps(rows.scales + 8 * b);
    if (b < scale_lines) _mm_prefetch(reinterpret_cast<const char*>(next_scales + 64 * b), _MM_HINT_T0);
    if (b < zero_point_lines) _mm_prefetch(reinterpret_cast<const char*>(next_zero_points + 64 * b), _MM_HINT_T0);
    if ((start / 2) % 64 < block_size / 2) {
      for (size_t i = 0; i < 2 * Pairs; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(codes[i] + ahead + start / 2 - (start / 2) % 64), _MM_HINT_T0);
      }
    }
    __m512 acc[Pairs];
    for (size_t p = 0; p < Pairs; ++p) acc[p] = _mm512_setzero_ps();
    for (size_t step = 0; step < steps; ++step) {
      const float* xs = xb + 32 * step;
      const __m512 x0 = twice(xs), x1 = twice(xs + 8), x2 = twice(xs + 16), x3 = twice(xs + 24);
      const size_t at = start / 2 + 16 * step;
#pragma GCC unroll 4
      for (size_t p = 0; p < Pairs; ++p) {
        const PairCodes c(codes[2 * p] + at, codes[2 * p + 1] + at);
        acc[p] = _mm512_fmadd_ps(c.c[0], x0, acc[p]);
        acc[p] = _mm512_fmadd_ps(c.c[1], x1, acc[p]);
        acc[p] = _mm512_fmadd_ps(c.c[2], x2, acc[p]);
        acc[p] = _mm512_fmadd_ps(c.c[3], x3, acc[p]);
      }
    }
    const __m512 scales16 = _mm512_castps256_ps512(scales8);
#pragma GCC unroll 4
    for (size_t p = 0; p < Pairs; ++p) {
      v[p] = _mm512_fmadd_ps(acc[p], _mm512_maskz_permutexvar_ps(kAll, pick[p], scales16), v[p]);
    }
    // Every row's zero-point term at once: (zp x scale) x sum, then added.
    const __m256 zp = rows.zero_points ? _mm256_loadu_ps(rows.zero_points + 8 * b) : _mm256_set1_ps(8.0f);
    z = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(zp, scales8), _mm256_set1_ps(sums[b])), z);
  }
}

// The n-block kernel for 2 x Pairs rows (the last pair may hold one row and
// a copy of it, whose half is dropped).
template <size_t Pairs>
void nblock_pairs(const Int4RowGroup8& rows, const float* x, const float* sums, size_t k, size_t block_size,
                  float* out) {
  const size_t w = rows.count, last = w > 0 ? w - 1 : 0;
  const uint8_t* codes[2 * Pairs];
  for (size_t i = 0; i < 2 * Pairs; ++i) codes[i] = rows.codes[i < w ? i : last];
  // Lane j of pair p takes row 2p (j < 8) or 2p + 1 from a block's eight
  // entries.
  __m512i pick[Pairs];
  for (size_t p = 0; p < Pairs; ++p) {
    const int a = static_cast<int>(2 * p), b = static_cast<int>(2 * p + 1 < w ? 2 * p + 1 : 2 * p);
    pick[p] = _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(a), _mm512_set1_epi32(b));
  }
  const size_t nb = k / block_size + (k % block_size != 0);
  // Whole blocks take the vector body; a short last block, and every block
  // of a size that is not a multiple of 32, the scalar dot.
  const size_t nfull = block_size % 32 == 0 ? k / block_size : 0;
  __m512 v[Pairs];
  for (size_t p = 0; p < Pairs; ++p) v[p] = _mm512_setzero_ps();
  __m256 z = _mm256_setzero_ps();
  if (block_size == 32) {
    nblock_full_blocks<Pairs, 1>(codes, pick, rows, x, sums, nfull, block_size, nb * block_size / 2, v, z);
  } else {
    nblock_full_blocks<Pairs, 0>(codes, pick, rows, x, sums, nfull, block_size, nb * block_size / 2, v, z);
  }
  float s[8] = {};
  for (size_t b = nfull; b < nb; ++b) {
    const size_t start = b * block_size;
    const size_t valid = k - start < block_size ? k - start : block_size;
    const __m256 scales8 = _mm256_loadu_ps(rows.scales + 8 * b);
    for (size_t i = 0; i < w; ++i) {
      const float q = borrowed_int4_scalar_dot(x + start, valid, rows.codes[i] + start / 2);
      const float prod = q * rows.scales[8 * b + i];
      s[i] = prod + s[i];
    }
    const __m256 zp = rows.zero_points ? _mm256_loadu_ps(rows.zero_points + 8 * b) : _mm256_set1_ps(8.0f);
    z = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(zp, scales8), _mm256_set1_ps(sums[b])), z);
  }
  alignas(64) float lanes[16];
  alignas(32) float zs[8];
  _mm256_store_ps(zs, z);
  for (size_t p = 0; p < Pairs; ++p) {
    _mm512_store_ps(lanes, v[p]);
    for (size_t h = 0; h < 2 && 2 * p + h < w; ++h) {
      const size_t i = 2 * p + h;
      const float r = reduce8(lanes + 8 * h) + rows.bias[i];
      out[i] = (r + s[i]) - zs[i];
    }
  }
}

}  // namespace

void borrowed_int4_nblock8(const Int4RowGroup8& rows, const float* x, const float* sums, size_t k, size_t block_size,
                           float* out) {
  switch ((rows.count + 1) / 2) {
    case 1: return nblock_pairs<1>(rows, x, sums, k, block_size, out);
    case 2: return nblock_pairs<2>(rows, x, sums, k, block_size, out);
    case 3: return nblock_pairs<3>(rows, x, sums, k, block_size, out);
    default: return nblock_pairs<4>(rows, x, sums, k, block_size, out);
  }
}

namespace {

// The whole blocks [0, nfull) of rows_by_pairs, with no call in the loop
// (see nblock_full_blocks).
template <size_t R, size_t P, size_t kSteps>
void rows_full_blocks(const uint8_t* const* codes, const __m512i* pick, const Int4RowGroup8& rows,
                      const float* const* x, const float* const* sums, size_t nfull, size_t block_size,
                      __m512 (&v)[R][P], __m256 (&z)[R]) {
  const size_t steps = kSteps != 0 ? kSteps : block_size / 32;
  for (size_t b = 0; b < nfull; ++b) {
    const size_t start = b * block_size;
    const __m256 scales8 = _mm256_loadu_ps(rows.scales + 8 * b);
    __m512 acc[R][P];
    for (size_t r = 0; r < R; ++r)
      for (size_t p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
    for (size_t step = 0; step < steps; ++step) {
      const size_t at = start / 2 + 16 * step;
      __m512 c[P][4];
#pragma GCC unroll 4
      for (size_t p = 0; p < P; ++p) {
        const PairCodes pc(codes[2 * p] + at, codes[2 * p + 1] + at);
        for (int q = 0; q < 4; ++q) c[p][q] = pc.c[q];
      }
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) {
        const float* xs = x[r] + start + 32 * step;
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          const __m512 xq = twice(xs + 8 * q);
#pragma GCC unroll 4
          for (size_t p = 0; p < P; ++p) acc[r][p] = _mm512_fmadd_ps(c[p][q], xq, acc[r][p]);
        }
      }
    }
    const __m512 scales16 = _mm512_castps256_ps512(scales8);
#pragma GCC unroll 4
    for (size_t p = 0; p < P; ++p) {
      const __m512 sp = _mm512_maskz_permutexvar_ps(kAll, pick[p], scales16);
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) v[r][p] = _mm512_fmadd_ps(acc[r][p], sp, v[r][p]);
    }
    // Every row's zero-point term at once: (zp x scale) x sum, then added.
    const __m256 zp = rows.zero_points ? _mm256_loadu_ps(rows.zero_points + 8 * b) : _mm256_set1_ps(8.0f);
    const __m256 zs = _mm256_mul_ps(zp, scales8);
    for (size_t r = 0; r < R; ++r) z[r] = _mm256_add_ps(_mm256_mul_ps(zs, _mm256_set1_ps(sums[r][b])), z[r]);
  }
}

// nblock_pairs for R activation rows by the 2 x P weight rows of the group
// from pair `pair0` on, with the same operations per lane, so every output
// has the bits of that kernel whatever R, P and the pair it lands in. Each
// step's codes are widened once for all R rows.
template <size_t R, size_t P>
void rows_by_pairs(const Int4RowGroup8& rows, size_t pair0, const float* const* x, const float* const* sums, size_t k,
                   size_t block_size, float* out, size_t ldo) {
  const size_t w = rows.count, last = w > 0 ? w - 1 : 0;
  const uint8_t* codes[2 * P];
  for (size_t i = 0; i < 2 * P; ++i) {
    const size_t row = 2 * pair0 + i;
    codes[i] = rows.codes[row < w ? row : last];
  }
  __m512i pick[P];
  for (size_t p = 0; p < P; ++p) {
    const size_t ra = 2 * (pair0 + p), rb = ra + 1 < w ? ra + 1 : ra;
    pick[p] = _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(static_cast<int>(ra)),
                                      _mm512_set1_epi32(static_cast<int>(rb)));
  }
  const size_t nb = k / block_size + (k % block_size != 0);
  const size_t nfull = block_size % 32 == 0 ? k / block_size : 0;
  __m512 v[R][P];
  __m256 z[R];
  float s[R][2 * P] = {};
  for (size_t r = 0; r < R; ++r) {
    z[r] = _mm256_setzero_ps();
    for (size_t p = 0; p < P; ++p) v[r][p] = _mm512_setzero_ps();
  }
  if (block_size == 32) {
    rows_full_blocks<R, P, 1>(codes, pick, rows, x, sums, nfull, block_size, v, z);
  } else {
    rows_full_blocks<R, P, 0>(codes, pick, rows, x, sums, nfull, block_size, v, z);
  }
  for (size_t b = nfull; b < nb; ++b) {
    const size_t start = b * block_size;
    const size_t valid = k - start < block_size ? k - start : block_size;
    const __m256 scales8 = _mm256_loadu_ps(rows.scales + 8 * b);
    for (size_t i = 0; i < 2 * P && 2 * pair0 + i < w; ++i) {
      for (size_t r = 0; r < R; ++r) {
        const float q = borrowed_int4_scalar_dot(x[r] + start, valid, codes[i] + start / 2);
        const float prod = q * rows.scales[8 * b + 2 * pair0 + i];
        s[r][i] = prod + s[r][i];
      }
    }
    const __m256 zp = rows.zero_points ? _mm256_loadu_ps(rows.zero_points + 8 * b) : _mm256_set1_ps(8.0f);
    const __m256 zs = _mm256_mul_ps(zp, scales8);
    for (size_t r = 0; r < R; ++r) z[r] = _mm256_add_ps(_mm256_mul_ps(zs, _mm256_set1_ps(sums[r][b])), z[r]);
  }
  alignas(64) float lanes[16];
  alignas(32) float zs[8];
  for (size_t r = 0; r < R; ++r) {
    _mm256_store_ps(zs, z[r]);
    for (size_t p = 0; p < P; ++p) {
      _mm512_store_ps(lanes, v[r][p]);
      for (size_t h = 0; h < 2 && 2 * (pair0 + p) + h < w; ++h) {
        const size_t i = 2 * (pair0 + p) + h;
        const float t = reduce8(lanes + 8 * h) + rows.bias[i];
        out[r * ldo + i] = (t + s[r][2 * p + h]) - zs[i];
      }
    }
  }
}

template <size_t R>
void rows_by_group(const Int4RowGroup8& rows, const float* const* x, const float* const* sums, size_t k,
                   size_t block_size, float* out, size_t ldo) {
  // Two pairs at a time: the sums of R rows by more fill the registers.
  const size_t pairs = (rows.count + 1) / 2;
  for (size_t p = 0; p < pairs; p += 2) {
    if (pairs - p >= 2) {
      rows_by_pairs<R, 2>(rows, p, x, sums, k, block_size, out, ldo);
    } else {
      rows_by_pairs<R, 1>(rows, p, x, sums, k, block_size, out, ldo);
    }
  }
}

}  // namespace

void borrowed_int4_rows8(const Int4RowGroup8& rows, const float* const* x, const float* const* sums, size_t r,
                         size_t k, size_t block_size, float* out, size_t ldo) {
  switch (r) {
    case 1: return borrowed_int4_nblock8(rows, x[0], sums[0], k, block_size, out);
    case 2: return rows_by_group<2>(rows, x, sums, k, block_size, out, ldo);
    case 3: return rows_by_group<3>(rows, x, sums, k, block_size, out, ldo);
    default: return rows_by_group<4>(rows, x, sums, k, block_size, out, ldo);
  }
}

namespace {

// Rows r[0..8) of sixteen floats each, transposed in three rounds of
// two-source permutes (pairs of rows, then quads, then the two halves):
// out + 16 j holds element 2j of every row and then element 2j + 1. Half the
// shuffles of two eight-lane transposes, which bound the tables' layout at
// one activation row.
// Inlined: called, its rows went through the stack on every call, a third
// of the tables' time.
__attribute__((always_inline)) inline void transpose8x16_store(__m512 (&r)[8], float* out) {
  const __m512i pair_lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i pair_hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const __m512i quad_lo = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
  const __m512i quad_hi = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
  const __m512i half_lo = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i half_hi = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  // p[2i]: rows 2i and 2i + 1 element by element over elements 0-7, p[2i + 1] over 8-15.
  __m512d p[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    p[2 * i] = _mm512_castps_pd(_mm512_permutex2var_ps(r[2 * i], pair_lo, r[2 * i + 1]));
    p[2 * i + 1] = _mm512_castps_pd(_mm512_permutex2var_ps(r[2 * i], pair_hi, r[2 * i + 1]));
  }
  // q[4h + j]: rows 4h..4h + 3 over elements 4j..4j + 3.
  __m512d q[8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 2
    for (int e = 0; e < 2; ++e) {
      q[4 * h + 2 * e] = _mm512_permutex2var_pd(p[4 * h + e], quad_lo, p[4 * h + 2 + e]);
      q[4 * h + 2 * e + 1] = _mm512_permutex2var_pd(p[4 * h + e], quad_hi, p[4 * h + 2 + e]);
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    _mm512_storeu_pd(reinterpret_cast<double*>(out + 32 * j), _mm512_permutex2var_pd(q[j], half_lo, q[4 + j]));
    _mm512_storeu_pd(reinterpret_cast<double*>(out + 32 * j + 16), _mm512_permutex2var_pd(q[j], half_hi, q[4 + j]));
  }
}

}  // namespace

void interleave_scales8(const float* rows, size_t stride, size_t count, size_t nb, float* out) {
  const float* row[8];
  for (size_t i = 0; i < 8; ++i) row[i] = rows + (i < count ? i : count - 1) * stride;
  size_t b = 0;
  for (; b + 16 <= nb; b += 16) {
    __m512 r[8];
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) r[i] = _mm512_loadu_ps(row[i] + b);
    transpose8x16_store(r, out + 8 * b);
  }
  if (b < nb) avx2::interleave_scales8(rows + b, stride, count, nb - b, out + 8 * b);
}

void interleave_zero_points8(const uint8_t* const* zero_points, size_t count, size_t nb, float* out) {
  const uint8_t* row[8];
  for (size_t i = 0; i < 8; ++i) row[i] = zero_points[i < count ? i : count - 1];
  // Lanes 2j and 2j + 1 take byte j, low nibble then high.
  const __m512i shifts = _mm512_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4);
  const __m512i nibble = _mm512_set1_epi32(15);
  size_t b = 0;
  for (; b + 16 <= nb; b += 16) {
    __m512 r[8];
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[i] + b / 2));
      const __m512i both = _mm512_maskz_cvtepu8_epi32(kAll, _mm_unpacklo_epi8(bytes, bytes));
      r[i] = _mm512_maskz_cvtepi32_ps(kAll, _mm512_and_si512(_mm512_maskz_srlv_epi32(kAll, both, shifts), nibble));
    }
    transpose8x16_store(r, out + 8 * b);
  }
  if (b < nb) {
    const uint8_t* rest[8];
    for (size_t i = 0; i < 8; ++i) rest[i] = row[i] + b / 2;
    avx2::interleave_zero_points8(rest, 8, nb - b, out + 8 * b);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
