// AVX2 bodies of the float arithmetic fast paths: 256-bit lanes, four vectors
// per step so that loads of both streams stay in flight, then one vector and
// a scalar tail. Only IEEE add, sub, mul and div are used (no reciprocal, no
// contraction), so every lane rounds exactly as the scalar rule.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/elementwise/elementwise_isa.h"

namespace tarnel_ep_cpu::kernels::elementwise::avx2 {

namespace {

enum Code : uint8_t { kSub = 0, kMul = 1, kDiv = 2, kSum = 6 };

struct F32 {
  using T = float;
  using V = __m256;
  static constexpr size_t kLanes = 8;
  static V load(const T* p) { return _mm256_loadu_ps(p); }
  static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  static void stream(T* p, V v) { _mm256_stream_ps(p, v); }
  static V splat(T v) { return _mm256_set1_ps(v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
};

struct F64 {
  using T = double;
  using V = __m256d;
  static constexpr size_t kLanes = 4;
  static V load(const T* p) { return _mm256_loadu_pd(p); }
  static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  static void stream(T* p, V v) { _mm256_stream_pd(p, v); }
  static V splat(T v) { return _mm256_set1_pd(v); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
};

template <class A, uint8_t Op>
typename A::V vop(typename A::V a, typename A::V b) {
  if constexpr (Op == kSub) return A::sub(a, b);
  if constexpr (Op == kMul) return A::mul(a, b);
  if constexpr (Op == kDiv) return A::div(a, b);
  if constexpr (Op == kSum) return A::add(a, b);
}

template <uint8_t Op, class T>
T sop(T a, T b) {
  if constexpr (Op == kSub) return a - b;
  if constexpr (Op == kMul) return a * b;
  if constexpr (Op == kDiv) return a / b;
  if constexpr (Op == kSum) return a + b;
}

// Loads of operand a (or b) come from GetA(i) / GetB(i), which are either a
// vector load or a register splat; the same loop serves all three shapes.
// Streaming stores need 32-byte aligned addresses: a scalar head reaches the
// first one. The caller fences once after its last run.
template <class A, uint8_t Op, bool kStream, class GetA, class GetB, class ScalarA, class ScalarB>
void run(typename A::T* o, size_t n, GetA get_a, GetB get_b, ScalarA sa, ScalarB sb) {
  constexpr size_t L = A::kLanes;
  auto put = [o](size_t i, typename A::V v) {
    if constexpr (kStream) {
      A::stream(o + i, v);
    } else {
      A::store(o + i, v);
    }
  };
  size_t i = 0;
  if constexpr (kStream) {
    for (; i < n && (reinterpret_cast<uintptr_t>(o + i) & 31) != 0; ++i) o[i] = sop<Op>(sa(i), sb(i));
  }
  for (; i + 4 * L <= n; i += 4 * L) {
    auto r0 = vop<A, Op>(get_a(i), get_b(i));
    auto r1 = vop<A, Op>(get_a(i + L), get_b(i + L));
    auto r2 = vop<A, Op>(get_a(i + 2 * L), get_b(i + 2 * L));
    auto r3 = vop<A, Op>(get_a(i + 3 * L), get_b(i + 3 * L));
    put(i, r0);
    put(i + L, r1);
    put(i + 2 * L, r2);
    put(i + 3 * L, r3);
  }
  for (; i + L <= n; i += L) put(i, vop<A, Op>(get_a(i), get_b(i)));
  for (; i < n; ++i) o[i] = sop<Op>(sa(i), sb(i));
}

template <class A, uint8_t Op, class... Args>
void run_either(bool stream, Args... args) {
  if (stream) {
    run<A, Op, true>(args...);
  } else {
    run<A, Op, false>(args...);
  }
}

template <class A, uint8_t Op>
void vv(const typename A::T* a, const typename A::T* b, typename A::T* o, size_t n, bool stream) {
  run_either<A, Op>(
      stream, o, n, [a](size_t i) { return A::load(a + i); }, [b](size_t i) { return A::load(b + i); },
      [a](size_t i) { return a[i]; }, [b](size_t i) { return b[i]; });
}

template <class A, uint8_t Op>
void vs(const typename A::T* a, typename A::T b, typename A::T* o, size_t n, bool stream) {
  const auto bv = A::splat(b);
  run_either<A, Op>(
      stream, o, n, [a](size_t i) { return A::load(a + i); }, [bv](size_t) { return bv; }, [a](size_t i) { return a[i]; },
      [b](size_t) { return b; });
}

template <class A, uint8_t Op>
void sv(typename A::T a, const typename A::T* b, typename A::T* o, size_t n, bool stream) {
  const auto av = A::splat(a);
  run_either<A, Op>(
      stream, o, n, [av](size_t) { return av; }, [b](size_t i) { return A::load(b + i); }, [a](size_t) { return a; },
      [b](size_t i) { return b[i]; });
}

// Selects the instance for the run-time code; the codes outside the four are
// excluded by the callers.
template <class A, template <class, uint8_t> class Body, class... Args>
void dispatch(uint8_t op, Args... args) {
  switch (op) {
    case kSub: Body<A, kSub>::call(args...); return;
    case kMul: Body<A, kMul>::call(args...); return;
    case kDiv: Body<A, kDiv>::call(args...); return;
    default: Body<A, kSum>::call(args...); return;
  }
}

template <class A, uint8_t Op>
struct VV {
  static void call(const typename A::T* a, const typename A::T* b, typename A::T* o, size_t n, bool stream) {
    vv<A, Op>(a, b, o, n, stream);
  }
};
template <class A, uint8_t Op>
struct VS {
  static void call(const typename A::T* a, typename A::T b, typename A::T* o, size_t n, bool stream) {
    vs<A, Op>(a, b, o, n, stream);
  }
};
template <class A, uint8_t Op>
struct SV {
  static void call(typename A::T a, const typename A::T* b, typename A::T* o, size_t n, bool stream) {
    sv<A, Op>(a, b, o, n, stream);
  }
};

}  // namespace

void f32_vv(uint8_t op, const float* a, const float* b, float* o, size_t n, bool stream) {
  dispatch<F32, VV>(op, a, b, o, n, stream);
}
void f32_vs(uint8_t op, const float* a, float b, float* o, size_t n, bool stream) {
  dispatch<F32, VS>(op, a, b, o, n, stream);
}
void f32_sv(uint8_t op, float a, const float* b, float* o, size_t n, bool stream) {
  dispatch<F32, SV>(op, a, b, o, n, stream);
}

void f64_vv(uint8_t op, const double* a, const double* b, double* o, size_t n, bool stream) {
  dispatch<F64, VV>(op, a, b, o, n, stream);
}
void f64_vs(uint8_t op, const double* a, double b, double* o, size_t n, bool stream) {
  dispatch<F64, VS>(op, a, b, o, n, stream);
}
void f64_sv(uint8_t op, double a, const double* b, double* o, size_t n, bool stream) {
  dispatch<F64, SV>(op, a, b, o, n, stream);
}

}  // namespace tarnel_ep_cpu::kernels::elementwise::avx2
