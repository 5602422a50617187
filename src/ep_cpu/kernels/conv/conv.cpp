/*
 * Checks a Conv node against the shapes known at compile time, then runs it in f32 whatever float
 * type its tensors share. The factory resolves attributes and geometry, writing 0 for an extent it
 * does not know, and the kernel fixes its problem at construction only when X and W hold no 0. The
 * take_ methods change plain members that execute() reads, so they belong before the first call. A
 * call checks its operands, makes them dense f32, lets run_dense pick the small route or
 * conv_gemm, and converts the sums to the output type. Calls change nothing in the kernel but the
 * packed weights and the small_taken_ flag.
 */
#include "ep_cpu/kernels/conv/conv.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/conv/conv_gemm.h"
#include "ep_cpu/kernels/conv/conv_pointwise.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::conv {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using dtype::DenseF32;

namespace {

constexpr std::string_view kOp = "Conv";

std::string list(std::span<const uint64_t> v) { return tarnel_ir::list_text(v); }
std::string list(std::span<const int64_t> v) { return tarnel_ir::list_text(v); }

// An extent given as 0 at creation is open: any value matches it.
bool matches(std::span<const uint64_t> known, std::span<const uint64_t> actual) {
  // The rank is never open. Callers rely on this test when they go on to index dims or take
  // subspan(2) of them.
  if (known.size() != actual.size()) return false;
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i] != 0 && known[i] != actual[i]) return false;
  }
  return true;
}

// An absent attribute becomes `rank` ones. The sign is tested while the values are still signed,
// because a negative one converted to uint64_t would turn into a huge stride or dilation.
Result<std::vector<uint64_t>> positive_attribute(const tarnel_ir::Node& node, std::string_view name, size_t rank) {
  const auto given = ints_attr(node, name);
  const std::vector<int64_t> v = given ? *given : std::vector<int64_t>(rank, 1);
  if (v.size() != rank || std::any_of(v.begin(), v.end(), [](int64_t x) { return x < 1; })) {
    return tarnel_ep_api::fail(cat("Conv: ", name, " must contain ", rank, " positive values, got ", list(v)));
  }
  return std::vector<uint64_t>(v.begin(), v.end());
}

// Twice `rank` values, all begin pads first and then all end pads: for two axes top, left, bottom,
// right. An absent attribute becomes zeros.
Result<std::vector<uint64_t>> explicit_pads(const tarnel_ir::Node& node, size_t rank) {
  const auto given = ints_attr(node, "pads");
  const std::vector<int64_t> v = given ? *given : std::vector<int64_t>(2 * rank, 0);
  if (v.size() != 2 * rank || std::any_of(v.begin(), v.end(), [](int64_t x) { return x < 0; })) {
    return tarnel_ep_api::fail(cat(kOp, ": pads must contain ", 2 * rank, " non-negative values, got ", list(v)));
  }
  return std::vector<uint64_t>(v.begin(), v.end());
}

// A missing attribute and one that holds no string both mean NotSet, so the explicit pads apply;
// only a string outside the four known texts is an error.
Result<AutoPad> auto_pad(const tarnel_ir::Node& node) {
  const tarnel_ir::Attribute* a = node.attr("auto_pad");
  const std::optional<std::string_view> text = a ? a->as_str() : std::nullopt;
  if (!text || *text == "NOTSET") return AutoPad::NotSet;
  if (*text == "SAME_UPPER") return AutoPad::SameUpper;
  if (*text == "SAME_LOWER") return AutoPad::SameLower;
  if (*text == "VALID") return AutoPad::Valid;
  return tarnel_ep_api::fail(cat(kOp, ": unsupported auto_pad ", tarnel_ir::debug_quote(*text)));
}

