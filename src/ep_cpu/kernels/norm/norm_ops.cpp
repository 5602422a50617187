/*
 * Computes batch, instance and group normalization and PRelu for four float types, and supplies
 * the read and write helpers parameter() and write_output() that other kernels share. Each
 * execute() checks counts, dispatches on X's element type and checks shapes before it indexes
 * parameters. Float32, Float16 and BFloat16 then share an f32 path, which splits large inputs over
 * threads and writes into the output directly where f32_result() allows it. Float64 takes a serial
 * normalization loop on a dense copy, except in PRelu, where both paths share one threaded loop.
 * The factories at the end turn node attributes into kernels and refuse settings that execute()
 * could not honour.
 */
#include "ep_cpu/kernels/norm/norm_ops.h"

#include <cmath>
#include <functional>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/norm/row_sums_isa.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::norm_ops {

using tarnel_ep_api::fail;
using tarnel_ir::bf16;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::f16;

namespace {

constexpr float kDefaultEpsilon = 1e-5f;

// body.template operator()<T>() for X's element type, else unsupported_dtype.
template <class Body>
Result<void> by_type(std::string_view op, DataType t, Body body) {
  switch (t) {
    case DataType::Float32: return body.template operator()<float>();
    case DataType::Float16: return body.template operator()<f16>();
    case DataType::BFloat16: return body.template operator()<bf16>();
    case DataType::Float64: return body.template operator()<double>();
    default: return std::unexpected(dtype::unsupported_dtype(op, t));
  }
}

Result<void> output_like_x(std::string_view op, const TensorMut& out, const TensorView& x) {
  if (std::ranges::equal(out.dims, x.dims)) return {};
  return fail(cat(op, ": output shape ", args::dims_text(out.dims), " must match X shape ", args::dims_text(x.dims)));
}

// The product of the dims after N and C, so the length of one channel plane: [2, 3, 4, 5] gives
// 20. A rank 2 shape gives 1, which lets batch normalization treat [N, C] as planes of one
// element.
uint64_t spatial_of(std::span<const uint64_t> dims) {
  uint64_t s = 1;
  for (size_t i = 2; i < dims.size(); ++i) s *= dims[i];
  return s;
}

// Mean and inverse deviation of a run, then y = ((x - mean) * inv) * scale +
// bias with the parameters of position j from `param(j)`.
template <class C, class Param>
void normalize_run(const C* x, C* y, uint64_t len, C epsilon, Param param) {
  const C n = static_cast<C>(static_cast<int64_t>(len));
  C sum = 0;
  for (uint64_t j = 0; j < len; ++j) sum = sum + x[j];
  const C mean = sum / n;
  C sq = 0;
  for (uint64_t j = 0; j < len; ++j) {
    const C d = x[j] - mean;
    const C p = d * d;
    sq = sq + p;
  }
  const C var = sq / n;
  // Epsilon sits inside the root, so a constant run with variance 0 still gets a finite factor.
  // Its deviations are 0, and with finite parameters its outputs become the bias.
  const C inv = C{1} / std::sqrt(var + epsilon);
  for (uint64_t j = 0; j < len; ++j) {
    const auto [scale, bias] = param(j);
    const C d = x[j] - mean;
    const C t = d * inv;
    const C v = t * scale;
    y[j] = v + bias;
  }
}

// Elements per task below which the work stays on the calling thread.
constexpr uint64_t kParallelElements = 32'768;
constexpr uint64_t kLine = 16;  // floats in a cache line

// X of the f32 computing types, widened exactly (read in place when it is a
// contiguous Float32 tensor), after the element-type test of parameter().
template <class T>
Result<dtype::DenseF32> x_f32(std::string_view op, const TensorView& view) {
  // parameter() is called here only for its error text. The types are known to differ, so it must
  // fail, and reading error() from its result is valid.
  if (view.dtype != dtype::storage_dtype<T>) return std::unexpected(parameter<T>(op, view).error());
  return dtype::to_dense_f32_widen(op, view);
}

// Where an f32 result goes: straight into a Float32 output apart from X, or
// into a buffer that write_output() stores afterwards.
struct F32Result {
  // Where the loops write, in both cases, so callers need not know which one they got. In the
  // direct case staged stays empty, and finish() tells the two apart by that.
  float* data = nullptr;
  AlignedBuffer<float> staged;
};
F32Result f32_result(const TensorMut& out, std::span<const float> x) {
  // X may be the input tensor's own memory, read in place. Its byte range goes into the test so
  // that an output overlapping it is staged, because a normalization must not overwrite values it
  // still has to read.
  const dtype::AddressRange read = args::byte_range(x);
  if (dtype::output_direct_write_eligible(out, x.size(), std::span(&read, 1)) && out.validate()) {
    return F32Result{out.typed<float>(), {}};
  }
  // The buffer starts uninitialized, so the caller has to fill all x.size() values before finish()
  // stores them.
  F32Result r{nullptr, AlignedBuffer<float>(x.size(), AlignedBuffer<float>::Init::Uninit)};
  r.data = r.staged.data();
  return r;
}
template <class T>
Result<void> finish(const TensorMut& out, const F32Result& r) {
  // No staged values beside a non-null pointer means that the loops already wrote the output.
  // Otherwise the staged values are stored here, narrowed first when T is a 16-bit type.
  if (r.staged.size() == 0 && r.data != nullptr) return {};
  return write_output<T>(out, r.staged.span());
}

// Mean and inverse deviation of `runs` consecutive runs of L values (sums from
// +0 in index order, eight runs at a time where the CPU has AVX2), then
// y = ((x - mean) * inv) * scale + bias with the parameters of each segment of
// `segment` values, segments numbered across the whole tensor.
void group_norm_f32(const float* x, float* y, uint64_t runs, uint64_t L, uint64_t segment, float epsilon,
                    const std::function<std::pair<float, float>(uint64_t run, uint64_t seg)>& param) {
  using row_sums::avx2::Fold;
  const float n = static_cast<float>(static_cast<int64_t>(L));
  static const bool avx2 = has_isa(IsaTier::Avx2);
  // The smallest number of runs worth a task. With L = 1000 this is 32768 / 1000 + 1 = 33 runs, or
  // 33000 elements; with L above 32768 it is 1. The max keeps the division defined for L = 0.
  const size_t min_runs = static_cast<size_t>(kParallelElements / std::max<uint64_t>(L, 1) + 1);
  task_runtime::for_each_range(runs, min_runs, [&](size_t first, size_t last) {
    size_t k = first;
    while (k < last) {
      // Eight runs go together only when all eight lie inside this task's range; the rest go
      // singly. A task of 19 runs is worked as 8, 8, 1, 1, 1.
      const size_t g = avx2 && k + 8 <= last ? 8 : 1;
      float sum[8] = {}, sq[8] = {}, mean[8], inv[8];
      if (g == 8) {
        row_sums::avx2::fold8(Fold::Sum, x + k * L, L, L, sum, nullptr);
        for (size_t j = 0; j < 8; ++j) mean[j] = sum[j] / n;
        // A second pass over the same runs, since the squared deviations need the finished means.
        row_sums::avx2::fold8(Fold::SquaredDev, x + k * L, L, L, sq, mean);
      } else {
        // How runs fall into groups of eight depends on the task split, so this path must add in
        // the same index order as the lanes. Reordering the sums could change a run's result with
        // the thread count.
        const float* r = x + k * L;
        for (uint64_t i = 0; i < L; ++i) sum[0] = sum[0] + r[i];
        mean[0] = sum[0] / n;
        for (uint64_t i = 0; i < L; ++i) {
          const float d = r[i] - mean[0];
          const float p = d * d;
          sq[0] = sq[0] + p;
        }
      }
      for (size_t j = 0; j < g; ++j) {
        // Divides by n, not n - 1: this is the variance of the run itself, not a sample estimate.
        const float var = sq[j] / n;
        inv[j] = 1.0f / std::sqrt(var + epsilon);
        const uint64_t run = k + j;
        // Each step handles a full segment with no check against the end of the run, so L must be
        // a multiple of segment and segment must not be 0. The callers ensure both. The segment
        // index passed to param starts at 0 again in each run; the run number tells groups apart.
        for (uint64_t s0 = 0; s0 < L; s0 += segment) {
          const auto [scale, bias] = param(run, s0 / segment);
          const float* xs = x + run * L + s0;
          float* ys = y + run * L + s0;
          if (avx2) {
            row_sums::avx2::normalize_affine(xs, segment, mean[j], inv[j], scale, bias, ys);
          } else {
            for (uint64_t i = 0; i < segment; ++i) ys[i] = ((xs[i] - mean[j]) * inv[j]) * scale + bias;
          }
        }
      }
      k += g;
    }
  });
}

}  // namespace

