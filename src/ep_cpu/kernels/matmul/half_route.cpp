#include "ep_cpu/kernels/matmul/half_route.h"

#include <cctype>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/dense_drivers.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/half_switch.h"
#include "ep_cpu/kernels/matmul/x86_bf16.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/env_vars.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul {

using tarnel_ir::DataType;

bool read_route_switch(const tarnel_ir::env::Variable& v) { return tarnel_ir::env::on(v); }

bool half_prefill_gebp_enabled() {
  static const bool enabled = read_route_switch(tarnel_ir::env::kMmHalfGebp);
  return enabled;
}

namespace {

enum class HalfEngine { Bf16Dot, PrefillGebp, Gemm };

HalfEngine half_engine(DataType type, size_t K, size_t N) {
  if (type == DataType::BFloat16 && x86_bf16::available()) return HalfEngine::Bf16Dot;
  size_t kn = 0;
  const bool large = __builtin_mul_overflow(K, N, &kn) || kn >= kHalfGebpMinWeights;
  if (has_isa(IsaTier::Avx2) && large && half_prefill_gebp_enabled()) return HalfEngine::PrefillGebp;
  return HalfEngine::Gemm;
}

// Whether try_matmul_half multiplies operands of type t on the f32 engine
// (widened once) rather than on the portable half engine.
bool on_f32_engine(DataType t, const MatMulGeometry& g) {
  return t == DataType::Float16 && has_isa(IsaTier::Avx2) && g.m >= 2 && g.k <= half_gemm::kKBlock && g.n % 8 == 0 &&
         half_engine(t, g.k, g.n) == HalfEngine::Gemm;
}

}  // namespace

void half_gemm_tile(DataType type, std::span<const uint16_t> a, std::span<const uint16_t> b, std::span<float> out,
                    size_t M, size_t K, size_t N) {
  switch (half_engine(type, K, N)) {
    case HalfEngine::Bf16Dot:
      x86_bf16::gemm(a, b, out, M, K, N);
      return;
    case HalfEngine::PrefillGebp:
      x86_sgemm::half_prefill_gebp(type, a, b, out, M, K, N);
      return;
    case HalfEngine::Gemm:
      half_gemm::gemm(type, a, K, 1, b, N, 1, out, M, K, N);
      return;
  }
}

bool half_gemm_tile_constant_b(const MatMulPrepack& prepack, DataType type, std::span<const uint16_t> a,
                               std::span<const uint16_t> b, std::span<float> out, size_t M, size_t K, size_t N) {
  if (type != DataType::Float16 && type != DataType::BFloat16) return false;
  if (M < 2 || K == 0 || N % x86_sgemm::kBPanelCols != 0 || half_engine(type, K, N) != HalfEngine::PrefillGebp) {
    return false;
  }
  const size_t a_len = checked_mul(M, K), b_len = checked_mul(K, N);
  if (a.size() < a_len || b.size() < b_len || out.size() < checked_mul(M, N)) {
    tarnel_ir::fault(tarnel_ir::cat("half_gemm_tile_constant_b: ", a.size(), ", ", b.size(), ", ", out.size(),
                                    " values for ", M, " x ", K, " x ", N));
  }
  const auto panels = prepack.b_panels_widened(type, b.first(b_len), K, N);
  if (!panels) return false;
  ScratchLease wide(ScratchSlot::Widened, a_len);
  half_gemm::widen_contiguous(type, a.first(a_len), wide.span());
  x86_sgemm::sgemm_simd_packed_panels(wide.span(), *panels, out, M, K, N);
  return true;
}

