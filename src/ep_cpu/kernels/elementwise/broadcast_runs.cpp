/*
 * Plans and walks an elementwise broadcast as a series of one-dimensional runs. RunPlan::make
 * turns the tensor views into a short list of outer axes plus one innermost run, and every later
 * step reads that plan without changing it. run_plan splits the output positions into ranges, and
 * walk turns each range into runs, starting from its own decoded position so that ranges need no
 * shared state. Runs whose steps fit the run function go out in place; the others pass through
 * emit_staged, which gathers inputs and scatters the output.
 */
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::elementwise {

namespace {

// One output axis with the signed element stride of each tensor along it: slot 0 is the output,
// slot k + 1 is input k. Keeping them together lets sorting and merging move all tensors at once.
struct Axis {
  uint64_t dim;
  std::array<int64_t, kMaxRunInputs + 1> stride;
};

// Negating in unsigned arithmetic keeps the most negative int64_t defined, where a signed negation
// would overflow.
uint64_t magnitude(int64_t s) { return s < 0 ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s); }

// dst[i] = the element at src + i * step (bytes), for i < n.
template <class W>
void gather_words(std::byte* dst, const std::byte* src, int64_t step, size_t n) {
  W* d = reinterpret_cast<W*>(dst);
  // The source may have any alignment, hence memcpy; its constant size lets it become a plain load
  // and store. A step of 0 rereads the same element and so fills dst with it.
  for (size_t i = 0; i < n; ++i, src += step) std::memcpy(d + i, src, sizeof(W));
}
void gather(std::byte* dst, const std::byte* src, int64_t step_bytes, size_t n, size_t elem) {
  switch (elem) {
    case 1: return gather_words<uint8_t>(dst, src, step_bytes, n);
    case 2: return gather_words<uint16_t>(dst, src, step_bytes, n);
    case 4: return gather_words<uint32_t>(dst, src, step_bytes, n);
    case 8: return gather_words<uint64_t>(dst, src, step_bytes, n);
    default:
      for (size_t i = 0; i < n; ++i, src += step_bytes) std::memcpy(dst + i * elem, src, elem);
  }
}

template <class W>
void scatter_words(std::byte* dst, const std::byte* src, int64_t step, size_t n) {
  const W* s = reinterpret_cast<const W*>(src);
  for (size_t i = 0; i < n; ++i, dst += step) std::memcpy(dst, s + i, sizeof(W));
}
void scatter(std::byte* dst, const std::byte* src, int64_t step_bytes, size_t n, size_t elem) {
  switch (elem) {
    case 1: return scatter_words<uint8_t>(dst, src, step_bytes, n);
    case 2: return scatter_words<uint16_t>(dst, src, step_bytes, n);
    case 4: return scatter_words<uint32_t>(dst, src, step_bytes, n);
    case 8: return scatter_words<uint64_t>(dst, src, step_bytes, n);
    default:
      for (size_t i = 0; i < n; ++i, dst += step_bytes) std::memcpy(dst, src + i * elem, elem);
  }
}

}  // namespace

// Sums the negative and positive reaches separately, so mixed directions still bound the view.
// With dims {3}, stride -2 and 4-byte elements, lo is -4 and hi is 0, giving [base - 16, base +
// 4); the + 1 covers the last element itself.
ByteSpan byte_span(const void* data, size_t elem_size, std::span<const uint64_t> dims,
                   std::span<const uint64_t> strides) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(data);
  int64_t lo = 0, hi = 0;
  for (size_t a = 0; a < dims.size(); ++a) {
    if (dims[a] == 0) return {};
    const int64_t reach = static_cast<int64_t>(dims[a] - 1) * static_cast<int64_t>(strides[a]);
    (reach < 0 ? lo : hi) += reach;
  }
  const int64_t e = static_cast<int64_t>(elem_size);
  return {base + static_cast<uintptr_t>(lo * e), base + static_cast<uintptr_t>((hi + 1) * e)};
}

