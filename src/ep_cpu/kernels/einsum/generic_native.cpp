/*
 * Evaluates an Einsum equation with one loop nest over all iteration axes, output axes first and
 * reduced axes after them. execute_generic_native checks the element type, resolves the extents,
 * splits them into an output count p and a reduction count q, and dispatches on the type. The
 * typed path then turns each operand into a pointer plus one stride per iteration axis, sizes the
 * chunks and runs GenericLoop over them. Chunks share only the read-only loop object; each decodes
 * its own start position and writes its own span. The sums land directly in the output when its
 * layout allows it, otherwise in a scratch buffer that write_output copies out.
 */
#include "ep_cpu/kernels/einsum/generic_native.h"

#include <algorithm>
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/einsum/einsum.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/einsum/layouts.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ir::bf16;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::f16;
using i128 = __int128;

namespace {

// Storage type T, the buffer type Acc the retention keeps, and the type the
// arithmetic runs in. Integers run in u64 and are cut to their width at the
// store: products and sums modulo 2^64 agree with those modulo 2^bits, and
// unsigned arithmetic never overflows.
template <class T>
struct GenericTraits {
  using Acc = T;
  using Math = std::conditional_t<std::is_integral_v<T>, uint64_t, T>;
  // Integers are sign-extended, unsigned ones too, which leaves their low bits unchanged. A
  // uint8_t 200 loads as 2^64 - 56; doubled it is 2^64 - 112, and the store cuts that to 144,
  // which is 400 mod 256.
  static Math load(const T* p) {
    if constexpr (std::is_integral_v<T>)
      return static_cast<uint64_t>(static_cast<std::make_signed_t<T>>(*p));
    else
      return *p;
  }
  static Acc store(Math v) { return static_cast<T>(v); }
};
// The half types accumulate in float, so store does not round: the narrowing happens once per
// output, in write_output, and not after each addition.
template <>
struct GenericTraits<f16> {
  using Acc = float;
  using Math = float;
  static float load(const f16* p) { return p->to_f32(); }
  static float store(float v) { return v; }
};
template <>
struct GenericTraits<bf16> {
  using Acc = float;
  using Math = float;
  static float load(const bf16* p) { return p->to_f32(); }
  static float store(float v) { return v; }
};

template <class T>
struct PreparedGenericInput {
  // The element read at iteration coordinate zero. Offsets from it count elements of T and can be
  // negative.
  const T* base = nullptr;
  // Zero for an iteration axis the operand does not have, so the same element is read again at
  // each step along it.
  std::vector<int64_t> strides;  // per iteration axis, elements
};

// Builds one prepared operand per index program by adding each physical stride onto the iteration
// axis it maps to. A label repeated in one operand therefore walks the diagonal: a dense 3x3
// matrix with strides 3 and 1, both mapped to axis 0, gets the single stride 4.
template <class T>
Result<std::vector<PreparedGenericInput<T>>> prepare_generic_inputs(
    std::string_view equation, std::span<const TensorView> inputs,
    std::span<const tarnel_ir::einsum::EinsumOperandIndexProgram> programs, std::span<const uint64_t> extents) {
  const size_t n = extents.size();
  if (programs.size() != inputs.size())
    return std::unexpected(EpError::execution(cat("Einsum `", equation, "` GenericNative program has ",
                                                  programs.size(), " operand map(s), but execution supplied ",
                                                  inputs.size(), " input(s)")));
  std::vector<PreparedGenericInput<T>> out;
  out.reserve(programs.size());
  for (const auto& prog : programs) {
    if (prog.input >= inputs.size())
      return std::unexpected(EpError::execution(
          cat("Einsum `", equation, "` GenericNative program references missing input #", prog.input)));
    const TensorView& v = inputs[prog.input];
    // T was chosen from input 0 alone, so every operand has to be compared with it before its
    // bytes are read as T.
    if (v.dtype != dtype::storage_dtype<T>)
      return std::unexpected(EpError::execution(cat("Einsum `", equation, "` GenericNative typed dispatch expected ",
                                                    dtype::storage_dtype<T>, ", but input #", prog.input, " has ",
                                                    v.dtype)));
    if (prog.axis_positions.size() != v.rank() || prog.ellipsis_flags.size() != v.rank())
      return std::unexpected(EpError::execution(
          cat("Einsum `", equation, "` GenericNative map for input #", prog.input, " has ", prog.axis_positions.size(),
              " axis entries and ", prog.ellipsis_flags.size(), " broadcast entries for runtime rank ", v.rank())));
    std::vector<i128> strides(n, 0);
    for (size_t i = 0; i < v.rank(); ++i) {
      const size_t a = prog.axis_positions[i];
      if (a >= n)
        return std::unexpected(EpError::execution(cat("Einsum `", equation, "` input #", prog.input, " physical axis ",
                                                      i, " maps to missing iteration axis ", a)));
      // Only an axis covered by the ellipsis may stretch from size 1 to a larger extent. Its
      // stride becomes 0; with the real stride, coordinate 1 would step past the single element.
      const bool broadcast = prog.ellipsis_flags[i] && extents[a] != 1 && v.dims[i] == 1;
      const i128 contribution = broadcast ? 0 : i128{signed_stride(v.strides[i])};
      if (__builtin_add_overflow(strides[a], contribution, &strides[a]))
        return std::unexpected(geometry_overflow(equation, "GenericNative diagonal stride"));
    }
    // The proof has to come before the strides are cut to 64 bits and before any address is
    // formed, since the loop checks nothing itself.
    if (auto r = validate_iteration_address_range(equation, v, extents, strides); !r)
      return std::unexpected(std::move(r).error());
    PreparedGenericInput<T> p;
    p.base = v.typed<T>();
    // The address proof bounds every term, so each stride fits 64 bits.
    for (i128 s : strides) p.strides.push_back(static_cast<int64_t>(s));
    out.push_back(std::move(p));
  }
  return out;
}

// Holds borrowed spans, so the extents and prepared operands must outlive it. Its methods are
// const and keep their scratch in locals, which lets several chunks run on one object at once.
// Axes 0 to r-1 are output axes, r to N-1 are reduced, and there must be at least one operand.
template <class T>
struct GenericLoop {
  using Tr = GenericTraits<T>;
  using Math = typename Tr::Math;
  using Acc = typename Tr::Acc;

