/*
 * Computes a matrix product of 8-bit quantized tensors. The execute method checks types and
 * shapes, loads scales and zero points, and obtains dense operand bytes before walking the
 * batches. Each batch takes one of two ways: a packed B whose engine writes output bytes directly,
 * or 32-bit sums in a scratch vector that requantize_row then turns into bytes. The scratch vector
 * is kept per thread and charged to a budget shared by all threads, and the packing of a constant
 * B is kept in the kernel between calls.
 */
#include "ep_cpu/kernels/qlinear_matmul/qlinear_matmul.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/matmul/geometry.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/qgemm/qgemm_native.h"
#include "ep_cpu/kernels/qlinear_matmul/requantize_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::qlinear_matmul {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

constexpr std::string_view kOp = "QLinearMatMul";
// Outputs of at least this many values per batch requantize their rows on the pool.
constexpr uint64_t kParallelRequantize = 65536;

bool is_8bit(DataType t) { return t == DataType::Int8 || t == DataType::Uint8; }
bool host_memory(const tarnel_ir::DeviceId& d) { return d.device_type.is_host_accessible(); }
std::string list(std::span<const uint64_t> v) { return tarnel_ir::list_text(v); }
bool scalar_shape(std::span<const uint64_t> d) { return d.empty() || (d.size() == 1 && d[0] == 1); }

Result<std::vector<float>> read_scales(const TensorView& v) {
  std::vector<float> s = TARNEL_TRY(to_dense_f32(v));
  for (float x : s) {
    // Written as a negated condition so that NaN fails too. Later code divides by the output scale
    // and relies on it being nonzero.
    if (!(std::isfinite(x) && x > 0.0f)) return tarnel_ep_api::fail(cat(kOp, ": scales must be finite and positive"));
  }
  return s;
}

Result<std::vector<int32_t>> read_quantized(const TensorView& v) {
  const std::vector<uint8_t> bytes = TARNEL_TRY(to_dense_bytes(v));
  std::vector<int32_t> out(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The byte is reinterpreted by dtype: 0xFF widens to -1 for Int8 and to 255 for Uint8.
    out[i] = v.dtype == DataType::Int8 ? int32_t(int8_t(bytes[i])) : int32_t(bytes[i]);
  }
  return out;
}

// One operand's scales and zero points: a single pair, or one per row of a
// (per column of b) in every batch of the operand.
struct QuantParams {
  std::vector<float> scales;
  std::vector<int32_t> zero_points;
  uint64_t axis_length = 0;
  bool per_axis = false;

  // Values lie batch after batch. With axis_length 3, row 1 of batch 1 is at 1 + 3 * 1 = 4; a
  // single pair is at 0 for every row and batch.
  size_t index(uint64_t i, uint64_t t) const { return per_axis ? size_t(i + axis_length * t) : 0; }

  static Result<QuantParams> load(std::string_view name, const TensorView& scale, const TensorView& zp,
                                  std::span<const uint64_t> operand, bool is_b) {
    // Equal shapes let one index address both the scales and the zero points.
    if (!std::equal(scale.dims.begin(), scale.dims.end(), zp.dims.begin(), zp.dims.end())) {
      return tarnel_ep_api::fail(cat(kOp, ": ", name, "_scale and ", name, "_zero_point shapes must match"));
    }
    QuantParams q;
    const size_t r = operand.size();
    // A must be at least 1-D here, and so must B, because back() needs an element; execute rejects
    // rank 0 before calling. A 1-D A counts as one row.
    q.axis_length = is_b ? operand.back() : (r >= 2 ? operand[r - 2] : 1);
    if (!scalar_shape(scale.dims)) {
      const auto s = scale.dims;
      bool ok = false;
      if (r == 2) {
        ok = s.size() == 1 && s[0] == q.axis_length;
      } else if (r > 2 && s.size() == r) {
        // For a batched operand the leading dims must equal the operand's own, without
        // broadcasting. An A of [2, 3, 4] takes [2, 3, 1], six values in all, and a B of that
        // shape takes [2, 1, 4], eight values.
        ok = std::equal(s.begin(), s.end() - 2, operand.begin()) &&
             (is_b ? s[r - 2] == 1 && s[r - 1] == operand[r - 1] : s[r - 2] == operand[r - 2] && s[r - 1] == 1);
      }
      if (!ok) {
        return tarnel_ep_api::fail(cat(kOp, ": invalid ", name, " scale/zero-point shape ", list(scale.dims),
                                       " for operand shape ", list(operand)));
      }
      q.per_axis = true;
    }
    q.scales = TARNEL_TRY(read_scales(scale));
    q.zero_points = TARNEL_TRY(read_quantized(zp));
    return q;
  }
};