// Reads a tensor through its strides into a dense vector of the computing type. The element type
// must be exactly T: nothing is cast here, and a mismatch is returned as an error before any data
// is read.
template <class T>
Result<std::vector<Compute<T>>> parameter(std::string_view op, const TensorView& view) {
  constexpr DataType want = dtype::storage_dtype<T>;
  if (view.dtype != want) {
    return fail(cat(op, ": all operands must share one dtype (WHAT: got a ", view.dtype, " operand alongside ", want,
                    "). WHY: ONNX elementwise ops are homogeneous \u2014 mixed-dtype inputs are undefined. HOW: insert a "
                    "`Cast` so every operand is ",
                    want, "."));
  }
  std::vector<T> raw = TARNEL_TRY(dtype::read_strided<T>(view));
  if constexpr (std::is_same_v<Compute<T>, T>) {
    return raw;
  } else {
    // The 16-bit types are widened element by element to the computing type; for the other types
    // the dense copy above is already the result.
    std::vector<Compute<T>> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) out[i] = dtype::NumericElem<T>::to_acc(raw[i]);
    return out;
  }
}

// The counterpart of parameter(): takes dense values in the computing type and stores them through
// the output's strides. The 16-bit types are narrowed only here, so intermediate results keep
// their f32 precision.
template <class T>
Result<void> write_output(const TensorMut& out, std::span<const Compute<T>> values) {
  if constexpr (std::is_same_v<Compute<T>, T>) {
    return dtype::write_strided<T>(out, values);
  } else {
    std::vector<T> narrow(values.size());
    for (size_t i = 0; i < values.size(); ++i) narrow[i] = dtype::NumericElem<T>::from_acc(values[i]);
    return dtype::write_strided<T>(out, narrow);
  }
}

