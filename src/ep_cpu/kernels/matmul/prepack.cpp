/*
 * Serves matrix products from reusable forms of a constant input: dense f32 values, a transpose,
 * or column panels. The transpose and panel lookups fill a slot on first use, then compare it with
 * the caller's B, because whichever B came first decides what the slot holds. A mismatch yields an
 * empty result, not a refill. The three panel entry points share one slot through panels_of, while
 * the transposes come from process-wide caches and carry a flag that the destructor reads.
 */
#include "ep_cpu/kernels/matmul/prepack.h"

#include <algorithm>
#include <vector>

#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ir/fault.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul {

namespace wt = weight_transpose;

MatMulPrepack::~MatMulPrepack() {
  // Only an entry this object inserted is removed; one found already present, or a transpose made
  // outside the cache, has the flag false and is left alone.
  if (const auto* s = transposed_b_slot_.get(); s && s->inserted) wt::weight_transpose_f32().remove(s->key);
  if (const auto* s = transposed_b_half_slot_.get(); s && s->inserted) wt::weight_transpose_f16().remove(s->key);
}

tarnel_ep_api::Result<DenseF32> MatMulPrepack::dense(size_t input, const tarnel_ep_api::TensorView& view) const {
  if (!input_is_constant_[input]) return dtype::to_dense_f32_widen("MatMul", view);
  auto& cache = dense_caches_[input];
  // The view is not compared with the cached values, so a constant input must keep the same
  // contents and shape for the life of the kernel.
  if (const auto* v = cache.cached_values.get()) return DenseF32::borrowed(*v);
  DenseF32 d = TARNEL_TRY(dtype::to_dense_f32_widen("MatMul", view));
  // A borrowed result needed no conversion, so storing it would only duplicate the tensor.
  if (d.is_borrowed() || !cache.caching_enabled) return d;
  return DenseF32::borrowed(cache.cached_values.set(std::move(d).into_vec()));
}

