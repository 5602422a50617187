/*
 * Routes f32 matrix products to the generic loops or the x86 engines, by backend, row count and
 * whether a panel copy of B is to be had. Plain products go through gemm_with_backend, which the
 * constant-weight and batched entries also fall back on. Every route that runs a product enters it
 * in the ledger once, so a branch that calls gemm_with_backend must not record by itself. The
 * constant-weight entries also carry an optional row to add, which either the engine or a later
 * pass applies.
 */
#include "ep_cpu/kernels/matmul/gemm.h"

#include <algorithm>
#include <vector>

#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/gemm_generic.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul {

namespace {

void record(size_t M, size_t K, size_t N) {
  dispatch_ledger::Observation o;
  o.threads = general_width();
  o.m = M;
  o.n = N;
  o.k = K;
  o.family = dispatch_ledger::kGemmF32;
  o.tier = dispatch_ledger::simd_tier();
  dispatch_ledger::record(o);
}

}  // namespace

tarnel_ep_api::Result<void> gemm_with_backend(CpuBackend backend, std::span<const float> a,
                                              std::span<const float> b, std::span<float> c, size_t M, size_t K,
                                              size_t N) {
  if (dispatch_ledger::enabled()) record(M, K, N);
  if (backend == CpuBackend::Generic) {
    gemm_generic(a, b, c, M, K, N);
    return {};
  }
  // The generic path returned above, so these empty shapes are settled here for the SIMD engines:
  // nothing to write, or a sum over no terms, which is zero.
  if (M == 0 || N == 0) return {};
  if (K == 0) {
    std::fill(c.begin(), c.end(), 0.0f);
  } else if (M == 1) {
    x86_sgemm::sgemm_simd_m1(a, b, c, K, N);
  } else {
    x86_sgemm::sgemm_simd_packed(a, b, c, M, K, N);
  }
  return {};
}

// The branches differ in who applies row_add. Those for M >= 2 that call the packed engine hand it
// over and return at once; the one-row and fallback branches drop through to the pass at the end.
// A new branch must do one or the other, or the row is added twice or not at all.
tarnel_ep_api::Result<void> gemm_constant_b(CpuBackend backend, const MatMulPrepack& prepack, std::span<const float> a,
                                            std::span<const float> b, std::span<float> c, size_t M, size_t K,
                                            size_t N, std::span<const float> row_add) {
  if (!row_add.empty() && row_add.size() != N) {
    tarnel_ir::fault(tarnel_ir::cat("gemm: a row to add of ", row_add.size(), " values for ", N, " columns"));
  }
  if (backend != CpuBackend::Generic && M > 0) {
    if (auto panels = prepack.b_panels(b, K, N)) {
      if (dispatch_ledger::enabled()) record(M, K, N);
      if (M >= 2) {
        x86_sgemm::sgemm_simd_packed_panels(a, *panels, c, M, K, N, row_add);
        return {};
      }
      // The one-row engine is not given row_add, so this branch does not return and the pass below
      // adds it.
      x86_sgemm::sgemm_simd_m1_panels(a, *panels, c, K, N, prepack.next_one_row_backwards());
    } else if (M >= 2 && K > 0 && N > 0) {
      if (dispatch_ledger::enabled()) record(M, K, N);
      // A width of no whole panels still runs on a panel copy: packing B on
      // every call was a tenth of a 96-deep class head's time (80 x 96 by
      // 96 x 6625, one Zen 5 thread).
      if (auto padded = prepack.b_panels_padded(b, K, N)) {
        x86_sgemm::sgemm_simd_packed_panels(a, *padded, c, M, K, N, row_add);
      } else {
        x86_sgemm::sgemm_simd_packed(a, b, c, M, K, N, row_add);
      }
      return {};
    } else {
      // Reached for one row without a panel copy, or for K = 0 or N = 0 without one; the callee
      // writes the ledger entry, hence none here.
      TARNEL_TRY(gemm_with_backend(backend, a, b, c, M, K, N));
    }
  } else {
    TARNEL_TRY(gemm_with_backend(backend, a, b, c, M, K, N));
  }
  if (!row_add.empty() && M > 0 && N > 0) {
    // Whole rows per task, so no value depends on the split.
    const size_t min_rows = (size_t{1} << 15) / N + 1;
    task_runtime::for_each_range(M, min_rows, [&](size_t first, size_t last) {
      for (size_t i = first; i < last; ++i) {
        float* row = c.data() + i * N;
        for (size_t j = 0; j < N; ++j) row[j] = row_add[j] + row[j];
      }
    });
  }
  return {};
}