// C divisible by group, M divisible by group, C / group = W[1]. At creation
// (`open` set) an extent of 0 is unknown and left to the call that knows it.
Result<void> check_channels(uint64_t C, std::span<const uint64_t> w, uint64_t group, bool open) {
  // The caller must have made sure that group is at least 1 and that W has two or more axes, since
  // both are used here untested.
  const bool c_open = open && C == 0, m_open = open && w[0] == 0, w1_open = open && w[1] == 0;
  // The division in the last test is exact because the first has held C to a multiple of group.
  // With group 3, C = 6 needs W[1] = 2 and M a multiple of 3; while C or W[1] is open that last
  // test waits for the call.
  const bool ok = (c_open || C % group == 0) && (m_open || w[0] % group == 0) &&
                  (c_open || w1_open || C / group == w[1]);
  if (ok) return {};
  return tarnel_ep_api::fail(
      cat(kOp, ": incompatible channels/group: X channels=", C, ", W=", list(w), ", group=", group));
}

// Half-precision operands are widened, and results narrowed, in runs of this
// many values shared out over the pool from kHalfSplitValues on. On one
// thread the two passes over a 64 x 56 x 56 f16 layer took as long as the
// eight threads' convolution itself.
constexpr size_t kHalfRunValues = size_t{16} << 10;
// Equal to four runs, so smaller tensors are converted on the calling thread.
constexpr size_t kHalfSplitValues = size_t{64} << 10;

// f(first, count) over [0, n) in runs, on the pool when n is large enough.
template <class F>
void half_runs(size_t n, F&& f) {
  // Rounded up, so the last run may be short: 64 x 56 x 56 = 200704 values make 13 runs, twelve of
  // 16384 and one of 4096.
  const size_t runs = (n + kHalfRunValues - 1) / kHalfRunValues;
  // Runs may execute at the same time and in no fixed order; f must touch only the range it is
  // handed, and the ranges do not overlap.
  general_for_if(n >= kHalfSplitValues && runs > 1, runs, [&](size_t r) {
    const size_t first = r * kHalfRunValues;
    f(first, std::min(kHalfRunValues, n - first));
  });
}

// A contiguous Float16 host view (input or output), which the runs above
// convert as it lies.
template <class View>
bool plain_f16(const View& v) {
  // The callers turn such a view into a bare pointer and index it from 0 to numel() - 1, which a
  // strided, device-only or invalid view would not allow. Those take the general conversion
  // instead.
  return v.dtype == DataType::Float16 && v.is_contiguous() && v.device.device_type.is_host_accessible() &&
         v.validate().has_value();
}

}  // namespace