  std::span<const uint64_t> extents;  // N
  size_t r = 0;                       // output rank
  // Product of the reduced extents: 1 when no axis is reduced, 0 when any reduced extent is zero.
  uint64_t q = 0;                     // reduction count
  std::span<const PreparedGenericInput<T>> ops;

  // One output element: the sum over every reduction combination (row-major,
  // last reduced axis fastest) of the operands' product at offsets `base`.
  template <size_t kM>
  Acc element(const int64_t* base, uint64_t* coord, int64_t* off, const T* const* ptr) const {
    // A nonzero kM makes the operand count a compile-time constant, so the loops over k can be
    // unrolled; 0 falls back to the run-time count.
    const size_t n = extents.size(), m = kM ? kM : ops.size();
    // An empty sum is zero. This must return first, because the loop below reads a whole inner row
    // before it tests any outer coordinate.
    if (q == 0) return Acc{};
    // Without a reduced axis the single product is the result, and `last` would name an output
    // axis or nothing at all.
    if (n == r) {
      Math prod = Tr::load(ptr[0] + base[0]);
      for (size_t k = 1; k < m; ++k) prod = prod * Tr::load(ptr[k] + base[k]);
      return Tr::store(prod);
    }
    const size_t last = n - 1;
    // Only the entries from r on are reset: the first r hold the output position that chunk_fixed
    // is still using.
    for (size_t a = r; a < n; ++a) coord[a] = 0;
    for (size_t k = 0; k < m; ++k) off[k] = base[k];
    const uint64_t inner = extents[last];
    Math acc{};
    // The first product is assigned and not added to zero. In floating point 0.0 + -0.0 is +0.0,
    // so starting from zero would lose the sign of a sum made only of negative zeros.
    bool started = false;
    for (;;) {
      // The innermost axis computes its offset from the step and leaves `off` untouched, so
      // nothing has to be rewound after the row.
      for (uint64_t i = 0; i < inner; ++i) {
        const int64_t step = static_cast<int64_t>(i);
        Math prod = Tr::load(ptr[0] + off[0] + step * ops[0].strides[last]);
        for (size_t k = 1; k < m; ++k) prod = prod * Tr::load(ptr[k] + off[k] + step * ops[k].strides[last]);
        acc = started ? acc + prod : prod;
        started = true;
      }
      size_t a = last;
      bool done = true;
      // Odometer over the reduced axes before the innermost one, nearest first. With reduced
      // extents {2, 3} the inner row runs for coordinate 0 and 1; the next increment reaches 2,
      // wraps, finds no earlier axis and leaves `done` set.
      while (a-- > r) {
        ++coord[a];
        for (size_t k = 0; k < m; ++k) off[k] += ops[k].strides[a];
        if (coord[a] < extents[a]) {
          done = false;
          break;
        }
        // Takes back all the steps made along this axis before the carry moves to the one before
        // it.
        for (size_t k = 0; k < m; ++k) off[k] -= static_cast<int64_t>(extents[a]) * ops[k].strides[a];
        coord[a] = 0;
      }
      if (done) break;
    }
    return Tr::store(acc);
  }

