// Vector bodies of the comparison and Where runs; no inline code. Each works
// on one run of the broadcast engine: an operand is `len` contiguous elements
// (a vector) or one element repeated (a scalar), as its flag says. The
// results equal the scalar runs' element for element: comparisons give the
// bytes 0 and 1 by IEEE ordered predicates (NaN false, -0 equal to +0) or the
// integer order, Where copies whole elements by the condition byte.
#pragma once

#include <cstddef>
#include <cstdint>

// Requires AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)).
namespace tarnel_ep_cpu::kernels::compare_runs::avx2 {

// Relation codes: Equal 0, Greater 1, GreaterOrEqual 2, Less 3, LessOrEqual 4.
void compare_f32(uint8_t rel, const float* a, bool a_vec, const float* b, bool b_vec, uint8_t* o, size_t n);
void compare_f64(uint8_t rel, const double* a, bool a_vec, const double* b, bool b_vec, uint8_t* o, size_t n);
// 32- and 64-bit integers, signed or unsigned.
void compare_i32(uint8_t rel, bool is_unsigned, const uint32_t* a, bool a_vec, const uint32_t* b, bool b_vec,
                 uint8_t* o, size_t n);
void compare_i64(uint8_t rel, bool is_unsigned, const uint64_t* a, bool a_vec, const uint64_t* b, bool b_vec,
                 uint8_t* o, size_t n);

// o[k] = c[k] ? x[k] : y[k] for elements of 1, 2, 4 or 8 bytes.
void where_run(size_t width, const uint8_t* c, bool c_vec, const void* x, bool x_vec, const void* y, bool y_vec,
               void* o, size_t n);

}  // namespace tarnel_ep_cpu::kernels::compare_runs::avx2

// Requires AVX-512 (tarnel_ep_cpu::has_isa(IsaTier::Avx512)); as the AVX2
// comparison bodies.
namespace tarnel_ep_cpu::kernels::compare_runs::avx512 {

void compare_f32(uint8_t rel, const float* a, bool a_vec, const float* b, bool b_vec, uint8_t* o, size_t n);
void compare_f64(uint8_t rel, const double* a, bool a_vec, const double* b, bool b_vec, uint8_t* o, size_t n);
void compare_i32(uint8_t rel, bool is_unsigned, const uint32_t* a, bool a_vec, const uint32_t* b, bool b_vec,
                 uint8_t* o, size_t n);
void compare_i64(uint8_t rel, bool is_unsigned, const uint64_t* a, bool a_vec, const uint64_t* b, bool b_vec,
                 uint8_t* o, size_t n);

}  // namespace tarnel_ep_cpu::kernels::compare_runs::avx512
