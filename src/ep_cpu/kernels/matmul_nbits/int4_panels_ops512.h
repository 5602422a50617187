// The 512-bit vector operations of the int4 panel tiles that both AVX-512
// units use alike (all but the integer dot). Each unit includes this file
// inside its own ISA namespace and an unnamed one, and derives its `V`
// from Ops512, so each copy is compiled with its unit's flags only and
// under its unit's name. No includes here.

struct Ops512 {
  using I = __m512i;
  using F = __m512;
  static constexpr int kBytes = 64;
  static I load(const void* p) { return _mm512_load_si512(p); }
  static I low_nibbles(I x) { return _mm512_and_si512(x, _mm512_set1_epi8(0x0F)); }
  static I high_nibbles(I x) { return _mm512_and_si512(_mm512_srli_epi16(x, 4), _mm512_set1_epi8(0x0F)); }
  static I broadcast4(const int8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
  }
  static I shift_right16(I x, int n) { return _mm512_srli_epi16(x, n); }
  static I low_crumbs(I x) { return _mm512_and_si512(x, _mm512_set1_epi8(0x03)); }
  static I high_nibbles_x16(I x) { return _mm512_and_si512(x, _mm512_set1_epi8(static_cast<char>(0xF0))); }
  static I shift_right4(I x) { return _mm512_srai_epi32(x, 4); }
  static I set1(int32_t v) { return _mm512_set1_epi32(v); }
  static I add(I x, I y) { return _mm512_add_epi32(x, y); }
  static I zero_point_start(const uint8_t* z, int32_t neg) {
    return _mm512_mullo_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z))),
                              _mm512_set1_epi32(neg));
  }
  static F zerof() { return _mm512_setzero_ps(); }
  static F loadf(const float* p) { return _mm512_loadu_ps(p); }
  static void storef(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F set1f(float v) { return _mm512_set1_ps(v); }
  static F mulf(F x, F y) { return _mm512_mul_ps(x, y); }
  static F addf(F x, F y) { return _mm512_add_ps(x, y); }
  static F cvt(I x) { return _mm512_cvtepi32_ps(x); }
};