  // Outputs first .. first + out.size(): the output odometer is decoded once
  // and then advanced row by row along the last output axis.
  template <size_t kM>
  void chunk_fixed(uint64_t first, std::span<Acc> out) const {
    const size_t n = extents.size(), m = kM ? kM : ops.size();
    // Scratch is allocated once per chunk and reused for each output element.
    std::vector<uint64_t> coord(n, 0);
    std::vector<int64_t> base(m, 0), off(m), row(m);
    std::vector<const T*> ptr(m);
    for (size_t k = 0; k < m; ++k) ptr[k] = ops[k].base;
    // With output extents {3, 4}, first = 7 decodes to (1, 3), and each base then starts at 1 *
    // stride[0] + 3 * stride[1]. No output extent may be zero here, since decoding divides by it.
    decode_row_major(first, extents.first(r), coord);
    for (size_t k = 0; k < m; ++k)
      for (size_t a = 0; a < r; ++a) base[k] += static_cast<int64_t>(coord[a]) * ops[k].strides[a];
    size_t j = 0;
    while (j < out.size()) {
      // Only the first row can start at a nonzero `at`. With rows of 4, at = 3 and 6 outputs to
      // fill, the runs are 1, 4 and 1. A scalar output counts as one row of length 1.
      const uint64_t at = r ? coord[r - 1] : 0, len_axis = r ? extents[r - 1] : 1;
      const size_t run = static_cast<size_t>(std::min<uint64_t>(len_axis - at, out.size() - j));
      // With two operands and no reduction, each output is one product, so the row can skip the
      // per-element call and its offset bookkeeping.
      if (q != 0 && n == r && r > 0 && m == 2) {
        const int64_t s0 = ops[0].strides[r - 1], s1 = ops[1].strides[r - 1];
        const T* p0 = ptr[0] + base[0];
        const T* p1 = ptr[1] + base[1];
        Acc* o = out.data() + j;
        // A scaled or multiplied row (an outer product's, an elementwise
        // product's) in loops of fixed strides, which the compiler vectorizes.
        if (s0 == 0 && s1 == 1) {
          // A stride of 0 means the whole run reads one element, so it is loaded once.
          const Math x = Tr::load(p0);
          for (size_t t = 0; t < run; ++t) o[t] = Tr::store(x * Tr::load(p1 + t));
        } else if (s0 == 1 && s1 == 0) {
          const Math y = Tr::load(p1);
          for (size_t t = 0; t < run; ++t) o[t] = Tr::store(Tr::load(p0 + t) * y);
        } else if (s0 == 1 && s1 == 1) {
          for (size_t t = 0; t < run; ++t) o[t] = Tr::store(Tr::load(p0 + t) * Tr::load(p1 + t));
        } else {
          // Takes the remaining stride pairs, such as negative strides, gaps, or both strides 0.
          for (size_t t = 0; t < run; ++t) {
            const int64_t i = static_cast<int64_t>(t);
            o[t] = Tr::store(Tr::load(p0 + i * s0) * Tr::load(p1 + i * s1));
          }
        }
      } else {
        for (size_t t = 0; t < run; ++t) {
          // `base` stays at the start of the run and the offsets go to `row`, because the rewind
          // after the run relies on an unmoved base.
          for (size_t k = 0; k < m; ++k) row[k] = base[k] + static_cast<int64_t>(t) * (r ? ops[k].strides[r - 1] : 0);
          out[j + t] = element<kM>(row.data(), coord.data(), off.data(), ptr.data());
        }
      }
      j += run;
      // A scalar output has no axis to carry into, and r - 1 would wrap around.
      if (j == out.size() || r == 0) break;
      // The row ended: carry into the earlier output axes.
      for (size_t k = 0; k < m; ++k) base[k] -= static_cast<int64_t>(at) * ops[k].strides[r - 1];
      coord[r - 1] = 0;
      // Same carry as in element, starting at axis r-2. It needs no end test, because the output
      // count stops the outer loop.
      for (size_t a = r - 1; a-- > 0;) {
        ++coord[a];
        for (size_t k = 0; k < m; ++k) base[k] += ops[k].strides[a];
        if (coord[a] < extents[a]) break;
        for (size_t k = 0; k < m; ++k) base[k] -= static_cast<int64_t>(extents[a]) * ops[k].strides[a];
        coord[a] = 0;
      }
    }
  }

