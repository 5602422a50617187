/*
 * Evaluates comparisons, logical and bit operations and Where over broadcast operands, run by run.
 * Each public route prepares its operands, has the broadcast engine plan them against the output,
 * and then walks the plan; an empty optional means that planning declined and the caller must
 * evaluate another way. Once a plan exists the route goes through to the end and answers success.
 * Comparisons and Where hand their runs to the vector bodies where the processor and the element
 * width allow, and use the scalar loops here otherwise. The operand array stays in the route's own
 * frame because the plan may read copies held in it.
 */
#include "ep_cpu/kernels/compare/compare_runs.h"

#include <array>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/compare/compare_isa.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/layout/element_bytes.h"
#include "ir/half.h"
#include "ir/layout.h"

namespace tarnel_ep_cpu::kernels::compare_runs {

namespace {

using elementwise::byte_span;
using elementwise::ByteSpan;
using elementwise::Run;
using elementwise::RunCost;
using elementwise::RunForm;
using elementwise::RunPlan;
using elementwise::RunTensor;

// One operand as the engine reads it: in place, or from a dense copy when the
// output's bytes meet it (the output is written while operands are read).
struct Operand {
  // Points either at the caller's view or at `copy` and `dense_strides` below, so the Operand has
  // to outlive the walk of any plan made from it.
  RunTensor tensor;
  std::vector<uint8_t> copy;
  std::vector<uint64_t> dense_strides;