// The operand's bytes: in place when contiguous on host memory, else a copy.
struct Bytes {
  std::vector<uint8_t> copy;
  // Points either into the tensor's memory or into copy, so it must not outlive whichever holds
  // the bytes. Moving the struct keeps copy's heap buffer and the view with it; copying the struct
  // would leave the view on the old buffer.
  std::span<const uint8_t> view;
};

Result<Bytes> dense_bytes(const TensorView& v) {
  Bytes b;
  if (v.is_contiguous() && host_memory(v.device)) {
    TARNEL_TRY(v.validate());
    b.view = {v.bytes(), v.numel()};
    return b;
  }
  b.copy = TARNEL_TRY(to_dense_bytes(v));
  b.view = b.copy;
  return b;
}

// Batch t of B [.., K, N].
qgemm_native::QuantOperand qb_op_batch(qgemm_native::QuantOperand b, size_t t, size_t K, size_t N) {
  return {b.data.subspan(t * K * N, K * N), b.is_signed};
}

// The calling thread's accumulator, kept between calls within the budget.
thread_local std::vector<int32_t> ACCUMULATOR;

uint64_t capacity_bytes(const std::vector<int32_t>& v) { return uint64_t(v.capacity()) * sizeof(int32_t); }

// Moves the buffer out, leaving this thread's slot empty, and takes its capacity off the shared
// budget. A call nested on the same thread therefore starts with its own empty vector instead of
// sharing this one.
std::vector<int32_t> take_accumulator() {
  std::vector<int32_t> acc = std::move(ACCUMULATOR);
  ACCUMULATOR = {};
  const uint64_t bytes = capacity_bytes(acc);
  if (bytes != 0) {
    uint64_t cur = ACCUMULATOR_BUDGET.retained.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, and the comparison is repeated so that the unsigned total
    // cannot wrap below zero.
    while (cur >= bytes && !ACCUMULATOR_BUDGET.retained.compare_exchange_weak(cur, cur - bytes)) {
    }
  }
  return acc;
}

// Keeps the buffer only if it fits both the per-buffer cap and the total over all threads;
// otherwise it is freed on return, since it was passed by value. The budget is charged before the
// buffer is stored, and a lost race retries with the fresh total.
void put_back(std::vector<int32_t> acc) {
  const uint64_t bytes = capacity_bytes(acc);
  if (bytes == 0 || bytes > AccumulatorBudget::kAccumulatorBufferCap) return;
  uint64_t cur = ACCUMULATOR_BUDGET.retained.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = 0;
    if (__builtin_add_overflow(cur, bytes, &next) || next > AccumulatorBudget::kAccumulatorTotalCap) return;
    if (ACCUMULATOR_BUDGET.retained.compare_exchange_weak(cur, next)) break;
  }
  ACCUMULATOR = std::move(acc);
}

}  // namespace

// The vector routine returns how many leading values it has written, and the scalar loop finishes
// from there, or does the whole row without AVX2. A null m means that m0 serves every column.
void requantize_row(const int32_t* acc, const float* m, float m0, int32_t zy, bool y_signed, size_t n, uint8_t* dst) {
  static const bool avx2 = has_isa(IsaTier::Avx2);
  size_t j = avx2 ? avx2::requantize_row(acc, m, m0, zy, y_signed, n, dst) : 0;
  for (; j < n; ++j) dst[j] = requantize_value(acc[j], m ? m[j] : m0, zy, y_signed);
}

// Counts capacity, not size, as the budget does. It reads zero while a call on this thread holds
// the buffer.
uint64_t retained_accumulator_bytes_on_this_thread() { return capacity_bytes(ACCUMULATOR); }

Result<std::unique_ptr<tarnel_ep_api::Kernel>> QLinearMatMulFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<QLinearMatMulKernel>();
}

