// Raw entry point of the 8-bit panel unit; free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// rows x (panels x 16) outputs over every block: c[r, 16 g + i] (row stride
// ldc) for activation rows row0 + r and panels panel0 + g, written whole.
struct U8PanelJob {
  const uint8_t* codes;  // panel g, pair p (k = 2p, 2p + 1) at (g x k / 2 + p) x 32
  const float* scales;   // panel g, block b at (g x n_blocks + b) x 16
  const uint8_t* zero_points;  // same indexing; nullptr: 128 each
  size_t k, n_blocks, block_size, group;
  const int16_t* acodes;  // activation row r at r x k
  const float* gscales;   // row r at r x (k / group)
  const float* bsums;     // row r at r x n_blocks
  size_t row0, rows, panel0, panels;
  float* c;
  size_t ldc;
  // Whether the shared tiles, when one takes every row in one pass, fetch
  // each panel's codes ahead as the first tile of a pass does. The 256-bit
  // group tiles always fetch: bound by their multiply-adds, they ran alike
  // either way on eight threads.
  bool fetch_one_pass = true;
};

namespace avx512 {
void u8_panel_rows(const U8PanelJob& j);
}  // namespace avx512
namespace avx512vnni {
void u8_panel_rows(const U8PanelJob& j);
}  // namespace avx512vnni
namespace avx2 {
void u8_panel_rows(const U8PanelJob& j);
}  // namespace avx2
namespace avxvnni {
void u8_panel_rows(const U8PanelJob& j);
}  // namespace avxvnni
namespace amx {
// Up to 16 activation rows (row stride k) as one block of 16 rows, split
// codes = 256 x hi + lo: each kstep of the 16 rows is a run of 16 x kstep
// bytes at (k0 x 16) in lo and hi, rows past `rows` 0.
void split_rows(const int16_t* codes, size_t rows, size_t k, size_t kstep, uint8_t* lo, int8_t* hi);
// The group order from blocks of split rows (block b at b x 16 x k; the job's
// rows start on a block); strips holds 32 x k bytes of the caller's. The tile
// state must be granted to the process.
void u8_panel_rows(const U8PanelJob& j, const uint8_t* lo, const int8_t* hi, uint8_t* strips);
}  // namespace amx

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
