#include "ep_cpu/kernels/matmul_nbits/int4_panels.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ep_cpu/kernels/matmul_nbits/panel_quant_isa.h"
#include "ep_cpu/kernels/matmul_nbits/panel_tasks.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

void panel_rows_scalar(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  const size_t bs = w.block_size, nb = w.n_blocks;
  for (size_t r = 0; r < j.rows; ++r) {
    const size_t row = j.row0 + r;
    for (size_t col = 0; col < j.panels * 16; ++col) {
      const size_t g = j.panel0 + col / 16, c = col % 16;
      float sum = j.first ? 0.0f : j.c[r * j.ldc + col];
      for (size_t b = j.b0; b < j.b1; ++b) {
        const uint8_t* blk = w.blocks + (g * nb + b) * w.block_bytes;
        const int8_t* act = a.codes + row * a.stride + b * bs;
        const int32_t z = w.zero_points != nullptr ? w.zero_points[(g * nb + b) * 16 + c] : 8;
        int32_t h = -z * a.sums[row * nb + b];
        for (size_t k = 0; k < bs; ++k) {
          if (w.code_bits == 2) {
            const uint8_t byte = blk[k / 16 * 64 + c * 4 + k % 4];
            h += int32_t{(byte >> (k % 16 / 4 * 2)) & 3} * act[k];
          } else {
            const uint8_t byte = blk[k / 8 * 64 + c * 4 + k % 4];
            h += int32_t{k % 8 < 4 ? byte & 15 : byte >> 4} * act[k];
          }
        }
        float ws;
        __builtin_memcpy(&ws, blk + bs * 2 * w.code_bits + c * 4, 4);
        sum = sum + (a.scales[row * nb + b] * ws) * static_cast<float>(h);
      }
      j.c[r * j.ldc + col] = sum;
    }
  }
}

bool int4_panels_apply(uint64_t block_size) {
  return block_size <= kMaxPanelBlock && have_avx2() && panels_allowed();
}

namespace {

using BlockQuantizer = size_t (*)(const float*, size_t, size_t, size_t, int8_t*, float*, int32_t*);

// The portable quantizer's codes and scale for one block, and the codes' sum.
void quantize_panel_block_portable(const float* x, size_t len, int8_t* codes, float* scale, int32_t* sum) {
  *scale = simd_quant::quantize_block_i8_portable(std::span<const float>(x, len), std::span<int8_t>(codes, len));
  int32_t s = 0;
  for (size_t i = 0; i < len; ++i) s += codes[i];
  *sum = s;
}

BlockQuantizer panel_block_quantizer() {
  if (use_avx512_quant()) return &avx512::quantize_panel_blocks;
  if (have_avx2()) return &avx2::quantize_panel_blocks;
  return nullptr;
}

}  // namespace

PanelActivation quantize_panel_activation(std::span<const float> a, uint64_t m, uint64_t k, uint64_t block_size,
                                          bool fold, bool own) {
  const uint64_t nb = (k + block_size - 1) / block_size, kp = nb * block_size;
  PanelActivation q{std::vector<int8_t>(m * kp), std::vector<float>(m * nb), std::vector<int32_t>(m * nb),
                    m, kp, nb, {}};
  fold = fold && block_size == 32 && have_avx2();
  if (fold) q.folded.resize(m * nb);
  q.folded_own = fold && own;
  const BlockQuantizer vector = panel_block_quantizer();
  auto row = [&](size_t r) {
    const float* x = a.data() + r * k;
    int8_t* codes = q.codes.data() + r * kp;
    float* scales = q.scales.data() + r * nb;
    int32_t* sums = q.sums.data() + r * nb;
    for (uint64_t b = 0; b < nb; ++b) {
      if (vector != nullptr) {
        b = vector(x, k, block_size, b, codes, scales, sums);
        if (b == nb) break;
      }
      const uint64_t start = b * block_size;
      quantize_panel_block_portable(x + start, std::min(k, start + block_size) - start, codes + start, scales + b,
                                    sums + b);
    }
    if (fold) avx2::fold_zero_point_terms(codes, nb, q.folded.data() + r * nb, own);
  };
  general_for_work(m, m * k * 64, row);
  return q;
}