// Works axis by axis in unsigned 64-bit arithmetic. Each kernel extent must be at least 1, or
// `kernel[i] - 1` wraps, and each stride nonzero; the factory has refused anything else.
Result<OutputGeometry> output_geometry(std::span<const uint64_t> in, std::span<const uint64_t> kernel,
                                       std::span<const uint64_t> strides, std::span<const uint64_t> dilations,
                                       std::span<const uint64_t> pads, AutoPad mode) {
  const size_t r = in.size();
  // Starts from the explicit pads: NotSet keeps them, the other modes overwrite both entries of
  // each axis.
  OutputGeometry g{std::vector<uint64_t>(r), std::vector<uint64_t>(pads.begin(), pads.end())};
  for (size_t i = 0; i < r; ++i) {
    uint64_t ek = 0;
    // The extent a dilated kernel covers: 3 taps at dilation 2 span (3 - 1) * 2 + 1 = 5 positions.
    if (__builtin_mul_overflow(kernel[i] - 1, dilations[i], &ek) || __builtin_add_overflow(ek, 1, &ek)) {
      return tarnel_ep_api::fail(cat(kOp, ": kernel size overflow"));
    }
    const uint64_t s = strides[i];
    uint64_t& begin = g.pads[i];
    uint64_t& end = g.pads[i + r];
    switch (mode) {
      case AutoPad::NotSet: {
        uint64_t padded = 0;
        if (__builtin_add_overflow(in[i], begin, &padded) || __builtin_add_overflow(padded, end, &padded)) {
          return tarnel_ep_api::fail(cat(kOp, ": padded size overflow"));
        }
        // Counts the window positions that fit whole. Input 224 with pads 3 and 3, kernel 7 and
        // stride 2 gives (230 - 7) / 2 + 1 = 112. The comparison comes first because the unsigned
        // difference would wrap for an input smaller than the kernel.
        g.out[i] = padded >= ek ? (padded - ek) / s + 1 : 0;
        break;
      }
      case AutoPad::Valid:
        // Explicit pads given along with VALID are dropped, in the returned geometry too, so that
        // the convolution does not apply them.
        begin = end = 0;
        g.out[i] = in[i] >= ek ? (in[i] - ek) / s + 1 : 0;
        break;
      case AutoPad::SameUpper:
      case AutoPad::SameLower: {
        // The input over the stride, rounded up; written with a remainder because adding s - 1
        // first could overflow.
        const uint64_t out = in[i] / s + (in[i] % s != 0);
        uint64_t total = 0;
        // The input length that `out` windows need, from the start of the first to the end of the
        // last. For input 224, kernel 3 and stride 2 that is 111 * 2 + 3 = 225, which leaves one
        // position to pad.
        if (__builtin_mul_overflow(out == 0 ? 0 : out - 1, s, &total) || __builtin_add_overflow(total, ek, &total)) {
          return tarnel_ep_api::fail(cat(kOp, ": padding size overflow"));
        }
        // Strides wider than the kernel can need less than the input has: input 5, kernel 1 and
        // stride 3 need 4, and the padding is then 0 rather than a wrapped difference.
        total = total < in[i] ? 0 : total - in[i];
        const uint64_t half = total / 2;
        // An odd total puts its extra position at the end for SAME_UPPER and at the beginning for
        // SAME_LOWER: a total of 1 becomes pads 0 and 1, or 1 and 0.
        begin = mode == AutoPad::SameUpper ? half : total - half;
        end = total - begin;
        g.out[i] = out;
        break;
      }
    }
  }
  return g;
}

namespace {

// The problem of X and W dims under the geometry in force; a 1-D
// convolution is the second axis of a 2-D one.
ConvProblem problem_of(std::span<const uint64_t> x, std::span<const uint64_t> w, const OutputGeometry& geo,
                       std::span<const uint64_t> strides, std::span<const uint64_t> dilations, uint64_t group) {
  const size_t rank = x.size() - 2;
  ConvProblem p;
  p.N = x[0], p.C = x[1], p.M = w[0], p.group = group;
  // Shifts the indices of the width axis: in 2-D it is x[3] with strides[1], in 1-D x[2] with
  // strides[0].
  const size_t a = rank == 2 ? 0 : 1;
  if (rank == 2) {
    p.H = x[2], p.KH = w[2], p.OH = geo.out[0];
    p.sH = strides[0], p.dH = dilations[0], p.pad_top = geo.pads[0];
  } else {
    // A height of one row under a one-row kernel gives one output row, so the 2-D code sums
    // exactly the 1-D convolution. The vertical stride, dilation and pad keep what ConvProblem
    // starts with.
    p.H = p.KH = p.OH = 1;
  }
  p.W = x[3 - a], p.KW = w[3 - a], p.OW = geo.out[1 - a];
  p.sW = strides[1 - a], p.dW = dilations[1 - a], p.pad_left = geo.pads[1 - a];
  // Looks at the second half of the pads only; begin pads may still be nonzero.
  p.no_end_pads = std::all_of(geo.pads.begin() + rank, geo.pads.end(), [](uint64_t v) { return v == 0; });
  return p;
}

}  // namespace