void half_dense_into(DataType type, std::span<const uint16_t> a, std::span<const uint16_t> b, const MatMulGeometry& g,
                     std::span<float> out) {
  if (g.batch_shape.empty()) {
    half_gemm_tile(type, a, b, out, g.m, g.k, g.n);
    return;
  }
  const uint64_t batches = g.batch_count();
  std::vector<uint64_t> matrices(2 * batches);
  for_each_batch(g, [&](uint64_t t, uint64_t am, uint64_t bm) {
    const uint64_t ao = am * g.a_matrix_len, bo = bm * g.b_matrix_len, oo = t * g.c_matrix_len;
    if (ao + g.a_matrix_len > a.size() || bo + g.b_matrix_len > b.size() || oo + g.c_matrix_len > out.size()) {
      tarnel_ir::fault(tarnel_ir::cat("MatMul half route: batch ", t, " lies beyond its buffers"));
    }
    matrices[2 * t] = ao;
    matrices[2 * t + 1] = bo;
  });
  // The batches are parallel work, as are the row blocks of the portable
  // engine: one loop over both, sized to about four tasks per worker (the
  // engine widens B again for every block, so blocks stay as tall as that
  // allows). The other engines run one loop of their own per batch, nested
  // in the batch loop. No product's bits depend on how it is split.
  uint64_t work = 0;
  const bool parallel =
      batches > 1 && (__builtin_mul_overflow(work_of(g.m, g.k, g.n), batches, &work) || work >= kSerialWork);
  size_t height = g.m;
  if (parallel && half_engine(type, g.k, g.n) == HalfEngine::Gemm) {
    const size_t per_batch = std::min(ceil_div(g.m, 4), ceil_div(4 * general_width(), batches));
    height = ceil_div(ceil_div(g.m, per_batch), 4) * 4;
  }
  const size_t blocks = ceil_div(g.m, height);
  general_for_if(parallel, batches * blocks, [&](size_t i) {
    const size_t t = i / blocks, r0 = i % blocks * height, rows = std::min(height, g.m - r0);
    const auto at = a.subspan(matrices[2 * t] + r0 * g.k, rows * g.k);
    const auto bt = b.subspan(matrices[2 * t + 1], g.b_matrix_len);
    const auto ot = out.subspan(t * g.c_matrix_len + r0 * g.n, rows * g.n);
    half_gemm_tile(type, at, bt, ot, rows, g.k, g.n);
  });
}

tarnel_ep_api::Result<std::optional<std::vector<float>>> try_matmul_half(const tarnel_ep_api::TensorView& a,
                                                                         const tarnel_ep_api::TensorView& b,
                                                                         const MatMulGeometry& g) {
  const DataType t = a.dtype;
  if (b.dtype != t || (t != DataType::Float16 && t != DataType::BFloat16)) return std::nullopt;
  if (!a.is_contiguous() || !b.is_contiguous()) return std::nullopt;
  TARNEL_TRY(a.validate());
  TARNEL_TRY(b.validate());
  std::vector<float> out(g.output_len, 0.0f);
  if (out.empty() || g.k == 0) return out;
  const std::span<const uint16_t> ah{a.typed<uint16_t>(), a.numel()}, bh{b.typed<uint16_t>(), b.numel()};
  if (on_f32_engine(t, g)) {
    // One K block and whole groups of 8 columns: the portable engine's sum
    // is 0 + one fused chain from zero, which for products of widened Float16
    // values (exact, never a negative zero) is the chain the f32 engine
    // stores. That engine, on operands widened once, splits the batches
    // better than the portable one, which widens again per block.
    // Both operands in one scratch buffer the thread keeps (fresh pages cost
    // more than the widening), widened in parts on the pool when the product
    // goes there too.
    ScratchLease wide(ScratchSlot::Widened, ah.size() + bh.size());
    const std::span<float> wa = wide.span().first(ah.size()), wb = wide.span().subspan(ah.size());
    constexpr size_t kPart = size_t{1} << 14;
    const size_t a_parts = ceil_div(ah.size(), kPart), parts = a_parts + ceil_div(bh.size(), kPart);
    general_for_work(parts, work_of(g.m, g.k, g.n) * g.batch_count(), [&](size_t i) {
      const bool of_a = i < a_parts;
      const size_t at = (of_a ? i : i - a_parts) * kPart;
      const auto src = of_a ? ah : bh;
      const auto dst = of_a ? wa : wb;
      const size_t n = std::min(kPart, src.size() - at);
      half_gemm::widen_contiguous(t, src.subspan(at, n), dst.subspan(at, n));
    });
    TARNEL_TRY(matmul_dense_into_with_backend(wa, wb, g, CpuBackend::Simd, out));
    return out;
  }
  half_dense_into(t, ah, bh, g, out);
  return out;
}

