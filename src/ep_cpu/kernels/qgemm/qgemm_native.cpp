/*
 * Multiplies two 8-bit matrices after removing a zero point per row of A and per column of B,
 * adding the products into 32-bit results modulo 2^32. qgemm checks the spans, sums each
 * zero-adjusted row of A, then runs either the AVX2 route or the scalar one; neither is given B's
 * zero points. Those are removed at the end from the saved row sums. On the AVX2 route, plan first
 * decides how rows and columns are cut into tasks and which task body runs.
 */
#include "ep_cpu/kernels/qgemm/qgemm_native.h"

#include <algorithm>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/qgemm/qgemm_common.h"
#include "ep_cpu/kernels/qgemm/qgemm_native_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/env_vars.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::qgemm_native {

namespace {

constexpr size_t kFusedShortRows = 4;  // the fused mode's limit when the pool could help
constexpr size_t kPanelWidth = 256;
constexpr size_t kFusedColumnQuantum = 64;

// Reads one byte in the operand's own signedness: 0xFF is -1 when signed and 255 when not.
int32_t element(QuantOperand x, size_t i) {
  return x.is_signed ? static_cast<int32_t>(static_cast<int8_t>(x.data[i])) : static_cast<int32_t>(x.data[i]);
}

// Two's-complement wrap-around without signed overflow.
int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }

using common::round_up;

using common::kParallelWork;
using common::require;

}  // namespace

void common::require(size_t have, size_t need, const char* what) {
  if (have < need) tarnel_ir::fault(tarnel_ir::cat("qgemm: ", what, " holds ", have, " values, needs ", need));
}

size_t parse_fused_rows(std::optional<std::string_view> text) {
  const size_t fallback = tarnel_ir::env::fallback_of(tarnel_ir::env::kQgemmFusedRows);
  if (!text) return fallback;
  const auto v = tarnel_ir::env::number_from(tarnel_ir::env::kQgemmFusedRows, *text);
  if (!v) return fallback;
  // Zero comes out as 4, a limit plan applies to every product anyway, so it adds no fused cases.
  return *v == 0 ? kFusedShortRows : static_cast<size_t>(*v);
}

