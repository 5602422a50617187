/*
 * Computes transposed convolution over one to three spatial axes. The factory turns a node's
 * attributes and the X and W shapes into checked per-axis lists, and the kernel then recomputes
 * output extents and effective pads from the actual input on each call. With those settled, a
 * Float32 call with contiguous output and at most two spatial axes first forms a matrix product
 * giving every tap's contribution at every input position, then either lays those values out
 * directly or sums the overlapping ones row by row. Other element types, three spatial axes and
 * strided outputs go through a serial scatter in the accumulator type. The f32 routes check little
 * themselves and rely on the shape, dtype and geometry checks made before them.
 */
#include "ep_cpu/kernels/conv/conv_transpose.h"

#include <algorithm>
#include <atomic>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/conv/conv_pointwise.h"
#include "ep_cpu/kernels/conv/conv_transpose_isa.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::conv_transpose {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

constexpr std::string_view kOp = "ConvTranspose";
constexpr std::string_view kWLayout =
    "ConvTranspose: W must be [C_in, C_out/group, kernel...] and C_in must be divisible by group";

std::vector<uint64_t> unsigned_list(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

// An absent attribute becomes `count` zeros and so passes the check below. `count` is the required
// length, 2 * rank for pads; `rank` only feeds the message.
Result<std::vector<uint64_t>> nonnegative_values(const tarnel_ir::Node& node, std::string_view name, size_t count,
                                                 size_t rank) {
  const auto given = ints_attr(node, name);
  const std::vector<int64_t> v = given ? *given : std::vector<int64_t>(count, 0);
  if (v.size() != count || std::any_of(v.begin(), v.end(), [](int64_t x) { return x < 0; })) {
    return tarnel_ep_api::fail(cat(kOp, ": ", name, " must contain ", count, " non-negative values for spatial rank ", rank));
  }
  return unsigned_list(v);
}

// As nonnegative_values, but an absent attribute becomes ones. The lower bound of 1 matters later:
// strides are divisors in general_f32.
Result<std::vector<uint64_t>> positive_values(const tarnel_ir::Node& node, std::string_view name, size_t rank) {
  const auto given = ints_attr(node, name);
  const std::vector<int64_t> v = given ? *given : std::vector<int64_t>(rank, 1);
  if (v.size() != rank || std::any_of(v.begin(), v.end(), [](int64_t x) { return x < 1; })) {
    return tarnel_ep_api::fail(cat(kOp, ": ", name, " must contain ", rank, " positive values"));
  }
  return unsigned_list(v);
}

// The element type's accumulator: f64 for Float64, f32 otherwise.
template <class T>
using Acc = typename dtype::NumericElem<T>::Acc;

}  // namespace

// True when each output position receives exactly one tap of one input position, so nothing needs
// summing across taps. It tests the resolved pads and extents, not the attributes, because
// output_shape and auto_pad can change both. For input 3, stride 2 and kernel 2 the extent must be
// 6; an output_padding of 1 makes it 7 and the answer false.
bool non_overlapping(const TransposeAttributes& a, const TransposeGeometry& g, std::span<const uint64_t> in) {
  const size_t r = in.size();
  if (r < 1 || r > 2) return false;
  for (size_t i = 0; i < r; ++i) {
    if (a.strides[i] != a.kernel_shape[i] || a.dilations[i] != 1 || g.pads[i] != 0 || g.pads[i + r] != 0 ||
        g.out[i] != in[i] * a.strides[i]) {
      return false;
    }
  }
  return true;
}

