#include "ep_cpu/kernels/elementwise/elementwise_fast.h"

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/elementwise/elementwise_half.h"
#include "ep_cpu/kernels/elementwise/binary_runs.h"
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/fault.h"
#include "ir/layout.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ep_api::same_dims;
using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;

namespace {

// The computing type of a storage type and the conversions at both ends.
template <class T>
struct Elem {
  using C = T;
  static C widen(T v) { return v; }
  static T narrow(C v) { return v; }
};
template <class T>
  requires std::is_same_v<T, f16> || std::is_same_v<T, bf16>
struct Elem<T> {
  using C = float;
  static float widen(T v) { return dtype::NumericElem<T>::to_acc(v); }
  static T narrow(float v) { return dtype::NumericElem<T>::from_acc(v); }
};

bool vector_code(BinaryOp op) {
  return op == BinaryOp::Sub || op == BinaryOp::Mul || op == BinaryOp::Div || op == BinaryOp::Sum;
}

// One run of m outputs; kVector takes the vector bodies where they exist.
template <class T, bool kVector>
void run(BinaryOp op, Pair pair, const T* a, const T* b, T* o, size_t m, bool stream) {
  if constexpr (kVector) {
    binary_run<T>(op, pair, a, b, o, m, stream);
  } else {
    binary_run_portable<T>(op, pair, a, b, o, m);
  }
}

// The five cases, in their order, restricted to output positions [start, end).
template <class T, bool kVector>
void broadcast_range(BinaryOp op, const T* l, uint64_t lp, const T* r, uint64_t rp, T* out, uint64_t n,
                     uint64_t start, uint64_t end) {
  using E = Elem<T>;
  if (op == BinaryOp::Mean) tarnel_ir::fault("binary_broadcast_typed: Mean has no two-operand rule");
  if (end > n || start > end) tarnel_ir::fault("binary_broadcast_typed: range beyond the output");
  if (start == end) return;
  const bool stream = n * sizeof(T) >= kStreamOutputBytes;
  if (rp == 1 && lp == n) {
    run<T, kVector>(op, Pair::VS, l + start, r, out + start, end - start, stream);
  } else if (lp == 1 && rp == n) {
    run<T, kVector>(op, Pair::SV, l, r + start, out + start, end - start, stream);
  } else if (lp == n && rp != 0) {
    // Blocks of rp outputs against R[0..rp); the range may start inside one.
    for (uint64_t i = start, j = start % rp; i < end; j = 0) {
      const uint64_t m = std::min(rp - j, end - i);
      run<T, kVector>(op, Pair::VV, l + i, r + j, out + i, m, stream);
      i += m;
    }
  } else if (rp == n && lp != 0) {
    for (uint64_t i = start, j = start % lp; i < end; j = 0) {
      const uint64_t m = std::min(lp - j, end - i);
      run<T, kVector>(op, Pair::VV, l + j, r + i, out + i, m, stream);
      i += m;
    }
  } else {
    if (lp == 0 || rp == 0) tarnel_ir::fault("binary_broadcast_typed: zero period");
    // Two running remainders instead of two divisions per element.
    uint64_t a = start % lp, b = start % rp;
    for (uint64_t i = start; i < end; ++i) {
      out[i] = E::narrow(float_binary<typename E::C>(op, E::widen(l[a]), E::widen(r[b])));
      if (++a == lp) a = 0;
      if (++b == rp) b = 0;
    }
  }
  // Streaming stores are weakly ordered: fence them before the range counts
  // as done (and another thread may read the output).
  if (stream) _mm_sfence();
}

}  // namespace

uint64_t fast_split_min() {
  return tarnel_ep_api::host_parallel::last_loop_spread() ? kFastSplitMin : kFastLocalSplitMin;
}