std::optional<RunPlan> RunPlan::make(const RunTensor& output, std::span<const RunTensor> inputs) {
  if (inputs.empty() || inputs.size() > kMaxRunInputs) return std::nullopt;
  const std::span<const uint64_t> target = output.dims;
  const size_t rank = target.size();
  const size_t tensors = inputs.size() + 1;
  if (output.strides.size() != rank) return std::nullopt;

  RunPlan p;
  p.inputs_ = inputs.size();
  p.base_[0] = static_cast<const std::byte*>(output.data);
  p.elem_size_[0] = output.elem_size;
  for (size_t k = 0; k < inputs.size(); ++k) {
    p.base_[k + 1] = static_cast<const std::byte*>(inputs[k].data);
    p.elem_size_[k + 1] = inputs[k].elem_size;
  }

  // The effective strides of every input, axis by axis (the one-way rule).
  std::array<Axis, 64> axes_store;
  std::vector<Axis> heap_axes;
  Axis* axes = axes_store.data();
  if (rank > axes_store.size()) {
    heap_axes.resize(rank);
    axes = heap_axes.data();
  }
  uint64_t numel = 1;
  for (size_t i = 0; i < rank; ++i) {
    axes[i].dim = target[i];
    axes[i].stride.fill(0);
    axes[i].stride[0] = static_cast<int64_t>(output.strides[i]);
    numel *= target[i];
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    const RunTensor& in = inputs[k];
    if (in.strides.size() != in.dims.size()) return std::nullopt;
    const size_t r = in.dims.size();
    // Axes an input has beyond the output's rank can only be dropped if they have extent 1.
    for (size_t a = 0; a + rank < r; ++a) {
      if (in.dims[a] != 1) return std::nullopt;
    }
    // Aligns dims from the right: for rank 4 and an input of rank 3, i starts at 1 and a is i - 1.
    // Axes skipped here, or of extent 1 against a larger target, keep the stride 0 filled in
    // above, which repeats the input.
    for (size_t i = rank > r ? rank - r : 0; i < rank; ++i) {
      const size_t a = i + r - rank;
      if (in.dims[a] == target[i]) {
        axes[i].stride[k + 1] = static_cast<int64_t>(in.strides[a]);
      } else if (in.dims[a] != 1) {
        return std::nullopt;
      }
    }
  }
  p.numel_ = numel;
  // The default inner_ of 1 stays, and walk returns before using it because its end is cut to 0.
  if (numel == 0) return p;

  // Only axes that move count; their order follows the output's memory.
  size_t kept = 0;
  for (size_t i = 0; i < rank; ++i) {
    if (axes[i].dim != 1) axes[kept++] = axes[i];
  }
  // Stable, so axes with equal output strides keep their given order. From here on a walk position
  // counts in this order, not in the order of the output's dims.
  std::stable_sort(axes, axes + kept,
                   [](const Axis& x, const Axis& y) { return magnitude(x.stride[0]) > magnitude(y.stride[0]); });
  // Each output stride must clear everything inside it, else two positions
  // would share an element and parallel ranges could race on it.
  uint64_t span = 1;
  // Goes from the innermost axis outwards, with span as one more than the farthest offset reached
  // so far. For extents 2, 3 with strides 3, 1 the span grows from 1 to 3 to 6, and 3 >= 3 passes;
  // an output stride of 0 is refused at once.
  for (size_t i = kept; i-- > 0;) {
    if (magnitude(axes[i].stride[0]) < span) return std::nullopt;
    span += magnitude(axes[i].stride[0]) * (axes[i].dim - 1);
  }

  // Merge an axis into the one inside it when every tensor steps over the
  // inner axis's whole extent exactly as one step of the outer axis.
  size_t merged = 0;
  for (size_t i = 0; i < kept; ++i) {
    if (merged > 0) {
      Axis& outer = axes[merged - 1];
      const Axis& inner = axes[i];
      bool fits = true;
      for (size_t t = 0; t < tensors && fits; ++t) {
        // With extents 2, 3, an output of strides 3, 1 fits (3 == 1 * 3) and so does a repeated
        // input (0 == 0 * 3), but an input with strides 0, 1 does not, which keeps the axes apart.
        fits = outer.stride[t] == inner.stride[t] * static_cast<int64_t>(inner.dim);
      }
      if (fits) {
        outer.dim *= inner.dim;
        outer.stride = inner.stride;
        continue;
      }
    }
    axes[merged++] = axes[i];
  }

  if (merged == 0) {
    // One element: a run of one, every tensor read as a vector of one.
    p.inner_ = 1;
    p.steps_.fill(1);
    p.form_.fill(RunForm::Vector);
    return p;
  }
  if (merged - 1 > kMaxRunAxes) return std::nullopt;
  p.rank_ = merged - 1;
  for (size_t a = 0; a < p.rank_; ++a) {
    p.dims_[a] = axes[a].dim;
    for (size_t t = 0; t < tensors; ++t) p.strides_[t][a] = axes[a].stride[t];
  }
  p.inner_ = axes[merged - 1].dim;
  for (size_t t = 0; t < tensors; ++t) p.steps_[t] = axes[merged - 1].stride[t];

  bool all_scalar = true;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const int64_t s = p.steps_[k + 1];
    p.form_[k] = s == 0 ? RunForm::Scalar : RunForm::Vector;
    if (s != 0) all_scalar = false;
    if (s != 0 && s != 1) p.staged_ = true;
  }
  // Every input repeats along the run: input 0 is handed out filled.
  if (all_scalar) {
    // The step stays 0 while the form says Vector; emit_staged recognises that pair and fills the
    // buffer.
    p.form_[0] = RunForm::Vector;
    p.staged_ = true;
  }
  if (p.steps_[0] != 1) p.staged_ = true;
  if (p.staged_) {
    size_t widest = 1;
    for (size_t t = 0; t < tensors; ++t) widest = std::max(widest, p.elem_size_[t]);
    // The widest element sets the chunk for all tensors, so one count fits every buffer: 8-byte
    // elements give 4096 / 8 = 512 per piece.
    p.stage_chunk_ = std::max<size_t>(kRunStageBytes / widest, 1);
  }
  return p;
}