// The two templates are defined in this source file, so other sources can link only against the
// instances listed here. A further element type needs its own line.
#define TARNEL_NORM_OPS_INSTANCE(T)                                                                 \
  template Result<std::vector<Compute<T>>> parameter<T>(std::string_view, const TensorView&); \
  template Result<void> write_output<T>(const TensorMut&, std::span<const Compute<T>>);
TARNEL_NORM_OPS_INSTANCE(float)
TARNEL_NORM_OPS_INSTANCE(double)
TARNEL_NORM_OPS_INSTANCE(f16)
TARNEL_NORM_OPS_INSTANCE(bf16)
#undef TARNEL_NORM_OPS_INSTANCE

Result<void> require_channel_vector(std::string_view op, std::string_view name, std::span<const uint64_t> dims,
                                    uint64_t n) {
  if (dims.size() == 1 && dims[0] == n) return {};
  return fail(cat(op, ": ", name, " must have shape [", n, "], got ", args::dims_text(dims)));
}

// Asks the kernel to apply a following Relu itself. False leaves it unchanged, and the Relu must
// then stay a separate step. Only the f32 path of execute() clamps, hence the type test. Call it
// before the kernel runs, since tasks read relu_ without synchronization.
bool BatchNormKernel::take_relu(tarnel_ir::DataType output) {
  if (output != DataType::Float32) return false;
  relu_ = true;
  return true;
}

