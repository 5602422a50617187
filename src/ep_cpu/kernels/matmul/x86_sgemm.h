// AVX2/FMA f32 GEMM engines: the A packer, the 6 x 16 register micro-kernel
// and the drivers built on them.
//
// Layouts. Packed A holds ceil(M/6) panels of K x 6 values: panel p, column k,
// row r at (p*K + k)*6 + r; rows at or beyond M are never written, so the
// caller hands in a zero-filled buffer. A B strip holds up to 256 rows of 16
// values (row r at r*16); slots past the strip's column count are zero.
//
// Every function here requires AVX2 and FMA (callers check, normally through
// CpuBackend); operand spans shorter than the shapes need are a contract
// fault raised before any out-of-range access. All drivers overwrite C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ep_cpu/kernels/thread_scratch.h"
#include "ir/dtype.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

inline constexpr size_t kPanelRows = 6;
inline constexpr size_t kStripCols = 16;
inline constexpr size_t kKBlock = 256;
inline constexpr size_t kStripLen = kKBlock * kStripCols;  // 4096 floats, 16 KiB
inline constexpr size_t kMaxTaskStrips = 16;

// ceil(M/6) * 6 * K: the length of the packed A buffer.
size_t packed_a_len(size_t M, size_t K);

// A buffer of packed_a_len(M, K) values from the thread's scratch, its last
// panel zeroed when M is not a multiple of 6 (pack_a fills the rest).
ScratchLease packed_a_scratch(size_t M, size_t K);

// Packs A [M, K] (row-major) into 6-row panels.
void pack_a(std::span<const float> a, std::span<float> packed, size_t M, size_t K);

// A [M, K] packed for a product with N columns: into packed_a_scratch, by the
// pool's threads a pair of panels each when the product will run on the pool,
// on the calling thread otherwise.
ScratchLease packed_a_buffer(std::span<const float> a, size_t M, size_t K, size_t N);

// C block (rows <= 6, cols <= 16) = [C +] sum over k < kc of
// a_panel[k*6 + r] * b_strip[k*16 + j], each lane one FMA chain in k order.
// Stores when `overwrite`, else adds once. rows > 6 or cols > 16 is a fault.
void micro_6x16(const float* a_panel, const float* b_strip, float* c, size_t ldc, size_t kc, size_t rows,
                size_t cols, bool overwrite);

// Column task width for N columns on a pool of T workers: about 8 tasks per
// worker, fewer where the columns run out, each of 1 to 8 pairs of strips
// (32 to 256 columns), narrower where wider tasks would leave the workers'
// last round of tasks part empty. The wide kernels take strips two at a time; a task of
// one strip would run them at half the register reuse.
size_t column_task_width(size_t N, size_t T);

// C[M, N] = A[M, K] x B[K, N], all row-major; M >= 2, N >= 1 (K = 0 zeroes
// C). A non-empty row_add (N values) then gives C[i, j] = row_add[j] + C[i, j],
// added as each column task finishes instead of in a pass of its own.
void sgemm_simd_packed(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M,
                       size_t K, size_t N, std::span<const float> row_add = {});

// C[0..N) = A[0..K) x B[K, N]. Bound by reading B: below kM1SerialBytes of
// it the call stays on the calling thread, above it every pool slot takes a
// fixed share of the columns (see sgemm_simd_batched).
void sgemm_simd_m1(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t K, size_t N);

// The layout the engines keep of a constant B [K, N], N a multiple of 16:
// 16-column panels one after another, panel p holding B[k, 16p .. 16p+15] at
// (p K + k) 16. Read in place, rows N floats apart fall on a fraction of the
// cache sets (a 12 KiB row stride uses 3/8 of them), so a pool slot's share of
// a weight that would fit its core's cache keeps being evicted; as panels, the
// single-row engine's share is one run of memory that stays resident from call
// to call. Every K block of a panel is also a strip of the packed engine, which
// then reads B where it lies instead of packing it on every call.
inline constexpr size_t kBPanelCols = 16;

// Fills `panels` (b_panels_len(K, N) values) from B [K, N]: a width that is
// no multiple of 16 ends in a panel whose missing columns are zeros. Spans of
// other lengths are a contract fault.
void pack_b_panels(std::span<const float> b, std::span<float> panels, size_t K, size_t N);
// Values of the panels of B [K, N]: K * N rounded up to whole panels.
size_t b_panels_len(size_t K, size_t N);

// sgemm_simd_m1 on the panels of B: the same split and the same bits.
// Backwards, each thread runs its share from the last panel down: the same
// bits, and a weight called over and over with the direction flipped each
// call starts on what the last call left in the thread's core's cache.
void sgemm_simd_m1_panels(std::span<const float> a, std::span<const float> panels, std::span<float> c, size_t K,
                          size_t N, bool backwards = false);

// One product of a group of products of one A: its B [K, N] in the panel
// layout and its result C (N values a row), and an optional row to add (N
// values): C[i, j] = row_add[j] + C[i, j], as the product alone adds it.
struct PanelProduct {
  std::span<const float> panels;
  std::span<float> c;
  size_t N = 0;
  std::span<const float> row_add = {};
};

// sgemm_simd_m1_panels for every product of the group at once, their panels
// split among the pool slots as if the panels of one B: one parallel loop
// instead of one per product, each C with the bits it gets alone.
void sgemm_simd_m1_panels_group(std::span<const float> a, std::span<const PanelProduct> products, size_t K,
                                bool backwards = false);

