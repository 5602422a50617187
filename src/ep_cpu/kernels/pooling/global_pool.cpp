#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/pooling/pool_rows_isa.h"
#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::pooling {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kGlobalPoolOp = "GlobalPool";
constexpr size_t kChains = 8;

// The largest non-NaN value; NaNs never win, eight running maxima at a time.
float plane_max(const float* v, uint64_t n) {
  float lanes[8];
  std::fill(std::begin(lanes), std::end(lanes), -std::numeric_limits<float>::infinity());
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) lanes[k] = v[i + k] > lanes[k] ? v[i + k] : lanes[k];
  }
  float best = -std::numeric_limits<float>::infinity();
  for (float l : lanes) best = l > best ? l : best;
  for (; i < n; ++i) best = v[i] > best ? v[i] : best;
  return best;
}

}  // namespace

// Each sum is one chain of dependent adds: eight planes' chains side by side
// keep the adder busy instead of waiting on one (16 planes of 125 values: 1.1
// -> 0.4 us on one Zen 5 core).
void sum_planes_scalar(const float* v, size_t plane, size_t n_planes, float* sums) {
  size_t p = 0;
  for (; p + kChains <= n_planes; p += kChains) {
    float sum[kChains];
    std::fill(std::begin(sum), std::end(sum), -0.0f);
    const float* block = v + p * plane;
    for (size_t i = 0; i < plane; ++i)
#pragma GCC unroll 8
      for (size_t k = 0; k < kChains; ++k) sum[k] += block[k * plane + i];
    std::copy(std::begin(sum), std::end(sum), sums + p);
  }
  for (; p < n_planes; ++p) {
    float sum = -0.0f;
    for (size_t i = 0; i < plane; ++i) sum += v[p * plane + i];
    sums[p] = sum;
  }
}

void sum_planes(const float* v, size_t plane, size_t n_planes, float* sums) {
  static const bool vector = has_isa(IsaTier::Avx2);
  (vector ? &avx2::sum_planes : &sum_planes_scalar)(v, plane, n_planes, sums);
}

Result<void> GlobalPoolKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kGlobalPoolOp, 1, 1, inputs, outputs));
  const TensorView& x = inputs[0];
  if (x.dims.size() < 3) return fail("GlobalPool: input must have rank >= 3");
  const TensorMut& y = outputs[0];
  // Checked in place: the expected shape is built only for the message.
  const bool shape_ok = y.dims.size() == x.dims.size() && y.dims[0] == x.dims[0] && y.dims[1] == x.dims[1] &&
                        std::ranges::all_of(y.dims.subspan(2), [](uint64_t d) { return d == 1; });
  if (!shape_ok) {
    std::vector<uint64_t> expected(x.dims.size(), 1);
    expected[0] = x.dims[0];
    expected[1] = x.dims[1];
    return fail(cat("GlobalPool: output shape ", args::dims_text(y.dims), " does not match expected ",
                    args::dims_text(expected)));
  }
  const dtype::DenseF32 xv = TARNEL_TRY(dtype::to_dense_f32_widen(kGlobalPoolOp, x));
  uint64_t plane = 1;
  for (size_t i = 2; i < x.dims.size(); ++i) plane *= x.dims[i];
  const uint64_t planes = x.dims[0] * x.dims[1];
  const float inv_p = 1.0f / static_cast<float>(kind_.p);
  ProductOutput result(y, planes, std::span(&x, 1));
  const std::span<float> values = result.values();
  const auto pool_planes = [&](size_t first, size_t end) {
    if (kind_.tag == GlobalPoolKind::Tag::Average) {
      sum_planes(xv.data() + first * plane, plane, end - first, values.data() + first);
      for (size_t p = first; p < end; ++p) values[p] = plane == 0 ? 0.0f : values[p] / static_cast<float>(plane);
      return;
    }
    for (size_t p = first; p < end; ++p) {
      const float* v = xv.data() + p * plane;
      switch (kind_.tag) {
        case GlobalPoolKind::Tag::Max: values[p] = plane_max(v, plane); break;
        case GlobalPoolKind::Tag::Average: break;  // summed above
        case GlobalPoolKind::Tag::Lp: {
          float sum = -0.0f;
          for (uint64_t i = 0; i < plane; ++i) sum += int_power(v[i], kind_.p);
          values[p] = plane == 0 ? 0.0f : std::pow(sum, inv_p);
          break;
        }
      }
    }
  };
  // Each plane's sum stays one serial chain; tasks take whole planes. The
  // input was just written across every core by the layer before, so a task
  // of ~2k values already pays for itself: with ~16k, 256 planes of 14 x 14
  // ran as 3 tasks, each pulling a third of the tensor from other cores'
  // caches (8-thread host pool, Xeon, amx: 15 -> 12 us; on the calling
  // thread alone: 16-19 us). Zen 5, the stem model's 256 planes of 14 x 14
  // at eight threads: 6.4 us; on the calling thread alone 12.6-20 us, in one
  // task a thread 7.2 us.
  // Tasks take whole blocks of kChains planes, which the vector body sums as
  // its lanes side by side: split finer, 64 planes of 80 x 80 went four to a
  // task, each plane a lone chain as long as the plane (eight threads, Zen 5:
  // 36 -> 9 us).
  const uint64_t blocks = (planes + kChains - 1) / kChains;
  const uint64_t block_values = std::max<uint64_t>(plane * kChains, 1);
  task_runtime::for_each_range(blocks, static_cast<size_t>(std::max<uint64_t>(1, 2048 / block_values)),
                               [&](size_t first, size_t end) {
                                 pool_planes(first * kChains, std::min<uint64_t>(end * kChains, planes));
                               });
  return result.finish(kGlobalPoolOp);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GlobalAveragePoolFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<GlobalPoolKernel>(GlobalPoolKind{GlobalPoolKind::Tag::Average, 2});
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> GlobalMaxPoolFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<GlobalPoolKernel>(GlobalPoolKind{GlobalPoolKind::Tag::Max, 2});
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> GlobalLpPoolFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const int64_t p = args::int_attr(node, "p").value_or(2);
  if (p < 1 || p > std::numeric_limits<int32_t>::max()) {
    return fail("GlobalLpPool: p must be a positive 32-bit integer");
  }
  return std::make_unique<GlobalPoolKernel>(GlobalPoolKind{GlobalPoolKind::Tag::Lp, static_cast<int32_t>(p)});
}

}  // namespace tarnel_ep_cpu::kernels::pooling