  // Fixes the operand count at compile time for one to three operands; larger counts share the kM
  // = 0 version.
  void chunk(uint64_t first, std::span<Acc> out) const {
    switch (ops.size()) {
      case 1:
        return chunk_fixed<1>(first, out);
      case 2:
        return chunk_fixed<2>(first, out);
      case 3:
        return chunk_fixed<3>(first, out);
      default:
        return chunk_fixed<0>(first, out);
    }
  }
};

// The test is on the accumulator, so float itself takes the first branch together with the half
// types. The other types are already in storage form and are only spread through the output's
// strides.
template <class T>
Result<void> write_output(const TensorMut& out, std::span<const typename GenericTraits<T>::Acc> values) {
  if constexpr (std::is_same_v<typename GenericTraits<T>::Acc, float>)
    return dtype::write_dense_f32_narrow("Einsum", out, values);
  else
    return dtype::write_strided<T>(out, values);
}

// Work accounting and grain of a loop over `p` outputs of `q` reductions each.
struct LoopShape {
  uint64_t grain = 1;
  bool parallel = false;
};

// Charges one unit per operand read. For p = 2000, q = 64, m = 2 the work is 256000, above the
// parallel threshold; an output costs 128 units, so the grain is 256 outputs. With p = 1000 the
// work is 128000 and the loop stays serial.
Result<LoopShape> loop_shape(std::string_view equation, uint64_t p, uint64_t q, uint64_t m) {
  // An empty reduction still writes each output, so q counts as at least 1.
  unsigned __int128 work = 0;
  if (__builtin_mul_overflow(static_cast<unsigned __int128>(p), static_cast<unsigned __int128>(std::max<uint64_t>(q, 1)),
                             &work) ||
      __builtin_mul_overflow(work, static_cast<unsigned __int128>(m), &work))
    return std::unexpected(geometry_overflow(equation, "GenericNative work accounting"));
  uint64_t cost = 0;
  if (__builtin_mul_overflow(q, m, &cost)) cost = UINT64_MAX;
  cost = std::max<uint64_t>(cost, 1);
  // Only output elements are divided among chunks, so a reduction to a single element runs
  // serially however large q is.
  return LoopShape{std::min<uint64_t>((kGenericChunkWork + cost - 1) / cost, p), p > 1 && work >= kGenericParallelWork};
}

// Run k starts at flat output index k * grain, so the grain given to the splitter and the one in
// this product must be the same.
template <class T>
void run_loop(const GenericLoop<T>& loop, const LoopShape& shape, std::span<typename GenericTraits<T>::Acc> buffer) {
  using Acc = typename GenericTraits<T>::Acc;
  if (shape.parallel) {
    const uint64_t grain = shape.grain;
    task_runtime::chunk_runs_mut(buffer, grain, [&](size_t k, std::span<Acc> run) { loop.chunk(k * grain, run); });
  } else {
    loop.chunk(0, buffer);
  }
}

template <class T>
Result<void> execute_generic_native_typed(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                                          std::span<const TensorView> inputs, std::span<const TensorMut> outputs,
                                          std::span<const uint64_t> extents, uint64_t p, uint64_t q) {
  auto ops = prepare_generic_inputs<T>(plan.equation, inputs, plan.semantic.index_programs, extents);
  if (!ops) return std::unexpected(std::move(ops).error());
  // A reduction whose innermost reads are a cache line or more apart (a
  // diagonal, a column) pays a line per read: weighed as such, it goes
  // parallel where the same count of adjacent reads would not.
  const size_t inner = extents.size() - 1;
  // `inner` wraps around when there are no axes, but it is read only if q > 1, which implies a
  // reduced axis. For float, a stride of 16 elements is 64 bytes and counts as far.
  const bool far = q > 1 && std::ranges::any_of(*ops, [&](const PreparedGenericInput<T>& op) {
    const int64_t s = op.strides[inner];
    return static_cast<uint64_t>(s < 0 ? -s : s) * sizeof(T) >= 64;
  });
  // One far operand raises the weight of all of them: p = 100, q = 100 and two operands give 20000
  // units, or 160000 with the far weight, which crosses the parallel threshold.
  auto shape = loop_shape(plan.equation, p, q, ops->size() * (far ? kGenericFarReadWork : 1));
  if (!shape) return std::unexpected(std::move(shape).error());
  GenericLoop<T> loop{extents, plan.semantic.output_rank, q, *ops};
  using Acc = typename GenericTraits<T>::Acc;
  if constexpr (std::is_same_v<Acc, T>) {
    // Sums kept in the element type need no narrowing pass: a dense output
    // apart from every input takes them where they are computed.
    const TensorMut& out = outputs[0];
    // The loop writes p results densely in row-major order, so the output must have that layout
    // and size. Overlap with an input rules this out, because an early result could replace an
    // operand element that a later one still reads.
    if (out.is_contiguous() && out.numel() == p &&
        std::ranges::none_of(inputs, [&](const TensorView& v) { return views_meet(v, out); })) {
      run_loop(loop, *shape, std::span<Acc>(out.typed<T>(), p));
      return {};
    }
  }
  // All sums are complete in the scratch buffer before the first output write, so the output may
  // have gaps, need narrowing or share memory with an input.
  return kernel.retention().with_scratch<Acc>(p, [&](std::span<Acc> buffer) -> Result<void> {
    run_loop(loop, *shape, buffer);
    return write_output<T>(outputs[0], buffer);
  });
}

}  // namespace

