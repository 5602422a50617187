/*
 * Runs routed rows through their experts' feed-forward networks and adds the weighted results back
 * into the original rows. One index i means the same assignment in the plan's row, expert and
 * weight arrays and in the packed buffers, and segments are ranges of that index belonging to one
 * expert. run_moe_grouped takes all segments through one stage at a time, while run_moe_per_expert
 * takes one segment through all stages using run_expert_grouped. use_grouped_driver picks between
 * them from the largest segment's work. Both drivers share the same projection, activation and
 * gate routines.
 */
#include "ep_cpu/kernels/moe/expert_ffn.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/backend.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/gemm_bt.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/half_gemv.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/env_vars.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::moe {

namespace {

// Row loops below this many values cost more to hand out than they save.
constexpr uint64_t kParallelRowValues = 16384;

// Branching on the sign keeps the argument of exp at or below zero, so it cannot overflow. At z =
// 100 the second form would compute infinity / infinity, which is NaN; the first gives 1.
float sigmoid(float z) {
  if (z >= 0.0f) {
    const float e = std::exp(-z);
    return 1.0f / (e + 1.0f);
  }
  const float e = std::exp(z);
  return e / (e + 1.0f);
}

// The tanh form of GELU, computed in double and rounded once at the end. Negative infinity is
// handled first because (tanh + 1) * x would become 0 * -infinity, which is NaN.
float gelu(float x) {
  if (x == -std::numeric_limits<float>::infinity()) return 0.0f;
  const double d = x;
  const double t = std::tanh((((d * 0.044715) * d) * d + d) * 0.7978845608028654);
  return static_cast<float>((t + 1.0) * (d * 0.5));
}

// A wrapped product could look small and pick the serial path, so overflow sticks at the maximum.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Experts lie back to back, so expert e starts at e * block: with 32 values per block, expert 3
// covers 96 to 127. The overloads for optional stacks keep an absent one absent.
std::span<const float> expert_slice(std::span<const float> stacked, uint64_t expert, uint64_t block) {
  return stacked.subspan(expert * block, block);
}

OptionalWeights expert_slice(OptionalWeights stacked, uint64_t expert, uint64_t block) {
  if (!stacked) return std::nullopt;
  return expert_slice(*stacked, expert, block);
}

ExpertWeights expert_slice(const ExpertWeights& stacked, uint64_t expert, uint64_t block) {
  return stacked.slice(expert * block, block);
}

OptionalExpertWeights expert_slice(const OptionalExpertWeights& stacked, uint64_t expert, uint64_t block) {
  if (!stacked) return std::nullopt;
  return expert_slice(*stacked, expert, block);
}

// One projection C[M, N] = A[M, K] . W^T over an expert's [N, K] weights.
// Blocks of several rows go to the packed transposed-right engine, which
// reads each weight column panel once for all rows; gemm_bt's row blocks
// would stream the whole expert (tens of megabytes) once per block. A single
// row stays on gemm_bt's column split. Every driver projects through here,
// so they keep agreeing bit for bit.
// A half weight is read in place: a single row through the half GEMV, blocks
// of rows through the packed engine's half form (the f32 engine's bits on the
// widened weight); without the vector engine the expert's slice is widened
// for this product only.
Result<void> project(std::span<const float> a, const ExpertWeights& w, std::span<float> c, uint64_t M, uint64_t K,
                     uint64_t N) {
  const bool simd = CpuBackend::auto_detect() == CpuBackend::Simd;
  if (w.is_half()) {
    // Bounds the weights to exactly one expert's N * K values, since the widening below sizes its
    // buffer from this span.
    const std::span<const uint16_t> bits = w.half.first(N * K);
    if (M == 1) {
      half_gemv::gemv_half_nk(w.type, a.first(K), bits, c.first(N), K, N);
      return {};
    }
    if (M >= 2 && K >= 1 && N >= 1 && simd) {
      matmul::x86_sgemm::sgemm_simd_nt_packed_half(w.type, a, bits, c, M, K, N);
      return {};
    }
    std::vector<float> wide(bits.size());
    half_gemm::widen_contiguous(w.type, bits, wide);
    return matmul::gemm_bt(a, wide, c, M, K, N);
  }
  // Zero-sized products fail these guards and go to gemm_bt, as do single rows.
  if (M >= 2 && K >= 1 && N >= 1 && simd) {
    matmul::x86_sgemm::sgemm_simd_nt_packed(a, w.f32, c, M, K, N);
    return {};
  }
  return matmul::gemm_bt(a, w.f32, c, M, K, N);
}

// The bias stays stacked over all experts here, unlike in linear_grouped, which expects one
// already cut to its expert. An absent bias reads as zero.
float bias_at(OptionalWeights b, uint64_t expert, uint64_t width, uint64_t j) {
  return b ? (*b)[expert * width + j] : 0.0f;
}

}  // namespace