Result<void> BatchNormKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "BatchNormalization";
  TARNEL_TRY(args::check_counts(kOp, 5, 5, inputs, outputs));
  // Only the first output is the inference form's; one the host left empty
  // is no request for the training statistics.
  for (size_t k = 1; k < outputs.size(); ++k) {
    if (!outputs[k].absent) return fail(cat(kOp, ": inference mode produces exactly 1 output, got ", outputs.size()));
  }
  const TensorView& xv = inputs[0];
  return by_type(kOp, xv.dtype, [&]<class T>() -> Result<void> {
    using C = Compute<T>;
    if (xv.dims.size() < 2) return fail("BatchNormalization: X must have rank at least 2 (N,C,...)");
    TARNEL_TRY(output_like_x(kOp, outputs[0], xv));
    std::vector<C> p[4];
    constexpr std::string_view names[] = {"scale", "B", "input_mean", "input_var"};
    for (size_t i = 0; i < 4; ++i) p[i] = TARNEL_TRY(parameter<T>(kOp, inputs[1 + i]));
    const uint64_t channels = xv.dims[1], spatial = spatial_of(xv.dims);
    // The loops index all four vectors by channel without a bounds check, so their lengths are
    // settled here first.
    for (size_t i = 0; i < 4; ++i) TARNEL_TRY(require_channel_vector(kOp, names[i], inputs[1 + i].dims, channels));
    // Both values serve as divisors below, so zero has to be refused. A batch size of 0 is let
    // through and simply gives no blocks.
    if (channels == 0 || spatial == 0) return fail("BatchNormalization: channel and spatial dimensions must be non-empty");
    const C eps = static_cast<C>(epsilon_);
    if constexpr (std::is_same_v<C, float>) {
      const dtype::DenseF32 x = TARNEL_TRY(x_f32<T>(kOp, xv));
      F32Result y = f32_result(outputs[0], x.span());
      static const bool avx2 = has_isa(IsaTier::Avx2);
      // Tasks take equal runs of elements, cut at lines rather than at
      // channel planes: a few large planes (24 of 320 x 320) split by planes
      // left threads idle behind those given one plane more, and each run
      // maps onto the same thread's run of the elementwise loops around it.
      const uint64_t count = x.size();
      // Rounded up so that a partial last line counts as a block: 100 elements make 7 blocks, and
      // the min below ends the last one at 100 instead of 112.
      const uint64_t blocks = (count + kLine - 1) / kLine;
      task_runtime::for_each_range_pool_first(blocks, kParallelElements / kLine, [&](size_t first, size_t last) {
        const uint64_t end = std::min<uint64_t>(last * kLine, count);
        for (uint64_t at = first * kLine; at < end;) {
          // A task can begin in the middle of a plane, so plane and channel are derived from the
          // position. With 3 channels and planes of 100, at = 464 lies in plane 4, channel 1, and
          // this piece runs to element 500 or to the task's end, whichever comes first.
          const uint64_t k = at / spatial, c = k % channels;
          const uint64_t len = std::min(end, (k + 1) * spatial) - at;
          // One root serves the whole piece. Both branches divide by it; multiplying by a
          // reciprocal would round differently.
          const float d = std::sqrt(p[3][c] + eps);
          const float* xs = x.data() + at;
          float* ys = y.data + at;
          if (avx2) {
            row_sums::avx2::divide_affine(xs, len, p[2][c], d, p[0][c], p[1][c], ys, relu_);
          } else {
            for (uint64_t i = 0; i < len; ++i) {
              const float v = ((xs[i] - p[2][c]) / d) * p[0][c] + p[1][c];
              // The comparison is false for NaN, so a NaN passes through the clamp instead of
              // turning into 0.
              ys[i] = relu_ && 0.0f > v ? 0.0f : v;
            }
          }
          at += len;
        }
      });
      return finish<T>(outputs[0], y);
    }
    // Float64 only from here on. The vector is a private copy and each result depends on its own
    // element alone, so it can be overwritten in place.
    std::vector<C> x = TARNEL_TRY(parameter<T>(kOp, xv));
    for (size_t i = 0; i < x.size(); ++i) {
      const uint64_t c = (i / spatial) % channels;
      const C d = x[i] - p[2][c];
      const C s = std::sqrt(p[3][c] + eps);
      const C q = d / s;
      const C v = q * p[0][c];
      x[i] = v + p[1][c];
    }
    return write_output<T>(outputs[0], x);
  });
}