// Each axis reaches its extreme offset at its last coordinate, so summing the negative terms gives
// the lowest offset and the others the highest. Extents {3, 4} with strides {-4, 1} give -8 and 3;
// with 4-byte elements that spans bytes b - 32 up to b + 16.
Result<void> validate_iteration_address_range(std::string_view equation, const TensorView& view,
                                              std::span<const uint64_t> extents, std::span<const i128> strides) {
  const size_t n = std::min(extents.size(), strides.size());
  i128 low = 0, high = 0;
  for (size_t a = 0; a < n; ++a) {
    // A zero extent is treated like extent 1, which avoids a last coordinate of -1.
    const i128 last = extents[a] == 0 ? 0 : i128{extents[a]} - 1;
    i128 term = 0;
    if (__builtin_mul_overflow(last, strides[a], &term))
      return std::unexpected(geometry_overflow(equation, "GenericNative address range"));
    if (term < 0) {
      if (__builtin_add_overflow(low, term, &low))
        return std::unexpected(geometry_overflow(equation, "GenericNative minimum address"));
    } else if (__builtin_add_overflow(high, term, &high)) {
      return std::unexpected(geometry_overflow(equation, "GenericNative maximum address"));
    }
  }
  // The loop keeps its offsets in int64_t, so both extremes must fit that type.
  if (low < -(i128{1} << 63) || high > (i128{1} << 63) - 1)
    return std::unexpected(geometry_overflow(equation, "GenericNative element address"));
  const i128 e = static_cast<i128>(tarnel_ir::storage_bytes(view.dtype, 1));
  const i128 b = i128{reinterpret_cast<uintptr_t>(view.data)} + i128{view.byte_offset};
  i128 lowest = 0, end = 0;
  if (__builtin_mul_overflow(low, e, &lowest) || __builtin_add_overflow(b, lowest, &lowest))
    return std::unexpected(geometry_overflow(equation, "GenericNative minimum byte address"));
  // One more element is added because the highest element occupies e bytes past its own start.
  if (__builtin_mul_overflow(high, e, &end) || __builtin_add_overflow(b, end, &end) ||
      __builtin_add_overflow(end, e, &end))
    return std::unexpected(geometry_overflow(equation, "GenericNative maximum byte address"));
  if (lowest < 0 || end >= (i128{1} << 64))
    return std::unexpected(geometry_overflow(equation, "GenericNative host pointer range"));
  return {};
}

