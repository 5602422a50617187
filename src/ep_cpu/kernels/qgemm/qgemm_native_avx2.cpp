// The AVX2 int8 GEMM: B values widened to 16 bits and interleaved two rows
// at a time, so one multiply-add-pairs instruction adds (A[i][k] - za) *
// B[k][j] + (A[i][k+1] - za) * B[k+1][j] into each 32-bit lane exactly.
// Accumulators hold columns 0-3 and 8-11 in one register and 4-7 and 12-15
// in the other (the in-lane interleave) until they are added into the
// output. Compiled with AVX2; entered only after the run-time feature test.
#include <immintrin.h>


#include "ep_cpu/kernels/qgemm/qgemm_native_isa.h"

namespace tarnel_ep_cpu::kernels::qgemm_native::avx2 {

namespace {

// Even, so k0 / 2 in fused_rows is exact and no chunk splits a pair of K. With K = 300 the chunks
// cover pairs [0, 128) and [128, 150).
constexpr size_t kFusedChunk = 256;  // K values per accumulation in the fused mode
// Must not exceed two K values per pair slot: pack_panel spaces its strips kPanelPairs pair-rows
// apart, and a deeper chunk would run into the next strip.
constexpr size_t kPanelChunk = 2 * kPanelPairs;

// No <algorithm> here: its templates would be compiled with AVX2 in this unit
// and without it elsewhere.
inline size_t lesser(size_t a, size_t b) { return a < b ? a : b; }

// Reads 16 bytes whatever the caller needs, so p must have 16 columns left in its row.
template <bool Signed>
inline __m256i widen16(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return Signed ? _mm256_cvtepi8_epi16(v) : _mm256_cvtepu8_epi16(v);
}

// Adds the two interleaved accumulators of 16 columns into out[0..15].
inline void add_out16(int32_t* out, __m256i lo, __m256i hi) {
  // The unpack instructions work inside each 128-bit half, so lo holds columns 0-3 and 8-11, hi
  // 4-7 and 12-15. Selector 0x20 joins the low halves into columns 0-7, and 0x31 the high halves
  // into 8-15.
  const __m256i c0 = _mm256_permute2x128_si256(lo, hi, 0x20), c1 = _mm256_permute2x128_si256(lo, hi, 0x31);
  __m256i* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), c0));
  _mm256_storeu_si256(o + 1, _mm256_add_epi32(_mm256_loadu_si256(o + 1), c1));
}