ConvKernel::ConvKernel(std::vector<uint64_t> x_shape, std::vector<uint64_t> w_shape, std::vector<uint64_t> y_shape,
                       OutputGeometry geometry, ConvAttributes attrs)
    : x_shape_(std::move(x_shape)),
      w_shape_(std::move(w_shape)),
      y_shape_(std::move(y_shape)),
      geometry_(std::move(geometry)),
      attrs_(std::move(attrs)) {
  // An extent that is truly 0 counts as unknown too. Such a kernel has no known_ and works its
  // problem out again on each call.
  const auto known = [](const std::vector<uint64_t>& s) { return std::find(s.begin(), s.end(), 0) == s.end(); };
  if (known(x_shape_) && known(w_shape_)) {
    known_ = problem_of(x_shape_, w_shape_, geometry_, attrs_.strides, attrs_.dilations, attrs_.group);
    // The plan exists only together with known_, so wherever small_ is set the problem in use is
    // *known_.
    small_ = small_plan(*known_);
  }
}

// The returned kernel keeps the attributes as given beside the geometry resolved here, because a
// call with open extents has to resolve the padding again.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> ConvFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const {
  if (input_shapes.empty()) return tarnel_ep_api::fail(cat(kOp, ": missing X shape"));
  if (input_shapes.size() == 1) return tarnel_ep_api::fail(cat(kOp, ": missing W shape"));
  auto extents = [](const std::vector<int64_t>& s) {
    std::vector<uint64_t> u;
    // A negative extent is taken as unknown, like 0.
    for (int64_t d : s) u.push_back(d < 0 ? 0 : static_cast<uint64_t>(d));
    return u;
  };
  const std::vector<uint64_t> x = extents(input_shapes[0]), w = extents(input_shapes[1]);
  if ((x.size() != 3 && x.size() != 4) || w.size() != x.size()) {
    return tarnel_ep_api::fail(cat(kOp, ": requires matching rank-3 NCL or rank-4 NCHW tensors, got X=", list(x),
                                   ", W=", list(w)));
  }
  const size_t rank = x.size() - 2;
  ConvAttributes attrs;
  const int64_t group = args::int_attr(node, "group").value_or(1);
  if (group <= 0) return tarnel_ep_api::fail(cat(kOp, ": group must be positive, got ", group));
  attrs.group = static_cast<uint64_t>(group);
  // Comes after the test of group, by which it divides.
  TARNEL_TRY(check_channels(x[1], w, attrs.group, /*open=*/true));
  const std::span<const uint64_t> kernel(w.begin() + 2, w.end());
  // Unlike the batch, channels or image size, a kernel extent cannot be left open: output_geometry
  // subtracts 1 from it.
  if (std::any_of(kernel.begin(), kernel.end(), [](uint64_t k) { return k == 0; })) {
    return tarnel_ep_api::fail(cat(kOp, ": kernel dimensions must be positive, got ", list(kernel)));
  }
  if (const auto ks = ints_attr(node, "kernel_shape")) {
    bool ok = ks->size() == rank;
    // The lower bound is tested before the cast, so a negative entry cannot pass as a large
    // unsigned one.
    for (size_t i = 0; ok && i < rank; ++i) ok = (*ks)[i] >= 1 && static_cast<uint64_t>((*ks)[i]) == kernel[i];
    if (!ok) {
      return tarnel_ep_api::fail(cat(kOp, ": kernel_shape must match W spatial shape ", list(kernel), ", got ",
                                     list(std::span<const int64_t>(*ks))));
    }
  }
  attrs.strides = TARNEL_TRY(positive_attribute(node, "strides", rank));
  attrs.dilations = TARNEL_TRY(positive_attribute(node, "dilations", rank));
  attrs.pads = TARNEL_TRY(explicit_pads(node, rank));
  attrs.auto_pad = TARNEL_TRY(auto_pad(node));
  OutputGeometry geometry = TARNEL_TRY(output_geometry(std::span(x).subspan(2), kernel, attrs.strides,
                                                       attrs.dilations, attrs.pads, attrs.auto_pad));
  std::vector<uint64_t> y = {x[0], w[0]};
  // An open axis of X must stay 0 in Y, yet the pads alone can give it an extent: 0 with pads 2
  // and 2 under a kernel of 3 at stride 1 comes out as 4 - 3 + 1 = 2.
  for (size_t i = 0; i < rank; ++i) y.push_back(x[2 + i] == 0 ? 0 : geometry.out[i]);
  const tarnel_ir::Attribute* act = node.attr("activation");
  // An activation other than the string "Relu" leaves the flag false and raises no error.
  attrs.relu = act != nullptr && act->as_str() == std::optional<std::string_view>("Relu");
  return std::make_unique<ConvKernel>(x, w, std::move(y), std::move(geometry), std::move(attrs));
}