size_t fused_max_rows() {
  // Read once, on the first call; later changes to the environment have no effect.
  static const size_t rows = [] {
    const auto text = tarnel_ir::env::text(tarnel_ir::env::kQgemmFusedRows);
    return parse_fused_rows(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }();
  return rows;
}

Plan plan(size_t M, size_t K, size_t N, size_t threads, size_t fused_rows) {
  const uint64_t W = work_of(M, K, N);
  const bool pool = threads >= 2 && W >= kParallelWork;
  Plan p;
  p.width = N;
  if (M <= kFusedShortRows) {
    p.mode = Mode::Fused;
    // Columns are shared out in multiples of 64: N = 1000 on 8 threads gives 125, rounded up to
    // 128, hence 8 tasks.
    if (pool) p.width = std::max(kFusedColumnQuantum, round_up(ceil_div(N, threads), kFusedColumnQuantum));
  } else if (pool) {
    p.mode = Mode::Panel;
    p.width = kPanelWidth;
    const size_t blocks = ceil_div(N, p.width);
    // Rows are split only when the column blocks are fewer than the threads, and into no more
    // groups than there are fours of rows. M = 8, N = 512 on 8 threads: 2 blocks, min(4, 2) = 2
    // groups, 4 tasks.
    p.row_groups = std::max<size_t>(1, std::min(ceil_div(threads, blocks), ceil_div(M, 4)));
  } else if (M <= fused_rows) {
    p.mode = Mode::Fused;
  } else {
    p.mode = Mode::Panel;
    p.width = kPanelWidth;
  }
  // With N = 0 the width would be zero, and the block count below divides by it.
  p.width = std::max<size_t>(p.width, 1);
  p.rows_per_group = round_up(ceil_div(M, p.row_groups), 4);
  p.parallel = pool && ceil_div(N, p.width) * p.row_groups >= 2;
  return p;
}

// Each task owns one row of out, so rows need no locking. Products are added to what out already
// holds.
void accumulate_products_scalar(QuantOperand a, QuantOperand b, std::span<const int32_t> za, size_t M, size_t K,
                                size_t N, std::span<int32_t> out) {
  const bool parallel = M > 1 && general_width() >= 2 && work_of(M, N, K) >= kParallelWork;
  general_for_if(parallel, M, [&](size_t i) {
    int32_t* row = out.data() + i * N;
    for (size_t k = 0; k < K; ++k) {
      const int32_t d = element(a, i * K + k) - za[i];
      if (d == 0) continue;
      const uint8_t* bk = b.data.data() + k * N;
      for (size_t j = 0; j < N; ++j) {
        const int32_t bv = b.is_signed ? static_cast<int32_t>(static_cast<int8_t>(bk[j])) : static_cast<int32_t>(bk[j]);
        // Only the addition wraps; d * bv is a signed product and must itself fit 32 bits.
        row[j] = wrap(static_cast<uint32_t>(row[j]) + static_cast<uint32_t>(d * bv));
      }
    }
  });
}

void accumulate_products_avx2(QuantOperand a, QuantOperand b, std::span<const int32_t> za, size_t M, size_t K,
                              size_t N, std::span<int32_t> out, const Plan& p) {
  // Row i of A minus its zero point, two 16-bit values per word.
  const size_t pairs = ceil_div(K, 2);
  std::vector<uint32_t> packed(checked_mul(M, pairs));
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < pairs; ++j) {
      const int32_t lo = element(a, i * K + 2 * j) - za[i];
      const int32_t hi = 2 * j + 1 < K ? element(a, i * K + 2 * j + 1) - za[i] : 0;
      // Both differences must fit 16 bits. The mask stops a negative low half from filling the
      // high one: -3 and 5 pack to 0x0005FFFD. An odd K pairs its last value with 0.
      packed[i * pairs + j] = (static_cast<uint32_t>(lo) & 0xFFFF) | (static_cast<uint32_t>(hi) << 16);
    }
  }
  const size_t blocks = ceil_div(N, p.width);
  const size_t rows_per_group = std::max<size_t>(p.rows_per_group, 1);
  general_for_if(p.parallel, blocks * p.row_groups, [&](size_t t) {
    // Tasks run through the column blocks of one row group before the next: with 2 blocks, task 3
    // is group 1, block 1.
    const size_t r0 = t / blocks * rows_per_group, c0 = t % blocks * p.width;
    // Rounding groups up to 4 rows can leave the last ones empty: 17 rows in 4 groups take 8 each,
    // so group 3 would start at row 24.
    if (r0 >= M) return;
    const size_t r1 = std::min(M, r0 + rows_per_group), c1 = std::min(N, c0 + p.width);
    if (p.mode == Mode::Fused) {
      avx2::fused_task(packed.data(), pairs, b.data.data(), b.is_signed, K, N, out.data(), N, r0, r1, c0, c1);
    } else {
      // Allocated inside the task, so concurrent tasks never share strips; a partial run of 16
      // columns still gets a full strip.
      AlignedBuffer<int16_t> strips(ceil_div(c1 - c0, 16) * avx2::kStripValues, AlignedBuffer<int16_t>::Init::Uninit);
      avx2::panel_task(packed.data(), pairs, b.data.data(), b.is_signed, K, N, out.data(), N, r0, r1, c0, c1,
                       strips.data());
    }
  });
}

void qgemm(QuantOperand a, QuantOperand b, std::span<const int32_t> za, std::span<const int32_t> zb, size_t M,
           size_t K, size_t N, std::span<int32_t> out) {
  // Returns before the span checks and leaves out as it was.
  if (M == 0 || K == 0 || N == 0) return;
  require(a.data.size(), checked_mul(M, K), "A");
  require(b.data.size(), checked_mul(K, N), "B");
  require(za.size(), M, "za");
  require(zb.size(), N, "zb");
  require(out.size(), checked_mul(M, N), "out");
  // r[i] = sum_k (A[i][k] - za[i]), wrapping.
  std::vector<int32_t> row_terms(M);
  for (size_t i = 0; i < M; ++i) {
    uint32_t r = 0;
    for (size_t k = 0; k < K; ++k) r += static_cast<uint32_t>(element(a, i * K + k) - za[i]);
    row_terms[i] = wrap(r);
  }
  if (has_isa(IsaTier::Avx2)) {
    accumulate_products_avx2(a, b, za, M, K, N, out, plan(M, K, N, general_width(), fused_max_rows()));
  } else {
    accumulate_products_scalar(a, b, za, M, K, N, out);
  }
  // Since sum (a - za)(b - zb) = sum (a - za) b - r zb, one subtraction per output suffices.
  // Differences 2, -1 with b = 5, 7 and zb = 3: 3 - 1 * 3 = 0, the same as 2 * 2 - 1 * 4.
  for (size_t i = 0; i < M; ++i) {
    if (row_terms[i] == 0) continue;
    const uint32_t r = static_cast<uint32_t>(row_terms[i]);
    int32_t* row = out.data() + i * N;
    for (size_t j = 0; j < N; ++j) row[j] = wrap(static_cast<uint32_t>(row[j]) - r * static_cast<uint32_t>(zb[j]));
  }
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native