Result<void> InstanceNormKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "InstanceNormalization";
  TARNEL_TRY(args::check_counts(kOp, 3, 3, inputs, outputs));
  const TensorView& xv = inputs[0];
  return by_type(kOp, xv.dtype, [&]<class T>() -> Result<void> {
    using C = Compute<T>;
    if (xv.dims.size() < 3) return fail("InstanceNormalization: X must have rank at least 3 (N,C,spatial...)");
    TARNEL_TRY(output_like_x(kOp, outputs[0], xv));
    const uint64_t channels = xv.dims[1], spatial = spatial_of(xv.dims);
    if (channels == 0 || spatial == 0) {
      return fail("InstanceNormalization: channel and spatial dimensions must be non-empty");
    }
    const std::vector<C> scale = TARNEL_TRY(parameter<T>(kOp, inputs[1]));
    const std::vector<C> bias = TARNEL_TRY(parameter<T>(kOp, inputs[2]));
    // The parameter lambdas index scale and bias by channel unchecked, so both lengths must match
    // before any run starts.
    TARNEL_TRY(require_channel_vector(kOp, "scale", inputs[1].dims, channels));
    TARNEL_TRY(require_channel_vector(kOp, "B", inputs[2].dims, channels));
    if constexpr (std::is_same_v<C, float>) {
      const dtype::DenseF32 x = TARNEL_TRY(x_f32<T>(kOp, xv));
      F32Result y = f32_result(outputs[0], x.span());
      // Each channel plane is a run with a single segment. Runs are numbered across the batch: [2,
      // 3, 4, 5] has 120 / 20 = 6 runs, and run 4 is channel 1 of the second batch entry.
      group_norm_f32(x.data(), y.data, x.size() / spatial, spatial, spatial, epsilon_,
                     [&](uint64_t run, uint64_t) { return std::pair(scale[run % channels], bias[run % channels]); });
      return finish<T>(outputs[0], y);
    }
    const std::vector<C> x = TARNEL_TRY(parameter<T>(kOp, xv));
    std::vector<C> y(x.size(), C{0});
    for (uint64_t k = 0; k < x.size() / spatial; ++k) {
      const uint64_t c = k % channels;
      normalize_run(x.data() + k * spatial, y.data() + k * spatial, spatial, static_cast<C>(epsilon_),
                    [&](uint64_t) { return std::pair(scale[c], bias[c]); });
    }
    return write_output<T>(outputs[0], y);
  });
}