// Accepting only sets a flag, which clamp() reads on each call. If the attribute already asks for
// a Relu, that one keeps precedence.
bool ConvKernel::take_relu(DataType output) {
  // After a pooling the clamp would come second, and a Relu of the largest
  // is not the largest of the Relus where zeros of both signs meet.
  if (output != DataType::Float32 || pool_) return false;
  relu_node_ = true;
  return true;
}

bool ConvKernel::take_residual(DataType output, size_t slot) {
  // The 1x1 route adds the residual as its tiles store and a small convolution
  // runs on one thread anyway. Any other route would add it in a pass of its
  // own on one thread, slower at scale than the Add it replaces, which runs on
  // the pool and may carry a Relu.
  if (output != DataType::Float32 || residual_ || pool_ || !known_ || (!small_ && !pointwise_route(*known_)))
    return false;
  // Holds only whether the slot is 1; the values pointer is filled in by execute() from that
  // call's last input. Being set, it also makes a second residual and a later max pooling be
  // refused.
  residual_ = Residual{nullptr, slot == 1};
  return true;
}

// Every condition is tested before a member is written, so a refusal leaves the kernel as it was.
// The output type is not known here; execute_pooled checks it. A Relu taken on earlier stays in
// force and is applied before the pooling.
bool ConvKernel::take_max_pool(const tarnel_ep_api::Kernel& pool) {
  const auto* k = pool.as<pooling::PoolKernel>();
  if (!k || k->kind().tag != pooling::PoolKind::Tag::Max || pool_ || residual_ || !known_ || small_ ||
      x_shape_.size() != 4 || !few_channels_route(*known_) || !few_channels_pools(*known_))
    return false;
  const pooling::PoolParams& params = k->params();
  if (params.kernel_shape.size() != 2 || params.dilations != std::vector<int64_t>{1, 1} ||
      !pooling::window_fits(params.kernel_shape[1], size_t(params.strides[1])))
    return false;
  const ConvProblem& p = *known_;
  const uint64_t extents[] = {p.OH, p.OW};
  // The pooling's input is the convolution's output plane, hence OH and OW rather than the extents
  // of X.
  const pooling::PoolGeometry g = pooling::pool_geometry(params, extents);
  // The pooled rows are shared out by 32-bit counts.
  if (p.N * g.out[0] > UINT32_MAX) return false;
  row_pool_ = RowPool{params.kernel_shape[0], params.kernel_shape[1], size_t(params.strides[0]),
                      size_t(params.strides[1]), size_t(g.pads[0]), size_t(g.pads[1]), g.out[0], g.out[1]};
  pooled_shape_ = {p.N, p.M, g.out[0], g.out[1]};
  // An own kernel built from the same parameters, since `pool` is only borrowed for this call and
  // execute_pooled may need one later.
  pool_ = std::make_unique<pooling::PoolKernel>(params, k->kind());
  return true;
}

