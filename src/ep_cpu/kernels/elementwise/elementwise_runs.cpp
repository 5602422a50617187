/*
 * Runs two-input arithmetic, Pow and Mod over broadcast inputs, one run of elements at a time.
 * Each public function checks the element types, then on_output_type turns the output's runtime
 * type into a T and calls the typed routine. That routine prepares a Source per input, asks for a
 * RunPlan and hands the plan's runs to an element kernel. Every refusal comes before run_plan, so
 * a false result leaves the output untouched. The Sources must outlive the run, since the plan may
 * read from their copies.
 */
#include "ep_cpu/kernels/elementwise/elementwise_runs.h"

#include <array>
#include <optional>
#include <vector>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/binary_runs.h"
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/elementwise/elementwise_fast.h"
#include "ir/layout.h"

namespace tarnel_ep_cpu::kernels::elementwise {

namespace {

// One input as the engine reads it: in place, or from a dense copy when the
// output's bytes meet it (the output is written while inputs are still read).
template <class T>
struct Source {
  // After adopt this holds a pointer into `copy`, so a copied Source would still read the first
  // one's buffer.
  RunTensor tensor;
  std::vector<T> copy;
  std::vector<uint64_t> dense_strides;

  // False for an invalid view, or one whose copy cannot be read.
  bool prepare(const TensorView& v, const ByteSpan& out) {
    if (!v.validate()) return false;
    tensor = {v.bytes(), sizeof(T), v.dims, v.strides};
    // With broadcasting, one input element can feed many outputs. If the output covered a scalar
    // input, the first write would change the operand for the remaining elements.
    if (!byte_span(v.bytes(), sizeof(T), v.dims, v.strides).meets(out)) return true;
    auto values = dtype::read_strided<T>(v);
    if (!values) return false;
    adopt(std::move(*values), v.dims);
    return true;
  }
  void adopt(std::vector<T> values, std::span<const uint64_t> dims) {
    // The values must move in before `tensor` takes copy.data(). The strides are recomputed
    // because the copy is packed, whatever the strides of the view it came from.
    copy = std::move(values);
    dense_strides = tarnel_ir::compute_contiguous_strides(dims);
    tensor = {copy.data(), sizeof(T), dims, dense_strides};
  }
};

RunTensor output_tensor(const TensorMut& output, size_t elem_size) {
  return {output.bytes(), elem_size, output.dims, output.strides};
}

ByteSpan output_span(const TensorMut& output, size_t elem_size) {
  return byte_span(output.bytes(), elem_size, output.dims, output.strides);
}

// Forms belong to the whole plan, so one Pair serves all its runs. Input 0 is tested first, so SV
// wins if both are scalar.
Pair pair_of(const RunPlan& plan) {
  if (plan.form(0) == RunForm::Scalar) return Pair::SV;
  if (plan.form(1) == RunForm::Scalar) return Pair::VS;
  return Pair::VV;
}

// T sizes only the output; each input carries its own element size, which lets f64 exponents sit
// beside a narrower base.
template <class T>
std::optional<RunPlan> plan_two(const TensorMut& output, const RunTensor& a, const RunTensor& b) {
  const std::array<RunTensor, 2> ins = {a, b};
  return RunPlan::make(output_tensor(output, sizeof(T)), ins);
}

template <class T>
void run_binary(BinaryOp op, const RunPlan& plan) {
  const Pair pair = pair_of(plan);
  const bool streams = binary_run_streams<T>(op);
  // Judged on the whole output, not on one run, so all runs get the same setting: 1,000,000 floats
  // count as 4,000,000 bytes even when split into short runs.
  const bool stream = streams && plan.writes_in_place() && plan.numel() * sizeof(T) >= kStreamOutputBytes;
  run_plan(plan, streams ? RunCost::Stream : RunCost::Compute, [&](const Run& r) {
    binary_run<T>(op, pair, static_cast<const T*>(r.in[0]), static_cast<const T*>(r.in[1]), static_cast<T*>(r.out),
                  r.len, stream);
  });
}

template <class T>
bool binary_typed_runs(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output) {
  const ByteSpan out = output_span(output, sizeof(T));
  Source<T> a, b;
  if (!a.prepare(inputs[0], out) || !b.prepare(inputs[1], out)) return false;
  const std::optional<RunPlan> plan = plan_two<T>(output, a.tensor, b.tensor);
  if (!plan) return false;
  run_binary<T>(op, *plan);
  return true;
}

template <class T>
bool pow_typed_runs(std::span<const TensorView> inputs, const TensorMut& output) {
  const ByteSpan out = output_span(output, sizeof(T));
  Source<T> base;
  if (!base.prepare(inputs[0], out)) return false;
  // An exponent of the base's own type needs no f64 copy up front and takes the same route as the
  // other binary operations.
  if (inputs[1].dtype == output.dtype) {
    Source<T> e;
    if (!e.prepare(inputs[1], out)) return false;
    const std::optional<RunPlan> plan = plan_two<T>(output, base.tensor, e.tensor);
    if (!plan) return false;
    run_binary<T>(BinaryOp::Pow, *plan);
    return true;
  }
  // Another exponent type: its values as f64 once (usually few of them).
  auto exps = exponents_as_f64(inputs[1]);
  if (!exps) return false;
  Source<double> e;
  // These values are already a private copy, so adopt is enough and no overlap test against the
  // output is needed.
  e.adopt(std::move(*exps), inputs[1].dims);
  const std::optional<RunPlan> plan = plan_two<T>(output, base.tensor, e.tensor);
  if (!plan) return false;
  const Pair pair = pair_of(*plan);
  run_plan(*plan, RunCost::Compute, [&](const Run& r) {
    pow_run_f64_exponent(output.dtype, pair, r.in[0], static_cast<const double*>(r.in[1]), r.out, r.len);
  });
  return true;
}

template <class T>
bool mod_typed_runs(bool floored, std::span<const TensorView> inputs, const TensorMut& output) {
  const ByteSpan out = output_span(output, sizeof(T));
  Source<T> a, b;
  if (!a.prepare(inputs[0], out) || !b.prepare(inputs[1], out)) return false;
  const std::optional<RunPlan> plan = plan_two<T>(output, a.tensor, b.tensor);
  if (!plan) return false;
  const Pair pair = pair_of(*plan);
  // mod_run gets the element type as a runtime value and untyped pointers; T has only set the
  // sizes used for the overlap test and the plan.
  run_plan(*plan, RunCost::Compute,
           [&](const Run& r) { mod_run(output.dtype, floored, pair, r.in[0], r.in[1], r.out, r.len); });
  return true;
}

// The checks every route shares: two inputs, valid output of a numeric type.
template <class F>
bool on_output_type(std::span<const TensorView> inputs, const TensorMut& output, F&& f) {
  if (inputs.size() != 2 || !output.validate()) return false;
  // Stays false when the type is not numeric, because visit_numeric then never calls the lambda;
  // its own answer can therefore be ignored.
  bool done = false;
  visit_numeric(output.dtype, [&]<class T>(T) { done = f(T{}); });
  return done;
}

}  // namespace

bool try_binary_runs(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output) {
  // The shared element rule only adds for Mean and leaves the division to the caller, so 2 and 4
  // would give 6 instead of 3. Pow has its own entry because its exponent may have another type.
  if (op == BinaryOp::Pow || op == BinaryOp::Mean) return false;
  if (inputs.size() != 2 || inputs[0].dtype != output.dtype || inputs[1].dtype != output.dtype) return false;
  return on_output_type(inputs, output,
                        [&]<class T>(T) { return binary_typed_runs<T>(op, inputs, output); });
}

bool try_pow_runs(std::span<const TensorView> inputs, const TensorMut& output) {
  // The count is tested before inputs[0] is read. The exponent's type is left unchecked here,
  // since pow_typed_runs picks its route by it.
  if (inputs.size() != 2 || inputs[0].dtype != output.dtype) return false;
  return on_output_type(inputs, output, [&]<class T>(T) { return pow_typed_runs<T>(inputs, output); });
}

bool try_mod_runs(bool fmod, std::span<const TensorView> inputs, const TensorMut& output) {
  if (inputs.size() != 2 || inputs[0].dtype != output.dtype || inputs[1].dtype != output.dtype) return false;
  // The flag is inverted: fmod keeps the truncated remainder, otherwise it takes the divisor's
  // sign. By mod_remainder's integer rule, -7 and 3 give -1 with fmod and 2 without.
  return on_output_type(inputs, output, [&]<class T>(T) { return mod_typed_runs<T>(!fmod, inputs, output); });
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