namespace {

using Isa = conv::ConvIsa;

// The vector bodies return how many leading elements they handled, and the scalar loop resumes
// from there. With the scalar ISA it starts at 0 and does the whole run.
void add_run(float* dst, const float* src, uint64_t n, Isa isa) {
  uint64_t j = isa == Isa::Avx512 ? avx512::add_run(dst, src, n) : isa == Isa::Avx2 ? avx2::add_run(dst, src, n) : 0;
  for (; j < n; ++j) dst[j] += src[j];
}

// Same contract as add_run, counted in pairs: a return of j means dst[0 .. 2j - 1] is already
// written.
void interleave_pairs(const float* even, const float* odd, float bias, uint64_t pairs, float* dst, Isa isa) {
  uint64_t j = isa == Isa::Avx512 ? avx512::interleave_pairs(even, odd, bias, pairs, dst)
               : isa == Isa::Avx2 ? avx2::interleave_pairs(even, odd, bias, pairs, dst)
                                  : 0;
  for (; j < pairs; ++j) {
    dst[2 * j] = even[j] + bias;
    dst[2 * j + 1] = odd[j] + bias;
  }
}

// Per group the weights as [Mg * taps, Cg]: row (m, tap) holds what every
// input channel gives that tap of output channel m.
std::vector<float> tap_rows(std::span<const float> wd, uint64_t G, uint64_t Cg, uint64_t Mg, uint64_t taps) {
  std::vector<float> wt(G * Mg * taps * Cg);
  for (uint64_t g = 0; g < G; ++g)
    for (uint64_t c = 0; c < Cg; ++c)
      for (uint64_t m = 0; m < Mg; ++m)
        for (uint64_t t = 0; t < taps; ++t) {
          // W is laid out [C_in, Mg, taps] with the input channel counted across groups. With one
          // group, Cg = 2, Mg = 3 and taps = 4, the weight for c = 1, m = 0, t = 2 moves from
          // index (1 * 3 + 0) * 4 + 2 = 14 to (0 * 4 + 2) * 2 + 1 = 5.
          wt[((g * Mg + m) * taps + t) * Cg + c] = wd[((g * Cg + c) * Mg + m) * taps + t];
        }
  return wt;
}

// cols [Mg * taps, H * W] = wg [Mg * taps, Cg] x xg [Cg, H * W], each row
// plus tap_bias's value when given and the pointwise route takes it; true
// when that bias went in.
Result<bool> tap_product(CpuBackend backend, uint64_t Cg, uint64_t H, uint64_t W, uint64_t rows,
                         std::span<const float> wg, std::span<const float> xg, const std::vector<float>& tap_bias,
                         std::span<float> cols) {
  // The product is a 1 x 1 convolution of Mg * taps planes: the pointwise
  // route takes it where it would take such a Conv, the bias added after
  // each chain of channels as there (a detector's 24 -> 24 x 2 x 2 at
  // 160 x 160, one Zen 5 thread: 3.6 -> 2.1-2.3 ms). Its four planes of
  // one output channel stay with the product (1.1 ms there, 1.6 on the
  // route).
  conv::ConvProblem pw;
  pw.N = 1, pw.C = Cg, pw.H = pw.OH = H, pw.W = pw.OW = W, pw.M = rows, pw.KH = pw.KW = 1;
  if (backend == CpuBackend::Simd && Cg > 0 && pw.M >= 16 && conv::pointwise_route(pw)) {
    const auto panels = conv::pack_pointwise(pw, wg);
    conv::conv_pointwise(pw, xg, panels.span(), tap_bias.empty() ? nullptr : tap_bias.data(), conv::Clamp::None,
                         cols);
    // True comes back even when tap_bias was empty. That does no harm: non_overlapping_f32 then
    // has no bias to add, and general_f32 looks only at whether the call succeeded.
    return true;
  }
  TARNEL_TRY(matmul::gemm_with_backend(backend, wg, xg, cols, rows, Cg, H * W));
  return false;
}

}  // namespace