// Sums and pools band by band where the few-channel route runs; otherwise stores the whole
// convolution and hands it to pool_. Both ways apply clamp() ahead of the pooling.
Result<void> ConvKernel::execute_pooled(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 2, 3, inputs, outputs));
  const TensorView& x = inputs[0];
  const TensorView& w = inputs[1];
  const TensorView* b = inputs.size() == 3 && inputs[2].data != nullptr ? &inputs[2] : nullptr;
  const TensorMut& out = outputs[0];
  const auto f32 = [](DataType t) { return t == DataType::Float32; };
  if (!f32(x.dtype) || !f32(w.dtype) || (b && !f32(b->dtype)) || !f32(out.dtype))
    return tarnel_ep_api::fail(cat(kOp, ": X, W, optional B, and the pooled Y must be f32"));
  // Compared exactly, with no open extents, as take_max_pool accepts only a kernel whose problem
  // is known. The output is held to the pooled shape, not to y_shape_.
  if (!std::ranges::equal(x.dims, x_shape_) || !std::ranges::equal(w.dims, w_shape_) ||
      !std::ranges::equal(out.dims, pooled_shape_)) {
    return tarnel_ep_api::fail(cat(kOp, ": runtime shapes X=", list(x.dims), ", W=", list(w.dims), ", pooled Y=",
                                   list(out.dims), "; expected X=", list(x_shape_), ", W=", list(w_shape_),
                                   ", pooled Y=", list(pooled_shape_)));
  }
  const ConvProblem& p = *known_;
  if (b && (b->rank() != 1 || b->dims[0] != p.M)) {
    return tarnel_ep_api::fail(cat(kOp, ": bias must have shape [", p.M, "], got ", list(b->dims)));
  }
  const DenseF32 dx = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, x));
  const DenseF32 dw = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, w));
  DenseF32 db;
  if (b) db = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, *b));
  CONV_IM2COL_GEMM_TEST_HITS.add();
  if (CpuBackend::auto_detect() == CpuBackend::Simd && few_channels_route(p)) {
    const PackedWeights* packed = nullptr;
    if (w_constant_) packed = &packed_w_.get_or_init([&] { return pack_weights(p, dw.span()); });
    PackedWeights made;
    // The kept packing serves only if it has the few-channel form and the block height in force
    // now. Otherwise, or when W is not constant, the weights are packed for this call; `made`
    // stands outside the branch because `packed` points at it during the convolution.
    if (packed == nullptr || !packed->few_channels || packed->rows != few_channels_block(p)) {
      made = pack_weights(p, dw.span());
      packed = &made;
    }
    ProductOutput result(out, out.numel(), inputs);
    conv_few_channels_max_pool(p, dx.span(), packed->values.span(), b ? db.data() : nullptr, clamp(), row_pool_,
                               result.values());
    return result.finish(kOp);
  }
  std::vector<float> y(p.N * p.M * p.p());
  // The residual is empty because a kernel never holds both a residual and a pooling.
  TARNEL_TRY(run_dense(p, dx, dw, db, Residual{}, y));
  // Row-major strides over [N, M, OH, OW], counted in values: 64 channels of 56 x 56 give 200704,
  // 3136, 56 and 1.
  const uint64_t strides[] = {p.M * p.p(), p.p(), p.OW, 1};
  TensorView pooled_from;
  pooled_from.dims = y_shape_;
  pooled_from.strides = strides;
  pooled_from.data = y.data();
  pooled_from.dtype = DataType::Float32;
  return pool_->execute(std::span(&pooled_from, 1), outputs);
}