Result<void> GroupNormKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "GroupNormalization";
  TARNEL_TRY(args::check_counts(kOp, 3, 3, inputs, outputs));
  const TensorView& xv = inputs[0];
  return by_type(kOp, xv.dtype, [&]<class T>() -> Result<void> {
    using C = Compute<T>;
    if (xv.dims.size() < 3) return fail("GroupNormalization: X must have rank at least 3 (N,C,spatial...)");
    TARNEL_TRY(output_like_x(kOp, outputs[0], xv));
    const uint64_t channels = xv.dims[1], spatial = spatial_of(xv.dims);
    // The factory admits only a positive num_groups, so the cast keeps its value and the remainder
    // below never divides by zero.
    const uint64_t groups = static_cast<uint64_t>(num_groups_);
    if (channels == 0 || channels % groups != 0) {
      return fail(cat("GroupNormalization: channel count ", channels, " must be non-zero and divisible by num_groups ",
                      num_groups_));
    }
    if (spatial == 0) return fail("GroupNormalization: spatial dimensions must be non-empty");
    const std::vector<C> scale = TARNEL_TRY(parameter<T>(kOp, inputs[1]));
    const std::vector<C> bias = TARNEL_TRY(parameter<T>(kOp, inputs[2]));
    // Either one scale and bias per channel or one per group; the factory chooses by operator
    // version.
    const uint64_t params = per_channel_affine_ ? channels : groups;
    TARNEL_TRY(require_channel_vector(kOp, "scale", inputs[1].dims, params));
    TARNEL_TRY(require_channel_vector(kOp, "bias", inputs[2].dims, params));
    // A run is one group of one batch entry, its channels lying next to each other. For [2, 6, 4,
    // 4] with 3 groups, per_group is 2 and len is 32, which makes 192 / 32 = 6 runs.
    const uint64_t per_group = channels / groups, len = per_group * spatial;
    if constexpr (std::is_same_v<C, float>) {
      const dtype::DenseF32 x = TARNEL_TRY(x_f32<T>(kOp, xv));
      F32Result y = f32_result(outputs[0], x.span());
      group_norm_f32(x.data(), y.data, x.size() / len, len, spatial, epsilon_, [&](uint64_t run, uint64_t seg) {
        const uint64_t g = run % groups;
        // With 2 channels per group and 3 groups, run 4 is group 1 of the second batch entry, and
        // its segment 1 takes parameter 1 * 2 + 1 = 3. One parameter per group ignores the
        // segment.
        const uint64_t p = per_channel_affine_ ? g * per_group + seg : g;
        return std::pair(scale[p], bias[p]);
      });
      return finish<T>(outputs[0], y);
    }
    const std::vector<C> x = TARNEL_TRY(parameter<T>(kOp, xv));
    std::vector<C> y(x.size(), C{0});
    for (uint64_t k = 0; k < x.size() / len; ++k) {
      const uint64_t g = k % groups;
      normalize_run(x.data() + k * len, y.data() + k * len, len, static_cast<C>(epsilon_), [&](uint64_t j) {
        // Here j counts elements within the run, so j / spatial is the channel within the group,
        // the same number the f32 path receives as seg.
        const uint64_t p = per_channel_affine_ ? g * per_group + j / spatial : g;
        return std::pair(scale[p], bias[p]);
      });
    }
    return write_output<T>(outputs[0], y);
  });
}