// Requires non_overlapping to hold and a contiguous output, since results go through a raw
// pointer. One spatial axis is handled as an image of height 1 with a kernel of height 1. The
// product yields one H x W plane per output channel and tap, and the second pass interleaves the
// taps of a channel into its output plane.
Result<void> non_overlapping_f32(const TransposeAttributes& a, const TensorView& x, const TensorView& w,
                                 const TensorView* b, const TensorMut& out) {
  const size_t r = x.rank() - 2;
  const uint64_t N = x.dims[0], C_in = x.dims[1], Mg = w.dims[1], G = a.group, Cg = C_in / G, C_out = Mg * G;
  const uint64_t H = r == 2 ? x.dims[2] : 1, W = x.dims[r + 1];
  const uint64_t kh = r == 2 ? a.kernel_shape[0] : 1, kw = a.kernel_shape[r - 1], taps = kh * kw, P = H * W;
  const dtype::DenseF32 xd = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, x));
  const dtype::DenseF32 wd = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, w));
  dtype::DenseF32 bd;
  if (b) bd = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, *b));
  float* const y = out.typed<float>();
  // Besides skipping empty outputs, this keeps W at least 1, which the division by W * taps
  // further down needs.
  if (N == 0 || C_out == 0 || P == 0) return {};
  const std::vector<float> wt = tap_rows(wd.span(), G, Cg, Mg, taps);
  const CpuBackend backend = CpuBackend::auto_detect();
  // The sums come from the thread's scratch, as the Conv routes' products
  // do: a nested call on the same thread gets a buffer of its own rather than
  // overwriting these, and a very large one is not kept.
  ScratchLease sums(ScratchSlot::Product, Mg * taps * P);
  const std::span<float> cols = sums.span();
  const float* const col = sums.data();
  for (uint64_t n = 0; n < N; ++n)
    for (uint64_t g = 0; g < G; ++g) {
      const std::span<const float> wg = std::span(wt).subspan(g * Mg * taps * Cg, Mg * taps * Cg);
      const std::span<const float> xg = xd.span().subspan((n * C_in + g * Cg) * P, Cg * P);
      std::vector<float> tap_bias;
      // A product row stands for one output channel and one tap, so each channel's bias is
      // repeated `taps` times: two channels with four taps give b0 four times, then b1 four times.
      // Every output gets one tap, so adding the bias to the product counts it once.
      if (!bd.empty()) {
        for (uint64_t m = 0; m < Mg; ++m) tap_bias.insert(tap_bias.end(), taps, bd[g * Mg + m]);
      }
      const bool biased = TARNEL_TRY(tap_product(backend, Cg, H, W, Mg * taps, wg, xg, tap_bias, cols));
      // Each input row fills kh output rows of its own; one task lays whole
      // output rows, so no value depends on the split.
      float* const plane0 = y + (n * C_out + g * Mg) * P * taps;
      // The work unit is one input row of one output channel, which writes W * taps values. The
      // second argument expresses 8192 output values in such rows: W = 160 with 4 taps gives 8192
      // / 640 = 12, and very wide rows give 1.
      task_runtime::for_each_range(Mg * H, std::max<uint64_t>(1, 8192 / (W * taps)), [&](size_t first, size_t last) {
        for (size_t row = first; row < last; ++row) {
          const uint64_t m = row / H, ih = row % H;
          const float bias = bd.empty() || biased ? 0.0f : bd[g * Mg + m];
          for (uint64_t ka = 0; ka < kh; ++ka) {
            // With H = 3, W = 4 and a 2 x 2 kernel, m = 1, ih = 2, ka = 1 writes output row 1 * 6
            // + 2 * 2 + 1 = 11, at offset 11 * 8 = 88. Its first source plane is 1 * 4 + 1 * 2 =
            // 6, read from 6 * 12 + 2 * 4 = 80.
            float* dst = plane0 + (m * H * kh + ih * kh + ka) * W * kw;
            const float* src = col + (m * taps + ka * kw) * P + ih * W;
            // Width 2 writes both taps in one pass over the row; the general branch makes one
            // strided pass per tap and produces the same values.
            if (kw == 2) {
              const float* s0 = src;
              const float* s1 = src + P;
              for (uint64_t iw = 0; iw < W; ++iw) {
                dst[2 * iw] = s0[iw] + bias;
                dst[2 * iw + 1] = s1[iw] + bias;
              }
            } else {
              for (uint64_t kb = 0; kb < kw; ++kb)
                for (uint64_t iw = 0; iw < W; ++iw) dst[iw * kw + kb] = src[kb * P + iw] + bias;
            }
          }
        }
      });
    }
  return {};
}