PanelWeight panel_weight(const Int4Panels& w) {
  return {w.block(0, 0), w.zero_points ? w.zero_points->data() : nullptr, w.n_blocks, w.block_size, w.block_bytes(),
          w.code_bits};
}

namespace {

// Weight bytes the one-row calls of this process have read, in call order.
std::atomic<uint64_t> g_one_row_bytes{0};

// The weight bytes the caches likely hold from one call to the next: the
// last-level cache as the processor reports it, but no more than twice the
// second-level caches of all CPUs (a virtual machine may report the whole
// socket's last level, of which its CPUs own a part; Zen 5, 8 vCPUs: 508
// MiB). 0 when the sizes are unknown: then no weight counts as resident.
uint64_t resident_budget_bytes() {
  static const uint64_t bytes = [] {
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE), l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (l2 <= 0) return uint64_t{0};
    const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t l2s = 2 * cores * static_cast<uint64_t>(l2);
    return l3 > 0 ? std::min(l2s, static_cast<uint64_t>(l3)) : l2s;
  }();
  return bytes;
}

}  // namespace

// The one-row body's software prefetch keeps a weight streamed from memory
// ahead of the dot products, but when the codes still sit in the caches it
// only holds the cores' code streams back. Whether they do is told by the
// one-row weight bytes read since this weight's last call, its own included,
// against what the caches hold: one 4096 x 4096 weight called over and over
// stays within it, a chain of 16 such weights or a 1B-class decoder's do not.
PanelWeight one_row_weight(const Int4Panels& w) {
  PanelWeight pw = panel_weight(w);
  const uint64_t bytes = w.bytes.size();
  const uint64_t end = g_one_row_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const uint64_t mark = std::atomic_ref<uint64_t>(w.one_row_mark).exchange(end, std::memory_order_relaxed);
  pw.resident = mark != 0 && end - mark <= resident_budget_bytes();
  return pw;
}

void panel_rows(DotKernel tier, const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  switch (runnable_tier(tier)) {
    case DotKernel::Avx512Vnni: avx512vnni::panel_rows(w, a, j); return;
    case DotKernel::AvxVnni: avxvnni::panel_rows(w, a, j); return;
    case DotKernel::Avx2:
      if (have_avx512bw()) {
        avx512::panel_rows(w, a, j);
      } else {
        avx2::panel_rows(w, a, j);
      }
      return;
    case DotKernel::Scalar: panel_rows_scalar(w, a, j); return;
  }
}

