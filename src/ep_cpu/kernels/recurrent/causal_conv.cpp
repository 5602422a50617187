// CausalConvWithState: attributes, input checks and the per-channel windows.
#include "ep_cpu/kernels/recurrent/causal_conv.h"

#include <algorithm>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/activation/activations.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::causal_conv {

using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

constexpr std::string_view kOp = "CausalConvWithState";

// An f32 result built in the output's memory when it can be, else in a
// zeroed buffer narrowed into the output at the end.
class F32Out {
 public:
  F32Out(const TensorMut& out, uint64_t count, std::span<const TensorView> inputs) : out_(out) {
    if (out.dtype == DataType::Float32 && DenseOutput::in_place(out, count * sizeof(float), inputs)) {
      // Asks for zeroed memory so that both branches start from the same contents.
      direct_.emplace(out, count * sizeof(float), inputs, /*zeroed=*/true);
      values_ = {reinterpret_cast<float*>(direct_->data()), count};
    } else {
      own_.assign(count, 0.0f);
      // values_ views either own_ or the tensor's memory, so a copied object would still point at
      // the source's buffer. execute therefore constructs its instances in place.
      values_ = own_;
    }
  }
  std::span<float> values() { return values_; }
  // Call it after the last write through values(). Direct results are already in the tensor, while
  // buffered ones reach it only through this narrowing.
  Result<void> finish() const { return direct_ ? Result<void>{} : dtype::write_dense_f32_narrow(kOp, out_, own_); }

 private:
  // Held by reference, so the TensorMut must outlive this object; execute passes elements of its
  // outputs span.
  const TensorMut& out_;
  std::optional<DenseOutput> direct_;
  std::vector<float> own_;
  std::span<float> values_;
};

}  // namespace

Result<CausalConvWithStateKernel> attributes_from_node(const tarnel_ir::Node& node) {
  CausalConvWithStateKernel k;
  // An absent ndim is accepted as 1.
  if (const std::optional<int64_t> ndim = int_attr(node, "ndim"); ndim && *ndim != 1) {
    return fail(cat("CausalConvWithState: only ndim=1 (channels-first [B, C, L]) is supported by the CPU kernel, got ndim=",
                    *ndim));
  }
  const tarnel_ir::Attribute* a = node.attr("activation");
  // Without a text value the flag keeps its default, which is the same result as "none".
  if (const std::string* text = a ? a->as_bytes() : nullptr) {
    if (*text == "silu" || *text == "swish") {
      k.silu = true;
    } else if (*text != "none") {
      return fail(cat("CausalConvWithState: activation must be one of none, silu, swish; got ",
                      tarnel_ir::debug_quote(*text)));
    }
  }
  return k;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> CausalConvWithStateFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  CausalConvWithStateKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<CausalConvWithStateKernel>(std::move(k));
}