// Requires a contiguous output and one or two spatial axes. Instead of scattering inputs, it
// builds each output row from the product rows that reach it, so tasks write disjoint channels and
// need no locking. Within a row the sums are kept apart by column modulo the stride, which makes
// every addition a contiguous run, and are interleaved at the end.
Result<void> general_f32(const TransposeAttributes& a, const TransposeGeometry& geo, const TensorView& x,
                         const TensorView& w, const TensorView* b, const TensorMut& out) {
  const size_t r = x.rank() - 2;
  const uint64_t N = x.dims[0], C_in = x.dims[1], Mg = w.dims[1], G = a.group, Cg = C_in / G, C_out = Mg * G;
  const uint64_t H = r == 2 ? x.dims[2] : 1, W = x.dims[r + 1], P = H * W;
  const uint64_t OH = r == 2 ? geo.out[0] : 1, OW = geo.out[r - 1];
  const uint64_t kh = r == 2 ? a.kernel_shape[0] : 1, kw = a.kernel_shape[r - 1], taps = kh * kw;
  const uint64_t sh = r == 2 ? a.strides[0] : 1, sw = a.strides[r - 1];
  const uint64_t dh = r == 2 ? a.dilations[0] : 1, dw = a.dilations[r - 1];
  const int64_t ph = r == 2 ? geo.pads[0] : 0, pw = geo.pads[r - 1];
  const dtype::DenseF32 xd = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, x));
  const dtype::DenseF32 wd = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, w));
  dtype::DenseF32 bd;
  if (b) bd = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, *b));
  float* const y = out.typed<float>();
  // An empty input is not caught here, because it can still have a nonempty output. The row and
  // run bounds below then select nothing, and each output value is just its bias.
  if (N == 0 || C_out == 0 || OH * OW == 0) return {};
  const std::vector<float> wt = tap_rows(wd.span(), G, Cg, Mg, taps);
  // Output column ow = (iw + shift) * sw + phase for tap kb: per phase the
  // columns it owns, so that each tap adds one contiguous run of a phase row.
  std::vector<uint64_t> phase(kw), phase_len(sw, 0);
  std::vector<int64_t> shift(kw);
  for (uint64_t kb = 0; kb < kw; ++kb) {
    // C++ remainders take the sign of the dividend, so the second modulo brings the phase into 0
    // .. s - 1; the division for the shift is then exact. With stride 2, dilation 1, pad 1 and
    // four taps, `off` runs -1, 0, 1, 2, giving phases 1, 0, 1, 0 and shifts -1, 0, 0, 1.
    const int64_t off = static_cast<int64_t>(kb * dw) - pw, s = static_cast<int64_t>(sw);
    phase[kb] = static_cast<uint64_t>(((off % s) + s) % s);
    shift[kb] = (off - static_cast<int64_t>(phase[kb])) / s;
  }
  // The count of columns below OW that are congruent to f: OW = 7 with stride 3 gives 3, 2, 2.
  // Phases at or past OW keep length 0, and the loop bound stops OW - f from wrapping.
  for (uint64_t f = 0; f < sw && f < OW; ++f) phase_len[f] = (OW - f + sw - 1) / sw;
  // Phase 0 is never shorter than another phase, so its length serves as the row pitch of the
  // phase buffer.
  const uint64_t span = phase_len[0];
  const CpuBackend backend = CpuBackend::auto_detect();
  const Isa isa = backend == CpuBackend::Simd ? conv::best_conv_isa() : Isa::Scalar;
  // Each task takes a few output channels of one image and group: their
  // taps' sums stay in the thread's cache from the product to the pass that
  // adds them up. The whole image's sums through memory took as long as the
  // product and faulted their pages in on every call (64 -> 32, 4 x 4
  // stride 2 at 56 x 56, one Zen 5 thread: 2.3 ms; in blocks 1.7-2.1, the
  // host 1.7-2.5). About 48 rows a product: 16-18 read X three times as often
  // (3 x 3 there: 1.7 ms against 1.0-1.2), 96-128 no faster at one thread and
  // fewer tasks for eight (0.37 ms against 0.21).
  const uint64_t mb = std::min(Mg, std::max<uint64_t>(1, 48 / taps));
  // Rounded up, so the last block may be short. With Mg = 32 and 16 taps, mb is 48 / 16 = 3, there
  // are 11 blocks, and the last one starts at channel 30 and holds 2.
  const uint64_t blocks = (Mg + mb - 1) / mb;
  // The task body returns nothing, so a failed product is recorded here and reported after the
  // loop. It is atomic because several tasks may set it at once.
  std::atomic<bool> failed = false;
  task_runtime::for_each_range(N * G * blocks, 1, [&](size_t first, size_t last) {
    ScratchLease sums(ScratchSlot::Product, mb * taps * P);
    std::vector<float> rows(sw * span);
    for (size_t u = first; u < last; ++u) {
      // Unit u counts blocks fastest, then groups, then images. With G = 2, 11 blocks and mb = 3,
      // u = 35 is image 1, group 1, block 2, hence channels from m0 = 6.
      const uint64_t n = u / (G * blocks), g = u / blocks % G, m0 = u % blocks * mb, mc = std::min(mb, Mg - m0);
      const std::span<const float> wg = std::span(wt).subspan((g * Mg + m0) * taps * Cg, mc * taps * Cg);
      const std::span<const float> xg = xd.span().subspan((n * C_in + g * Cg) * P, Cg * P);
      const std::span<float> cols = sums.span().first(mc * taps * P);
      // No bias is passed, because several taps can land on one output and each would bring its
      // own copy. It is added once per output after the taps are summed.
      if (!tap_product(backend, Cg, H, W, mc * taps, wg, xg, {}, cols).has_value()) {
        failed = true;
        return;
      }
      const float* const col = cols.data();
      float* const plane0 = y + (n * C_out + g * Mg + m0) * OH * OW;
      for (uint64_t row = 0; row < mc * OH; ++row) {
        const uint64_t m = row / OH, oh = row % OH;
        std::fill(rows.begin(), rows.end(), 0.0f);
        for (uint64_t ka = 0; ka < kh; ++ka) {
          // Solves oh = ih * sh + ka * dh - ph for the input row. With stride 2, pad 1 and
          // dilation 1, output row 4 gets nothing from ka = 0 (5 is odd) and reads input row 2 for
          // ka = 1. The sign is tested before the unsigned division.
          const int64_t at = static_cast<int64_t>(oh) + ph - static_cast<int64_t>(ka * dh);
          if (at < 0 || at % static_cast<int64_t>(sh) != 0) continue;
          const uint64_t ih = static_cast<uint64_t>(at) / sh;
          if (ih >= H) continue;
          for (uint64_t kb = 0; kb < kw; ++kb) {
            const float* src = col + (m * taps + ka * kw + kb) * P + ih * W;
            const int64_t q = shift[kb];
            const uint64_t len = phase_len[phase[kb]];
            // Keeps iw within the input row and iw + q within the phase row. For W = 5, stride 2,
            // pad 1, four taps and OW = 10, each phase has 5 columns: tap 0 has q = -1 and uses iw
            // 1 to 4, tap 3 has q = 1 and uses iw 0 to 3, its last position falling on cropped
            // column 10.
            const uint64_t from = q < 0 ? static_cast<uint64_t>(-q) : 0;
            const int64_t end = std::min<int64_t>(static_cast<int64_t>(W), static_cast<int64_t>(len) - q);
            if (end <= static_cast<int64_t>(from)) continue;
            float* dst = rows.data() + phase[kb] * span + static_cast<uint64_t>(static_cast<int64_t>(from) + q);
            const uint64_t count = static_cast<uint64_t>(end) - from;
            add_run(dst, src + from, count, isa);
          }
        }
        const float bias = bd.empty() ? 0.0f : bd[g * Mg + m0 + m];
        float* dst = plane0 + (m * OH + oh) * OW;
        if (sw == 2) {
          const float* even = rows.data();
          const float* odd = even + span;
          const uint64_t pairs = phase_len[1];
          interleave_pairs(even, odd, bias, pairs, dst, isa);
          // An odd OW has one more even column than odd ones, which the pairs leave over. OW = 1
          // has no pairs and is written entirely here.
          if (phase_len[0] > pairs) dst[2 * pairs] = even[pairs] + bias;
          continue;
        }
        for (uint64_t f = 0; f < sw && f < OW; ++f) {
          const float* src = rows.data() + f * span;
          for (uint64_t j = 0; j < phase_len[f]; ++j) dst[j * sw + f] = src[j] + bias;
        }
      }
    }
  });
  if (failed) return tarnel_ep_api::fail(cat(kOp, ": the product of the taps failed"));
  return {};
}