Result<void> PReluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "PRelu";
  TARNEL_TRY(args::check_counts(kOp, 2, 2, inputs, outputs));
  const TensorView& xv = inputs[0];
  const TensorView& sv = inputs[1];
  return by_type(kOp, xv.dtype, [&]<class T>() -> Result<void> {
    using C = Compute<T>;
    if (!std::ranges::equal(outputs[0].dims, xv.dims)) {
      return fail(cat(kOp, ": output shape ", args::dims_text(outputs[0].dims), " must match X shape ",
                      args::dims_text(xv.dims)));
    }
    if (sv.dims.size() > xv.dims.size()) {
      return fail(cat("PRelu: slope rank ", sv.dims.size(), " exceeds X rank ", xv.dims.size()));
    }
    const std::vector<C> slope = TARNEL_TRY(parameter<T>(kOp, sv));
    // One step per axis of X, counted in elements of the dense slope; 0 marks an axis along which
    // the slope repeats.
    auto strides = add::broadcast_effective_strides(sv.dims, xv.dims);
    if (!strides) {
      return fail(cat("PRelu: slope shape ", args::dims_text(sv.dims), " is not unidirectionally broadcastable to X shape ",
                      args::dims_text(xv.dims)));
    }
    // Trailing axes whose slope strides continue one another form one run (a
    // per-channel slope makes the whole spatial block one run of stride 0);
    // runs are independent, so a large X splits them over threads.
    std::vector<uint64_t> dims(xv.dims.begin(), xv.dims.end());
    std::vector<uint64_t> steps = std::move(*strides);
    // Take X [2, 3, 4, 5] with slope [3, 1, 1], whose steps are [0, 1, 0, 0]. The last two axes
    // merge, as 0 == 0 * 5, giving dims [2, 3, 20] and steps [0, 1, 0]. Then 1 differs from 0 * 20
    // and the merging stops, leaving six runs of 20 elements.
    while (dims.size() >= 2 && steps[dims.size() - 2] == steps.back() * dims.back()) {
      dims[dims.size() - 2] *= dims.back();
      steps[dims.size() - 2] = steps.back();
      dims.pop_back();
      steps.pop_back();
    }
    // A scalar X has no axes left and counts as one run of one element with the single slope
    // value.
    const uint64_t len = dims.empty() ? 1 : dims.back();
    const uint64_t step = steps.empty() ? 0 : steps.back();
    const size_t lead = dims.empty() ? 0 : dims.size() - 1;
    // y may be x.
    const auto apply = [&](const C* x, C* y, size_t count) {
      // An empty X may have len 0, so this return must come before the divisions by len.
      if (count == 0) return;
      task_runtime::for_each_range(count / len, static_cast<size_t>(kParallelElements / len + 1),
                                   [&](size_t first, size_t last) {
        for (size_t r = first; r < last; ++r) {
          uint64_t offset = 0;
          // Splits the run number into indices of the leading axes, innermost first, and adds up
          // their slope steps. In the example above, run 4 has index 4 % 3 = 1 on the channel axis
          // and 1 on the batch axis, whose step is 0, so offset is 1.
          for (size_t d = lead, q = r; d-- > 0; q /= dims[d]) offset += q % dims[d] * steps[d];
          const C* xr = x + r * len;
          C* yr = y + r * len;
          const C* sr = slope.data() + offset;
          // Stored unconditionally so the loop vectorises; the kept x is the same.
          if (step == 0) {
            const C s = *sr;
            // Zero of either sign is kept as it is. A NaN fails the comparison, goes through the
            // multiplication and stays NaN.
            for (uint64_t j = 0; j < len; ++j) yr[j] = C{0} <= xr[j] ? xr[j] : s * xr[j];
          } else {
            for (uint64_t j = 0; j < len; ++j) yr[j] = C{0} <= xr[j] ? xr[j] : sr[j * step] * xr[j];
          }
        }
      });
    };
    if constexpr (std::is_same_v<C, float>) {
      const dtype::DenseF32 x = TARNEL_TRY(x_f32<T>(kOp, xv));
      F32Result y = f32_result(outputs[0], x.span());
      apply(x.data(), y.data, x.size());
      return finish<T>(outputs[0], y);
    }
    std::vector<C> x = TARNEL_TRY(parameter<T>(kOp, xv));
    // Reading and writing the same vector works because each result needs only the x at its own
    // position.
    apply(x.data(), x.data(), x.size());
    return write_output<T>(outputs[0], x);
  });
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> BatchNormFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  // A missing attribute counts as 0, which is inference mode.
  if (auto mode = args::int_attr(node, "training_mode"); mode && *mode != 0) {
    return fail("BatchNormalization: training_mode=1 is unsupported by the inference-only CPU EP");
  }
  return std::make_unique<BatchNormKernel>(args::float_attr(node, "epsilon").value_or(kDefaultEpsilon));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> InstanceNormFactory::create(const tarnel_ir::Node& node,
                                                                           std::span<const std::vector<int64_t>>) const {
  return std::make_unique<InstanceNormKernel>(args::float_attr(node, "epsilon").value_or(kDefaultEpsilon));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GroupNormFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  // Before version 21 a stash_type attribute is ignored rather than rejected.
  if (since_ >= 21) {
    if (auto stash = args::int_attr(node, "stash_type"); stash && *stash != 1) {
      return fail(cat("GroupNormalization: stash_type ", *stash, " unsupported (only 1 = float)"));
    }
  }
  const std::optional<int64_t> groups = args::int_attr(node, "num_groups");
  if (!groups) return fail("GroupNormalization: required num_groups attribute is missing");
  // execute() casts this value to unsigned and divides by it, so zero and negative counts must
  // stop here.
  if (*groups <= 0) return fail(cat("GroupNormalization: num_groups must be positive, got ", *groups));
  // The last argument selects per-channel parameters from version 21 on. With 6 channels in 2
  // groups, scale and bias then need 6 values each; before that they need 2.
  return std::make_unique<GroupNormKernel>(*groups, args::float_attr(node, "epsilon").value_or(kDefaultEpsilon),
                                           since_ >= 21);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> PReluFactory::create(const tarnel_ir::Node&,
                                                                    std::span<const std::vector<int64_t>>) const {
  return std::make_unique<PReluKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::norm_ops