namespace {

// Whether n elements stay on this thread. Below the smaller threshold the
// answer needs no look at where the last loop ran, a thread-local read on
// every node of a small graph.
static_assert(kFastSplitMin <= kFastLocalSplitMin);
bool below_split(uint64_t n) { return n < kFastSplitMin || n < fast_split_min(); }

// Splits long outputs over the parallel loops; every range computes its
// elements by the same rule, so the split never shows in the result.
template <class T>
void broadcast_all(BinaryOp op, const T* l, uint64_t lp, const T* r, uint64_t rp, T* out, uint64_t n) {
  if (below_split(n)) {
    note_local_output(n);
    broadcast_range<T, true>(op, l, lp, r, rp, out, n, 0, n);
    return;
  }
  task_runtime::for_each_range_pool_first(n, kFastTaskMin, [&](size_t s, size_t e) {
    broadcast_range<T, true>(op, l, lp, r, rp, out, n, s, e);
  });
}

struct ByteRange {
  uintptr_t start, end;
};
ByteRange range_of(const void* p, uint64_t bytes) {
  const uintptr_t s = reinterpret_cast<uintptr_t>(p);
  const uintptr_t e = bytes > UINTPTR_MAX - s ? UINTPTR_MAX : s + bytes;
  return {s, e};
}
bool meet(ByteRange a, ByteRange b) { return a.end > b.start && b.end > a.start; }

bool is_fast_type(DataType t) {
  return t == DataType::Float32 || t == DataType::Float64 || t == DataType::Float16 || t == DataType::BFloat16;
}

// The bodies address every tensor upward from its first element; a stride
// that is negative as a signed value would point below it.
bool has_negative_stride(std::span<const uint64_t> dims, std::span<const uint64_t> strides) {
  for (size_t i = 0; i < dims.size() && i < strides.size(); ++i) {
    if (dims[i] > 1 && static_cast<int64_t>(strides[i]) < 0) return true;
  }
  return false;
}

// What validate() accepts of a view of a fast type, without building its
// error: these checks run on every call of every small float node.
template <class View>
bool valid_fast_view(const View& v, uint64_t width) {
  return v.data != nullptr && v.dims.size() == v.strides.size() && v.byte_offset % width == 0;
}

uint64_t fast_width(DataType t) {
  return t == DataType::Float64 ? 8 : t == DataType::Float32 ? 4 : 2;
}

// The shared checks: two inputs, one float type throughout, valid views.
bool common_checks(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output) {
  if (!vector_code(op)) return false;
  if (inputs.size() != 2) return false;
  const TensorView& l = inputs[0];
  const TensorView& r = inputs[1];
  if (l.dtype != output.dtype || r.dtype != l.dtype || !is_fast_type(output.dtype)) return false;
  const uint64_t width = fast_width(output.dtype);
  return valid_fast_view(l, width) && valid_fast_view(r, width) && valid_fast_view(output, width);
}

// Row-major strides of `dims`, as every same-shape operand must have them.
bool row_major(std::span<const uint64_t> dims, std::span<const uint64_t> strides) {
  uint64_t expected = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    if (dims[i] == 0 || strides[i] != expected) return false;
    expected *= dims[i];
  }
  return true;
}

// A same-shape f32 or f64 output that stays on this thread is one vector run,
// as broadcast_all would make it: the layers between cost a node of a few
// elements as much as its arithmetic.
template <class T>
bool one_local_run(BinaryOp op, const TensorView& l, const TensorView& r, const TensorMut& output, uint64_t n) {
  if (!below_split(n) || n * sizeof(T) >= kStreamOutputBytes) return false;
  note_local_output(n);
  if (n != 0) binary_run<T>(op, Pair::VV, l.typed<T>(), r.typed<T>(), output.typed<T>(), n, false);
  return true;
}

template <class F>
bool by_type(DataType t, F&& f) {
  switch (t) {
    case DataType::Float32: f(float{}); return true;
    case DataType::Float64: f(double{}); return true;
    case DataType::Float16: f(f16{}); return true;
    case DataType::BFloat16: f(bf16{}); return true;
    default: return false;
  }
}

}  // namespace

OperandForm dense_operand(const TensorView& view, std::span<const uint64_t> out_dims) {
  if (!view.is_contiguous()) return OperandForm::unsuitable();
  if (same_dims(view.dims, out_dims)) return OperandForm::full();
  std::span<const uint64_t> core = view.dims;
  while (!core.empty() && core.front() == 1) core = core.subspan(1);
  if (core.size() > out_dims.size()) return OperandForm::unsuitable();
  if (!same_dims(core, out_dims.subspan(out_dims.size() - core.size()))) return OperandForm::unsuitable();
  uint64_t p = 1;
  for (uint64_t d : core) p *= d;
  return OperandForm::periodic(p);
}

template <class T>
void binary_broadcast_typed(BinaryOp op, std::span<const TensorView> inputs, void* out, uint64_t n, uint64_t lp,
                            uint64_t rp) {
  const T* l = inputs[0].typed<T>();
  const T* r = inputs[1].typed<T>();
  T* o = static_cast<T*>(out);
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    if (try_half_binary_x86<T>(op, l, lp, r, rp, o, n)) return;
    broadcast_range<T, false>(op, l, lp, r, rp, o, n, 0, n);
  } else {
    broadcast_all<T>(op, l, lp, r, rp, o, n);
  }
}

// Same-shape operands are the broadcast whose periods are the whole length.
template <class T>
void binary_contiguous_typed(BinaryOp op, std::span<const TensorView> inputs, void* out, uint64_t n) {
  binary_broadcast_typed<T>(op, inputs, out, n, n, n);
}

template <class T>
void binary_broadcast_range(BinaryOp op, const T* l, uint64_t lp, const T* r, uint64_t rp, T* out, uint64_t n,
                            uint64_t start, uint64_t end) {
  broadcast_range<T, true>(op, l, lp, r, rp, out, n, start, end);
}