// Fixes the spatial rank and validates every attribute, so that output_geometry can assume kernel,
// stride and dilation of at least 1 and lists of the right length. The bias is not examined until
// execution.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> ConvTransposeFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const {
  if (input_shapes.empty()) return tarnel_ep_api::fail(cat(kOp, ": missing X shape"));
  if (input_shapes.size() == 1) return tarnel_ep_api::fail(cat(kOp, ": missing W shape"));
  const auto& x = input_shapes[0];
  const auto& w = input_shapes[1];
  if (x.size() < 3 || x.size() > 5 || w.size() != x.size()) {
    return tarnel_ep_api::fail(cat(kOp, ": X and W must have equal rank between 3 and 5"));
  }
  const size_t r = x.size() - 2;
  TransposeAttributes a;
  const auto ks = ints_attr(node, "kernel_shape");
  const std::vector<int64_t> kernel = ks ? *ks : std::vector<int64_t>(w.begin() + 2, w.end());
  bool ok = kernel.size() == r;
  // `ok` starts as the length check and guards the loop, so a kernel list of the wrong length is
  // never indexed. Taking the kernel from W still passes through here, which rejects extents below
  // 1.
  for (size_t i = 0; ok && i < r; ++i) ok = kernel[i] >= 1 && kernel[i] == w[2 + i];
  if (!ok) return tarnel_ep_api::fail(cat(kOp, ": kernel_shape must match the spatial dimensions of W"));
  a.kernel_shape = unsigned_list(kernel);
  const int64_t group = int_attr(node, "group").value_or(1);
  if (group < 1) return tarnel_ep_api::fail(cat(kOp, ": group must be positive"));
  a.group = static_cast<uint64_t>(group);
  if (const auto os = ints_attr(node, "output_shape")) {
    if (os->size() != r || std::any_of(os->begin(), os->end(), [](int64_t v) { return v < 0; })) {
      return tarnel_ep_api::fail(cat(kOp, ": output_shape must contain ", r, " non-negative values"));
    }
    a.output_shape = unsigned_list(*os);
  }
  a.pads = TARNEL_TRY(nonnegative_values(node, "pads", 2 * r, r));
  a.dilations = TARNEL_TRY(positive_values(node, "dilations", r));
  a.strides = TARNEL_TRY(positive_values(node, "strides", r));
  a.output_padding = TARNEL_TRY(nonnegative_values(node, "output_padding", r, r));
  for (size_t i = 0; i < r; ++i) {
    // Refused only when it reaches both stride and dilation: with stride 2 and dilation 1, a value
    // of 1 passes and 2 fails, while stride 1 with dilation 3 admits 2.
    if (a.output_padding[i] >= a.strides[i] && a.output_padding[i] >= a.dilations[i]) {
      return tarnel_ep_api::fail(
          cat(kOp, ": each output_padding value must be smaller than the corresponding stride or dilation"));
    }
  }
  const tarnel_ir::Attribute* pad = node.attr("auto_pad");
  const std::optional<std::string_view> text = pad ? pad->as_str() : std::nullopt;
  if (!text || *text == "NOTSET") {
    a.auto_pad = conv::AutoPad::NotSet;
  } else if (*text == "SAME_UPPER") {
    a.auto_pad = conv::AutoPad::SameUpper;
  } else if (*text == "SAME_LOWER") {
    a.auto_pad = conv::AutoPad::SameLower;
  } else if (*text == "VALID") {
    a.auto_pad = conv::AutoPad::Valid;
  } else {
    return tarnel_ep_api::fail(cat(kOp, ": unsupported auto_pad ", tarnel_ir::debug_quote(*text)));
  }
  return std::make_unique<ConvTransposeKernel>(std::move(a));
}

