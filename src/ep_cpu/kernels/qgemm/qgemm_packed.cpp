/*
 * Packs B once into signed 16-column panels with their column sums, then multiplies the rows of A
 * by it on a chosen engine. pack_b comes first, and its result can serve many calls of
 * qgemm_packed. Each such call copies A as unsigned bytes, builds the row sums and zero-point
 * terms, and cuts the output into ranges of rows and panels. The tasks share those arrays
 * read-only and write separate parts of the output, so they need no locking. scalar_task shows in
 * plain loops the sum and correction an engine has to compute.
 */
#include "ep_cpu/kernels/qgemm/qgemm_packed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/qgemm/qgemm_common.h"
#include "ep_cpu/kernels/qgemm/qgemm_packed_isa.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"

namespace tarnel_ep_cpu::kernels::qgemm_native {

namespace {

using common::kParallelWork;
using common::require;

using common::round_up;

// Moves a value to unsigned, where products and differences wrap modulo 2^32 and are not undefined
// on overflow.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// Where byte k of row i of A lies when A is in tiles: 16 rows by 64 bytes,
// contiguous, a block of 16 rows' tiles in k order.
size_t tile_offset(size_t i, size_t k, size_t kp) {
  // For i = 17, k = 70, kp = 128: row block 1 skips two tiles and k / 64 one more, then row 1 and
  // byte 6 give 3 * 1024 + 64 + 6 = 3142.
  return (i / 16 * (kp / 64) + k / 64) * 1024 + i % 16 * 64 + k % 64;
}

uint8_t a_at(const PackedTask& t, size_t i, size_t k) {
  return t.a_tiles ? t.a[tile_offset(i, k, t.kp)] : t.a[i * t.lda + k];
}

// The oracle: the task's sums one product at a time.
void scalar_task(const PackedTask& t) {
  for (size_t i = t.r0; i < t.r1; ++i) {
    // The last panel is padded to 16 columns, so the end is cut at n to keep the padding out of
    // the output.
    for (size_t j = t.p0 * 16; j < std::min(t.n, t.p1 * 16); ++j) {
      const int8_t* panel = t.b + j / 16 * t.kp * 16 + j % 16 * 4;
      uint32_t dot = 0;
      // Runs over whole groups of four, possibly past K; the bytes there are zero in A and B and
      // add nothing.
      for (size_t q = 0; q < t.quads; ++q)
        for (size_t e = 0; e < 4; ++e)
          dot += u(int32_t{a_at(t, i, 4 * q + e)} * int32_t{panel[q * 64 + e]});
      // Takes both zero points out after the fact. With K = 1, a = 3, za = 1, b = 5, zb = 2: dot
      // is 15, minus 2 * 3 is 9, minus 1 * (5 - 2) is 6, which equals (3 - 1) * (5 - 2).
      const int32_t v =
          static_cast<int32_t>(dot - u(t.col_zp[j]) * u(t.row_sum[i]) - u(t.row_zp[i]) * u(t.col_term[j]));
      if (t.y) {
        t.y[i * t.ldo + j] = requantize_value(v, t.col_mult ? t.col_mult[j] : t.row_mult[i], t.zy, t.y_signed);
      } else {
        t.out[i * t.ldo + j] = v;
      }
    }
  }
}

// avx2::flip_row a byte at a time, for processors without AVX2.
uint32_t flip_row(const uint8_t* src, size_t K, uint8_t flip, uint8_t* dst, size_t chunk_stride, size_t length) {
  // Sums the bytes as stored, after the flip. Padding is written as plain 0 and not as flip, so it
  // changes neither this sum nor a dot product; with K = 0 src is never read.
  uint32_t s = 0;
  for (size_t k = 0; k < length; ++k) {
    const uint8_t v = k < K ? src[k] ^ flip : 0;
    dst[k / 64 * chunk_stride + k % 64] = v;
    s += v;
  }
  return s;
}

using TaskFn = void (*)(const PackedTask&);

TaskFn task_of(Engine e) {
  switch (e) {
    case Engine::Avx2: return avx2::packed_task;
    case Engine::AvxVnni: return avxvnni::packed_task;
    case Engine::Avx512Vnni: return avx512vnni::packed_task;
    case Engine::Amx: return amx::packed_task;
    case Engine::Scalar: break;
  }
  return scalar_task;
}

// Rows and panels of one block of the engine: a task holds whole blocks.
size_t row_quantum(Engine e) { return e == Engine::Amx ? 32 : 4; }
// The Amx block spans two panels, so only the last task can end in a lone one.
size_t panel_quantum(Engine e) { return e == Engine::Amx ? 2 : 4; }

}  // namespace

PackedB pack_b(QuantOperand b, size_t K, size_t N) {
  require(b.data.size(), checked_mul(K, N), "B");
  PackedB p;
  p.k = K;
  p.n = N;
  p.kp = round_up(K, 64);
  p.panels = ceil_div(N, 16);
  p.is_signed = b.is_signed;
  // The zero fill is what pads k from K to kp and the columns past N; the loops below never write
  // those bytes.
  p.data = AlignedBuffer<int8_t>(checked_mul(p.panels * 16, p.kp), AlignedBuffer<int8_t>::Init::Zero);
  p.col_sums.assign(p.panels * 16, 0);
  // For an unsigned byte, flipping the top bit and reading the result as signed subtracts 128: 200
  // (0xC8) becomes 0x48 = 72, and 0 becomes -128.
  const uint8_t flip = b.is_signed ? 0 : 0x80;
  general_for_if(work_of(K, N, 1) >= kParallelWork, p.panels, [&](size_t panel) {
    int8_t* dst = p.data.data() + panel * p.kp * 16;
    const size_t c0 = panel * 16, cols = std::min<size_t>(16, N - c0);
    int32_t sums[16] = {};
    for (size_t k = 0; k < K; ++k) {
      const uint8_t* src = b.data.data() + k * N + c0;
      int8_t* row = dst + k / 4 * 64 + k % 4;
      for (size_t j = 0; j < cols; ++j) {
        const int8_t v = static_cast<int8_t>(src[j] ^ flip);
        row[4 * j] = v;
        sums[j] += v;
      }
    }
    // Each panel writes only its own 16 entries, so the parallel bodies never touch the same sum.
    std::copy(sums, sums + 16, p.col_sums.begin() + c0);
  });
  return p;
}

bool engine_available(Engine e) {
  switch (e) {
    case Engine::Scalar: return true;
    case Engine::Avx2: return has_isa(IsaTier::Avx2);
    case Engine::AvxVnni: return has_isa(IsaTier::AvxVnni);
    case Engine::Avx512Vnni: return has_isa(IsaTier::Avx512Vnni);
    case Engine::Amx: return has_isa(IsaTier::Amx);
  }
  return false;
}

std::optional<Engine> choose_engine(size_t M) {
  // Tested on the first call only and then kept; C++ makes this initialisation safe when threads
  // race to it.
  static const bool amx = engine_available(Engine::Amx), v512 = engine_available(Engine::Avx512Vnni),
                    v256 = engine_available(Engine::AvxVnni), avx2 = engine_available(Engine::Avx2);
  if (amx && M >= kAmxRows) return Engine::Amx;
  if (v512) return Engine::Avx512Vnni;
  if (v256) return Engine::AvxVnni;
  if (avx2) return Engine::Avx2;
  return std::nullopt;
}

uint8_t requantize_value(int32_t acc, float m, int32_t zy, bool y_signed) {
  // nearbyint follows the current rounding mode, by default ties to even, so 2.5 gives 2. NaN and
  // values beyond the 64-bit range are sorted out next, because casting them to int64_t is
  // undefined.
  const float v = std::nearbyint(static_cast<float>(acc) * m);
  int64_t q = 0;
  if (v != v) {
    q = 0;
  } else if (v >= 9.2233720368547758e18f) {
    q = std::numeric_limits<int64_t>::max();
  } else if (v <= -9.2233720368547758e18f) {
    q = std::numeric_limits<int64_t>::min();
  } else {
    q = static_cast<int64_t>(v);
  }
  int64_t s = 0;
  if (__builtin_add_overflow(q, int64_t{zy}, &s)) {
    // The addition overflows only when q and zy have the same sign, so the sign of q tells which
    // end to saturate to.
    s = q > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  const int64_t lo = y_signed ? -128 : 0, hi = y_signed ? 127 : 255;
  // The stored byte: two's complement for Int8.
  return static_cast<uint8_t>(static_cast<uint64_t>(std::clamp(s, lo, hi)) & 0xFF);
}

// Lays out A, derives the correction terms, then plans and runs the tasks. The row sums and column
// terms must be complete before a task starts, as each engine reads them for its final values.
void qgemm_packed(QuantOperand a, std::span<const int32_t> za, std::span<const int32_t> zb, const PackedB& b,
                  size_t M, std::span<int32_t> out, Engine engine, size_t threads, const Requantize* requantize) {
  if (M == 0) return;
  const size_t K = b.k, N = b.n;
  require(a.data.size(), checked_mul(M, K), "A");
  require(za.size(), M, "za");
  require(zb.size(), N, "zb");
  if (requantize) {
    require(requantize->y.size(), checked_mul(M, N), "y");
  } else {
    require(out.size(), checked_mul(M, N), "out");
  }
  // A as unsigned bytes, rows padded to kp (and to whole blocks of rows),
  // with its row sums and moved zero points.
  const size_t rq = row_quantum(engine), rows = round_up(M, rq);
  const bool tiles = engine == Engine::Amx;
  const size_t lda = b.kp;
  // The scratch is counted in floats, so the byte count is divided and rounded up: 4 rows of 64
  // bytes take 64 floats.
  ScratchLease lease(ScratchSlot::PackedA, ceil_div(checked_mul(rows, lda), sizeof(float)));
  uint8_t* const pa = reinterpret_cast<uint8_t*>(lease.data());
  static const bool avx2 = has_isa(IsaTier::Avx2);
  std::vector<int32_t> row_sum(M), row_zp(M);
  // For a signed A the flip adds 128: -3 (0xFD) becomes 0x7D = 125. row_zp below moves by the same
  // 128, so a - za is unchanged.
  const uint8_t flip = a.is_signed ? 0x80 : 0;
  const bool parallel = threads >= 2 && work_of(M, K, N) >= kParallelWork;
  // A row's 64-byte chunks lie 64 bytes apart in rows, a tile apart in tiles.
  const size_t chunk_stride = tiles ? 1024 : 64;
  // Sixteen rows are one tile's height, so no tile is shared between two bodies.
  general_for_if(parallel && work_of(M, K, 1) >= kParallelWork, ceil_div(rows, 16), [&](size_t blk) {
    for (size_t i = blk * 16; i < std::min(rows, blk * 16 + 16); ++i) {
      uint8_t* dst = tiles ? pa + tile_offset(i, 0, lda) : pa + i * lda;
      // Rows from M on exist only to fill the last block; a source length of 0 makes them all
      // zero.
      const size_t k = i < M ? K : 0;
      const uint8_t* src = a.data.data() + i * K;
      const uint32_t s = avx2 ? avx2::flip_row(src, k, flip, dst, chunk_stride, lda)
                              : flip_row(src, k, flip, dst, chunk_stride, lda);
      if (i < M) {
        row_sum[i] = static_cast<int32_t>(s);
        row_zp[i] = za[i] + (a.is_signed ? 128 : 0);
      }
    }
  });
  // Sized to whole panels so that an engine can load 16 terms at once even for a partial last
  // panel.
  std::vector<int32_t> col_zp(b.panels * 16, 0), col_term(b.panels * 16, 0);
  for (size_t j = 0; j < N; ++j) {
    // An unsigned B was stored 128 lower, so its zero point drops too: 130 becomes 2. The next
    // line then forms sum_k b - K * zb from the stored bytes.
    col_zp[j] = zb[j] - (b.is_signed ? 0 : 128);
    col_term[j] = static_cast<int32_t>(u(b.col_sums[j]) - static_cast<uint32_t>(K) * u(col_zp[j]));
  }
  PackedTask whole;
  whole.a = pa;
  whole.lda = lda;
  whole.a_tiles = tiles;
  whole.b = b.data.data();
  whole.kp = b.kp;
  whole.quads = ceil_div(K, 4);
  whole.n = N;
  whole.row_sum = row_sum.data();
  whole.row_zp = row_zp.data();
  whole.col_zp = col_zp.data();
  whole.col_term = col_term.data();
  whole.out = out.data();
  whole.ldo = N;
  if (requantize) {
    whole.y = requantize->y.data();
    whole.col_mult = requantize->col_mult;
    whole.row_mult = requantize->row_mult;
    whole.zy = requantize->zy;
    whole.y_signed = requantize->y_signed;
  }

  // Tasks: panel ranges over the pool, and row ranges too when the panels
  // alone leave threads idle.
  const size_t pq = panel_quantum(engine);
  const size_t width = parallel ? threads : 1;
  // Example with 8 threads, 6 panels, M = 100 and quanta of 4: two column tasks of at most 4
  // panels, then 8 / 2 = 4 row tasks, whose 25 rows round up to 28.
  const size_t panel_chunk = round_up(ceil_div(b.panels, std::min(width, ceil_div(b.panels, pq))), pq);
  const size_t col_tasks = ceil_div(b.panels, panel_chunk);
  const size_t row_tasks = std::max<size_t>(1, std::min(width / col_tasks, rows / rq));
  const size_t row_chunk = round_up(ceil_div(M, row_tasks), rq);
  const TaskFn run = task_of(engine);
  general_for_if(parallel && col_tasks * row_tasks >= 2, col_tasks * row_tasks, [&](size_t t) {
    PackedTask task = whole;
    task.r0 = t / col_tasks * row_chunk;
    // Rounding row_chunk up can leave trailing tasks without rows: M = 17 in 4 row tasks of 8
    // starts the last at 24. Returning here keeps r0 below r1 for the engine.
    if (task.r0 >= M) return;
    task.r1 = std::min(M, task.r0 + row_chunk);
    task.p0 = t % col_tasks * panel_chunk;
    task.p1 = std::min(b.panels, task.p0 + panel_chunk);
    run(task);
  });
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native
