// The 8-bit integer GEMM behind QLinearMatMul: for every i < M and j < N,
//   out[i*N + j] += sum_k (A[i][k] - za[i]) * (B[k][j] - zb[j])   (mod 2^32)
// with A [M, K] and B [K, N] row-major 8-bit operands, each signed or
// unsigned, a zero point per row of A and per column of B.
//
// All arithmetic is exact integer arithmetic reduced modulo 2^32, so every
// path, tiling and thread count gives the same bits. The engine forms
// sum_k (A - za) * B (AVX2: pairs of 16-bit products summed into 32-bit
// lanes; else a scalar loop) and then subtracts r[i] * zb[j], where r[i] is
// the sum of row i of A - za.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnel_ep_cpu::kernels::qgemm_native {

// A borrowed row-major 8-bit operand: int8 when `is_signed`, else uint8.
struct QuantOperand {
  std::span<const uint8_t> data;
  bool is_signed = false;
};

// The operation above. The caller guarantees A holds M*K values, B K*N, za
// M, zb N and out M*N, each zero point inside its operand's type range
// (shorter spans are a fault). M, K or N of 0 changes nothing.
void qgemm(QuantOperand a, QuantOperand b, std::span<const int32_t> za, std::span<const int32_t> zb, size_t M,
           size_t K, size_t N, std::span<int32_t> out);

// Rows up to which a small product runs in the fused mode: from
// ZENDRA_CPU_QGEMM_FUSED_ROWS, read once (parse_fused_rows).
size_t fused_max_rows();
// Unset, unparsable (not a trimmed unsigned decimal): 8; "0": 4; else the value.
size_t parse_fused_rows(std::optional<std::string_view> text);

// How the AVX2 path splits a product: fused (B read in place) or panel (B
// repacked into 16-column strips), column blocks of `width`, `row_groups`
// groups of `rows_per_group` rows, and whether the tasks run on the pool.
enum class Mode : uint8_t { Fused, Panel };
struct Plan {
  Mode mode = Mode::Fused;
  size_t width = 0;
  size_t row_groups = 1;
  size_t rows_per_group = 0;
  bool parallel = false;
};

// The plan for M x K x N on a pool of `threads` with the fused row limit.
Plan plan(size_t M, size_t K, size_t N, size_t threads, size_t fused_rows);

// out += sum_k (A[i][k] - za[i]) * B[k][j]: the scalar loop, skipping a k
// whose A value equals the row's zero point; rows on the pool when M > 1,
// threads >= 2 and M*N*K >= 65536.
void accumulate_products_scalar(QuantOperand a, QuantOperand b, std::span<const int32_t> za, size_t M, size_t K,
                                size_t N, std::span<int32_t> out);
// The same sum on AVX2 under a plan (callers check AVX2).
void accumulate_products_avx2(QuantOperand a, QuantOperand b, std::span<const int32_t> za, size_t M, size_t K,
                              size_t N, std::span<int32_t> out, const Plan& plan);

}  // namespace tarnel_ep_cpu::kernels::qgemm_native
