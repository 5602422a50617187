// Raw-pointer entry points of the x86 f32 GEMM translation units. Included by
// the ISA files themselves, so it must stay free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

// Distance in floats between consecutive strips of a column task's buffer:
// a strip's 256 x 16 values plus one cache line, so that the same row of
// neighbouring strips falls in different cache sets (a 16 KiB stride would
// put every strip's row in one set, and packing a wide panel row by row
// would evict its own stores).
inline constexpr size_t kStripStride = 256 * 16 + 16;

// K steps of a micro-kernel per line it fetches ahead (see micro_12x32).
inline constexpr size_t kAheadEvery = 4;

namespace avx2 {
// See x86_sgemm.h; no argument checks.
void micro_6x16(const float* a_panel, const float* b_strip, float* c, size_t ldc, size_t kc, size_t rows,
                size_t cols, bool overwrite);
// micro_6x16 on rows a, a + lda, ... of A read where they lie (the same
// bits): rows past `rows` are never read nor written; rows <= 6.
void rows_6x16(const float* a, size_t lda, const float* b_strip, float* c, size_t ldc, size_t kc, size_t rows,
               size_t cols, bool overwrite);
// The bits of micro_6x16 (micro_short) and rows_6x16 (rows_short) for
// rows <= 4 by strip b0 (cols0 columns) and, when cols1 > 0, strip b1 into
// c + 16: the last rows of a block, without the multiply-adds of missing rows.
void micro_short(const float* a_panel, const float* b0, const float* b1, float* c, size_t ldc, size_t kc, size_t rows,
                 size_t cols0, size_t cols1, bool overwrite);
void rows_short(const float* a, size_t lda, const float* b0, const float* b1, float* c, size_t ldc, size_t kc,
                size_t rows, size_t cols0, size_t cols1, bool overwrite);
// Columns [first, first + width) of the single-row product.
void m1_columns(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width);
// Columns [vec, width) of the single-row product out[j] = sum_k a[k] b[k N + j]
// (b and out already offset to the task's first column), in the summation
// order both vector kernels share for columns past their last 8-lane group.
void m1_tail(const float* a, const float* b, float* out, size_t K, size_t N, size_t vec, size_t width);
// Columns of panels [first, first + count) of the single-row product on B in
// the panel layout (x86_sgemm.h): c[16p + j] for those panels p; backwards
// from the last panel, with the same bits.
void m1_panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count,
               bool backwards = false);
// Strip rows r < kc, slots j < ncols = w[(first_row + j)*K + kb + r]; slots
// ncols..15 of those rows = 0.
void pack_nt_strip(const float* w, size_t K, size_t first_row, size_t kb, size_t kc, size_t ncols, float* strip);
// See avx512::pack_a_panel.
void pack_a_panel(const float* a, size_t K, float* dst);
// The strips of one column panel from 16-bit B (row stride ldb): strip s
// (at buf + kStripStride s) row r < kc, slot j = B[(k0 + r)*ldb + c0 + 16s + j]
// widened exactly, for the width columns from c0; slots past the panel's
// last column = 0. Rows outer, so each B row segment is read once. The f16
// packer needs F16C.
void pack_b_half_f16c(const uint16_t* b, float* buf, size_t ldb, size_t k0, size_t kc, size_t c0, size_t width);
// Direct-operand tile: the bits of micro_6x16 on a panel packed from rows
// a, a + lda, ... and a strip copied from rows b, b + ldb, ..., read where
// they lie. Rows past `rows` and columns past `cols` are never read (nor
// written); rows <= 6, cols <= 16.
void direct_6x16(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t kc, size_t rows,
                 size_t cols, bool overwrite);
void pack_b_half_bf16_avx2(const uint16_t* b, float* buf, size_t ldb, size_t k0, size_t kc, size_t c0, size_t width);
// c[r ldc + j] = add[j] + c[r ldc + j] for r < rows, j < width: a bias row
// added to a block of C while the block is still in the first-level cache.
void add_rows(float* c, size_t rows, size_t ldc, const float* add, size_t width);
}  // namespace avx2

namespace avx512 {
// See avx2::m1_panels.
void m1_panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count,
               bool backwards = false);