Result<void> execute_generic_native(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                                    std::span<const TensorView> inputs, std::span<const TensorMut> outputs) {
  const DataType dt = inputs[0].dtype;
  // Unsupported types are rejected before any shape work. It also means the default case of the
  // later dispatch can only be BFloat16, so a type added here needs its own case there.
  switch (dt) {
    case DataType::Float32: case DataType::Uint8: case DataType::Int8: case DataType::Uint16:
    case DataType::Int16: case DataType::Int32: case DataType::Int64: case DataType::Float16:
    case DataType::Float64: case DataType::Uint32: case DataType::Uint64: case DataType::BFloat16:
      break;
    default:
      return std::unexpected(dtype::unsupported_dtype("Einsum", dt));
  }
  auto extents = axes_shape(plan, plan.semantic.iteration_axes);
  if (!extents) return std::unexpected(std::move(extents).error());
  const size_t n = extents->size(), r = plan.semantic.output_rank;
  if (r > n)
    return std::unexpected(EpError::execution(
        cat("Einsum `", plan.equation, "` GenericNative output rank ", r, " exceeds iteration rank ", n)));
  // Every factor is multiplied, also after a zero, so that an overflow before
  // a zero extent is still reported.
  uint64_t p = 1, q = 1;
  // Both products start at 1, so a scalar output has p = 1 and an equation without reduction has q
  // = 1. Extents {2, 3, 4} with r = 2 give p = 6 and q = 4.
  for (size_t a = 0; a < r; ++a)
    if (__builtin_mul_overflow(p, (*extents)[a], &p))
      return std::unexpected(EpError::execution("Einsum GenericNative output element count overflowed"));
  for (size_t a = r; a < n; ++a)
    if (__builtin_mul_overflow(q, (*extents)[a], &q))
      return std::unexpected(EpError::execution("Einsum GenericNative reduction element count overflowed"));
  // Nothing to write, and the chunk code may then rely on nonzero output extents. q == 0 must not
  // return here, since those outputs still have to be set to zero.
  if (p == 0) return {};
  auto run = [&]<class T>() { return execute_generic_native_typed<T>(kernel, plan, inputs, outputs, *extents, p, q); };
  switch (dt) {
    case DataType::Float32: return run.template operator()<float>();
    case DataType::Uint8: return run.template operator()<uint8_t>();
    case DataType::Int8: return run.template operator()<int8_t>();
    case DataType::Uint16: return run.template operator()<uint16_t>();
    case DataType::Int16: return run.template operator()<int16_t>();
    case DataType::Int32: return run.template operator()<int32_t>();
    case DataType::Int64: return run.template operator()<int64_t>();
    case DataType::Float16: return run.template operator()<f16>();
    case DataType::Float64: return run.template operator()<double>();
    case DataType::Uint32: return run.template operator()<uint32_t>();
    case DataType::Uint64: return run.template operator()<uint64_t>();
    default: return run.template operator()<bf16>();
  }
}

}  // namespace tarnel_ep_cpu::kernels::einsum