template <class T>
void binary_broadcast_range_portable(BinaryOp op, const T* l, uint64_t lp, const T* r, uint64_t rp, T* out,
                                     uint64_t n, uint64_t start, uint64_t end) {
  broadcast_range<T, false>(op, l, lp, r, rp, out, n, start, end);
}

bool binary_contiguous(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output) {
  if (!common_checks(op, inputs, output)) return false;
  const TensorView& l = inputs[0];
  const TensorView& r = inputs[1];
  if (!same_dims(l.dims, output.dims) || !same_dims(r.dims, output.dims)) return false;
  if (!same_dims(l.strides, output.strides) || !same_dims(r.strides, output.strides)) return false;
  if (!output.dims.empty() && row_major(output.dims, output.strides)) {
    uint64_t n = 1;
    for (uint64_t d : output.dims) n *= d;
    const uint64_t bytes = n * fast_width(output.dtype);
    const ByteRange o = range_of(output.bytes(), bytes);
    if (meet(o, range_of(l.bytes(), bytes)) || meet(o, range_of(r.bytes(), bytes))) return false;
    if (output.dtype == DataType::Float32 && one_local_run<float>(op, l, r, output, n)) return true;
    if (output.dtype == DataType::Float64 && one_local_run<double>(op, l, r, output, n)) return true;
  }
  if (has_negative_stride(output.dims, output.strides)) return false;
  // Signed strides without the heap for the usual ranks: this runs on every
  // call, and a small tensor's call costs little more than this check.
  std::array<int64_t, 8> inline_strides;
  std::vector<int64_t> heap_strides;
  std::span<int64_t> signed_strides(inline_strides.data(), std::min(output.strides.size(), inline_strides.size()));
  if (output.strides.size() > inline_strides.size()) {
    heap_strides.resize(output.strides.size());
    signed_strides = heap_strides;
  }
  std::ranges::transform(output.strides, signed_strides.begin(), [](uint64_t s) { return static_cast<int64_t>(s); });
  if (!tarnel_ir::is_dense(output.dims, signed_strides)) return false;
  const uint64_t bytes = output.byte_size();
  const ByteRange o = range_of(output.bytes(), bytes);
  if (meet(o, range_of(l.bytes(), bytes)) || meet(o, range_of(r.bytes(), bytes))) return false;
  const uint64_t n = output.numel();
  return by_type(output.dtype, [&]<class T>(T) { binary_contiguous_typed<T>(op, inputs, output.bytes(), n); });
}

bool binary_broadcast_contiguous(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output) {
  if (!common_checks(op, inputs, output)) return false;
  if (!output.is_contiguous()) return false;
  const TensorView& l = inputs[0];
  const TensorView& r = inputs[1];
  const OperandForm fl = dense_operand(l, output.dims);
  const OperandForm fr = dense_operand(r, output.dims);
  if (fl.kind == OperandForm::Kind::Unsuitable || fr.kind == OperandForm::Kind::Unsuitable) return false;
  if (fl.kind == OperandForm::Kind::Full && fr.kind == OperandForm::Kind::Full) return false;
  const ByteRange o = range_of(output.bytes(), output.byte_size());
  if (meet(o, range_of(l.bytes(), l.byte_size())) || meet(o, range_of(r.bytes(), r.byte_size()))) return false;
  const uint64_t n = output.numel();
  const uint64_t lp = fl.kind == OperandForm::Kind::Full ? n : fl.period;
  const uint64_t rp = fr.kind == OperandForm::Kind::Full ? n : fr.period;
  return by_type(output.dtype,
                 [&]<class T>(T) { binary_broadcast_typed<T>(op, inputs, output.bytes(), n, lp, rp); });
}

#define TARNEL_FAST_INSTANTIATE(T)                                                                              \
  template void binary_contiguous_typed<T>(BinaryOp, std::span<const TensorView>, void*, uint64_t);            \
  template void binary_broadcast_typed<T>(BinaryOp, std::span<const TensorView>, void*, uint64_t, uint64_t,    \
                                          uint64_t);                                                           \
  template void binary_broadcast_range<T>(BinaryOp, const T*, uint64_t, const T*, uint64_t, T*, uint64_t,      \
                                          uint64_t, uint64_t);                                                 \
  template void binary_broadcast_range_portable<T>(BinaryOp, const T*, uint64_t, const T*, uint64_t, T*,       \
                                                   uint64_t, uint64_t, uint64_t);
TARNEL_FAST_INSTANTIATE(float)
TARNEL_FAST_INSTANTIATE(double)
TARNEL_FAST_INSTANTIATE(f16)
TARNEL_FAST_INSTANTIATE(bf16)
#undef TARNEL_FAST_INSTANTIATE

}  // namespace tarnel_ep_cpu::kernels::elementwise