// Offset and count are in values, not bytes. Only the span in use is narrowed; the type is carried
// along by the copy.
ExpertWeights ExpertWeights::slice(uint64_t offset, uint64_t count) const {
  ExpertWeights w = *this;
  if (is_half()) {
    w.half = half.subspan(offset, count);
  } else {
    w.f32 = f32.subspan(offset, count);
  }
  return w;
}

// Swiglu with fusion 0 selects SeparateGate whatever has_fc3 says, and both drivers then
// dereference the fc3 weights, so callers must supply them. Silu is gated only when fc3 is
// present.
NetworkForm network_form(const MoeAttributes& attrs, bool has_fc3) {
  if (attrs.activation == MoeActivation::Swiglu) {
    return attrs.swiglu_fusion == 0 ? NetworkForm::SeparateGate : NetworkForm::FusedGate;
  }
  if (attrs.activation == MoeActivation::Silu && has_fc3) return NetworkForm::SeparateGate;
  return NetworkForm::Plain;
}

// Swiglu passes through unchanged because its gating needs two inputs and is done by gated.
float activate(MoeActivation activation, float x) {
  switch (activation) {
    case MoeActivation::Relu:
      return x > 0.0f ? x : 0.0f;
    case MoeActivation::Gelu:
      return gelu(x);
    case MoeActivation::Silu:
      return x * sigmoid(x);
    case MoeActivation::Swiglu:
    case MoeActivation::Identity:
      break;
  }
  return x;
}

// The gate is capped only from above, the linear part on both sides. With limit 7, alpha 1 and
// beta 1, gate 10 becomes 7 and lin -9 becomes -7, giving (-7 + 1) * (sigmoid(7) * 7), about
// -41.96. An infinite limit clamps nothing.
float gated(float gate, float lin, const MoeAttributes& attrs) {
  const float limit = attrs.swiglu_limit;
  const float g = gate < limit ? gate : limit;
  const float s = sigmoid(g * attrs.activation_alpha);
  const float l = lin < -limit ? -limit : (lin > limit ? limit : lin);
  return (l + attrs.activation_beta) * (s * g);
}

// Projects rows that all belong to one expert, so the weights and the bias must already be that
// expert's slice; the same bias is added to each row.
Result<std::vector<float>> linear_grouped(std::span<const float> x, uint64_t rows, const ExpertWeights& w,
                                          OptionalWeights bias, uint64_t n_out, uint64_t k_in) {
  std::vector<float> y(rows * n_out, 0.0f);
  TARNEL_TRY(project(x.first(rows * k_in), w.slice(0, n_out * k_in), y, rows, k_in, n_out));
  if (bias && n_out != 0) {
    // A bias shorter than the output width leaves the remaining outputs without one.
    const uint64_t n = std::min<uint64_t>(n_out, bias->size());
    for (uint64_t r = 0; r < rows; ++r) {
      float* row = y.data() + r * n_out;
      for (uint64_t j = 0; j < n; ++j) row[j] = (*bias)[j] + row[j];
    }
  }
  return y;
}