Result<void> QLinearMatMulKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  // The inputs are, in order, a, its scale and zero point, b, its scale and zero point, then the
  // output's scale and zero point.
  TARNEL_TRY(args::check_counts(kOp, 8, 8, inputs, outputs));
  const TensorView &a = inputs[0], &b = inputs[3];
  const TensorMut& y = outputs[0];
  if (!is_8bit(a.dtype) || !is_8bit(b.dtype) || !is_8bit(y.dtype)) {
    return tarnel_ep_api::fail(cat(kOp, ": A, B, and output must have Int8 or Uint8 dtype"));
  }
  if (inputs[2].dtype != a.dtype || inputs[5].dtype != b.dtype) {
    return tarnel_ep_api::fail(cat(kOp, ": each input zero_point must match its quantized input dtype"));
  }
  if (inputs[7].dtype != y.dtype) return tarnel_ep_api::fail(cat(kOp, ": output dtype must match y_zero_point dtype"));
  for (size_t i : {1, 4, 6}) {
    if (inputs[i].dtype != DataType::Float32) return tarnel_ep_api::fail(cat(kOp, ": scale input ", i, " must be Float32"));
  }

  // Geometry: MatMul rules with this operator's own messages.
  if (a.dims.empty() || b.dims.empty()) return tarnel_ep_api::fail(cat(kOp, ": operands must be at least 1-D"));
  // A 1-D B is a column, so its only dim is the inner one.
  const uint64_t ak = a.dims.back(), bk = b.dims.size() == 1 ? b.dims[0] : b.dims[b.dims.size() - 2];
  if (ak != bk) return tarnel_ep_api::fail(cat(kOp, ": inner dims disagree (", ak, " vs ", bk, ")"));
  const matmul::MatMulGeometry g = TARNEL_TRY(matmul::matmul_geometry(a.dims, b.dims));
  // A 1-D operand leaves no dim of its own in the output: A [4] by B [4, 5] gives [5], and two 1-D
  // operands give a scalar shape.
  std::vector<uint64_t> shape = g.batch_shape;
  if (a.dims.size() > 1) shape.push_back(g.m);
  if (b.dims.size() > 1) shape.push_back(g.n);
  if (!std::equal(shape.begin(), shape.end(), y.dims.begin(), y.dims.end())) {
    return tarnel_ep_api::fail(cat(kOp, ": output shape ", list(y.dims), " must be ", list(shape)));
  }

  const QuantParams qa = TARNEL_TRY(QuantParams::load("a", inputs[1], inputs[2], a.dims, false));
  const QuantParams qb = TARNEL_TRY(QuantParams::load("b", inputs[4], inputs[5], b.dims, true));
  if (!std::equal(inputs[6].dims.begin(), inputs[6].dims.end(), inputs[7].dims.begin(), inputs[7].dims.end())) {
    return tarnel_ep_api::fail(cat(kOp, ": y_scale and y_zero_point shapes must match"));
  }
  if (!scalar_shape(inputs[6].dims)) {
    return tarnel_ep_api::fail(cat(kOp, ": output scale and zero point must be scalar"));
  }
  // The scalar shape check above guarantees exactly one value, so taking element 0 is valid.
  const float sy = TARNEL_TRY(read_scales(inputs[6]))[0];
  const int32_t zy = TARNEL_TRY(read_quantized(inputs[7]))[0];

  const Bytes a_bytes = TARNEL_TRY(dense_bytes(a));
  const Bytes b_bytes = TARNEL_TRY(dense_bytes(b));
  // The sink: the output's own bytes when contiguous on host memory.
  std::vector<uint8_t> buffer;
  uint8_t* sink = nullptr;
  const bool direct = y.is_contiguous() && host_memory(y.device);
  if (direct) {
    TARNEL_TRY(y.validate());
    sink = y.bytes();
  } else {
    buffer.assign(g.output_len, 0);
    sink = buffer.data();
  }

  const size_t M = g.m, K = g.k, N = g.n;
  const bool y_signed = y.dtype == DataType::Int8;
  const qgemm_native::QuantOperand qa_op{a_bytes.view, a.dtype == DataType::Int8};
  const qgemm_native::QuantOperand qb_op{b_bytes.view, b.dtype == DataType::Int8};
  // Held as a local because pool threads read it through the row lambda below; naming the
  // thread-local there would give each worker its own vector.
  std::vector<int32_t> acc = take_accumulator();
  // An empty output needs no work, and N above zero also keeps the batch count's division by K * N
  // defined.
  if (N > 0) {
    // The dot-product engines on a packed B: a constant B packed once, else
    // per call for enough rows to repay the packing.
    const std::optional<qgemm_native::Engine> chosen = K > 0 ? qgemm_native::choose_engine(M) : std::nullopt;
    const bool engine = chosen.has_value();
    const qgemm_native::Engine kind = chosen.value_or(qgemm_native::Engine::Scalar);
    const bool b_constant = constant_.size() > 3 && constant_[3];
    const size_t b_batches = K > 0 ? b_bytes.view.size() / (K * N) : 0;
    // Packs every batch of B and records the source address and dims, which the reuse check below
    // compares.
    auto pack_all = [&] {
      PackedWeights w{reinterpret_cast<uintptr_t>(b_bytes.view.data()), K, N, {}};
      for (size_t t = 0; t < b_batches; ++t) {
        w.batches.push_back(qgemm_native::pack_b(qb_op_batch(qb_op, t, K, N), K, N));
      }
      return w;
    };
    const PackedWeights* packed = nullptr;
    std::optional<PackedWeights> per_call;
    if (engine && b_constant) {
      const PackedWeights& w = packed_.get_or_init(pack_all);
      // The cached packing is used only for the same bytes and dims it was made from. On a
      // mismatch packed stays null, and B is packed for this call or multiplied unpacked.
      if (w.data == reinterpret_cast<uintptr_t>(b_bytes.view.data()) && w.k == K && w.n == N) packed = &w;
    }
    if (engine && !packed && M >= kPackPerCallRows) {
      per_call = pack_all();
      packed = &*per_call;
    }
    std::vector<int32_t> za(M), zb(N);
    // Per-column scales and multipliers only when b has them; a per-tensor
    // pair gives one multiplier per batch (or per row of a per-row a).
    std::vector<float> sb(qb.per_axis ? N : 0), m(qb.per_axis ? N : 0);
    // The index t selects the output batch, ta and tb the operand batches, so a broadcast operand
    // has the same bytes and parameters read again for several outputs.
    matmul::for_each_batch(g, [&](uint64_t t, uint64_t ta, uint64_t tb) {
      for (size_t j = 0; j < N; ++j) zb[j] = qb.zero_points[qb.index(j, tb)];
      for (size_t j = 0; j < sb.size(); ++j) sb[j] = qb.scales[qb.index(j, tb)];
      for (size_t i = 0; i < M; ++i) za[i] = qa.zero_points[qa.index(i, ta)];
      const qgemm_native::QuantOperand a_t{qa_op.data.subspan(ta * M * K, M * K), qa_op.is_signed};
      const float sb0 = qb.scales[0];
      if (!qa.per_axis) {
        const float sa = qa.scales[0];
        // The product is taken before the division, as in every multiplier here; another order
        // could round differently and change output bytes. With scales 0.5 and 0.25 and output
        // scale 0.125 the multiplier is 1, so a sum of 40 with zero point 3 becomes 43.
        for (size_t j = 0; j < m.size(); ++j) m[j] = (sa * sb[j]) / sy;
      }
      const float m0 = (qa.scales[0] * sb0) / sy;
      uint8_t* region = sink + t * M * N;
      // The engines requantize as they go when one multiplier serves a
      // column or a row.
      if (packed && !(qa.per_axis && qb.per_axis)) {
        std::vector<float> row_mult;
        if (!qb.per_axis) {
          row_mult.assign(M, m0);
          if (qa.per_axis) {
            for (size_t i = 0; i < M; ++i) row_mult[i] = (sb0 * qa.scales[qa.index(i, ta)]) / sy;
          }
        }
        // A null column array selects the row multipliers. The sums argument of the call below is
        // empty because results go straight to region.
        const qgemm_native::Requantize rq{{region, M * N}, qb.per_axis ? m.data() : nullptr, row_mult.data(), zy,
                                          y_signed};
        qgemm_native::qgemm_packed(a_t, za, zb, packed->batches[tb], M, {}, kind, general_width(), &rq);
        return;
      }
      if (packed) {
        // No clearing is needed, as the packed engines store their sums rather than add to old
        // contents; the unpacked path below is handed zeros instead.
        acc.resize(M * N);
        qgemm_native::qgemm_packed(a_t, za, zb, packed->batches[tb], M, acc, kind, general_width());
      } else {
        acc.assign(M * N, 0);
        qgemm_native::qgemm(a_t, qb_op_batch(qb_op, tb, K, N), za, zb, M, K, N, acc);
      }
      // Each row reads its own N sums and writes its own N bytes, so rows can run in any order
      // without locking. 256 by 256 reaches the threshold exactly.
      general_for_if(uint64_t(M) * N >= kParallelRequantize, M, [&](size_t i) {
        const int32_t* row = acc.data() + i * N;
        uint8_t* dst = region + i * N;
        if (qa.per_axis) {
          const float sa = qa.scales[qa.index(i, ta)];
          if (qb.per_axis) {
            // One buffer a thread, not one allocation a row.
            thread_local std::vector<float> mi;
            mi.resize(N);
            for (size_t j = 0; j < N; ++j) mi[j] = (sb[j] * sa) / sy;
            // The buffer is non-null because N is above zero here, so the 0.0f is not used.
            requantize_row(row, mi.data(), 0.0f, zy, y_signed, N, dst);
          } else {
            requantize_row(row, nullptr, (sb0 * sa) / sy, zy, y_signed, N, dst);
          }
        } else {
          requantize_row(row, qb.per_axis ? m.data() : nullptr, m0, zy, y_signed, N, dst);
        }
      });
    });
  }
  // Runs after the last batch, when no worker reads the sums any more.
  put_back(std::move(acc));
  if (direct) return {};
  return write_dense_bytes(y, buffer);
}

}  // namespace tarnel_ep_cpu::kernels::qlinear_matmul