namespace {

// Outputs [first, first + out.size()) of one activation row: the panels that
// lie wholly inside are written in place, a panel cut by either end through
// 16 values of scratch.
void one_row_piece(DotKernel tier, const PanelWeight& w, const PanelActs& a, size_t first, std::span<float> out) {
  if (out.empty()) return;
  const size_t end = first + out.size();
  const size_t lo = first / 16, hi = (end + 15) / 16;
  const size_t inner0 = (first + 15) / 16, inner1 = end / 16;
  auto run = [&](size_t p0, size_t panels, float* c) {
    panel_rows(tier, w, a, PanelJob{0, 1, p0, panels, 0, w.n_blocks, c, panels * 16, true});
  };
  auto partial = [&](size_t p) {
    alignas(64) float scratch[16];
    run(p, 1, scratch);
    for (size_t col = std::max(first, p * 16); col < std::min(end, p * 16 + 16); ++col) {
      out[col - first] = scratch[col - p * 16];
    }
  };
  if (lo < inner0) partial(lo);
  if (inner0 < inner1) run(inner0, inner1 - inner0, out.data() + (inner0 * 16 - first));
  if (hi - 1 >= inner1 && !(lo < inner0 && hi - 1 == lo)) partial(hi - 1);
}

// Tasks a thread of a several-row product, sixteen rather than four: one
// task late to start, or slowed by a neighbour on the shared machine, held
// the whole call back by a quarter of a thread's share. 4096 x 4096, block
// 32, eight threads, Zen 5, alternated pairs: AVX2 16 rows 0.41 -> 0.36 ms,
// 128 rows 2.79 -> 2.65 ms, 512 rows 11.1 -> 10.3 ms; AVX-512 VNNI 16 rows
// 0.25 -> 0.23 ms, 128 rows 1.94 -> 1.71 ms, 512 rows 7.8 -> 6.9 ms.
constexpr uint64_t kPanelTasksPerThread = 16;

// Blocks per pass of a panel tile over its row tiles: about 1024 k, so that
// two panels' worth of blocks (about 20 KB) stay in the first-level cache.
// A task of up to six rows (one tile on the 256-bit tiers, which then unpack
// nothing) over up to eight panels takes every block in one pass: each
// panel's blocks are then one stream, where passes of 1024 k broke it every
// 10 KB and the prefetchers started over (N x K, block 32, eight threads,
// two panels a task, old and new alternated in one process, one weight / a
// chain of 16: 4096 x 4096 AVX2 two rows 0.076 -> 0.066 / 0.149 -> 0.123
// ms, four rows 0.113 -> 0.104 / 0.190 -> 0.157, six 0.159 -> 0.145 / 0.241
// -> 0.205; AVX-VNNI four rows 0.098 -> 0.088 / 0.181 -> 0.150; AVX-512 VNNI
// 2% faster; 2048 x 14336 AVX2 four rows 0.215 -> 0.189 / 0.290 -> 0.259).
// One thread over all 256 panels took four and six rows of a chain 15-48%
// slower so, and from eight rows the 256-bit tiers unpack a pass's codes,
// where one pass measured level or slower.
constexpr uint64_t kOnePassRows = 6, kOnePassPanels = 8;

uint64_t blocks_per_pass(const PanelWeight& w, uint64_t rows, uint64_t panels) {
  if (rows <= kOnePassRows && panels <= kOnePassPanels) return w.n_blocks;
  return std::max<uint64_t>(1, 1024 / w.block_size);
}

}  // namespace

void panel_block(DotKernel tier, const PanelWeight& w, const PanelActs& a, uint64_t r0, uint64_t rows, uint64_t p0,
                 uint64_t np, std::span<float> out, uint64_t n) {
  const uint64_t pass = blocks_per_pass(w, rows, np);
  through_panel_sums(r0, rows, p0, np, out.data(), n, [&](float* c, uint64_t ldc) {
    for (uint64_t b0 = 0; b0 < w.n_blocks; b0 += pass) {
      const PanelJob j{r0, rows, p0, np, b0, std::min<uint64_t>(w.n_blocks, b0 + pass), c, ldc, b0 == 0};
      panel_rows(tier, w, a, j);
    }
  });
}

void int4_panel_matmul(std::span<const float> a, const Int4Panels& w, std::span<float> out, uint64_t m, uint64_t k,
                       uint64_t n, DotKernel tier) {
  if (n == 0 || k == 0) tarnel_ir::fault("chunk_size must not be zero");
  if (a.size() < m * k || out.size() < m * n) tarnel_ir::fault("activation or output shorter than M rows");
  // Only the AVX2 tile of several rows reads the zero-point terms.
  const bool fold = m > 1 && runnable_tier(tier) == DotKernel::Avx2 && !have_avx512bw();
  const PanelActivation act = quantize_panel_activation(a, m, k, w.block_size, fold, w.zero_points.has_value());
  const PanelWeight pw = m == 1 ? one_row_weight(w) : panel_weight(w);
  const PanelActs pa = act.view();
  if (m == 1) {
    const RowDispatch d{DispatchOrder::AllowThenSplit, act.padded, true, 0};
    parallel_output_rows_repeated(out.first(n), d,
                                  [&](size_t first, std::span<float> part) { one_row_piece(tier, pw, pa, first, part); });
    return;
  }
  for_panel_tasks(m, w.panels, 128, [&](uint64_t r0, uint64_t rows, uint64_t p0, uint64_t np) {
    panel_block(tier, pw, pa, r0, rows, p0, np, out, n);
  }, 1, kPanelTasksPerThread);
}

