// 256-bit bodies of the comparison and Where runs. Compiled with AVX2;
// entered only after the run-time feature test. Only the small ISA header is
// included, and the tails use local scalar loops, so no shared inline function
// is emitted here with ISA flags.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "ep_cpu/kernels/compare/compare_isa.h"

namespace tarnel_ep_cpu::kernels::compare_runs::avx2 {

namespace {

// The 0/1 bytes of a movemask of up to 8 lanes, lowest lane first.
struct ByteTable {
  // Entry m has byte k equal to bit k of m, so on little-endian x86 copying it out writes lane 0's
  // result first. For m = 5 the entry is 0x10001, stored as 1, 0, 1, 0, 0, 0, 0, 0.
  std::array<uint64_t, 256> bytes;
  constexpr ByteTable() : bytes() {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t v = 0;
      for (unsigned k = 0; k < 8; ++k) v |= static_cast<uint64_t>((m >> k) & 1) << (8 * k);
      bytes[m] = v;
    }
  }
};
constexpr ByteTable kBytes;

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// mask must be below 256 and lanes at most 8; with 4 lanes just the low 4 bytes are copied, so
// nothing past the block is written.
inline void store_bits(uint8_t* o, unsigned mask, size_t lanes) {
  const uint64_t v = kBytes.bytes[mask];
  std::memcpy(o, &v, lanes);
}

// Scalar form of the relation codes: 0 ==, 1 >, 2 >=, 3 <, anything else <=. The vector switches
// below must keep the same numbering, or a run's tail would answer a different question than its
// body. C++ comparisons with NaN are false here, matching the ordered predicates.
template <class T>
bool holds(uint8_t rel, T a, T b) {
  switch (rel) {
    case 0: return a == b;
    case 1: return a > b;
    case 2: return a >= b;
    case 3: return a < b;
    default: return a <= b;
  }
}

template <class T>
void tail(uint8_t rel, const T* a, bool a_vec, const T* b, bool b_vec, uint8_t* o, size_t from, size_t n) {
  for (size_t k = from; k < n; ++k) o[k] = holds(rel, a[a_vec ? k : 0], b[b_vec ? k : 0]);
}

// Ordered, quiet predicates: false whenever a lane is NaN.
template <int Pred>
void f32_body(const float* a, bool a_vec, const float* b, bool b_vec, uint8_t* o, size_t n, size_t& k) {
  // Both first elements are read before the loop, even when n is 0, so each pointer must reach at
  // least one element.
  const __m256 sa = _mm256_set1_ps(a[0]), sb = _mm256_set1_ps(b[0]);
  // k is the caller's variable and is left at the first element not done: with n = 19 two blocks
  // run, k ends at 16 and tail handles 16 to 18.
  for (; k + 8 <= n; k += 8) {
    const __m256 va = a_vec ? _mm256_loadu_ps(a + k) : sa;
    const __m256 vb = b_vec ? _mm256_loadu_ps(b + k) : sb;
    store_bits(o + k, static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(va, vb, Pred))), 8);
  }
}

template <int Pred>
void f64_body(const double* a, bool a_vec, const double* b, bool b_vec, uint8_t* o, size_t n, size_t& k) {
  const __m256d sa = _mm256_set1_pd(a[0]), sb = _mm256_set1_pd(b[0]);
  for (; k + 4 <= n; k += 4) {
    const __m256d va = a_vec ? _mm256_loadu_pd(a + k) : sa;
    const __m256d vb = b_vec ? _mm256_loadu_pd(b + k) : sb;
    store_bits(o + k, static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(va, vb, Pred))), 4);
  }
}