tarnel_ep_api::Result<bool> try_matmul_f16_into(const tarnel_ep_api::TensorView& a, const tarnel_ep_api::TensorView& b,
                                                const MatMulGeometry& g, const tarnel_ep_api::TensorMut& out) {
  const DataType t = DataType::Float16;
  if (a.dtype != t || b.dtype != t || out.dtype != t || !on_f32_engine(t, g)) return false;
  if (g.k == 0 || g.output_len == 0 || !x86_sgemm::batched_reads_in_place(g.m, g.k, g.n)) return false;
  if (!a.is_contiguous() || !b.is_contiguous() || !output_is_direct_eligible(a, b, out)) return false;
  TARNEL_TRY(a.validate());
  TARNEL_TRY(b.validate());
  TARNEL_TRY(out.validate());
  if (out.numel() != g.output_len) return false;
  const uint64_t batches = g.batch_count();
  std::vector<uint64_t> matrices(2 * batches);
  for_each_batch(g, [&](uint64_t i, uint64_t am, uint64_t bm) {
    matrices[i] = am;
    matrices[batches + i] = bm;
  });
  if (dispatch_ledger::enabled()) {
    for (uint64_t i = 0; i < batches; ++i) dispatch_ledger::record_with(dispatch_ledger::kGemmF32, g.m, g.n, g.k);
  }
  const std::span<const uint64_t> numbers(matrices);
  x86_sgemm::sgemm_simd_batched_f16({a.typed<uint16_t>(), a.numel()}, {b.typed<uint16_t>(), b.numel()},
                                    {out.typed<uint16_t>(), out.numel()}, numbers.first(batches),
                                    numbers.subspan(batches), g.m, g.k, g.n);
  return true;
}

namespace {

// The prepack's widened panels of B where try_half_constant_b applies, none
// where it does not.
tarnel_ep_api::Result<std::optional<std::span<const float>>> half_constant_panels(const MatMulPrepack& prepack,
                                                                                 const tarnel_ep_api::TensorView& a,
                                                                                 const tarnel_ep_api::TensorView& b,
                                                                                 const MatMulGeometry& g) {
  const DataType t = a.dtype;
  if (b.dtype != t || (t != DataType::Float16 && t != DataType::BFloat16)) return std::nullopt;
  if (!prepack.is_constant(1) || g.b_rank != 2 || g.k == 0 || g.n == 0 || g.n % x86_sgemm::kBPanelCols != 0) {
    return std::nullopt;
  }
  if (!a.is_contiguous() || !b.is_contiguous() || half_engine(t, g.k, g.n) != HalfEngine::PrefillGebp) {
    return std::nullopt;
  }
  // A 2-D B gives every matrix of A its own output matrix, in order: the
  // batch is one product of all their rows.
  if (g.output_len / g.n < 2) return std::nullopt;
  TARNEL_TRY(a.validate());
  TARNEL_TRY(b.validate());
  return prepack.b_panels_widened(t, {b.typed<uint16_t>(), b.numel()}, g.k, g.n);
}

// Every row of A widened, times the panels into c; narrowed into `narrow`
// too when it has data.
void half_constant_product(const tarnel_ep_api::TensorView& a, const MatMulGeometry& g,
                           std::span<const float> panels, std::span<float> c, x86_sgemm::NarrowTo narrow) {
  const uint64_t rows = g.output_len / g.n;
  const size_t a_len = checked_mul(rows, g.k);
  if (a.numel() < a_len) tarnel_ir::fault(tarnel_ir::cat("MatMul half route: A holds ", a.numel(), " of ", a_len));
  ScratchLease wide(ScratchSlot::Widened, a_len);
  half_gemm::widen_contiguous(a.dtype, {a.typed<uint16_t>(), a_len}, wide.span());
  x86_sgemm::sgemm_simd_packed_panels(wide.span(), panels, c, rows, g.k, g.n, {}, narrow);
}

}  // namespace

tarnel_ep_api::Result<std::optional<std::vector<float>>> try_half_constant_b(const MatMulPrepack& prepack,
                                                                             const tarnel_ep_api::TensorView& a,
                                                                             const tarnel_ep_api::TensorView& b,
                                                                             const MatMulGeometry& g) {
  const auto panels = TARNEL_TRY(half_constant_panels(prepack, a, b, g));
  if (!panels) return std::nullopt;
  std::vector<float> out(g.output_len);
  half_constant_product(a, g, *panels, out, {});
  return out;
}

tarnel_ep_api::Result<bool> try_half_constant_b_into(const MatMulPrepack& prepack, const tarnel_ep_api::TensorView& a,
                                                     const tarnel_ep_api::TensorView& b, const MatMulGeometry& g,
                                                     const tarnel_ep_api::TensorMut& out) {
  if (out.dtype != a.dtype || !output_is_direct_eligible(a, b, out)) return false;
  const auto panels = TARNEL_TRY(half_constant_panels(prepack, a, b, g));
  if (!panels) return false;
  TARNEL_TRY(out.validate());
  if (out.numel() != g.output_len) return false;
  ScratchLease product(ScratchSlot::Product, g.output_len);
  half_constant_product(a, g, *panels, product.span(), {a.dtype, out.typed<uint16_t>()});
  return true;
}

}  // namespace tarnel_ep_cpu::kernels::matmul