// Adds as unsigned because signed overflow is undefined in C++; the 64-bit b is cut to its low 32
// bits, which keeps the sum right modulo 2^32.
inline int32_t wrap_add(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t b_at(const uint8_t* b, bool is_signed, size_t i) {
  return is_signed ? static_cast<int32_t>(static_cast<int8_t>(b[i])) : static_cast<int32_t>(b[i]);
}

// R rows by G groups of 16 columns, pairs [p0, p1) of K, B read in place.
template <bool Signed, int R, int G>
void fused_block(const uint32_t* pa, size_t pairs, const uint8_t* b, size_t K, size_t N, int32_t* out, size_t ldo,
                 size_t row, size_t col, size_t p0, size_t p1) {
  // The sums stay in registers for the whole chunk and reach out only once, after the last pair.
  __m256i acc[R][G][2];
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) acc[r][g][0] = acc[r][g][1] = _mm256_setzero_si256();
  for (size_t p = p0; p < p1; ++p) {
    const size_t k = 2 * p;
    const uint8_t* bk = b + k * N + col;
    __m256i lo[G], hi[G];
    for (int g = 0; g < G; ++g) {
      const __m256i v0 = widen16<Signed>(bk + 16 * g);
      // With an odd K the last pair has no second row, and reading it would run past B. For K = 5,
      // p = 2 gives k = 4, and v1 becomes zero.
      const __m256i v1 = k + 1 < K ? widen16<Signed>(bk + N + 16 * g) : _mm256_setzero_si256();
      lo[g] = _mm256_unpacklo_epi16(v0, v1);
      hi[g] = _mm256_unpackhi_epi16(v0, v1);
    }
    for (int r = 0; r < R; ++r) {
      // One word carries both A differences of the pair. Copied to every lane, its low half meets
      // the v0 values and its high half the v1 values in the multiply-add.
      const __m256i aw = _mm256_set1_epi32(static_cast<int>(pa[(row + r) * pairs + p]));
      for (int g = 0; g < G; ++g) {
        // The pair sum cannot overflow: a difference lies within -255..255 and a B value within
        // -128..255, so its size is at most 2 * 255 * 255 = 130050. The running add wraps modulo
        // 2^32.
        acc[r][g][0] = _mm256_add_epi32(acc[r][g][0], _mm256_madd_epi16(lo[g], aw));
        acc[r][g][1] = _mm256_add_epi32(acc[r][g][1], _mm256_madd_epi16(hi[g], aw));
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) add_out16(out + (row + r) * ldo + col + 16 * g, acc[r][g][0], acc[r][g][1]);
}

template <bool Signed, int R>
void fused_rows(const uint32_t* pa, size_t pairs, const uint8_t* b, size_t K, size_t N, int32_t* out, size_t ldo,
                size_t row, size_t c0, size_t c1) {
  // Keeps R * kWide at 4 or below, so a block needs at most 8 accumulator registers of the 16 that
  // AVX2 has, leaving room for the B pairs and the A word.
  constexpr int kWide = R == 1 ? 4 : R == 2 ? 2 : 1;  // groups of 16 columns per wide step
  for (size_t k0 = 0; k0 < K; k0 += kFusedChunk) {
    // Rounds the end up so that an odd K keeps its last half-filled pair: K = 5 gives pairs [0,
    // 3). Chunks before the last end on an even K.
    const size_t p0 = k0 / 2, p1 = (lesser(K, k0 + kFusedChunk) + 1) / 2;
    size_t c = c0;
    for (; c + 16 * kWide <= c1; c += 16 * kWide) fused_block<Signed, R, kWide>(pa, pairs, b, K, N, out, ldo, row, c, p0, p1);
    for (; c + 16 <= c1; c += 16) fused_block<Signed, R, 1>(pa, pairs, b, K, N, out, ldo, row, c, p0, p1);
    // Fewer than 16 columns remain, and a 16-byte load could pass the end of B on its last row, so
    // these go one at a time. With R = 1 and 40 columns, the wide step of 64 never fits, two steps
    // of 16 run and 8 columns end here.
    for (; c < c1; ++c)
      for (int r = 0; r < R; ++r) {
        int32_t& o = out[(row + r) * ldo + c];
        for (size_t p = p0; p < p1; ++p) {
          const uint32_t w = pa[(row + r) * pairs + p];
          // The casts to int16_t restore the sign of each packed half: w = 0xFFFE0003 gives lo = 3
          // and hi = -2.
          const int32_t lo = static_cast<int16_t>(w & 0xFFFF), hi = static_cast<int16_t>(w >> 16);
          int64_t s = int64_t{lo} * b_at(b, Signed, 2 * p * N + c);
          // Same guard as in fused_block: row 2p + 1 of B does not exist for the last pair of an
          // odd K.
          if (2 * p + 1 < K) s += int64_t{hi} * b_at(b, Signed, (2 * p + 1) * N + c);
          o = wrap_add(o, s);
        }
      }
  }
}

template <bool Signed>
void fused(const uint32_t* pa, size_t pairs, const uint8_t* b, size_t K, size_t N, int32_t* out, size_t ldo, size_t r0,
           size_t r1, size_t c0, size_t c1) {
  // Seven rows run as a group of 4 and then one of 3; the switch turns the run-time count into the
  // template argument that fixes the accumulator count.
  for (size_t row = r0; row < r1; row += 4) {
    switch (lesser(4, r1 - row)) {
      case 1: fused_rows<Signed, 1>(pa, pairs, b, K, N, out, ldo, row, c0, c1); break;
      case 2: fused_rows<Signed, 2>(pa, pairs, b, K, N, out, ldo, row, c0, c1); break;
      case 3: fused_rows<Signed, 3>(pa, pairs, b, K, N, out, ldo, row, c0, c1); break;
      default: fused_rows<Signed, 4>(pa, pairs, b, K, N, out, ldo, row, c0, c1); break;
    }
  }
}

// Strip s, pair-row q: columns c0 + 16 s .. + 15, each as the pair
// (B[k0 + 2q][c], B[k0 + 2q + 1][c]), zeros past K or c1.
template <bool Signed>
void pack_panel(const uint8_t* b, size_t K, size_t N, size_t k0, size_t npairs, size_t c0, size_t c1, int16_t* buf) {
  const size_t strips = (c1 - c0 + 15) / 16;
  for (size_t s = 0; s < strips; ++s) {
    const size_t col = c0 + 16 * s, ncols = lesser(16, c1 - col);
    // The stride is the full strip size even when npairs is smaller, and panel finds its strips by
    // the same formula; the two must change together.
    int16_t* strip = buf + s * kPanelPairs * 32;
    for (size_t q = 0; q < npairs; ++q) {
      const size_t k = k0 + 2 * q;
      int16_t* dst = strip + q * 32;
      if (ncols == 16) {
        const __m256i v0 = widen16<Signed>(b + k * N + col);
        const __m256i v1 = k + 1 < K ? widen16<Signed>(b + (k + 1) * N + col) : _mm256_setzero_si256();
        const __m256i lo = _mm256_unpacklo_epi16(v0, v1), hi = _mm256_unpackhi_epi16(v0, v1);
        // The halves are put in column order here, once per packing, so panel_block can add its
        // accumulators straight into out without the permutes of add_out16.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
        continue;
      }
      // A narrow last strip is filled value by value, since a 16-byte load would read beyond the
      // task's columns. For 20 columns the second strip has ncols = 4, and slots 4-15 become zero.
      for (size_t t = 0; t < 16; ++t) {
        dst[2 * t] = t < ncols ? static_cast<int16_t>(b_at(b, Signed, k * N + col + t)) : 0;
        dst[2 * t + 1] = t < ncols && k + 1 < K ? static_cast<int16_t>(b_at(b, Signed, (k + 1) * N + col + t)) : 0;
      }
    }
  }
}

// R rows by one packed strip over npairs pairs; adds the valid columns.
template <int R>
void panel_block(const uint32_t* pa, size_t pairs, size_t p0, size_t npairs, const int16_t* strip, int32_t* out,
                 size_t ldo, size_t row, size_t col, size_t ncols) {
  __m256i acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
  for (size_t q = 0; q < npairs; ++q) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(strip + q * 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(strip + q * 32 + 16));
    for (int r = 0; r < R; ++r) {
      // The strip counts pairs from the start of the chunk, while pa covers all of K, hence the p0
      // offset on the A side only.
      const __m256i aw = _mm256_set1_epi32(static_cast<int>(pa[(row + r) * pairs + p0 + q]));
      acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(b0, aw));
      acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(b1, aw));
    }
  }
  for (int r = 0; r < R; ++r) {
    int32_t* o = out + (row + r) * ldo + col;
    if (ncols == 16) {
      __m256i* v = reinterpret_cast<__m256i*>(o);
      _mm256_storeu_si256(v, _mm256_add_epi32(_mm256_loadu_si256(v), acc[r][0]));
      _mm256_storeu_si256(v + 1, _mm256_add_epi32(_mm256_loadu_si256(v + 1), acc[r][1]));
      continue;
    }
    // Lanes from ncols on lie outside this task's columns: in out they may be another task's
    // values, the next row or the end of the buffer. The sums are therefore staged here and only
    // the valid ones added.
    alignas(32) int32_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[r][0]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), acc[r][1]);
    for (size_t t = 0; t < ncols; ++t) o[t] = wrap_add(o[t], lanes[t]);
  }
}