Result<void> ConvKernel::execute(std::span<const TensorView> all_inputs, std::span<const TensorMut> outputs) const {
  if (pool_) return execute_pooled(all_inputs, outputs);
  // A residual taken on is the last input; the output stays apart from it
  // (ProductOutput sees every input).
  const TensorView* residual_in = residual_ && !all_inputs.empty() ? &all_inputs.back() : nullptr;
  // The residual must go before the inputs are counted: left in, X, W and a residual would make
  // three inputs and the last would be read as the bias.
  const std::span<const TensorView> inputs = residual_in ? all_inputs.first(all_inputs.size() - 1) : all_inputs;
  if (residual_) {
    if (!residual_in || residual_in->dtype != DataType::Float32 || outputs.empty() ||
        !std::equal(residual_in->dims.begin(), residual_in->dims.end(), outputs[0].dims.begin(),
                    outputs[0].dims.end()))
      return tarnel_ep_api::fail(cat(kOp, ": the residual must be Float32 and shaped as the output"));
  }
  // Once a call has taken the small route, the next ones go straight to it.
  if (!residual_ && small_taken_.load(std::memory_order_relaxed) && CpuBackend::auto_detect() == CpuBackend::Simd &&
      small_conv_dense(*small_, x_shape_, w_shape_, y_shape_, inputs, outputs, clamp())) {
    // This exit skips the count further down, so the call is counted here. A false from
    // small_conv_dense is no error: the call goes on to the full checks and conversions below.
    CONV_IM2COL_GEMM_TEST_HITS.add();
    return {};
  }
  TARNEL_TRY(args::check_counts(kOp, 2, 3, inputs, outputs));
  const TensorView& x = inputs[0];
  const TensorView& w = inputs[1];
  const TensorView* b = inputs.size() == 3 && inputs[2].data != nullptr ? &inputs[2] : nullptr;
  const TensorMut& out = outputs[0];
  const DataType t = out.dtype;
  if ((t != DataType::Float32 && t != DataType::Float16 && t != DataType::BFloat16) || x.dtype != t ||
      w.dtype != t || (b && b->dtype != t)) {
    return tarnel_ep_api::fail(cat(kOp, ": X, W, optional B, and Y must share f32, f16, or bf16 dtype"));
  }
  auto runtime_shapes = [&] {
    return tarnel_ep_api::fail(cat(kOp, ": runtime shapes X=", list(x.dims), ", W=", list(w.dims), ", Y=",
                                   list(out.dims), "; expected X=", list(x_shape_), ", W=", list(w_shape_), ", Y=",
                                   list(y_shape_)));
  };
  // Extents known at creation must hold; the open ones come from this call
  // and the geometry is worked out again for them.
  if (!matches(x_shape_, x.dims) || !matches(w_shape_, w.dims)) return runtime_shapes();
  ConvProblem p;
  if (known_) {
    // Every extent was known at creation, and matches() has held them.
    if (!std::equal(y_shape_.begin(), y_shape_.end(), out.dims.begin(), out.dims.end())) return runtime_shapes();
    p = *known_;
  } else {
    // A 0 is now a real extent and no longer excuses a mismatch: C = 0 requires W[1] = 0.
    TARNEL_TRY(check_channels(x.dims[1], w.dims, attrs_.group, /*open=*/false));
    // Starts from the pads as given, since automatic ones change with the input: kernel 3 and
    // stride 2 need one position of padding for 224 but two for 225.
    const OutputGeometry called = TARNEL_TRY(output_geometry(x.dims.subspan(2), w.dims.subspan(2), attrs_.strides,
                                                             attrs_.dilations, attrs_.pads, attrs_.auto_pad));
    std::vector<uint64_t> y = {x.dims[0], w.dims[0]};
    y.insert(y.end(), called.out.begin(), called.out.end());
    if (!std::equal(y.begin(), y.end(), out.dims.begin(), out.dims.end())) return runtime_shapes();
    p = problem_of(x.dims, w.dims, called, attrs_.strides, attrs_.dilations, attrs_.group);
  }
  if (b && (b->rank() != 1 || b->dims[0] != p.M)) {
    return tarnel_ep_api::fail(cat(kOp, ": bias must have shape [", p.M, "], got ", list(b->dims)));
  }

  // A half-precision X is widened into this thread's scratch, over the pool.
  std::optional<ScratchLease> wide_x;
  DenseF32 dx;
  // Other forms of X, such as a strided Float16 or a BFloat16, take the general conversion in the
  // else branch.
  if (plain_f16(x)) {
    const size_t n = x.numel();
    wide_x.emplace(ScratchSlot::Widened, n);
    const tarnel_ir::f16* from = x.typed<tarnel_ir::f16>();
    float* to = wide_x->data();
    half_runs(n, [&](size_t first, size_t count) {
      dtype::widen_f16_slice_into({from + first, count}, {to + first, count});
    });
    // Borrows the lease's storage, which is why wide_x is declared outside this branch: the lease
    // has to last until the convolution is done.
    dx = DenseF32::borrowed({to, n});
  } else {
    dx = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, x));
  }
  const DenseF32 dw = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, w));
  DenseF32 db;
  if (b) db = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, *b));

  DenseF32 dr;
  Residual residual;
  if (residual_in) {
    dr = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, *residual_in));
    // `dr` owns or borrows what this pointer reads and so must outlive run_dense. Without a
    // residual the pointer stays null, which run_dense tests.
    residual = Residual{dr.data(), residual_->first};
  }

  CONV_IM2COL_GEMM_TEST_HITS.add();
  // A half-precision Y is summed in this thread's scratch and narrowed over
  // the pool.
  if (plain_f16(out)) {
    const size_t n = out.numel();
    // A slot other than Widened, because the widened X is still being read while the sums are
    // written.
    ScratchLease sums(ScratchSlot::Product, n);
    // A failure returns here, before anything has been written to Y.
    TARNEL_TRY(run_dense(p, dx, dw, db, residual, sums.span()));
    tarnel_ir::f16* to = out.typed<tarnel_ir::f16>();
    half_runs(n, [&](size_t first, size_t count) {
      dtype::narrow_f16_slice_into({sums.data() + first, count}, {to + first, count});
    });
    return {};
  }
  ProductOutput result(out, out.numel(), all_inputs);
  TARNEL_TRY(run_dense(p, dx, dw, db, residual, result.values()));
  return result.finish(kOp);
}