// sgemm_simd_packed_panels for every product of the group (A [M, K], M >=
// 2): A packed at most once, and the tasks of all products as one parallel
// loop, each task the one its product runs alone, so each C gets the bits it
// gets alone. False, with nothing written, where a product would not split
// its rows over the pool (a product too small or a pool of one): the caller
// then runs the products one by one.
bool sgemm_simd_packed_panels_group(std::span<const float> a, std::span<const PanelProduct> products, size_t M,
                                    size_t K);

// A Float16 or BFloat16 copy of C [M, N] to make as the tasks finish their
// rows (none while data is null).
struct NarrowTo {
  tarnel_ir::DataType type = tarnel_ir::DataType::Float16;
  uint16_t* data = nullptr;
};

// dst[r ldd + j] = src[r lds + j] rounded to type (Float16 or BFloat16), for
// r < rows, j < width. Needs AVX2, and F16C for Float16.
void narrow_rows(tarnel_ir::DataType type, const float* src, size_t lds, uint16_t* dst, size_t ldd, size_t rows,
                 size_t width);

// sgemm_simd_packed on the panels of B (M >= 2): the panels are the packed
// engine's strips already, read in place instead of packed on every call;
// the same tasks and the same bits, for any N (the last panel's padding
// columns are read, never written). With `narrow`, C is also narrowed into
// it a task's block at a time, while the block is still in the cache.
void sgemm_simd_packed_panels(std::span<const float> a, std::span<const float> panels, std::span<float> c, size_t M,
                              size_t K, size_t N, std::span<const float> row_add = {}, NarrowTo narrow = {});

// Bytes of B below which a single-row product runs on the calling thread:
// one core reads that much from its own caches in a few microseconds, about
// what waking the pool costs.
inline constexpr size_t kM1SerialBytes = size_t{256} << 10;

// C_t[M, N] = A_t[M, K] x B_t[K, N] for every batch t < a_matrix.size(),
// where A_t is matrix a_matrix[t] of a (M*K values each), B_t matrix
// b_matrix[t] of b and C_t matrix t of c; all dense row-major. Each C_t gets
// the bits gemm_with_backend gives it alone (the single-row engine for
// M = 1, the packed engine's summation otherwise), whatever the batch count
// and the pool's width. The batches are parallel work like the rows and
// columns: one loop covers all of them. Small products, and those with a
// shallow K or few columns (up to 1024 columns of B), read their operands in
// place instead of packing what is read only a few times; larger ones run
// the packed engine batch after batch. Single-row batches split the columns
// of all batches into one fixed share per pool slot. M = 0 or N = 0 touches nothing; K = 0 zeroes C.
// Matrix numbers that reach past a, b or c are a contract fault.
void sgemm_simd_batched(std::span<const float> a, std::span<const float> b, std::span<float> c,
                        std::span<const uint64_t> a_matrix, std::span<const uint64_t> b_matrix, size_t M, size_t K,
                        size_t N);

// Whether sgemm_simd_batched reads the operands of a batch of M x K by K x N
// in place, one direct tile at a time (M >= 2 and not packed).
bool batched_reads_in_place(size_t M, size_t K, size_t N);

// sgemm_simd_batched on Float16 A and B where it reads them in place, the
// products narrowed to Float16 into C (matrix t of c). Each task widens its
// columns of B once and its rows of A a row tile at a time, and narrows each
// row tile of C while it is still in the first-level cache: the tiles and
// sums of sgemm_simd_batched on the widened operands, hence its values
// narrowed, without an f32 copy of either operand or of the product.
// Requires F16C; a shape batched_reads_in_place rejects (or K = 0) is a
// contract fault, as are matrix numbers past a, b or c.
void sgemm_simd_batched_f16(std::span<const uint16_t> a, std::span<const uint16_t> b, std::span<uint16_t> c,
                            std::span<const uint64_t> a_matrix, std::span<const uint64_t> b_matrix, size_t M, size_t K,
                            size_t N);

// C[M, N] = A[M, K] x W^T with W stored row-major [N, K]. M = 0 or N = 0
// leaves C untouched; K = 0 zeroes it. Runs on the host's parallel-for when
// one is installed and preferred, else on the general pool.
void sgemm_simd_nt_packed(std::span<const float> a, std::span<const float> w, std::span<float> c, size_t M,
                          size_t K, size_t N);

// sgemm_simd_nt_packed on a Float16 or BFloat16 W [N, K], read in place:
// each K block of 16 W rows is widened (exactly) just before it is packed
// into a strip, so no f32 copy of W is ever made and the products are those
// of the f32 engine on the widened W, bit for bit.
void sgemm_simd_nt_packed_half(tarnel_ir::DataType type, std::span<const float> a, std::span<const uint16_t> w,
                               std::span<float> c, size_t M, size_t K, size_t N);

// One column panel of the transposed-right product: overwrites columns
// [p*F, min(N, (p+1)*F)) of all M rows of C with packed-A x (those W rows)^T.
// `packed` is A packed by pack_a; F is a multiple of 16 between 16 and 256.
void sgemm_simd_nt_panel(std::span<const float> packed, std::span<const float> w, std::span<float> c, size_t M,
                         size_t N, size_t K, size_t F, size_t p);

// Half prefill GEBP: C[M, N] (f32) = A[M, K] x B[K, N] for contiguous
// row-major Float16 or BFloat16 A and B. A is widened and packed once; B is
// widened per column panel and K block into 16-column strips and multiplied
// on micro_6x16. M = 0 or N = 0 touches nothing; K = 0 zeroes C.
void half_prefill_gebp(tarnel_ir::DataType type, std::span<const uint16_t> a, std::span<const uint16_t> b,
                       std::span<float> c, size_t M, size_t K, size_t N);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