// One product per segment over weights still stacked by expert. A segment with start 5 and count 3
// at k_in 4 reads floats 20 to 31 and, at n_out 8, writes 40 to 63. No bias is added here;
// run_moe_grouped adds it per row later, looking up the row's expert.
Result<void> grouped_linear(std::span<const float> x, std::span<const ExpertSegment> segments,
                            const ExpertWeights& w, uint64_t n_out, uint64_t k_in, std::span<float> y) {
  for (const ExpertSegment& s : segments) {
    TARNEL_TRY(project(x.subspan(s.start * k_in, s.count * k_in), expert_slice(w, s.expert, n_out * k_in),
                       y.subspan(s.start * n_out, s.count * n_out), s.count, k_in, n_out));
  }
  return {};
}

Result<std::vector<float>> run_expert_grouped(std::span<const float> x, uint64_t rows, const ExpertWeights& w1,
                                              OptionalWeights b1, const ExpertWeights& w2, OptionalWeights b2,
                                              const OptionalExpertWeights& w3, OptionalWeights b3, uint64_t fc1_size,
                                              uint64_t hidden, uint64_t inter, const MoeAttributes& attrs) {
  std::vector<float> h = TARNEL_TRY(linear_grouped(x, rows, w1, b1, fc1_size, hidden));
  switch (network_form(attrs, w3.has_value())) {
    case NetworkForm::SeparateGate: {
      std::vector<float> a = TARNEL_TRY(linear_grouped(x, rows, *w3, b3, inter, hidden));
      // One index serves both buffers, so rows line up only when fc1_size equals inter.
      for (size_t i = 0; i < rows * inter; ++i) h[i] = gated(h[i], a[i], attrs);
      break;
    }
    case NetworkForm::FusedGate: {
      // Written in place: output j of a row reads positions >= j only.
      const bool interleaved = attrs.swiglu_fusion == 1;
      // Rows must go in ascending order on one thread. With inter 4 and fc1_size 8, row 1 reads 8
      // to 15 and writes 4 to 7, which row 0 has already consumed. This relies on fc1_size being
      // at least 2 * inter.
      for (uint64_t r = 0; r < rows; ++r) {
        const float* src = h.data() + r * fc1_size;
        float* dst = h.data() + r * inter;
        for (uint64_t j = 0; j < inter; ++j) {
          const float g = interleaved ? src[2 * j] : src[j];
          const float l = interleaved ? src[2 * j + 1] : src[j + inter];
          dst[j] = gated(g, l, attrs);
        }
      }
      // Drops the stale tail so that h holds exactly the rows * inter values fc2 reads.
      h.resize(rows * inter);
      break;
    }
    case NetworkForm::Plain:
      for (float& v : h) v = activate(attrs.activation, v);
      break;
  }
  return linear_grouped(h, rows, w2, b2, hidden, inter);
}