std::optional<std::span<const float>> MatMulPrepack::transposed_b(std::span<const float> data, size_t rows,
                                                                  size_t cols) const {
  if (!input_is_constant_[1] || !wt::WEIGHT_TRANSPOSE_CACHE_ENABLED.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  size_t n = 0;
  // The product is checked for overflow first, so a wrapped value cannot match the length by
  // chance.
  if (__builtin_mul_overflow(rows, cols, &n) || n != data.size()) return std::nullopt;
  const wt::WeightTransposeKey key{reinterpret_cast<uintptr_t>(data.data()), rows, cols, 0};
  const auto& slot = transposed_b_slot_.get_or_init([&] {
    std::optional<wt::Reported<float>> r;
    // The switch is read again because it may have changed since the check above. The uncached
    // transpose is recorded as not inserted, leaving the destructor nothing to evict.
    if (wt::WEIGHT_TRANSPOSE_CACHE_ENABLED.load(std::memory_order_relaxed)) {
      r = wt::weight_transpose_f32().get_or_insert_transpose_reporting(data, rows, cols);
    } else if (auto u = wt::transpose_uncached(data, rows, cols)) {
      r = wt::Reported<float>{*u, false};
    }
    if (!r) tarnel_ir::fault("length was validated against [k, n] above");
    return TransposedSlot<float>{key, r->inserted, r->buffer};
  });
  if (!(slot.key == key)) return std::nullopt;
  return std::span<const float>(*slot.buffer);
}

template <class Fill>
std::optional<std::span<const float>> MatMulPrepack::panels_of(uintptr_t at, tarnel_ir::DataType type, size_t len,
                                                              size_t k, size_t n, bool padded, Fill&& fill) const {
  size_t kn = 0;
  const bool whole = n % x86_sgemm::kBPanelCols == 0;
  // Exactly one of whole and padded must hold: with n a multiple of the width, a padded request
  // gets none, and with a remainder an unpadded one does.
  if (!input_is_constant_[1] || whole == padded || __builtin_mul_overflow(k, n, &kn) || kn != len || len == 0) {
    return std::nullopt;
  }
  const size_t values = x86_sgemm::b_panels_len(k, n);
  const BPanelSlot& slot = b_panels_slot_.get_or_init([&] {
    // The buffer starts uninitialized, so fill must write every value, padding included.
    BPanelSlot s{at, k, n, type, AlignedBuffer<float>(values, AlignedBuffer<float>::Init::Uninit)};
    fill(s.panels.span());
    return s;
  });
  // The type is compared too, since f32 and widened 16-bit panels share this slot.
  if (slot.data != at || slot.k != k || slot.n != n || slot.type != type) return std::nullopt;
  return std::span<const float>(slot.panels.data(), values);
}

std::optional<std::span<const float>> MatMulPrepack::b_panels(std::span<const float> data, size_t k,
                                                                  size_t n) const {
  return panels_of(reinterpret_cast<uintptr_t>(data.data()), tarnel_ir::DataType::Float32, data.size(), k, n, false,
                   [&](std::span<float> panels) { x86_sgemm::pack_b_panels(data, panels, k, n); });
}

std::optional<std::span<const float>> MatMulPrepack::b_panels_padded(std::span<const float> data, size_t k,
                                                                     size_t n) const {
  return panels_of(reinterpret_cast<uintptr_t>(data.data()), tarnel_ir::DataType::Float32, data.size(), k, n, true,
                   [&](std::span<float> panels) { x86_sgemm::pack_b_panels(data, panels, k, n); });
}

std::optional<std::span<const float>> MatMulPrepack::b_panels_widened(tarnel_ir::DataType type,
                                                                      std::span<const uint16_t> data, size_t k,
                                                                      size_t n) const {
  if (type != tarnel_ir::DataType::Float16 && type != tarnel_ir::DataType::BFloat16) return std::nullopt;
  // A converted copy of a constant input, twice the weight's own size: only
  // where this kernel caches such copies at all.
  if (!dense_caches_[1].caching_enabled) return std::nullopt;
  return panels_of(reinterpret_cast<uintptr_t>(data.data()), type, data.size(), k, n, false, [&](std::span<float> panels) {
    // A row at a time, so no f32 copy of the whole weight is made beside
    // the panels.
    std::vector<float> row(n);
    constexpr size_t w = x86_sgemm::kBPanelCols;
    for (size_t r = 0; r < k; ++r) {
      half_gemm::widen_contiguous(type, data.subspan(r * n, n), row);
      // Panels lie one after another, each k rows of w values. With k = 3, row 2 of panel 1 starts
      // at (1 * 3 + 2) * w = 5w. No columns are left over, as panels_of has already required n to
      // be a multiple of w.
      for (size_t p = 0; p < n / w; ++p) std::copy_n(row.data() + p * w, w, panels.data() + (p * k + r) * w);
    }
  });
}

std::optional<std::span<const uint16_t>> MatMulPrepack::transposed_b_half(std::span<const uint16_t> data, size_t rows,
                                                                          size_t cols, uint16_t tag) const {
  // The tag keeps Float16 and BFloat16 readings of the same address and shape apart.
  const wt::WeightTransposeKey key{reinterpret_cast<uintptr_t>(data.data()), rows, cols, tag};
  const auto& slot = transposed_b_half_slot_.get_or_init([&] {
    auto r = wt::cached_transpose_half_reporting(data, rows, cols, tag);
    // Unlike transposed_b, no length check precedes this, so the caller must pass data of rows *
    // cols values; a failed transpose faults instead of returning none.
    if (!r) tarnel_ir::fault("length was validated against [k, n] above");
    return TransposedSlot<uint16_t>{key, r->inserted, r->buffer};
  });
  if (!(slot.key == key)) return std::nullopt;
  return std::span<const uint16_t>(*slot.buffer);
}

}  // namespace tarnel_ep_cpu::kernels::matmul
