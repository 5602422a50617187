// Pooling over the spatial axes of X [N, C, D1, ..., Dr]: MaxPool (with its
// optional Int64 Indices), AveragePool and LpPool over windows, and their
// global forms over whole planes. The factories read and check the
// attributes once; each call derives the output geometry from X's extents,
// refuses outputs of any other shape and computes in f32, the (N, C) planes
// split over the task runtime. Float32, Float16, BFloat16 and Float64 X and
// Y (Y need not have X's type). Kernels are immutable after creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::pooling {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class AutoPad : uint8_t { NotSet = 0, SameUpper = 1, SameLower = 2, Valid = 3 };

struct PoolParams {
  std::vector<uint64_t> kernel_shape;  // r extents, each >= 1
  std::vector<int64_t> strides;        // r values >= 1
  std::vector<int64_t> dilations;      // r values >= 1
  std::vector<int64_t> pads;           // r begin pads, then r end pads, each >= 0
  AutoPad auto_pad = AutoPad::NotSet;
  bool ceil_mode = false;
};

struct PoolKind {
  enum class Tag : uint8_t { Average = 0, Lp = 1, Max = 2 };
  Tag tag = Tag::Max;
  bool count_include_pad = false;  // Average
  int32_t p = 2;                   // Lp, 1 .. 2^31 - 1
  bool storage_order = false;      // Max: Indices in column-major order
};

class PoolKernel final : public tarnel_ep_api::Kernel {
 public:
  PoolKernel(PoolParams params, PoolKind kind) : params_(std::move(params)), kind_(kind) {}
  const PoolParams& params() const { return params_; }
  const PoolKind& kind() const { return kind_; }

  // Inputs [X], outputs [Y, Indices?] (Indices for MaxPool only). Besides
  // the operator's checks, an X whose rank differs from the one the kernel
  // was created for is refused: the attributes describe that many axes.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  PoolParams params_;
  PoolKind kind_;
};

// The output extents of one call and the pads it uses (begin pads, then end
// pads): from auto_pad, or the creation pads. Windows never start or end
// beyond what the ONNX operator's shape formulas allow: with VALID and with
// NOTSET outside ceil mode, an input shorter than the window has no output
// position.
struct PoolGeometry {
  std::vector<uint64_t> out;
  std::vector<int64_t> pads;
};
PoolGeometry pool_geometry(const PoolParams& params, std::span<const uint64_t> spatial);

// Each factory reads the rank of the first input shape (at least 3) and the
// operator's attributes.
class MaxPoolFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
class AveragePoolFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
class LpPoolFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};

struct GlobalPoolKind {
  enum class Tag : uint8_t { Average = 0, Lp = 1, Max = 2 };
  Tag tag = Tag::Average;
  int32_t p = 2;  // Lp
};

class GlobalPoolKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit GlobalPoolKernel(GlobalPoolKind kind) : kind_(kind) {}
  const GlobalPoolKind& kind() const { return kind_; }

  // Inputs [X], outputs [Y] of [N, C, 1, ..., 1].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  GlobalPoolKind kind_;
};

class GlobalAveragePoolFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class GlobalMaxPoolFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};
// `p` (Int, 1 .. 2^31 - 1, default 2).
class GlobalLpPoolFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};

// |v|^p by square-and-multiply in f32.
float int_power(float v, int32_t p);

// One tap folded into a run of outputs, w[o] with v[o * stride] for o < n:
// the sum w[o] + v. The vector body where the CPU has it (stride 1 or 2), else
// the scalar one, which is its test oracle.
void sum_run(float* w, const float* v, size_t stride, size_t n);
void sum_run_scalar(float* w, const float* v, size_t stride, size_t n);
// sums[k] for k < n_planes: the sum of plane k of the n_planes planes of
// `plane` values laid end to end at v, each from -0 in the order of its values.
// The AVX2 body where the CPU has it, else the scalar one, its test oracle.
void sum_planes(const float* v, size_t plane, size_t n_planes, float* sums);
void sum_planes_scalar(const float* v, size_t plane, size_t n_planes, float* sums);
// out[o] for o < n: the maximum of rows[r][offsets[u] + o] over the rows r,
// then the taps u, in that order, from -infinity (a NaN never wins). The
// AVX-512 or AVX2 body where the CPU has one, else the scalar one, their oracle.
void max_rows(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps, size_t n);
void max_rows_scalar(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps,
                     size_t n);
// Maxima over windows of a plane of `width` columns, output row by output
// row: out[i * out_step + o] for i < out_rows and o < n is the maximum of
// plane[row_first[i] + r * row_step + o * sw + u + first] over the rows
// r < row_count[i], then the taps u < kw, in that order, from -infinity, the
// columns outside [0, width) left out (a NaN never wins; of equal zeros the
// first wins). Nothing outside those columns is read.
struct WindowRows {
  float* out;
  const float* plane;
  size_t width;
  const int64_t* row_first;
  const size_t* row_count;
  size_t row_step;
  size_t out_rows;
  std::ptrdiff_t first;
  size_t kw, sw, n;
  size_t out_step;  // n for output rows one after another
};
void max_window_scalar(const WindowRows& w);
// Whether the vector bodies of max_window take windows of kw columns at
// column stride sw: sw of 1 or 2, the last tap at most 15 lanes of an
// AVX-512 register past the first (the AVX2 body loads each tap's columns
// itself and takes any width).
inline bool window_fits(size_t kw, size_t sw) { return (sw == 1 || sw == 2) && kw > 0 && (kw - 1) / sw < 16; }
// max_window_scalar's bits through the vector body the CPU has for the
// window (window_fits), else the scalar one.
void max_window(const WindowRows& w);
// Fetches the input rows of output row `ahead` of a window body, columns
// [lo, hi), one line per 16 floats. Rows up to `fetched` (the last row this
// call fetched) are skipped: the windows of consecutive output rows share rows.
inline void fetch_window_rows(const WindowRows& w, size_t ahead, std::ptrdiff_t lo, std::ptrdiff_t hi,
                              const float*& fetched) {
  const float* next = w.plane + w.row_first[ahead];
  for (size_t r = 0; r < w.row_count[ahead]; ++r, next += w.row_step) {
    if (fetched && next <= fetched) continue;
    fetched = next;
    for (std::ptrdiff_t c = lo; c < hi; c += 16) __builtin_prefetch(next + c, 0, 3);
  }
}

// fetch_window_rows for a pass over whole rows laid one below the other
// (row_step == width): the lines from `next` to the end of the last input row
// of output row `ahead`, in one run, with no walk of the window's rows nor a
// test of those fetched before (one Zen 5 thread, 64 planes of 112 at
// 3 x 3 / 2 just written by the calling thread, four pairs: 63-66 -> 60-64 us;
// the AVX2 bodies, three pairs: 102-107 -> 97-100 us).
inline void fetch_window_span(const WindowRows& w, size_t ahead, const char*& next) {
  const size_t count = w.row_count[ahead];
  if (count == 0) return;
  const float* first = w.plane + w.row_first[ahead];
  const char* end = reinterpret_cast<const char*>(first + (count - 1) * w.row_step + w.width);
  // Rows skipped between windows (or the first window) start a new run.
  if (next < reinterpret_cast<const char*>(first)) {
    next = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(first) & ~uintptr_t(63));
  }
  for (; next < end; next += 64) __builtin_prefetch(next, 0, 3);
}
}  // namespace tarnel_ep_cpu::kernels::pooling
