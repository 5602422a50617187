// The general broadcast engine of the elementwise kernels: it walks an output
// in the longest contiguous runs that the broadcast of its inputs allows and
// hands every run to a run function, which sees each input either as a
// vector of the run's length or as one repeated value.
//
// Planning (RunPlan::make) works on the views as they are, without copies:
//   - every input is matched one way against the output's dims (missing or
//     extent-1 axes read with stride 0, the others with the view's own
//     stride), exactly as broadcast_effective_strides does;
//   - axes of extent 1 are dropped, the axes are put in the order of the
//     output's memory (a transposed output walks its memory forwards), and
//     neighbouring axes are merged wherever every tensor steps through them as
//     through one axis;
//   - the last axis is the run, the others are walked by an odometer.
// A run function therefore meets long runs for the common patterns: a
// per-channel scale [N, C, H, W] x [C, 1, 1] gives runs of H * W against one
// value, a column [M, N] x [M, 1] runs of N against one value, a row or a
// suffix runs against a vector.
//
// Inputs or an output whose step along the run is neither 0 nor 1 (strided
// views) are staged through small buffers on the walking thread's stack, and
// when every input repeats along the run input 0 is staged as a filled
// vector, so a run function only ever meets the forms the plan reports:
// output contiguous, each input RunForm::Vector or RunForm::Scalar.
//
// Elementwise results depend only on the elements of one position, so any
// split of the output gives the same bits: run_plan cuts long outputs into
// ranges for the parallel loops (task_runtime::for_each_range_pool_first),
// and the result does not depend on the thread count.
//
// The engine never reads an output element and never checks overlap between
// the output and the inputs: callers give it inputs the output does not meet
// (a dense copy otherwise). Element types are the caller's business; the
// engine moves bytes of the given element sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ep_api/host_parallel.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::elementwise {

// The most inputs of one walk (Where has three).
inline constexpr size_t kMaxRunInputs = 3;
// The most axes left after merging; a plan of more declines.
inline constexpr size_t kMaxRunAxes = 16;
// Bytes of one staging buffer; a staged run is handed out in pieces of at
// most this many bytes of its widest element.
inline constexpr size_t kRunStageBytes = 4'096;

// One tensor of a walk, read (input) or written (output) in place: the
// address of element [0, ..., 0], its element size in bytes, its dims and its
// strides in elements (two's complement, so a negative stride walks down).
struct RunTensor {
  const void* data = nullptr;
  size_t elem_size = 0;
  std::span<const uint64_t> dims;
  std::span<const uint64_t> strides;
};

// How a run function sees one input on every run of a plan.
enum class RunForm : uint8_t { Vector, Scalar };

// One run: `len` contiguous output elements at `out`; input k is `len`
// contiguous elements at in[k] (RunForm::Vector) or the one element at in[k]
// (RunForm::Scalar). Inputs past the plan's count are null.
struct Run {
  void* out = nullptr;
  std::array<const void*, kMaxRunInputs> in{};
  size_t len = 0;
};

// A borrowed run function: fn(ctx, run). Called from several threads at once
// on disjoint runs when the plan runs in parallel.
struct RunFnRef {
  void (*fn)(const void* ctx, const Run& run) = nullptr;
  const void* ctx = nullptr;

  void operator()(const Run& run) const { fn(ctx, run); }
  template <class F>
  static RunFnRef to(const F& f) {
    return RunFnRef{[](const void* c, const Run& r) { (*static_cast<const F*>(c))(r); }, &f};
  }
};

// What one element costs, which decides when a walk goes parallel: Stream
// for a few arithmetic instructions per element (memory bound), Compute for a
// library call or an integer division per element.
enum class RunCost : uint8_t { Stream, Compute };

// Elements from which a walk runs in parallel, and the least elements per
// task. After a loop over the host's pool the operands sit in the other
// cores' caches, where one thread reads them at a fraction of its own cache's
// speed; after a loop on this thread they sit in its own, and the pool's
// start (its last thread arrives some 5 us into a loop) is not worth it.
// Measured on 8 Zen 5 cores: a Relu of 50,176 elements after a convolution
// 22 us serially, 13 us over the pool; an Add of 50,176 after an Add on the
// same thread 6.4 us serially, 11.8 us over the pool.
inline constexpr uint64_t kStreamParallelMin = 16'384;
inline constexpr uint64_t kStreamLocalParallelMin = 65'536;
inline constexpr uint64_t kStreamTaskMin = 8'192;
inline constexpr uint64_t kComputeParallelMin = 4'096;
inline constexpr uint64_t kComputeTaskMin = 1'024;

// kStreamParallelMin after a loop over the host's pool, else
// kStreamLocalParallelMin.
uint64_t stream_parallel_min();