// Per axis the uncropped extent is s * (in - 1) + output_padding + (k - 1) * d + 1, and the pads
// say how much of it is cut at each end. Input 3, stride 2, kernel 3 gives 7, and pads of 1 and 1
// leave 5. The returned pads hold all begins, then all ends, and may be negative.
Result<TransposeGeometry> ConvTransposeKernel::output_geometry(std::span<const uint64_t> in) const {
  const size_t r = in.size();
  TransposeGeometry g{std::vector<uint64_t>(r), std::vector<int64_t>(2 * r)};
  const auto overflow = [] { return tarnel_ep_api::fail(cat(kOp, ": output size overflow")); };
  for (size_t i = 0; i < r; ++i) {
    const uint64_t k = attrs_.kernel_shape[i], d = attrs_.dilations[i], s = attrs_.strides[i];
    const uint64_t op = attrs_.output_padding[i];
    uint64_t ek = 0, full = 0;
    if (__builtin_mul_overflow(k - 1, d, &ek) || __builtin_add_overflow(ek, 1, &ek)) {
      return tarnel_ep_api::fail(cat(kOp, ": effective kernel overflow"));
    }
    // An empty axis counts as zero steps rather than wrapping in - 1. Capping the result at
    // INT64_MAX is what allows the signed conversions below.
    if (__builtin_mul_overflow(s, in[i] == 0 ? 0 : in[i] - 1, &full) || __builtin_add_overflow(full, op, &full) ||
        __builtin_add_overflow(full, ek, &full) || full > uint64_t(INT64_MAX)) {
      return overflow();
    }
    int64_t& begin = g.pads[i];
    int64_t& end = g.pads[i + r];
    const bool same = attrs_.auto_pad == conv::AutoPad::SameUpper || attrs_.auto_pad == conv::AutoPad::SameLower;
    // output_shape wins over auto_pad for the extent and makes the explicit pads irrelevant;
    // auto_pad then only decides which end takes the odd element.
    if (attrs_.output_shape || same) {
      uint64_t extent = 0;
      if (attrs_.output_shape) {
        extent = (*attrs_.output_shape)[i];
      } else if (__builtin_mul_overflow(in[i], s, &extent)) {
        return overflow();
      }
      if (extent > uint64_t(INT64_MAX)) return overflow();
      // The total to crop, negative when the requested extent exceeds the uncropped one. For 7 cut
      // to 6, t = 1 and h = 0, so SameUpper crops the end and the other modes the begin. For t =
      // -1, h = -1, and the extra position moves to the begin under SameUpper.
      const int64_t t = int64_t(full) - int64_t(extent);
      const int64_t h = t >= 0 ? t / 2 : -((-t + 1) / 2);  // floor(t / 2)
      if (attrs_.auto_pad == conv::AutoPad::SameUpper) {
        begin = h, end = t - h;
      } else {
        begin = t - h, end = h;
      }
      g.out[i] = extent;
    } else if (attrs_.auto_pad == conv::AutoPad::Valid) {
      begin = end = 0;
      g.out[i] = full;
    } else {
      begin = int64_t(attrs_.pads[i]), end = int64_t(attrs_.pads[i + r]);
      // Each pad can be near INT64_MAX, so subtracting two of them could leave the 64-bit range
      // before the sign test.
      const __int128 extent = __int128(full) - begin - end;
      if (extent < 0) return tarnel_ep_api::fail(cat(kOp, ": pads produce a negative output dimension"));
      g.out[i] = uint64_t(extent);
    }
  }
  return g;
}