  // False declines the whole route: the view is invalid, its type has element width 0, or the
  // dense copy failed. Validation comes before byte_span, which works from the view's dims and
  // strides.
  bool prepare(const TensorView& v, const ByteSpan& out) {
    const uint64_t width = tarnel_ir::element_width(v.dtype);
    if (!v.validate() || width == 0) return false;
    tensor = {v.bytes(), width, v.dims, v.strides};
    // An operand clear of the output is read in place with its own strides; only one that meets it
    // pays for a copy.
    if (!byte_span(v.bytes(), width, v.dims, v.strides).meets(out)) return true;
    auto bytes = to_dense_bytes(v);
    if (!bytes) return false;
    copy = std::move(*bytes);
    // The copy is packed, so the view's strides no longer describe it. For dims {2, 3} the
    // contiguous strides are {3, 1}, whatever the view had.
    dense_strides = tarnel_ir::compute_contiguous_strides(v.dims);
    tensor = {copy.data(), width, v.dims, dense_strides};
    return true;
  }
};

// Plans `out` against the operands, each prepared against the output's bytes;
// none when any operand or the plan declines.
template <size_t N>
std::optional<RunPlan> plan(std::array<Operand, N>& ops, std::span<const TensorView> inputs, const TensorMut& out) {
  if (!out.validate()) return std::nullopt;
  const uint64_t width = tarnel_ir::element_width(out.dtype);
  if (width == 0) return std::nullopt;
  const ByteSpan out_span = byte_span(out.bytes(), width, out.dims, out.strides);
  std::array<RunTensor, N> tensors;
  for (size_t k = 0; k < N; ++k) {
    // The number of inputs is not tested here, so callers check the arity first. Preparing every
    // operand before the plan is made matters too: a copy has to be taken while the output is
    // still unwritten.
    if (!ops[k].prepare(inputs[k], out_span)) return std::nullopt;
    tensors[k] = ops[k].tensor;
  }
  return RunPlan::make(RunTensor{out.bytes(), width, out.dims, out.strides}, tensors);
}

// The value an element is compared by (the half types by their exact value).
template <class T>
auto value_of(T v) {
  if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>) {
    return v.to_f32();
  } else {
    return v;
  }
}

// The relation is a template argument, so the choice is made at compile time and the loops calling
// this carry no branch on it. With a NaN on either side every one of the five gives false.
template <Relation R, class V>
bool holds(V a, V b) {
  if constexpr (R == Relation::Equal) return a == b;
  if constexpr (R == Relation::Greater) return a > b;
  if constexpr (R == Relation::GreaterOrEqual) return a >= b;
  if constexpr (R == Relation::Less) return a < b;
  if constexpr (R == Relation::LessOrEqual) return a <= b;
}

// o[k] = a R b over one run, each operand a vector or one value. Kept to
// plain loops over the three shapes so the compiler can vectorise them.
template <class T, Relation R>
void compare_run(RunForm fa, RunForm fb, const Run& r) {
  uint8_t* o = static_cast<uint8_t*>(r.out);
  const T* a = static_cast<const T*>(r.in[0]);
  const T* b = static_cast<const T*>(r.in[1]);
  const size_t n = r.len;
  if (fa == RunForm::Vector && fb == RunForm::Vector) {
    for (size_t k = 0; k < n; ++k) o[k] = holds<R>(value_of(a[k]), value_of(b[k]));
  } else if (fb == RunForm::Scalar) {
    // The scalar is converted once and kept in a local. Writes through a uint8_t pointer may alias
    // any object, so reading b[0] inside the loop could force a reload for each element.
    const auto y = value_of(b[0]);
    for (size_t k = 0; k < n; ++k) o[k] = holds<R>(value_of(a[k]), y);
  } else {
    const auto x = value_of(a[0]);
    for (size_t k = 0; k < n; ++k) o[k] = holds<R>(x, value_of(b[k]));
  }
}

// T's relations through a tier's 32- and 64-bit integer bodies.
template <class T, auto I32, auto I64>
void integer_body(uint8_t rel, const T* a, bool av, const T* b, bool bv, uint8_t* o, size_t n) {
  using U = std::make_unsigned_t<T>;
  // Signed and unsigned types share one body that takes unsigned pointers, and the flag passed
  // with them restores the order. The bits 0xFFFFFFFF are -1 and less than 1 for int32_t, but
  // 4294967295 and greater than 1 for uint32_t.
  const U* ua = reinterpret_cast<const U*>(a);
  const U* ub = reinterpret_cast<const U*>(b);
  if constexpr (sizeof(T) == 4) {
    I32(rel, std::is_unsigned_v<T>, ua, av, ub, bv, o, n);
  } else {
    I64(rel, std::is_unsigned_v<T>, ua, av, ub, bv, o, n);
  }
}

// The vector body of T's relations of the widest tier present, or null where
// the scalar runs serve.
template <class T>
auto vector_body() {
  using F = void (*)(uint8_t, const T*, bool, const T*, bool, uint8_t*, size_t);
  // AVX-512 is preferred over AVX2. Without either tier the null pointer sends the caller to
  // compare_run.
  const bool wide = has_isa(IsaTier::Avx512);
  if (!wide && !has_isa(IsaTier::Avx2)) return F{};
  if constexpr (std::is_same_v<T, float>) {
    return wide ? F{avx512::compare_f32} : F{avx2::compare_f32};
  } else if constexpr (std::is_same_v<T, double>) {
    return wide ? F{avx512::compare_f64} : F{avx2::compare_f64};
  } else if constexpr (std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8)) {
    // Both arguments are named for each tier, but integer_body uses only the one that fits
    // sizeof(T). Integers of 8 and 16 bits and the half types have no vector body and get null
    // below.
    return wide ? F{integer_body<T, avx512::compare_i32, avx512::compare_i64>}
                : F{integer_body<T, avx2::compare_i32, avx2::compare_i64>};
  } else {
    return F{};
  }
}

template <class T, Relation R>
void run_compare(const RunPlan& p) {
  const RunForm fa = p.form(0), fb = p.form(1);
  // Looked up once for the whole plan, so the processor test is not repeated for each run.
  const auto body = vector_body<T>();
  elementwise::run_plan(p, RunCost::Stream, [&](const Run& r) {
    if (body) {
      // The enumerator's value is passed as the body's relation code, so the values of Relation
      // and the codes in compare_isa.h must change together.
      body(static_cast<uint8_t>(R), static_cast<const T*>(r.in[0]), fa == RunForm::Vector,
           static_cast<const T*>(r.in[1]), fb == RunForm::Vector, static_cast<uint8_t*>(r.out), r.len);
    } else {
      compare_run<T, R>(fa, fb, r);
    }
  });
}