void RunPlan::emit_staged(const std::array<int64_t, kTensors>& offsets, uint64_t len, RunFnRef fn) const {
  alignas(64) std::byte stage[kTensors][kRunStageBytes];
  for (uint64_t done = 0; done < len;) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(len - done, stage_chunk_));
    Run run;
    run.len = m;
    for (size_t k = 0; k < inputs_; ++k) {
      const size_t t = k + 1;
      const int64_t step = steps_[t];
      // Offsets and steps count elements, so they are scaled to bytes only here; done moves past
      // the pieces already handed out.
      const std::byte* src = base_[t] + (offsets[t] + static_cast<int64_t>(done) * step) *
                                            static_cast<int64_t>(elem_size_[t]);
      if (step == 1 || (step == 0 && form_[k] == RunForm::Scalar)) {
        run.in[k] = src;
      } else {
        gather(stage[t], src, step * static_cast<int64_t>(elem_size_[t]), m, elem_size_[t]);
        run.in[k] = stage[t];
      }
    }
    std::byte* dst = const_cast<std::byte*>(base_[0]) +
                     (offsets[0] + static_cast<int64_t>(done) * steps_[0]) * static_cast<int64_t>(elem_size_[0]);
    run.out = steps_[0] == 1 ? static_cast<void*>(dst) : static_cast<void*>(stage[0]);
    fn(run);
    // Must follow fn, which has just written the piece into the stage; the next piece reuses the
    // same buffer.
    if (steps_[0] != 1) scatter(dst, stage[0], steps_[0] * static_cast<int64_t>(elem_size_[0]), m, elem_size_[0]);
    done += m;
  }
}

void RunPlan::walk(uint64_t start, uint64_t end, RunFnRef fn) const {
  end = std::min(end, numel_);
  if (start >= end) return;
  const size_t tensors = inputs_ + 1;
  std::array<uint64_t, kMaxRunAxes> index{};
  std::array<int64_t, kTensors> offsets{};
  // Decodes start as a mixed-radix number, last outer axis first. With outer extents 2, 3 and runs
  // of 4, start 17 gives k = 1 and outer = 4, so the indices become 1, 1.
  uint64_t outer = start / inner_;
  uint64_t k = start % inner_;
  for (size_t a = rank_; a-- > 0;) {
    index[a] = outer % dims_[a];
    outer /= dims_[a];
    for (size_t t = 0; t < tensors; ++t) offsets[t] += static_cast<int64_t>(index[a]) * strides_[t][a];
  }
  for (uint64_t pos = start; pos < end;) {
    // Only the first run can begin partway in, and only the last can be cut short by end.
    const uint64_t len = std::min(inner_ - k, end - pos);
    std::array<int64_t, kTensors> at = offsets;
    for (size_t t = 0; t < tensors; ++t) at[t] += static_cast<int64_t>(k) * steps_[t];
    if (staged_) {
      emit_staged(at, len, fn);
    } else {
      Run run;
      run.len = static_cast<size_t>(len);
      run.out = const_cast<std::byte*>(base_[0]) + at[0] * static_cast<int64_t>(elem_size_[0]);
      for (size_t i = 0; i < inputs_; ++i) {
        run.in[i] = base_[i + 1] + at[i + 1] * static_cast<int64_t>(elem_size_[i + 1]);
      }
      fn(run);
    }
    pos += len;
    k = 0;
    // Next outer position: the odometer, last outer axis fastest.
    for (size_t a = rank_; a-- > 0;) {
      for (size_t t = 0; t < tensors; ++t) offsets[t] += strides_[t][a];
      if (++index[a] < dims_[a]) break;
      // Rewinds the axis by its full extent, since the step above has already been added, then
      // carries into the next axis outwards.
      for (size_t t = 0; t < tensors; ++t) offsets[t] -= static_cast<int64_t>(dims_[a]) * strides_[t][a];
      index[a] = 0;
    }
  }
}

// Depends on where the last loop ran, so the same size may go parallel on one call and stay serial
// on another.
uint64_t stream_parallel_min() {
  return tarnel_ep_api::host_parallel::last_loop_spread() ? kStreamParallelMin : kStreamLocalParallelMin;
}

void run_plan(const RunPlan& plan, RunCost cost, RunFnRef fn) {
  for_each_element_range(plan.numel(), cost, [&](size_t s, size_t e) {
    plan.walk(s, e, fn);
    // Run functions may write with streaming stores, which are weakly
    // ordered: the range is done only once they are globally visible.
    _mm_sfence();
  });
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