Result<void> ConvTransposeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 2, 3, inputs, outputs));
  const TensorView& x = inputs[0];
  const TensorView& w = inputs[1];
  if (x.rank() < 3 || x.rank() > 5 || w.rank() != x.rank()) {
    return tarnel_ep_api::fail(cat(kOp, ": X and W must have equal rank between 3 and 5"));
  }
  // The per-axis lists were made for the compiled rank.
  const size_t r = attrs_.kernel_shape.size();
  if (x.rank() != r + 2) {
    return tarnel_ep_api::fail(cat(kOp, ": X has rank ", x.rank(), " but the node was compiled for rank ", r + 2));
  }
  // W must be exactly [C_in, Mg, kernel...]: the scatter reads it with those extents.
  const bool w_fits = w.dims[0] == x.dims[1] && w.dims[0] % attrs_.group == 0 && w.dims[1] != 0 &&
                      std::equal(w.dims.begin() + 2, w.dims.end(), attrs_.kernel_shape.begin());
  if (!w_fits) return tarnel_ep_api::fail(std::string(kWLayout));
  switch (x.dtype) {
    case DataType::Float32: return execute_typed<float>(inputs, outputs[0]);
    case DataType::Float16: return execute_typed<tarnel_ir::f16>(inputs, outputs[0]);
    case DataType::Float64: return execute_typed<double>(inputs, outputs[0]);
    case DataType::BFloat16: return execute_typed<tarnel_ir::bf16>(inputs, outputs[0]);
    default: return std::unexpected(dtype::unsupported_dtype(kOp, x.dtype));
  }
}