// Two adjacent strips at once (16-lane registers): the same per-lane fused
// chains and write-back as micro_6x16 on strip b0 with cols0 columns into c
// and on strip b1 with cols1 columns into c + 16, so the results are bit for
// bit those of two avx2::micro_6x16 calls. Needs AVX-512F.
void micro_6x32(const float* a_panel, const float* b0, const float* b1, float* c, size_t ldc, size_t kc, size_t rows,
                size_t cols0, size_t cols1, bool overwrite);
// Two 6-row panels (a_panel0 for C rows 0..5, a_panel1 for rows 6..11) by
// two strips: the bits of four micro_6x16 calls, with twice the register
// reuse of micro_6x32. rows1 may be 0 (then only panel 0 is written).
//
// This and the kernels below that take `ahead` also fetch, when it is not
// null, its lines (of 16 floats) j < ceil(kc / kAheadEvery) into the
// second-level cache, one every kAheadEvery steps of k: a weight's next K
// block, brought in while this one is multiplied, so that no call waits on
// the third level for it.
void micro_12x32(const float* a_panel0, const float* a_panel1, const float* b0, const float* b1, float* c, size_t ldc,
                 size_t kc, size_t rows0, size_t rows1, size_t cols0, size_t cols1, bool overwrite,
                 const float* ahead = nullptr);
// Two panels by one strip, and one panel by one strip: the bits of
// avx2::micro_6x16 on 16-lane registers.
void micro_12x16(const float* a_panel0, const float* a_panel1, const float* b, float* c, size_t ldc, size_t kc,
                 size_t rows0, size_t rows1, size_t cols, bool overwrite, const float* ahead = nullptr);
void micro_6x16(const float* a_panel, const float* b, float* c, size_t ldc, size_t kc, size_t rows, size_t cols,
                bool overwrite);
// Three panels (C rows 0..5, 6..11 and 12.., rows2 of them, 1 to 4) by one
// strip: the bits of micro_6x16 on each, every strip row read once for all
// the rows, which the two kernels above would read twice.
void micro_16x16(const float* a_panel0, const float* a_panel1, const float* a_panel2, const float* b, float* c,
                 size_t ldc, size_t kc, size_t rows2, size_t cols, bool overwrite, const float* ahead = nullptr);
// The kernels above on rows a, a + lda, ... of A read where they lie, up to
// 12 rows by strip b0 (cols0 columns) and, when cols1 > 0, strip b1: the
// bits of avx2::rows_6x16 on each 6 x 16 part. Rows past `rows` are never
// read nor written.
// A non-null `add` (the strips' columns of a row) is then added to every
// row as it is written: add[j] + the row's sum, the pass that would follow.
void rows_strips(const float* a, size_t lda, const float* b0, const float* b1, float* c, size_t ldc, size_t kc,
                 size_t rows, size_t cols0, size_t cols1, bool overwrite, const float* ahead = nullptr,
                 const float* add = nullptr);
// Up to 6 rows of A where they lie by four strips (strip s at b + s
// strip_stride, cols columns in all, 1 to 64): the bits of rows_strips.
void rows_6x64(const float* a, size_t lda, const float* b, size_t strip_stride, float* c, size_t ldc, size_t kc,
               size_t rows, size_t cols, bool overwrite);
// One full 6-row panel of packed A from rows a, a + K, ..., a + 5K:
// dst[k*6 + r] = a[r*K + k] for k < K (the layout of pack_a).
void pack_a_panel(const float* a, size_t K, float* dst);
// The strips of one column panel from row-major f32 B [.., N]: strip s (at
// buf + kStripStride s, 64-byte aligned) row r < kc = B[kb + r][first + 16 s ..],
// slots past `width` columns zero; width >= 1.
void pack_b_rows(const float* b, size_t N, size_t kb, size_t kc, size_t first, size_t width, float* buf);
// avx2::direct_6x16 on 16-lane registers for a block of up to 12 rows and
// 32 columns: the bits of the 8-lane tile on each 6 x 16 part.
void direct_12x32(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t kc, size_t rows,
                  size_t cols, bool overwrite);
// As avx2::m1_columns, 16 lanes at a time over the whole 8-column groups of
// the range (the same fused chains, hence the same bits).
void m1_columns(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width);
// See avx2::add_rows.
void add_rows(float* c, size_t rows, size_t ldc, const float* add, size_t width);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