// Each stage finishes for all experts before the next begins, and each buffer is released after
// its last reader to hold down peak memory. Rows with no assignment stay zero.
Result<std::vector<float>> run_moe_grouped(const RoutingPlan& plan, std::span<const float> x, const ExpertWeights& w1,
                                           OptionalWeights b1, const ExpertWeights& w2, OptionalWeights b2,
                                           const OptionalExpertWeights& w3, OptionalWeights b3, uint64_t fc1_size,
                                           uint64_t hidden, uint64_t inter, const MoeAttributes& attrs) {
  const uint64_t a = plan.assignment_row.size();
  std::vector<float> out(plan.num_rows * hidden, 0.0f);
  if (a == 0 || hidden == 0) return out;

  // The packed intermediates are written in full before they are read (the
  // segments tile every row), so they start uninitialized, on huge pages.
  using Packed = AlignedBuffer<float>;
  constexpr Packed::Init kUninit = Packed::Init::Uninit;
  Packed xs(a * hidden, kUninit);
  // A row routed to several experts is copied once per assignment, so each segment becomes one
  // contiguous block: 3 rows with 2 experts each make 6 packed rows.
  for_each_row(xs.span(), hidden, [&](uint64_t i, std::span<float> row) {
    const float* src = x.data() + uint64_t{plan.assignment_row[i]} * hidden;
    std::copy(src, src + hidden, row.begin());
  });
  Packed f1(a * fc1_size, kUninit);
  TARNEL_TRY(grouped_linear(xs.span(), plan.segments, w1, fc1_size, hidden, f1.span()));

  const NetworkForm form = network_form(attrs, w3.has_value());
  Packed f3;
  if (form == NetworkForm::SeparateGate) {
    f3 = Packed(a * inter, kUninit);
    TARNEL_TRY(grouped_linear(xs.span(), plan.segments, *w3, inter, hidden, f3.span()));
  }
  // fc3 also reads the packed input, so it cannot be released before this point.
  xs = Packed();

  Packed act;
  switch (form) {
    case NetworkForm::Plain:
      for_each_row(f1.span(), fc1_size, [&](uint64_t row, std::span<float> v) {
        const uint64_t e = plan.assignment_expert[row];
        // Adding the bias here saves a separate pass over the buffer; it must come before the
        // activation.
        for (uint64_t j = 0; j < fc1_size; ++j) v[j] = activate(attrs.activation, v[j] + bias_at(b1, e, fc1_size, j));
      });
      // No copy is made, so rows keep the width fc1_size, while fc2 steps through them by inter;
      // the plain form needs the two to be equal.
      act = std::move(f1);
      break;
    case NetworkForm::SeparateGate:
      act = Packed(a * inter, kUninit);
      for_each_row(act.span(), inter, [&](uint64_t row, std::span<float> v) {
        const uint64_t e = plan.assignment_expert[row];
        const float* g = f1.data() + row * fc1_size;
        const float* l = f3.data() + row * inter;
        for (uint64_t j = 0; j < inter; ++j) {
          v[j] = gated(g[j] + bias_at(b1, e, fc1_size, j), l[j] + bias_at(b3, e, inter, j), attrs);
        }
      });
      break;
    case NetworkForm::FusedGate: {
      act = Packed(a * inter, kUninit);
      const bool interleaved = attrs.swiglu_fusion == 1;
      for_each_row(act.span(), inter, [&](uint64_t row, std::span<float> v) {
        const uint64_t e = plan.assignment_expert[row];
        const float* f = f1.data() + row * fc1_size;
        for (uint64_t j = 0; j < inter; ++j) {
          // For j = 2 the interleaved layout pairs positions 4 and 5; the split layout with inter
          // = 4 pairs 2 and 6. The bias is indexed by the same fc1 positions, so it stays with its
          // output.
          const uint64_t gp = interleaved ? 2 * j : j;
          const uint64_t lp = interleaved ? 2 * j + 1 : j + inter;
          v[j] = gated(f[gp] + bias_at(b1, e, fc1_size, gp), f[lp] + bias_at(b1, e, fc1_size, lp), attrs);
        }
      });
      break;
    }
  }
  f1 = Packed();
  f3 = Packed();

  Packed f2(a * hidden, kUninit);
  TARNEL_TRY(grouped_linear(act.span(), plan.segments, w2, hidden, inter, f2.span()));
  act = Packed();

  const uint64_t k = plan.top_k;
  // Collecting by output row rather than by assignment gives each row a single writer, so threads
  // need no locking. Slots are added in ascending j, which fixes the rounding of the sum.
  for_each_row(out, hidden, [&](uint64_t r, std::span<float> o) {
    for (uint64_t j = 0; j < k; ++j) {
      const int32_t s = plan.row_slots[r * k + j];
      // A negative slot marks a place with no assignment.
      if (s < 0) continue;
      const float w = plan.assignment_weight[s];
      const uint64_t e = plan.assignment_expert[s];
      const float* y = f2.data() + uint64_t(s) * hidden;
      for (uint64_t c = 0; c < hidden; ++c) {
        // The bias belongs to the expert's output and is therefore added before the routing
        // weight: y = 2, bias 1 and weight 0.25 contribute 0.75.
        const float term = (b2 ? y[c] + (*b2)[e * hidden + c] : y[c]) * w;
        o[c] = term + o[c];
      }
    }
  });
  return out;
}