// Two Bool operands combined by truth value.
template <class F>
void run_truth(const RunPlan& p, F f) {
  const RunForm fa = p.form(0), fb = p.form(1);
  elementwise::run_plan(p, RunCost::Stream, [&](const Run& r) {
    uint8_t* o = static_cast<uint8_t*>(r.out);
    const uint8_t* a = static_cast<const uint8_t*>(r.in[0]);
    const uint8_t* b = static_cast<const uint8_t*>(r.in[1]);
    for (size_t k = 0; k < r.len; ++k) {
      // Each byte is reduced to a bool before combining, because any non-zero byte is true: bytes
      // 2 and 1 are equal here, though a plain byte comparison would call them different. A scalar
      // operand stays at index 0.
      o[k] = f(a[fa == RunForm::Vector ? k : 0] != 0, b[fb == RunForm::Vector ? k : 0] != 0);
    }
  });
}

}  // namespace

// The two enums number their members differently (Greater is 0 in ComparisonOp and 1 in Relation),
// so a cast would pick the wrong relation.
Relation relation_of(logical::ComparisonOp op) {
  switch (op) {
    case logical::ComparisonOp::Greater: return Relation::Greater;
    case logical::ComparisonOp::GreaterOrEqual: return Relation::GreaterOrEqual;
    case logical::ComparisonOp::Less: return Relation::Less;
    case logical::ComparisonOp::LessOrEqual: return Relation::LessOrEqual;
  }
  return Relation::Equal;
}

// T must be the storage type of both operands and the output must have one-byte elements: the plan
// takes its widths from the dtypes, while the runs read T and write uint8_t.
template <class T>
std::optional<Result<void>> try_compare(Relation relation, std::span<const TensorView> inputs, const TensorMut& out) {
  std::array<Operand, 2> ops;
  const std::optional<RunPlan> p = plan(ops, inputs, out);
  if (!p) return std::nullopt;
  // Turns the run-time relation into a template argument once, outside the element loops.
  switch (relation) {
    case Relation::Equal: run_compare<T, Relation::Equal>(*p); break;
    case Relation::Greater: run_compare<T, Relation::Greater>(*p); break;
    case Relation::GreaterOrEqual: run_compare<T, Relation::GreaterOrEqual>(*p); break;
    case Relation::Less: run_compare<T, Relation::Less>(*p); break;
    case Relation::LessOrEqual: run_compare<T, Relation::LessOrEqual>(*p); break;
  }
  return Result<void>{};
}

std::optional<Result<void>> try_equal_bool(std::span<const TensorView> inputs, const TensorMut& out) {
  std::array<Operand, 2> ops;
  const std::optional<RunPlan> p = plan(ops, inputs, out);
  if (!p) return std::nullopt;
  run_truth(*p, [](bool a, bool b) -> uint8_t { return a == b; });
  return Result<void>{};
}

std::optional<Result<void>> try_logical(uint8_t op, std::span<const TensorView> inputs, const TensorMut& out) {
  std::array<Operand, 2> ops;
  const std::optional<RunPlan> p = plan(ops, inputs, out);
  if (!p) return std::nullopt;
  // The codes are the values of LogicalOp. Anything other than 0 or 1 is taken as Xor, which on
  // two bools is the same as `!=`.
  if (op == 0) {
    run_truth(*p, [](bool a, bool b) -> uint8_t { return a && b; });
  } else if (op == 1) {
    run_truth(*p, [](bool a, bool b) -> uint8_t { return a || b; });
  } else {
    run_truth(*p, [](bool a, bool b) -> uint8_t { return a != b; });
  }
  return Result<void>{};
}