// Outputs below this many elements run on the calling thread without
// recording it (host_parallel::note_local()): they move too little to say
// where the next loop's operands sit. A squeeze-excite scale computes its few
// hundred values on one thread between the pool's loop that wrote the
// activations and the Mul that reads them; noted as local it kept that Mul
// on one thread, reading the activations from the other cores' caches.
inline constexpr uint64_t kLocalNoteMin = 4'096;

// note_local() for an output of n elements run whole on this thread, unless
// it is below kLocalNoteMin.
inline void note_local_output(uint64_t n) {
  if (n >= kLocalNoteMin) tarnel_ep_api::host_parallel::note_local();
}

// body(start, end) over [0, n): on the calling thread below the cost's
// threshold, else in ranges over the parallel loops. Stream loops take one
// task per participant on the host's pool, so that each thread keeps its
// range from one memory-bound loop to the next; Compute loops take up to two
// per participant, so that a thread the VM slows leaves less of the loop
// waiting on it (Exp f64 and Pow f32 over 2^22 elements at 8 threads,
// host/ours medians of 4 pairs: 0.62 -> 0.87 and 0.78 -> 0.91).
template <class Body>
void for_each_element_range(uint64_t n, RunCost cost, Body&& body) {
  const bool stream = cost == RunCost::Stream;
  if (n < (stream ? stream_parallel_min() : kComputeParallelMin)) {
    note_local_output(n);
    return body(size_t{0}, static_cast<size_t>(n));
  }
  if (stream) return task_runtime::for_each_range_pool_first(n, kStreamTaskMin, body);
  task_runtime::for_each_range(n, kComputeTaskMin, body);
}

class RunPlan {
 public:
  // The plan of `output` against `inputs` (1 to kMaxRunInputs of them).
  // None when an input does not broadcast one way to the output's dims (as
  // broadcast_effective_strides would fail), a tensor's strides are not one
  // per axis, the output addresses one element from two positions, or more
  // than kMaxRunAxes axes remain; the caller then takes its general path.
  static std::optional<RunPlan> make(const RunTensor& output, std::span<const RunTensor> inputs);

  // Output elements (1 for rank 0, 0 when an extent is 0).
  uint64_t numel() const { return numel_; }
  size_t inputs() const { return inputs_; }
  RunForm form(size_t k) const { return form_[k]; }
  // Length of the longest runs (the merged last axis).
  uint64_t run_length() const { return inner_; }
  // Whether runs are written straight into the output's memory (no staging
  // of the output), so that a run function may use streaming stores.
  bool writes_in_place() const { return steps_[0] == 1; }

  // Hands out the runs covering walk positions [start, end), in walk order;
  // a range may begin and end inside a run. Serial, on the calling thread.
  void walk(uint64_t start, uint64_t end, RunFnRef fn) const;

 private:
  // Tensor 0 is the output, 1.. the inputs.
  static constexpr size_t kTensors = kMaxRunInputs + 1;

  void emit_staged(const std::array<int64_t, kTensors>& offsets, uint64_t len, RunFnRef fn) const;

  uint64_t numel_ = 0;
  size_t inputs_ = 0;
  size_t rank_ = 0;  // outer axes
  uint64_t inner_ = 1;
  std::array<uint64_t, kMaxRunAxes> dims_{};
  std::array<std::array<int64_t, kMaxRunAxes>, kTensors> strides_{};
  std::array<int64_t, kTensors> steps_{};
  std::array<const std::byte*, kTensors> base_{};
  std::array<size_t, kTensors> elem_size_{};
  std::array<RunForm, kMaxRunInputs> form_{};
  bool staged_ = false;  // some tensor is staged: runs go through buffers
  size_t stage_chunk_ = 0;
};

// Walks the whole plan: serially below the cost's parallel threshold, else
// over the parallel loops in ranges of at least the cost's task minimum. Each
// range that wrote with streaming stores is fenced before the call returns.
void run_plan(const RunPlan& plan, RunCost cost, RunFnRef fn);
template <class F>
void run_plan(const RunPlan& plan, RunCost cost, const F& fn) {
  run_plan(plan, cost, RunFnRef::to(fn));
}

// Byte range [lo, hi) that a view of these dims and strides touches from
// `data` (empty when it holds no element); negative strides reach below.
struct ByteSpan {
  uintptr_t lo = 0, hi = 0;
  bool meets(const ByteSpan& o) const { return lo < hi && o.lo < o.hi && lo < o.hi && o.lo < hi; }
};
ByteSpan byte_span(const void* data, size_t elem_size, std::span<const uint64_t> dims,
                   std::span<const uint64_t> strides);

}  // namespace tarnel_ep_cpu::kernels::elementwise