// Segments run one after another, each with its own short-lived buffers, so any parallelism comes
// from inside the products. Stacked weights and biases are cut to the segment's expert before the
// call.
Result<std::vector<float>> run_moe_per_expert(const RoutingPlan& plan, std::span<const float> x,
                                              const ExpertWeights& w1, OptionalWeights b1, const ExpertWeights& w2,
                                              OptionalWeights b2, const OptionalExpertWeights& w3, OptionalWeights b3,
                                              uint64_t fc1_size, uint64_t hidden, uint64_t inter,
                                              const MoeAttributes& attrs) {
  std::vector<float> out(plan.num_rows * hidden, 0.0f);
  if (hidden == 0 || plan.assignment_row.empty()) return out;
  for (const ExpertSegment& s : plan.segments) {
    std::vector<float> xs(s.count * hidden);
    for (uint64_t i = 0; i < s.count; ++i) {
      const float* src = x.data() + uint64_t{plan.assignment_row[s.start + i]} * hidden;
      std::copy(src, src + hidden, xs.begin() + static_cast<ptrdiff_t>(i * hidden));
    }
    const uint64_t e = s.expert;
    std::vector<float> y = TARNEL_TRY(run_expert_grouped(xs, s.count, expert_slice(w1, e, fc1_size * hidden),
                                         expert_slice(b1, e, fc1_size), expert_slice(w2, e, hidden * inter),
                                         expert_slice(b2, e, hidden), expert_slice(w3, e, inter * hidden),
                                         expert_slice(b3, e, inter), fc1_size, hidden, inter, attrs));
    // Results are accumulated, not stored, because a row can appear in several segments. The plain
    // sum is sound only while segments run serially.
    for (uint64_t i = 0; i < s.count; ++i) {
      float* o = out.data() + uint64_t{plan.assignment_row[s.start + i]} * hidden;
      const float w = plan.assignment_weight[s.start + i];
      const float* yr = y.data() + i * hidden;
      for (uint64_t c = 0; c < hidden; ++c) o[c] = yr[c] * w + o[c];
    }
  }
  return out;
}

uint64_t grouped_min_work() {
  return tarnel_ir::env::number_or_fallback(tarnel_ir::env::kMoeGroupedMinWork);
}

// An empty plan takes the grouped driver, and a single worker the per-expert one. Otherwise the
// largest segment decides: 16 rows, hidden 512, fc1_size and inter 1024 each give 16 * 512 * 2048
// = 16777216, compared with the configured minimum.
bool use_grouped_driver(std::span<const ExpertSegment> segments, uint64_t fc1_size, uint64_t hidden, uint64_t inter) {
  if (segments.empty()) return true;
  if (general_width() < 2) return false;
  uint64_t m = 0;
  for (const ExpertSegment& s : segments) m = std::max(m, s.count);
  // An unsigned sum smaller than one of its terms has wrapped, so it is replaced by the maximum.
  const uint64_t width = fc1_size + inter < fc1_size ? std::numeric_limits<uint64_t>::max() : fc1_size + inter;
  const uint64_t work = saturating_mul(saturating_mul(m, hidden), width);
  return work >= grouped_min_work();
}

// The callback may run on several threads at once, in no fixed order between tasks, so it must
// write only to its own row. Values after the last whole row are not visited.
void for_each_row(std::span<float> buffer, uint64_t width, const std::function<void(uint64_t, std::span<float>)>& op) {
  if (width == 0) return;
  const uint64_t rows = buffer.size() / width;
  uint64_t parts = 1;
  // The threshold counts values, not rows: 32 rows of width 512 reach 16384 and are split, 31 are
  // not.
  if (rows >= 2 && saturating_mul(rows, width) >= kParallelRowValues) parts = std::min<uint64_t>(rows, general_width());
  if (parts < 2) {
    for (uint64_t r = 0; r < rows; ++r) op(r, buffer.subspan(r * width, width));
    return;
  }
  // Rounding up can leave fewer tasks than parts: 9 rows over 8 parts give 2 rows per task and 5
  // tasks, the last holding one row. The min below keeps that last task inside the buffer.
  const uint64_t per_task = std::max<uint64_t>(1, (rows + parts - 1) / parts);
  const uint64_t tasks = (rows + per_task - 1) / per_task;
  general_for(tasks, [&](size_t t) {
    const uint64_t end = std::min(rows, (t + 1) * per_task);
    for (uint64_t r = t * per_task; r < end; ++r) op(r, buffer.subspan(r * width, width));
  });
}

}  // namespace tarnel_ep_cpu::kernels::moe
