// The requantization of sixteen 32-bit sums to bytes on 512-bit vectors, bit
// for bit requantize_value (qgemm_packed.h), by the steps of
// requant256_body.h (which say why they are exact). Each AVX-512 unit
// includes this file inside its own ISA namespace and an unnamed one, so each
// copy is compiled with its unit's flags only. No includes here.

struct Requant512 {
  __m512i zero_point, lo, hi;
  explicit Requant512(int32_t zy, bool y_signed)
      : zero_point(_mm512_set1_epi32(zy)),
        lo(_mm512_set1_epi32(y_signed ? -128 : 0)),
        hi(_mm512_set1_epi32(y_signed ? 127 : 255)) {}
  // The sixteen bytes: each value is inside the byte's range, so truncation
  // keeps it (two's complement for Int8).
  __m128i bytes(__m512i sums, __m512 mult) const {
    const __m512 limit = _mm512_set1_ps(1073741824.0f), neg_limit = _mm512_set1_ps(-1073741824.0f);
    __m512 v = _mm512_roundscale_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(sums), mult),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v);
    v = _mm512_min_ps(_mm512_max_ps(v, neg_limit), limit);
    __m512i q = _mm512_add_epi32(_mm512_cvtps_epi32(v), zero_point);
    q = _mm512_min_epi32(_mm512_max_epi32(q, lo), hi);
    return _mm512_cvtepi32_epi8(q);
  }
};