template <class T>
std::optional<Result<void>> try_bits(uint8_t op, std::span<const TensorView> inputs, const TensorMut& out) {
  std::array<Operand, 2> ops;
  const std::optional<RunPlan> p = plan(ops, inputs, out);
  if (!p) return std::nullopt;
  const RunForm fa = p->form(0), fb = p->form(1);
  // Takes the operation as a generic parameter, so each case below gets its own loops with the
  // operation known at compile time rather than tested per element.
  auto run = [&](auto f) {
    elementwise::run_plan(*p, RunCost::Stream, [&](const Run& r) {
      const T* a = static_cast<const T*>(r.in[0]);
      const T* b = static_cast<const T*>(r.in[1]);
      T* o = static_cast<T*>(r.out);
      if (fa == RunForm::Vector && fb == RunForm::Vector) {
        for (size_t k = 0; k < r.len; ++k) o[k] = f(a[k], b[k]);
      } else if (fb == RunForm::Scalar) {
        for (size_t k = 0; k < r.len; ++k) o[k] = f(a[k], b[0]);
      } else {
        for (size_t k = 0; k < r.len; ++k) o[k] = f(a[0], b[k]);
      }
    });
  };
  // The width in bits, 8 to 64, fits in T itself, so the shift amount is compared within one type.
  constexpr T kWidth = sizeof(T) * 8;
  switch (op) {
    case 0: run([](T x, T y) -> T { return x & y; }); break;
    case 1: run([](T x, T y) -> T { return x | y; }); break;
    case 2: run([](T x, T y) -> T { return x ^ y; }); break;
    // C++ leaves a shift by the full width or more undefined, hence the test before shifting.
    // Narrow types are promoted to int first, and the cast drops the excess bits: for uint8_t, 200
    // << 1 is 400 and becomes 144, while 1 << 8 gives 0.
    case 3: run([](T x, T y) -> T { return y >= kWidth ? T(0) : static_cast<T>(x << y); }); break;
    default: run([](T x, T y) -> T { return y >= kWidth ? T(0) : static_cast<T>(x >> y); }); break;
  }
  return Result<void>{};
}

// The caller vouches that x, y and the output share one element type and that `width` is its size
// in bytes; neither is tested here.
std::optional<Result<void>> try_where(std::span<const TensorView> inputs, const TensorMut& out, uint64_t width) {
  std::array<Operand, 3> ops;
  const std::optional<RunPlan> p = plan(ops, inputs, out);
  if (!p) return std::nullopt;
  const RunForm fc = p->form(0), fx = p->form(1), fy = p->form(2);
  // where_run handles elements of up to 8 bytes, so wider ones take the typed loop below even with
  // AVX2.
  if (width <= 8 && has_isa(IsaTier::Avx2)) {
    elementwise::run_plan(*p, RunCost::Stream, [&](const Run& r) {
      avx2::where_run(width, static_cast<const uint8_t*>(r.in[0]), fc == RunForm::Vector, r.in[1],
                      fx == RunForm::Vector, r.in[2], fy == RunForm::Vector, r.out, r.len);
    });
    return Result<void>{};
  }
  layout::with_element(width, [&]<class E>() {
    elementwise::run_plan(*p, RunCost::Stream, [&](const Run& r) {
      const uint8_t* c = static_cast<const uint8_t*>(r.in[0]);
      const E* x = static_cast<const E*>(r.in[1]);
      const E* y = static_cast<const E*>(r.in[2]);
      E* o = static_cast<E*>(r.out);
      const size_t n = r.len;
      for (size_t k = 0; k < n; ++k) {
        // The condition, x and y each choose between k and 0 on their own, so one loop serves all
        // mixes of vector and scalar operands.
        const bool take_x = c[fc == RunForm::Vector ? k : 0] != 0;
        o[k] = take_x ? x[fx == RunForm::Vector ? k : 0] : y[fy == RunForm::Vector ? k : 0];
      }
    });
  });
  return Result<void>{};
}

// The template bodies are in this source file, so each type used by other translation units has to
// be instantiated here or the link fails.
#define TARNEL_BITS_INSTANCE(T) \
  template std::optional<Result<void>> try_bits<T>(uint8_t, std::span<const TensorView>, const TensorMut&);
// Only unsigned types: right shifts then fill with zeros, and the one test against the width
// covers all bad shift amounts, as none can be negative.
TARNEL_BITS_INSTANCE(uint8_t) TARNEL_BITS_INSTANCE(uint16_t) TARNEL_BITS_INSTANCE(uint32_t) TARNEL_BITS_INSTANCE(uint64_t)
#undef TARNEL_BITS_INSTANCE

#define TARNEL_COMPARE_INSTANCE(T) \
  template std::optional<Result<void>> try_compare<T>(Relation, std::span<const TensorView>, const TensorMut&);
TARNEL_FOR_EACH_NUMERIC(TARNEL_COMPARE_INSTANCE)
#undef TARNEL_COMPARE_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::compare_runs
