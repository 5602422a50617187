// The requantization of eight 32-bit sums to bytes on 256-bit vectors, bit
// for bit requantize_value (qgemm_packed.h): the same f32 conversion, product
// and rounding to nearest even. Clamping the rounded value to +-2^30 before
// the integer conversion changes no result: with |zy| < 2^8 such a value
// saturates the byte exactly as the scalar's 64-bit one does, and the only
// NaN (a zero sum times an infinite multiplier) becomes 0 as there. Each
// AVX2-or-better unit includes this file inside its own ISA namespace and an
// unnamed one, so each copy is compiled with its unit's flags only. No
// includes here.

struct Requant256 {
  __m256i zero_point, lo, hi;
  explicit Requant256(int32_t zy, bool y_signed)
      : zero_point(_mm256_set1_epi32(zy)),
        lo(_mm256_set1_epi32(y_signed ? -128 : 0)),
        hi(_mm256_set1_epi32(y_signed ? 127 : 255)) {}
  // The eight results as 32-bit values inside the byte's range.
  __m256i values(__m256i sums, __m256 mult) const {
    const __m256 limit = _mm256_set1_ps(1073741824.0f), neg_limit = _mm256_set1_ps(-1073741824.0f);
    __m256 v = _mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), mult),
                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    v = _mm256_min_ps(_mm256_max_ps(v, neg_limit), limit);
    const __m256i q = _mm256_add_epi32(_mm256_cvtps_epi32(v), zero_point);
    return _mm256_min_epi32(_mm256_max_epi32(q, lo), hi);
  }
  // The eight bytes in the low half: in range for both packs, the 16-bit one
  // exact, the byte one keeping each value's low byte.
  __m128i bytes(__m256i sums, __m256 mult, bool y_signed) const {
    const __m256i q = values(sums, mult);
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    return y_signed ? _mm_packs_epi16(w, w) : _mm_packus_epi16(w, w);
  }
};

// Stores row i's eight finished sums at column col, of which the first `cols`
// are the output's: requantized to bytes when the task has an 8-bit output,
// else as the 32-bit sums. Needs <cstring> before the include.
template <class Task>
inline void store_eight(const Task& t, size_t i, size_t col, size_t cols, __m256i v) {
  if (t.y) {
    __m256 mult;
    if (t.col_mult) {
      alignas(32) float m[8] = {};
      std::memcpy(m, t.col_mult + col, cols * sizeof(float));
      mult = _mm256_load_ps(m);
    } else {
      mult = _mm256_set1_ps(t.row_mult[i]);
    }
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), Requant256(t.zy, t.y_signed).bytes(v, mult, t.y_signed));
    std::memcpy(t.y + i * t.ldo + col, bytes, cols);
  } else if (cols == 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.out + i * t.ldo + col), v);
  } else {
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    std::memcpy(t.out + i * t.ldo + col, lanes, cols * sizeof(int32_t));
  }
}
