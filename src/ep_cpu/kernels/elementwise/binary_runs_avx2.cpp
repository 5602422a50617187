// AVX2 bodies of two-input arithmetic runs: 256-bit lanes, four vectors per
// step so that loads of both streams stay in flight, then single vectors, and
// the last partial vector (and the unaligned head before streaming stores)
// computed through a small buffer by the same vector operation, so no element
// is ever computed by a second rule.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/elementwise/elementwise_isa.h"

namespace tarnel_ep_cpu::kernels::elementwise::avx2 {

namespace {

// These numbers must equal the BinaryOp values that the caller casts to uint8_t. Code 3 has no
// body here.
enum Code : uint8_t { kSub = 0, kMul = 1, kDiv = 2, kMin = 4, kMax = 5, kSum = 6 };

using VI = __m256i;

// One of the lane kinds that the run templates take as L: an element type T, a register type V,
// memory access, and one vector operation per code. Loads and plain stores accept any address,
// while stream requires a 32-byte boundary.
struct F32 {
  using T = float;
  using V = __m256;
  static V load(const T* p) { return _mm256_loadu_ps(p); }
  static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  static void stream(T* p, V v) { _mm256_stream_ps(p, v); }
  static V splat(T v) { return _mm256_set1_ps(v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  // minps / maxps return the second operand on ties and for NaN: the rule's
  // "a < b ? a : b"; NaN lanes are then replaced by the canonical NaN.
  static V nan_to_canonical(V a, V b, V r) {
    // The unordered compare sets a lane when either input is NaN, and the blend takes the constant
    // there. For a = NaN and b = 1, minps alone would return 1; the blend makes it NaN.
    return _mm256_blendv_ps(r, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
  }
  // On a tie b is returned, so min(+0, -0) is -0 and min(-0, +0) is +0; swapping the operands
  // would change bits.
  static V min(V a, V b) { return nan_to_canonical(a, b, _mm256_min_ps(a, b)); }
  static V max(V a, V b) { return nan_to_canonical(a, b, _mm256_max_ps(a, b)); }
};

struct F64 {
  using T = double;
  using V = __m256d;
  static V load(const T* p) { return _mm256_loadu_pd(p); }
  static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  static void stream(T* p, V v) { _mm256_stream_pd(p, v); }
  static V splat(T v) { return _mm256_set1_pd(v); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V nan_to_canonical(V a, V b, V r) {
    // The same replacement as in F32, with the quiet NaN pattern of a double.
    return _mm256_blendv_pd(r, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FF8000000000000)),
                            _mm256_cmp_pd(a, b, _CMP_UNORD_Q));
  }
  static V min(V a, V b) { return nan_to_canonical(a, b, _mm256_min_pd(a, b)); }
  static V max(V a, V b) { return nan_to_canonical(a, b, _mm256_max_pd(a, b)); }
};

// Integer lanes share their memory access.
template <class E>
struct IntBase {
  using T = E;
  using V = VI;
  static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static void stream(T* p, V v) { _mm256_stream_si256(reinterpret_cast<V*>(p), v); }
};

// Low bytes of the 16-bit products of the even bytes, then of the odd bytes
// shifted down and back: the wrapped 8-bit products.
VI mul8(VI a, VI b) {
  // AVX2 has no 8-bit multiply. For the byte pairs 0x0302 and 0x0504 the low byte of this product
  // is 2 * 4 = 8, the odd product is 3 * 5 = 15, and the merged word is 0x0F08. The low eight bits
  // do not depend on sign, so I8 and U8 share this.
  const VI even = _mm256_mullo_epi16(a, b);
  const VI odd = _mm256_mullo_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
  return _mm256_or_si256(_mm256_and_si256(even, _mm256_set1_epi16(0x00FF)), _mm256_slli_epi16(odd, 8));
}

// lo(a) lo(b) + (hi(a) lo(b) + lo(a) hi(b)) 2^32, modulo 2^64.
VI mul64(VI a, VI b) {
  // AVX2 has no 64-bit low multiply, and mul_epu32 multiplies only the low halves. The product of
  // the high halves is left out because it is a multiple of 2^64. For a = 2^32 + 2 and b = 3, lo
  // is 6, cross is 3, and the result is 3 * 2^32 + 6.
  const VI lo = _mm256_mul_epu32(a, b);
  const VI cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                    _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

struct I8 : IntBase<int8_t> {
  static V splat(T v) { return _mm256_set1_epi8(v); }
  static V add(V a, V b) { return _mm256_add_epi8(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
  static V mul(V a, V b) { return mul8(a, b); }
  static V min(V a, V b) { return _mm256_min_epi8(a, b); }
  static V max(V a, V b) { return _mm256_max_epi8(a, b); }
};
// Wrapped sums, differences and products have the same bits as for I8; only min and max depend on
// sign. A signed compare would read 200 as -56 and rank it below 100.
struct U8 : IntBase<uint8_t> {
  static V splat(T v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static V add(V a, V b) { return _mm256_add_epi8(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
  static V mul(V a, V b) { return mul8(a, b); }
  static V min(V a, V b) { return _mm256_min_epu8(a, b); }
  static V max(V a, V b) { return _mm256_max_epu8(a, b); }
};
struct I16 : IntBase<int16_t> {
  static V splat(T v) { return _mm256_set1_epi16(v); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V mul(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V min(V a, V b) { return _mm256_min_epi16(a, b); }
  static V max(V a, V b) { return _mm256_max_epi16(a, b); }
};
struct U16 : IntBase<uint16_t> {
  static V splat(T v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V mul(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V min(V a, V b) { return _mm256_min_epu16(a, b); }
  static V max(V a, V b) { return _mm256_max_epu16(a, b); }
};
struct I32 : IntBase<int32_t> {
  static V splat(T v) { return _mm256_set1_epi32(v); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V mul(V a, V b) { return _mm256_mullo_epi32(a, b); }
  static V min(V a, V b) { return _mm256_min_epi32(a, b); }
  static V max(V a, V b) { return _mm256_max_epi32(a, b); }
  // The f64 quotient truncated by the conversion. The minimum divided by -1
  // is 2^31, out of range, which converts to 0x80000000: the wrapped
  // quotient the rule asks for.
  static __m128i half_div(__m128i a, __m128i b) {
    // Four 32-bit integers fill one f64 register, hence the work in halves. Both operands convert
    // exactly, and a quotient that is not whole lies further from the next integer than the
    // rounding error, so truncation is exact: -7 / 2 is -3.5 and gives -3.
    return _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(a), _mm256_cvtepi32_pd(b)));
  }
  static V div(V a, V b) {
    // _mm256_set_m128i takes the upper half first.
    const VI q = _mm256_set_m128i(half_div(_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1)),
                                  half_div(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b)));
    // Lanes with a zero divisor are cleared: 5 / 0 is infinity, which converts to 0x80000000, and
    // the mask turns it into 0.
    return _mm256_andnot_si256(_mm256_cmpeq_epi32(b, _mm256_setzero_si256()), q);
  }
};
struct U32 : IntBase<uint32_t> {
  static V splat(T v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V mul(V a, V b) { return _mm256_mullo_epi32(a, b); }
  static V min(V a, V b) { return _mm256_min_epu32(a, b); }
  static V max(V a, V b) { return _mm256_max_epu32(a, b); }
  // Unsigned values go through the signed conversion biased by 2^31.
  static __m256d to_f64(__m128i x) {
    // Flipping the top bit subtracts 2^31 in signed terms, and the addition restores it exactly:
    // 0xFFFFFFFF becomes 2147483647, then 4294967295.
    return _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(x, _mm_set1_epi32(static_cast<int>(0x80000000u)))),
                         _mm256_set1_pd(2147483648.0));
  }
  static __m128i half_div(__m128i a, __m128i b) {
    // The quotient must be truncated before the bias is subtracted. For 7 / 2, 3.5 - 2^31 is
    // negative and would truncate upwards, giving 4 once the bias is undone; rounding first gives
    // 3.
    const __m256d q = _mm256_round_pd(_mm256_div_pd(to_f64(a), to_f64(b)), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm_xor_si128(_mm256_cvttpd_epi32(_mm256_sub_pd(q, _mm256_set1_pd(2147483648.0))),
                         _mm_set1_epi32(static_cast<int>(0x80000000u)));
  }
  static V div(V a, V b) {
    const VI q = _mm256_set_m128i(half_div(_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1)),
                                  half_div(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b)));
    // A zero divisor gives 0, as in I32.
    return _mm256_andnot_si256(_mm256_cmpeq_epi32(b, _mm256_setzero_si256()), q);
  }
};
// AVX2 has no 64-bit min or max, so both are built from a compare and a blend; kSigned selects the
// order.
template <class E, bool kSigned>
struct Int64Lanes : IntBase<E> {
  using V = VI;
  static V splat(E v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static V add(V a, V b) { return _mm256_add_epi64(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi64(a, b); }
  static V mul(V a, V b) { return mul64(a, b); }
  // a > b in the type's order.
  static V greater(V a, V b) {
    if constexpr (kSigned) {
      return _mm256_cmpgt_epi64(a, b);
    } else {
      // Flipping the top bits maps unsigned order onto the signed compare. 2^63 against 1 becomes
      // 0 against the minimum plus 1, so 2^63 is rightly the greater.
      const VI bias = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
      return _mm256_cmpgt_epi64(_mm256_xor_si256(a, bias), _mm256_xor_si256(b, bias));
    }
  }
  // The blend takes b where the mask is set. A compare fills all eight bytes of a lane alike, so
  // blending by bytes never splits an element.
  static V min(V a, V b) { return _mm256_blendv_epi8(a, b, greater(a, b)); }
  static V max(V a, V b) { return _mm256_blendv_epi8(a, b, greater(b, a)); }
};
using I64 = Int64Lanes<int64_t, true>;
using U64 = Int64Lanes<uint64_t, false>;

// Branches not chosen are discarded at compile time, so a kind without div compiles as long as it
// is never instantiated with kDiv.
template <class L, uint8_t Op>
typename L::V vop(typename L::V a, typename L::V b) {
  if constexpr (Op == kSub) return L::sub(a, b);
  if constexpr (Op == kMul) return L::mul(a, b);
  if constexpr (Op == kDiv) return L::div(a, b);
  if constexpr (Op == kMin) return L::min(a, b);
  if constexpr (Op == kMax) return L::max(a, b);
  if constexpr (Op == kSum) return L::add(a, b);
}

// Elements per 32-byte register: 8 for float, 32 for int8_t.
template <class L>
constexpr size_t kLanes = 32 / sizeof(typename L::T);

// An operand read as a vector.
template <class L>
struct VecSrc {
  const typename L::T* p;
  // Reads a whole register, so i + kLanes must not pass the end of the run; part is for the
  // shorter remainder.
  typename L::V at(size_t i) const { return L::load(p + i); }
  // Elements i .. i + r into dst, the rest of the vector a harmless 1.
  void part(typename L::T* dst, size_t i, size_t r) const {
    // As a divisor, the filler 1 keeps unused lanes away from a division by zero; their results
    // are dropped in partial.
    for (size_t k = 0; k < kLanes<L>; ++k) dst[k] = k < r ? p[i + k] : typename L::T(1);
  }
};
// An operand repeating one element.
template <class L>
struct OneSrc {
  typename L::T s;
  typename L::V v;
  // The element is read once, before the run writes anything. It is kept as a scalar too, so that
  // part can fill a buffer with it.
  explicit OneSrc(typename L::T x) : s(x), v(L::splat(x)) {}
  typename L::V at(size_t) const { return v; }
  void part(typename L::T* dst, size_t, size_t) const {
    for (size_t k = 0; k < kLanes<L>; ++k) dst[k] = s;
  }
};

// Computes r elements, fewer than a register, through stack buffers. Nothing outside o[i] to o[i +
// r - 1] is written and no operand is read past its r elements. Both operands are copied before
// the output is written, so o may be exactly one of them.
template <class L, uint8_t Op, class A, class B>
void partial(typename L::T* o, size_t i, size_t r, const A& a, const B& b) {
  constexpr size_t N = kLanes<L>;
  alignas(32) typename L::T ta[N], tb[N], to[N];
  a.part(ta, i, r);
  b.part(tb, i, r);
  L::store(to, vop<L, Op>(L::load(ta), L::load(tb)));
  for (size_t k = 0; k < r; ++k) o[i + k] = to[k];
}

template <class L, uint8_t Op, bool kStream, class A, class B>
void run(typename L::T* o, size_t n, const A& a, const B& b) {
  using T = typename L::T;
  constexpr size_t N = kLanes<L>;
  // Offsets passed here must keep o + i on a 32-byte boundary when kStream is set; the head below
  // establishes that, and steps of N elements preserve it.
  auto put = [o](size_t i, typename L::V v) {
    if constexpr (kStream) {
      L::stream(o + i, v);
    } else {
      L::store(o + i, v);
    }
  };
  size_t i = 0;
  if constexpr (kStream) {
    // Streaming stores need 32-byte aligned addresses.
    const size_t mis = reinterpret_cast<uintptr_t>(o) & 31;
    // Elements up to the next boundary: for floats at 4 bytes past one, (32 - 4) / 4 = 7. This
    // needs o aligned to its element size, which run_form checks before it allows streaming.
    i = mis == 0 ? 0 : (32 - mis) / sizeof(T);
    // A run that ends before the boundary is handled wholly by the head, and the loops below then
    // do nothing.
    if (i > n) i = n;
    if (i > 0) partial<L, Op>(o, 0, i, a, b);
  }
  // Without a streaming head, 77 floats take two steps of 32, one single vector up to 72, and a
  // partial of 5.
  for (; i + 4 * N <= n; i += 4 * N) {
    const auto r0 = vop<L, Op>(a.at(i), b.at(i));
    const auto r1 = vop<L, Op>(a.at(i + N), b.at(i + N));
    const auto r2 = vop<L, Op>(a.at(i + 2 * N), b.at(i + 2 * N));
    const auto r3 = vop<L, Op>(a.at(i + 3 * N), b.at(i + 3 * N));
    // The stores follow all loads of the step, which is correct in place because o is either
    // exactly a vector operand or apart from it.
    put(i, r0);
    put(i + N, r1);
    put(i + 2 * N, r2);
    put(i + 3 * N, r3);
  }
  for (; i + N <= n; i += N) put(i, vop<L, Op>(a.at(i), b.at(i)));
  if (i < n) partial<L, Op>(o, i, n - i, a, b);
}

template <class L, uint8_t Op>
void run_form(Form form, const void* a, const void* b, void* o, size_t n, bool stream) {
  using T = typename L::T;
  // The pointers arrive untyped, so the lane kind chosen by the caller must match the real element
  // type.
  T* out = static_cast<T*>(o);
  const T* pa = static_cast<const T*>(a);
  const T* pb = static_cast<const T*>(b);
  // Streaming needs stores aligned to whole elements to ever reach 32 bytes.
  stream = stream && reinterpret_cast<uintptr_t>(o) % sizeof(T) == 0;
  // Makes the streaming choice once per run, as a template argument, instead of at each store.
  auto go = [&](const auto& sa, const auto& sb) {
    if (stream) {
      run<L, Op, true>(out, n, sa, sb);
    } else {
      run<L, Op, false>(out, n, sa, sb);
    }
  };
  switch (form) {
    case Form::VV: return go(VecSrc<L>{pa}, VecSrc<L>{pb});
    // The repeated operand is dereferenced here even when n is 0, so it must point to an element.
    case Form::VS: return go(VecSrc<L>{pa}, OneSrc<L>(*pb));
    case Form::SV: return go(OneSrc<L>(*pa), VecSrc<L>{pb});
  }
}

// Codes every kind serves; Div only where the kind has a division.
template <class L, bool kHasDiv>
void run_op(uint8_t op, Form form, const void* a, const void* b, void* o, size_t n, bool stream) {
  switch (op) {
    case kSub: return run_form<L, kSub>(form, a, b, o, n, stream);
    case kMul: return run_form<L, kMul>(form, a, b, o, n, stream);
    case kMin: return run_form<L, kMin>(form, a, b, o, n, stream);
    case kMax: return run_form<L, kMax>(form, a, b, o, n, stream);
    case kDiv:
      // For a kind without division this line vanishes and the call returns with the output
      // unwritten; vector_serves keeps such requests away.
      if constexpr (kHasDiv) return run_form<L, kDiv>(form, a, b, o, n, stream);
      break;
    // Any code not listed above lands here and is summed, so callers must pass only the codes of
    // Code.
    default: return run_form<L, kSum>(form, a, b, o, n, stream);
  }
}

}  // namespace

// Entry to the AVX2 bodies, which the caller may use only after testing the CPU. Three choices are
// resolved in turn, lane kind here, operation in run_op, and form and streaming in run_form, so
// the inner loops carry none of them. The flag after each kind says whether it defines div.
void binary_run(uint8_t op, Lanes lanes, Form form, const void* a, const void* b, void* o, size_t n, bool stream) {
  switch (lanes) {
    case Lanes::F32: return run_op<F32, true>(op, form, a, b, o, n, stream);
    case Lanes::F64: return run_op<F64, true>(op, form, a, b, o, n, stream);
    case Lanes::I8: return run_op<I8, false>(op, form, a, b, o, n, stream);
    case Lanes::U8: return run_op<U8, false>(op, form, a, b, o, n, stream);
    case Lanes::I16: return run_op<I16, false>(op, form, a, b, o, n, stream);
    case Lanes::U16: return run_op<U16, false>(op, form, a, b, o, n, stream);
    case Lanes::I32: return run_op<I32, true>(op, form, a, b, o, n, stream);
    case Lanes::U32: return run_op<U32, true>(op, form, a, b, o, n, stream);
    case Lanes::I64: return run_op<I64, false>(op, form, a, b, o, n, stream);
    case Lanes::U64: return run_op<U64, false>(op, form, a, b, o, n, stream);
  }
}

}  // namespace tarnel_ep_cpu::kernels::elementwise::avx2