void int4_panel_row_group(std::span<const float> a, std::span<const PanelRowProduct> products, uint64_t k,
                          DotKernel tier) {
  if (products.empty()) return;
  if (k == 0 || a.size() < k) tarnel_ir::fault("activation shorter than one row");
  const uint64_t block_size = products[0].w->block_size;
  size_t total = 0;
  for (const PanelRowProduct& p : products) {
    if (p.w->block_size != block_size) tarnel_ir::fault("row group of differing block sizes");
    total += p.out.size();
  }
  if (total == 0) return;
  const PanelActivation act = quantize_panel_activation(a, 1, k, block_size);
  const PanelActs pa = act.view();
  std::vector<PanelWeight> weights;
  weights.reserve(products.size());
  for (const PanelRowProduct& p : products) weights.push_back(one_row_weight(*p.w));
  // The dispatch splits one span of rows; its pieces are mapped back onto
  // each weight's own outputs, so the span is only a ruler and never touched.
  thread_local std::vector<float> ruler;
  if (ruler.size() < total) ruler.resize(total);
  const RowDispatch d{DispatchOrder::AllowThenSplit, act.padded, true, 0};
  parallel_output_rows_repeated(std::span<float>(ruler).first(total), d, [&](size_t first, std::span<float> part) {
    const size_t end = first + part.size();
    size_t offset = 0;
    for (size_t i = 0; i < products.size(); ++i) {
      const PanelRowProduct& p = products[i];
      const size_t lo = std::max(first, offset), hi = std::min(end, offset + p.out.size());
      if (lo < hi) one_row_piece(tier, weights[i], pa, lo - offset, p.out.subspan(lo - offset, hi - lo));
      offset += p.out.size();
      if (offset >= end) break;
    }
  });
}

void int4_panel_rows_group(std::span<const float> a, uint64_t m, std::span<const PanelRowProduct> products,
                           uint64_t k, DotKernel tier) {
  if (products.empty() || m == 0) return;
  if (k == 0 || a.size() < m * k) tarnel_ir::fault("activation shorter than M rows");
  const uint64_t block_size = products[0].w->block_size;
  // The terms suit one kind of weight: zero point 8 where any product has
  // it, else zero points of their own.
  bool own = true;
  uint64_t total = 0;
  std::vector<PanelWeight> weights;
  std::vector<uint64_t> first_panel;
  weights.reserve(products.size());
  first_panel.reserve(products.size());
  for (const PanelRowProduct& p : products) {
    if (p.w->block_size != block_size) tarnel_ir::fault("row group of differing block sizes");
    if (p.out.size() % m != 0) tarnel_ir::fault("output not M rows");
    own = own && p.w->zero_points;
    weights.push_back(panel_weight(*p.w));
    first_panel.push_back(total);
    // Each product starts on an even panel, so the tasks' pairs of panels
    // stay pairs within every product.
    total += p.w->panels + p.w->panels % 2;
  }
  const bool fold = runnable_tier(tier) == DotKernel::Avx2 && !have_avx512bw();
  const PanelActivation act = quantize_panel_activation(a, m, k, block_size, fold, own);
  const PanelActs pa = act.view();
  // One loop over every product's panels: a loop each left the threads idle
  // at each loop's end, and the narrow products (k and v beside q) made too
  // few tasks to share out evenly (a 1B-class decoder's q, k and v, 128
  // rows, AVX2, eight threads, five alternated pairs: 1.30 -> 1.15 ms
  // median).
  for_panel_tasks(m, total, 128, [&](uint64_t r0, uint64_t rows, uint64_t p0, uint64_t np) {
    for (size_t s = 0; s < products.size(); ++s) {
      const uint64_t lo = std::max(p0, first_panel[s]);
      const uint64_t hi = std::min(p0 + np, first_panel[s] + products[s].w->panels);
      if (lo >= hi) continue;
      const uint64_t n = products[s].out.size() / m;
      panel_block(tier, weights[s], pa, r0, rows, lo - first_panel[s], hi - lo, products[s].out, n);
    }
  }, 1, kPanelTasksPerThread);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