bool gemm_constant_b_group(CpuBackend backend, std::span<const float> a, std::span<const ConstantBProduct> products,
                           size_t M, size_t K) {
  if (backend == CpuBackend::Generic || M == 0) return false;
  std::vector<x86_sgemm::PanelProduct> panels;
  panels.reserve(products.size());
  // All panel copies are gathered before any engine runs, so a missing one can still return false
  // with every C untouched.
  for (const ConstantBProduct& p : products) {
    auto copy = p.prepack->b_panels(p.b, K, p.n);
    if (!copy) return false;
    panels.push_back({*copy, p.c, p.n, p.row_add});
  }
  if (M == 1) {
    // The flag is asked of the first product's prepack only and holds for the whole group, since
    // all products run in one call.
    const bool backwards = !products.empty() && products.front().prepack->next_one_row_backwards();
    x86_sgemm::sgemm_simd_m1_panels_group(a, panels, K, backwards);
  } else if (!x86_sgemm::sgemm_simd_packed_panels_group(a, panels, M, K)) {
    return false;
  }
  // Recorded only after success: on false the caller runs the products one by one, and those calls
  // make their own entries.
  if (dispatch_ledger::enabled())
    for (const ConstantBProduct& p : products) record(M, K, p.n);
  return true;
}

tarnel_ep_api::Result<void> gemm_batched_with_backend(CpuBackend backend, std::span<const float> a,
                                                      std::span<const float> b, std::span<float> c,
                                                      std::span<const uint64_t> a_matrix,
                                                      std::span<const uint64_t> b_matrix, size_t M, size_t K,
                                                      size_t N) {
  if (backend == CpuBackend::Generic) {
    if (a_matrix.size() != b_matrix.size()) {
      tarnel_ir::fault(tarnel_ir::cat("gemm: ", a_matrix.size(), " A matrices for ", b_matrix.size(), " B matrices"));
    }
    const size_t a_len = checked_mul(M, K), b_len = checked_mul(K, N), c_len = checked_mul(M, N);
    auto slice = [](auto s, uint64_t index, size_t len) {
      uint64_t off = 0;
      // The offset is compared with the size first so that the subtraction cannot wrap. With 30
      // values and matrices of 12, index 2 starts at 24 and leaves 6, which is a fault.
      if (__builtin_mul_overflow(index, len, &off) || off > s.size() || len > s.size() - off) {
        tarnel_ir::fault(tarnel_ir::cat("gemm: matrix ", index, " of ", len, " values beyond ", s.size()));
      }
      return s.subspan(off, len);
    };
    for (size_t t = 0; t < a_matrix.size(); ++t) {
      // A and B are chosen by the index lists, while results go to C in batch order, matrix t at t
      // * M * N.
      TARNEL_TRY(gemm_with_backend(backend, slice(a, a_matrix[t], a_len), slice(b, b_matrix[t], b_len),
                                   slice(c, t, c_len), M, K, N));
    }
    return {};
  }
  if (dispatch_ledger::enabled()) {
    for (size_t t = 0; t < a_matrix.size(); ++t) record(M, K, N);
  }
  x86_sgemm::sgemm_simd_batched(a, b, c, a_matrix, b_matrix, M, K, N);
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::matmul