// Validates the shapes, widens the operands to f32, then handles each (batch, channel) row on its
// own: lay out past and input in xpad, slide the taps over it, save the tail as the new state. The
// activation and the narrowing follow once all rows are done.
Result<void> CausalConvWithStateKernel::execute(std::span<const TensorView> inputs,
                                                std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size();
  TARNEL_TRY(check_arity(kOp, n, 2, 4, outputs.size()));
  const TensorView &input = inputs[0], &weight = inputs[1];
  if (input.rank() != 3) {
    return fail(cat("CausalConvWithState: input must be rank 3 [B, C, L] for ndim=1, got shape ", dims_text(input.dims)));
  }
  const uint64_t B = input.dims[0], C = input.dims[1], L = input.dims[2];
  if (weight.rank() != 3 || weight.dims[0] != C || weight.dims[1] != 1) {
    return fail(cat("CausalConvWithState: weight must be depthwise [C, 1, K] with C=", C, ", got shape ",
                    dims_text(weight.dims)));
  }
  const uint64_t K = weight.dims[2];
  if (K < 1) return fail("CausalConvWithState: kernel size K must be >= 1");
  // S is the left context per channel. K = 1 makes it 0, and the past and present states are then
  // empty.
  const uint64_t S = K - 1;
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, input));
  const dtype::DenseF32 w = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, weight));
  std::optional<dtype::DenseF32> bias;
  // Presence is tested as well as the count, so a past state can be given while the bias before it
  // is left out.
  if (n >= 3 && input_present(inputs, 2)) {
    bias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[2]));
    if (bias->size() != C) {
      return fail(cat("CausalConvWithState: bias must be 1D with size C=", C, ", got ", bias->size(), " elements"));
    }
  }
  std::optional<dtype::DenseF32> past;
  if (n >= 4 && input_present(inputs, 3)) {
    const TensorView& ps = inputs[3];
    const std::vector<uint64_t> want = {B, C, S};
    if (!std::ranges::equal(ps.dims, want)) {
      return fail(cat("CausalConvWithState: past_state must be [B=", B, ", C=", C, ", K-1=", S, "], got shape ",
                      dims_text(ps.dims)));
    }
    past = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, ps));
  }

  F32Out out(outputs[0], B * C * L, inputs);
  const bool keep_state = outputs.size() >= 2 && !outputs[1].absent;
  std::optional<F32Out> state;
  if (keep_state) state.emplace(outputs[1], B * C * S, inputs);
  // One row of S context values followed by L inputs, reused for every channel. With K = 3 and L =
  // 4 it holds 6 floats; y[t] reads xpad[t] to xpad[t + 2], the last of which is input t, so no
  // output sees a later input.
  std::vector<float> xpad(S + L);
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t c = 0; c < C; ++c) {
      const uint64_t bc = b * C + c;
      // The taps depend on the channel alone, so all batches share them.
      const float* taps = w.data() + c * K;
      const float beta = bias ? (*bias)[c] : 0.0f;
      const float* xs = x.data() + bc * L;
      float* y = out.values().data() + bc * L;
      // The state row: the past's, or zeros (a missing past still multiplies
      // its taps, so an infinite or NaN tap poisons the sum).
      if (past) {
        std::copy(past->data() + bc * S, past->data() + (bc + 1) * S, xpad.begin());
      } else {
        std::fill(xpad.begin(), xpad.begin() + static_cast<ptrdiff_t>(S), 0.0f);
      }
      if (L == 1) {
        // The decode step: the state taps, then the input tap.
        float acc = beta;
        // taps[0] meets the oldest value and taps[S] the current input. The additions run in the
        // same order as in the general loop, bias first, so a single step sums like a step of a
        // longer call.
        for (uint64_t j = 0; j < S; ++j) acc += taps[j] * xpad[j];
        acc += taps[S] * xs[0];
        y[0] = acc;
        // Not needed for y, but the state copy below takes its newest value from this slot.
        xpad[S] = xs[0];
      } else {
        std::copy(xs, xs + L, xpad.begin() + static_cast<ptrdiff_t>(S));
        for (uint64_t t = 0; t < L; ++t) {
          float acc = beta;
          for (uint64_t j = 0; j < K; ++j) acc += taps[j] * xpad[t + j];
          y[t] = acc;
        }
      }
      // The new state is the last S of the S + L values, which also holds when L < S. With K = 4
      // and L = 1 it is xpad[1] to xpad[3]: two old values and the new input. With L = 0 the past
      // passes through unchanged.
      if (state) std::copy(xpad.begin() + static_cast<ptrdiff_t>(L), xpad.begin() + static_cast<ptrdiff_t>(L + S),
                           state->values().begin() + static_cast<ptrdiff_t>(bc * S));
    }
  }
  // Runs in place on the f32 values, so it must precede finish(). The state holds raw inputs and
  // is not activated.
  if (silu) activations::silu_f32_slice(out.values(), out.values());
  TARNEL_TRY(out.finish());
  if (state) TARNEL_TRY(state->finish());
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::causal_conv