// Packs each chunk of K once and then runs all the task's rows over it, so the packing cost is
// shared by r1 - r0 rows. buf is overwritten by the next chunk, so every row must finish with the
// current one first; tasks running at the same time need separate buffers.
template <bool Signed>
void panel(const uint32_t* pa, size_t pairs, const uint8_t* b, size_t K, size_t N, int32_t* out, size_t ldo, size_t r0,
           size_t r1, size_t c0, size_t c1, int16_t* buf) {
  const size_t strips = (c1 - c0 + 15) / 16;
  for (size_t k0 = 0; k0 < K; k0 += kPanelChunk) {
    // For K = 600 the chunks hold 256 and 44 pairs; an odd remainder rounds up, and pack_panel
    // zeroes the absent half.
    const size_t npairs = (lesser(K - k0, kPanelChunk) + 1) / 2;
    pack_panel<Signed>(b, K, N, k0, npairs, c0, c1, buf);
    for (size_t row = r0; row < r1; row += 4) {
      const size_t rows = lesser(4, r1 - row);
      for (size_t s = 0; s < strips; ++s) {
        const int16_t* strip = buf + s * kPanelPairs * 32;
        const size_t col = c0 + 16 * s, ncols = lesser(16, c1 - col);
        switch (rows) {
          case 1: panel_block<1>(pa, pairs, k0 / 2, npairs, strip, out, ldo, row, col, ncols); break;
          case 2: panel_block<2>(pa, pairs, k0 / 2, npairs, strip, out, ldo, row, col, ncols); break;
          case 3: panel_block<3>(pa, pairs, k0 / 2, npairs, strip, out, ldo, row, col, ncols); break;
          default: panel_block<4>(pa, pairs, k0 / 2, npairs, strip, out, ldo, row, col, ncols); break;
        }
      }
    }
  }
}

}  // namespace

// Picks the signedness once per task, so the loops below carry it as a template constant and not
// as a test on each load.
void fused_task(const uint32_t* pa, size_t pairs, const uint8_t* b, bool b_signed, size_t K, size_t N, int32_t* out,
                size_t ldo, size_t r0, size_t r1, size_t c0, size_t c1) {
  if (b_signed) {
    fused<true>(pa, pairs, b, K, N, out, ldo, r0, r1, c0, c1);
  } else {
    fused<false>(pa, pairs, b, K, N, out, ldo, r0, r1, c0, c1);
  }
}

// The caller owns strips and must size it for the columns rounded up to 16; its contents on entry
// do not matter, as each chunk is packed before it is read.
void panel_task(const uint32_t* pa, size_t pairs, const uint8_t* b, bool b_signed, size_t K, size_t N, int32_t* out,
                size_t ldo, size_t r0, size_t r1, size_t c0, size_t c1, int16_t* strips) {
  if (b_signed) {
    panel<true>(pa, pairs, b, K, N, out, ldo, r0, r1, c0, c1, strips);
  } else {
    panel<false>(pa, pairs, b, K, N, out, ldo, r0, r1, c0, c1, strips);
  }
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avx2