// Checks the output shape, dtypes and bias before any data is read, then picks a route. Only float
// has fast routes; what remains runs below on one thread and copes with any number of spatial axes
// and with strided outputs.
template <class T>
Result<void> ConvTransposeKernel::execute_typed(std::span<const TensorView> inputs, const TensorMut& out) const {
  using A = Acc<T>;
  using NE = dtype::NumericElem<T>;
  const TensorView& x = inputs[0];
  const TensorView& w = inputs[1];
  // An optional bias may arrive as a third input with null data, which counts as no bias.
  const TensorView* b = inputs.size() == 3 && inputs[2].data != nullptr ? &inputs[2] : nullptr;
  const size_t r = x.rank() - 2;
  const TransposeGeometry geo = TARNEL_TRY(output_geometry(x.dims.subspan(2)));
  const uint64_t N = x.dims[0], C_in = x.dims[1], Mg = w.dims[1];
  uint64_t C_out = 0;
  if (__builtin_mul_overflow(Mg, attrs_.group, &C_out)) return tarnel_ep_api::fail(cat(kOp, ": channel count overflow"));
  std::vector<uint64_t> expected = {N, C_out};
  expected.insert(expected.end(), geo.out.begin(), geo.out.end());
  if (!std::equal(expected.begin(), expected.end(), out.dims.begin(), out.dims.end())) {
    return tarnel_ep_api::fail(
        cat(kOp, ": output shape ", tarnel_ir::list_text(out.dims), ", expected ", tarnel_ir::list_text(expected)));
  }
  if (w.dtype != x.dtype || out.dtype != x.dtype) {
    return tarnel_ep_api::fail(cat(kOp, ": X, W, and Y must have the same dtype"));
  }
  if (b && (b->dtype != x.dtype || b->rank() != 1 || b->dims[0] != C_out)) {
    return tarnel_ep_api::fail(cat(kOp, ": B must have shape [", C_out, "] and match X dtype"));
  }
  if constexpr (std::is_same_v<T, float>) {
    // The cheaper route is tried first, since general_f32 would accept these cases too. Both write
    // through a plain pointer, hence the contiguity test.
    if (out.is_contiguous() && non_overlapping(attrs_, geo, x.dims.subspan(2))) {
      return non_overlapping_f32(attrs_, x, w, b, out);
    }
    if (out.is_contiguous() && x.rank() <= 4) return general_f32(attrs_, geo, x, w, b, out);
  }
  const std::vector<T> xv = TARNEL_TRY(dtype::read_strided<T>(x));
  const std::vector<T> wv = TARNEL_TRY(dtype::read_strided<T>(w));
  std::vector<T> bv;
  if (b) bv = TARNEL_TRY(dtype::read_strided<T>(*b));

  uint64_t in_size = 1, out_size = 1, ksize = 1;
  for (size_t i = 0; i < r; ++i) {
    in_size *= x.dims[2 + i];
    out_size *= geo.out[i];
    ksize *= attrs_.kernel_shape[i];
  }
  std::vector<A> acc(N * C_out * out_size, A(0));
  // Here the bias seeds the sums, while the f32 routes add it after them, so rounding can differ
  // between routes.
  if (b && N != 0 && out_size != 0) {
    for (uint64_t n = 0; n < N; ++n)
      for (uint64_t oc = 0; oc < C_out; ++oc) {
        std::fill_n(acc.begin() + (n * C_out + oc) * out_size, out_size, NE::to_acc(bv[oc]));
      }
  }
  // With no input positions the accumulators keep the bias or zero. A nonzero C_in, already known
  // to be a multiple of the group count, also makes per_group nonzero for the division below.
  if (N != 0 && C_in != 0 && in_size != 0 && ksize != 0) {
    const uint64_t per_group = C_in / attrs_.group;
    // Odometers over the input positions and the kernel taps, last axis fastest.
    std::vector<uint64_t> xi(r), ki(r);
    std::vector<int64_t> o(r);
    for (uint64_t n = 0; n < N; ++n)
      for (uint64_t ic = 0; ic < C_in; ++ic) {
        const uint64_t g = ic / per_group;
        std::fill(xi.begin(), xi.end(), 0);
        for (uint64_t p = 0; p < in_size; ++p) {
          const A v = NE::to_acc(xv[(n * C_in + ic) * in_size + p]);
          std::fill(ki.begin(), ki.end(), 0);
          for (uint64_t q = 0; q < ksize; ++q) {
            bool inside = true;
            uint64_t flat = 0;
            for (size_t j = 0; j < r; ++j) {
              // With stride 2, pads 1 and output width 6, input (1, 2) and tap (0, 1) land on (2 -
              // 1, 5 - 1) = (1, 4), so flat = 1 * 6 + 4 = 10. Once one axis falls outside,
              // `inside` stays false and flat is not used.
              o[j] = int64_t(attrs_.strides[j] * xi[j] + attrs_.dilations[j] * ki[j]) - geo.pads[j];
              inside = inside && o[j] >= 0 && uint64_t(o[j]) < geo.out[j];
              flat = flat * geo.out[j] + (inside ? uint64_t(o[j]) : 0);
            }
            if (inside) {
              for (uint64_t m = 0; m < Mg; ++m) {
                // W is indexed by the input channel across all groups, so only the output channel
                // needs the group offset g * Mg.
                const A prod = NE::to_acc(wv[(ic * Mg + m) * ksize + q]) * v;
                A& slot = acc[(n * C_out + g * Mg + m) * out_size + flat];
                slot = slot + prod;
              }
            }
            for (size_t j = r; j-- > 0;) {
              if (++ki[j] < attrs_.kernel_shape[j]) break;
              ki[j] = 0;
            }
          }
          for (size_t j = r; j-- > 0;) {
            if (++xi[j] < x.dims[2 + j]) break;
            xi[j] = 0;
          }
        }
      }
  }
  std::vector<T> result(acc.size());
  // Narrow types are converted back once, after all sums are complete, rather than after every
  // addition.
  for (size_t i = 0; i < acc.size(); ++i) result[i] = NE::from_acc(acc[i]);
  return dtype::write_strided<T>(out, result);
}

}  // namespace tarnel_ep_cpu::kernels::conv_transpose
