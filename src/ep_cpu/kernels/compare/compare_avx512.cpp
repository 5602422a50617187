// 512-bit bodies of the comparison runs. Compiled with AVX-512 F/BW/VL/DQ;
// entered only after the run-time feature test. Each block of 64 elements
// gathers its compare masks into one 64-bit mask and writes its 64 result
// bytes with one masked move: the 256-bit bodies spent most of an in-cache
// run turning 4 or 8 mask bits at a time into bytes. The tail runs under lane
// masks. Only the small ISA header is included.
// g++ 12's AVX-512 intrinsic headers start some results from an undefined
// register, which its flow analysis reports as used before set.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <type_traits>

#include "ep_cpu/kernels/compare/compare_isa.h"

namespace tarnel_ep_cpu::kernels::compare_runs::avx512 {

namespace {

constexpr size_t kBlock = 64;

// Lanes of 512 bits for an element type, its loads (plain and masked) and
// its broadcast.
template <class T>
struct Lanes;
template <>
struct Lanes<float> {
  using V = __m512;
  static constexpr size_t kCount = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V load(const float* p, uint64_t m) { return _mm512_maskz_loadu_ps(static_cast<__mmask16>(m), p); }
  static V set1(float v) { return _mm512_set1_ps(v); }
};
template <>
struct Lanes<double> {
  using V = __m512d;
  static constexpr size_t kCount = 8;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V load(const double* p, uint64_t m) { return _mm512_maskz_loadu_pd(static_cast<__mmask8>(m), p); }
  static V set1(double v) { return _mm512_set1_pd(v); }
};
template <>
struct Lanes<uint32_t> {
  using V = __m512i;
  static constexpr size_t kCount = 16;
  static V load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static V load(const uint32_t* p, uint64_t m) { return _mm512_maskz_loadu_epi32(static_cast<__mmask16>(m), p); }
  static V set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
};
template <>
struct Lanes<uint64_t> {
  using V = __m512i;
  static constexpr size_t kCount = 8;
  static V load(const uint64_t* p) { return _mm512_loadu_si512(p); }
  static V load(const uint64_t* p, uint64_t m) { return _mm512_maskz_loadu_epi64(static_cast<__mmask8>(m), p); }
  static V set1(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
};

// The compare of one vector pair as mask bits, Pred the immediate of the
// type's compare (ordered quiet predicates for floats; for integers the
// signed or unsigned order as Unsigned says).
template <class T, int Pred, bool Unsigned>
uint64_t compare(typename Lanes<T>::V a, typename Lanes<T>::V b) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_cmp_ps_mask(a, b, Pred);
  } else if constexpr (std::is_same_v<T, double>) {
    return _mm512_cmp_pd_mask(a, b, Pred);
  } else if constexpr (sizeof(T) == 4) {
    return Unsigned ? _mm512_cmp_epu32_mask(a, b, Pred) : _mm512_cmp_epi32_mask(a, b, Pred);
  } else {
    return Unsigned ? _mm512_cmp_epu64_mask(a, b, Pred) : _mm512_cmp_epi64_mask(a, b, Pred);
  }
}

// The mask bits of `count` (at most kBlock) elements from k on.
template <class T, int Pred, bool Unsigned, bool AV, bool BV>
uint64_t block_bits(const T* a, const T* b, typename Lanes<T>::V sa, typename Lanes<T>::V sb, size_t k,
                    size_t count) {
  using L = Lanes<T>;
  uint64_t bits = 0;
  for (size_t j = 0; j < count; j += L::kCount) {
    const size_t left = count - j;
    typename L::V va = sa, vb = sb;
    if (left >= L::kCount) {
      if constexpr (AV) va = L::load(a + k + j);
      if constexpr (BV) vb = L::load(b + k + j);
    } else {
      const uint64_t m = (uint64_t{1} << left) - 1;
      if constexpr (AV) va = L::load(a + k + j, m);
      if constexpr (BV) vb = L::load(b + k + j, m);
    }
    bits |= compare<T, Pred, Unsigned>(va, vb) << j;
  }
  return bits;
}

template <class T, int Pred, bool Unsigned, bool AV, bool BV>
void run(const T* a, const T* b, uint8_t* o, size_t n) {
  using L = Lanes<T>;
  const typename L::V sa = L::set1(a[0]), sb = L::set1(b[0]);
  const __m512i one = _mm512_set1_epi8(1);
  size_t k = 0;
  for (; k + kBlock <= n; k += kBlock) {
    const uint64_t bits = block_bits<T, Pred, Unsigned, AV, BV>(a, b, sa, sb, k, kBlock);
    _mm512_storeu_si512(o + k, _mm512_maskz_mov_epi8(bits, one));
  }
  if (k < n) {
    const size_t left = n - k;
    // Lanes past the run are loaded as 0 and compared, but never stored.
    const uint64_t bits = block_bits<T, Pred, Unsigned, AV, BV>(a, b, sa, sb, k, left);
    const uint64_t keep = (uint64_t{1} << left) - 1;
    _mm512_mask_storeu_epi8(o + k, keep, _mm512_maskz_mov_epi8(bits & keep, one));
  }
}

template <class T, int Pred, bool Unsigned>
void forms(const T* a, bool av, const T* b, bool bv, uint8_t* o, size_t n) {
  if (av && bv) return run<T, Pred, Unsigned, true, true>(a, b, o, n);
  if (av) return run<T, Pred, Unsigned, true, false>(a, b, o, n);
  if (bv) return run<T, Pred, Unsigned, false, true>(a, b, o, n);
  run<T, Pred, Unsigned, false, false>(a, b, o, n);
}

template <class T, bool Unsigned>
void integers(uint8_t rel, const T* a, bool av, const T* b, bool bv, uint8_t* o, size_t n) {
  switch (rel) {
    case 0: return forms<T, _MM_CMPINT_EQ, Unsigned>(a, av, b, bv, o, n);
    case 1: return forms<T, _MM_CMPINT_NLE, Unsigned>(a, av, b, bv, o, n);
    case 2: return forms<T, _MM_CMPINT_NLT, Unsigned>(a, av, b, bv, o, n);
    case 3: return forms<T, _MM_CMPINT_LT, Unsigned>(a, av, b, bv, o, n);
    default: return forms<T, _MM_CMPINT_LE, Unsigned>(a, av, b, bv, o, n);
  }
}

template <class T>
void floats(uint8_t rel, const T* a, bool av, const T* b, bool bv, uint8_t* o, size_t n) {
  switch (rel) {
    case 0: return forms<T, _CMP_EQ_OQ, false>(a, av, b, bv, o, n);
    case 1: return forms<T, _CMP_GT_OQ, false>(a, av, b, bv, o, n);
    case 2: return forms<T, _CMP_GE_OQ, false>(a, av, b, bv, o, n);
    case 3: return forms<T, _CMP_LT_OQ, false>(a, av, b, bv, o, n);
    default: return forms<T, _CMP_LE_OQ, false>(a, av, b, bv, o, n);
  }
}

}  // namespace

void compare_f32(uint8_t rel, const float* a, bool a_vec, const float* b, bool b_vec, uint8_t* o, size_t n) {
  floats(rel, a, a_vec, b, b_vec, o, n);
}

void compare_f64(uint8_t rel, const double* a, bool a_vec, const double* b, bool b_vec, uint8_t* o, size_t n) {
  floats(rel, a, a_vec, b, b_vec, o, n);
}

void compare_i32(uint8_t rel, bool is_unsigned, const uint32_t* a, bool a_vec, const uint32_t* b, bool b_vec,
                 uint8_t* o, size_t n) {
  if (is_unsigned) return integers<uint32_t, true>(rel, a, a_vec, b, b_vec, o, n);
  integers<uint32_t, false>(rel, a, a_vec, b, b_vec, o, n);
}

void compare_i64(uint8_t rel, bool is_unsigned, const uint64_t* a, bool a_vec, const uint64_t* b, bool b_vec,
                 uint8_t* o, size_t n) {
  if (is_unsigned) return integers<uint64_t, true>(rel, a, a_vec, b, b_vec, o, n);
  integers<uint64_t, false>(rel, a, a_vec, b, b_vec, o, n);
}

}  // namespace tarnel_ep_cpu::kernels::compare_runs::avx512