// Chooses the route for dense operands. `y` is written in row-major order without gaps; the
// callers see to the output's own type and strides.
Result<void> ConvKernel::run_dense(const ConvProblem& p, const DenseF32& dx, const DenseF32& dw, const DenseF32& db,
                                   Residual residual, std::span<float> y) const {
  const bool has_bias = !db.empty();
  const CpuBackend backend = CpuBackend::auto_detect();
  const PackedWeights* packed = nullptr;
  if (w_constant_ && backend == CpuBackend::Simd && uses_packed_weights(p)) {
    // The first call's packing serves all later ones, which holds only while W keeps its values;
    // hence the test of w_constant_. execute_pooled fills and reads the same cell.
    packed = &packed_w_.get_or_init([&] { return pack_weights(p, dw.span()); });
  }
  const Clamp clamp = this->clamp();
  // The small route sums each output as the plane route does: it stands in
  // for that route, and for the few-channel route, which sums as it does,
  // alone; every single-channel group and, of the others, those whose weights
  // were packed for one of them take it.
  if (small_ && backend == CpuBackend::Simd &&
      (!uses_packed_weights(p) || (packed != nullptr && (packed->planes || packed->few_channels)))) {
    small_conv(*small_, dx.data(), dw.data(), has_bias ? db.data() : nullptr, clamp, y.data());
    // Relaxed order is enough: the flag publishes no data, the plan being fixed since
    // construction, and a thread that misses it merely takes the longer way here.
    small_taken_.store(true, std::memory_order_relaxed);
    // small_conv is not given the residual, so it is added in a second pass; conv_gemm below
    // receives it as an argument.
    if (residual.values != nullptr) add_residual(y.first(p.N * p.M * p.p()), residual);
    return {};
  }
  return conv_gemm(p, dx.span(), dw.span(), db.span(), clamp, y, backend, packed, residual);
}

}  // namespace tarnel_ep_cpu::kernels::conv