// Integer relations from "equal" and "greater": >= is not <, <= is not >.
inline __m256i relation_i32(uint8_t rel, __m256i a, __m256i b) {
  switch (rel) {
    case 0: return _mm256_cmpeq_epi32(a, b);
    case 1: return _mm256_cmpgt_epi32(a, b);
    // For a = b = 3, b > a is all zeros and the XOR with all ones turns it into true.
    case 2: return _mm256_xor_si256(_mm256_cmpgt_epi32(b, a), _mm256_set1_epi32(-1));
    case 3: return _mm256_cmpgt_epi32(b, a);
    default: return _mm256_xor_si256(_mm256_cmpgt_epi32(a, b), _mm256_set1_epi32(-1));
  }
}
inline __m256i relation_i64(uint8_t rel, __m256i a, __m256i b) {
  switch (rel) {
    case 0: return _mm256_cmpeq_epi64(a, b);
    case 1: return _mm256_cmpgt_epi64(a, b);
    case 2: return _mm256_xor_si256(_mm256_cmpgt_epi64(b, a), _mm256_set1_epi64x(-1));
    case 3: return _mm256_cmpgt_epi64(b, a);
    default: return _mm256_xor_si256(_mm256_cmpgt_epi64(a, b), _mm256_set1_epi64x(-1));
  }
}

}  // namespace

void compare_f32(uint8_t rel, const float* a, bool a_vec, const float* b, bool b_vec, uint8_t* o, size_t n) {
  size_t k = 0;
  // The predicate has to be a compile-time immediate, so rel is resolved once here into one of
  // five loop instantiations.
  switch (rel) {
    case 0: f32_body<_CMP_EQ_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    case 1: f32_body<_CMP_GT_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    case 2: f32_body<_CMP_GE_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    case 3: f32_body<_CMP_LT_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    default: f32_body<_CMP_LE_OQ>(a, a_vec, b, b_vec, o, n, k); break;
  }
  tail(rel, a, a_vec, b, b_vec, o, k, n);
}

void compare_f64(uint8_t rel, const double* a, bool a_vec, const double* b, bool b_vec, uint8_t* o, size_t n) {
  size_t k = 0;
  switch (rel) {
    case 0: f64_body<_CMP_EQ_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    case 1: f64_body<_CMP_GT_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    case 2: f64_body<_CMP_GE_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    case 3: f64_body<_CMP_LT_OQ>(a, a_vec, b, b_vec, o, n, k); break;
    default: f64_body<_CMP_LE_OQ>(a, a_vec, b, b_vec, o, n, k); break;
  }
  tail(rel, a, a_vec, b, b_vec, o, k, n);
}

void compare_i32(uint8_t rel, bool is_unsigned, const uint32_t* a, bool a_vec, const uint32_t* b, bool b_vec,
                 uint8_t* o, size_t n) {
  // Unsigned order is the signed order with the sign bits flipped.
  const __m256i flip = _mm256_set1_epi32(is_unsigned ? static_cast<int>(0x80000000u) : 0);
  // Broadcast values are flipped like the loaded ones, so both sides stay in the same biased
  // order. Unsigned 1 and 0xFFFFFFFF become 0x80000001 and 0x7FFFFFFF, and the signed compare then
  // ranks the second higher; for signed input flip is 0 and changes nothing.
  const __m256i sa = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(a[0])), flip);
  const __m256i sb = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(b[0])), flip);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i va = a_vec ? _mm256_xor_si256(load(a + k), flip) : sa;
    const __m256i vb = b_vec ? _mm256_xor_si256(load(b + k), flip) : sb;
    const __m256i m = relation_i32(rel, va, vb);
    // The cast only reinterprets the bits; movemask then takes each 32-bit lane's sign bit, which
    // is 1 exactly when the lane is all ones.
    store_bits(o + k, static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m))), 8);
  }
  for (; k < n; ++k) {
    const uint32_t x = a[a_vec ? k : 0], y = b[b_vec ? k : 0];
    // The tail uses the raw values, since C++ orders uint32_t correctly without the flip; signed
    // input is cast back so that 0xFFFFFFFF counts as -1.
    o[k] = is_unsigned ? holds(rel, x, y) : holds(rel, static_cast<int32_t>(x), static_cast<int32_t>(y));
  }
}

void compare_i64(uint8_t rel, bool is_unsigned, const uint64_t* a, bool a_vec, const uint64_t* b, bool b_vec,
                 uint8_t* o, size_t n) {
  const __m256i flip = _mm256_set1_epi64x(is_unsigned ? static_cast<long long>(0x8000000000000000ull) : 0);
  const __m256i sa = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(a[0])), flip);
  const __m256i sb = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(b[0])), flip);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256i va = a_vec ? _mm256_xor_si256(load(a + k), flip) : sa;
    const __m256i vb = b_vec ? _mm256_xor_si256(load(b + k), flip) : sb;
    const __m256i m = relation_i64(rel, va, vb);
    store_bits(o + k, static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m))), 4);
  }
  for (; k < n; ++k) {
    const uint64_t x = a[a_vec ? k : 0], y = b[b_vec ? k : 0];
    o[k] = is_unsigned ? holds(rel, x, y) : holds(rel, static_cast<int64_t>(x), static_cast<int64_t>(y));
  }
}

// Selects by the raw bits of width bytes per element, so floats, signed and unsigned types of one
// size share a path and values pass through unchanged.
void where_run(size_t width, const uint8_t* c, bool c_vec, const void* xv, bool x_vec, const void* yv, bool y_vec,
               void* ov, size_t n) {
  size_t k = 0;
  // Per lane: take x where the condition byte is not 0 (blend picks the
  // second operand where the mask is set, so y where the byte is 0).
  auto mask_of = [&](const uint8_t* cp, size_t lanes) -> __m256i {
    const __m256i zero = _mm256_setzero_si256();
    switch (lanes) {
      case 32: {
        const __m256i v = c_vec ? load(cp) : _mm256_set1_epi8(static_cast<char>(cp[0]));
        return _mm256_cmpeq_epi8(v, zero);
      }
      case 16: {
        const __m128i b =
            c_vec ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(cp)) : _mm_set1_epi8(static_cast<char>(cp[0]));
        // Zero extension keeps any nonzero byte nonzero, so the test gives a mask as wide as the
        // element.
        return _mm256_cmpeq_epi16(_mm256_cvtepu8_epi16(b), zero);
      }
      case 8: {
        long long bits = 0;
        if (c_vec) {
          std::memcpy(&bits, cp, 8);
        } else {
          bits = static_cast<long long>(0x0101010101010101ull * cp[0]);
        }
        return _mm256_cmpeq_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(bits)), zero);
      }
      default: {
        int bits = 0;
        if (c_vec) {
          std::memcpy(&bits, cp, 4);
        } else {
          // Multiplying repeats the byte without carries: 2 becomes 0x02020202, and even 255 gives
          // 0xFFFFFFFF.
          bits = static_cast<int>(0x01010101u * cp[0]);
        }
        return _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(bits)), zero);
      }
    }
  };
  auto run = [&]<class E>(size_t lanes, auto set1) {
    const E* x = static_cast<const E*>(xv);
    const E* y = static_cast<const E*>(yv);
    E* o = static_cast<E*>(ov);
    const __m256i sx = set1(x[0]), sy = set1(y[0]);
    for (; k + lanes <= n; k += lanes) {
      const __m256i vx = x_vec ? load(x + k) : sx;
      const __m256i vy = y_vec ? load(y + k) : sy;
      const __m256i take_y = mask_of(c_vec ? c + k : c, lanes);
      // The blend works per byte by its top bit; because each mask lane is all ones or all zeros,
      // an element's bytes come from one source at every width, and one blend serves all four.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), _mm256_blendv_epi8(vx, vy, take_y));
    }
    for (; k < n; ++k) o[k] = c[c_vec ? k : 0] ? x[x_vec ? k : 0] : y[y_vec ? k : 0];
  };
  switch (width) {
    case 1:
      // E appears in no parameter, so it must be given explicitly; lanes times its size must be 32
      // bytes.
      run.template operator()<uint8_t>(32, [](uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); });
      break;
    case 2:
      run.template operator()<uint16_t>(16, [](uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); });
      break;
    case 4:
      run.template operator()<uint32_t>(8, [](uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); });
      break;
    // Any other width is treated as 8 bytes, so callers must pass 1, 2, 4 or 8.
    default:
      run.template operator()<uint64_t>(4, [](uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); });
      break;
  }
}

}  // namespace tarnel_ep_cpu::kernels::compare_runs::avx2
