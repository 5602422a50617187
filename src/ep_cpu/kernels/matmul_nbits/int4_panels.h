// The int4 panel route: 4-bit weights at accuracy level 4 read from their
// panels (Int4Panels), for one activation row and for many, and 2-bit ones
// from panels of their own width (the same integer dots). Each activation
// row is quantized once per call to signed 8-bit codes per weight block
// (the codes of quantize_activation less their offset of 128), with the
// exact code sum of each block; output (m, n) is the int8 repack route's
// sum over blocks b, in order from 0, of (ascale[m, b] x wscale[n, b]) x
// f32(h), h the exact integer dot of the block. So one row, many rows, every
// tier and every split of the outputs give the same bits, and those of the
// int8 repack route.
//
// A tile of several activation rows by 16 to 64 outputs keeps its integer
// sums in registers over a block. The AVX-512 tiles take the weight codes
// straight from the nibbles (or bit pairs); the 256-bit tiers, where unpacking costs the
// multiply pipes' time, unpack a panel's codes once per pass into the
// thread's buffer when more than one row tile reads them. A product of many
// rows walks the blocks a panel tile at a time so that the tile stays in the
// core's caches while every row tile passes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"
#include "ep_cpu/kernels/matmul_nbits/prepack.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// The largest block whose integer sums stay exact in 32 bits with room to
// spare (2048 x 15 x 127 < 2^22).
inline constexpr uint64_t kMaxPanelBlock = 2048;

// The panels serve block_size on this processor: AVX2 and a block no larger
// than kMaxPanelBlock.
bool int4_panels_apply(uint64_t block_size);

struct PanelActivation {
  std::vector<int8_t> codes;   // rows x padded
  std::vector<float> scales;   // rows x n_blocks
  std::vector<int32_t> sums;   // rows x n_blocks
  uint64_t rows = 0, padded = 0, n_blocks = 0;
  std::vector<int32_t> folded;  // rows x n_blocks, or empty
  bool folded_own = false;      // see PanelActs

  PanelActs view() const {
    return {codes.data(), padded,   scales.data(), sums.data(), n_blocks, folded.empty() ? nullptr : folded.data(),
            folded_own};
  }
};

// m rows of k values (rows in parallel when there are many). fold: also the
// AVX2 tile's zero-point terms, where the block is 32 and the processor has
// AVX2; own: those for weights with zero points of their own.
PanelActivation quantize_panel_activation(std::span<const float> a, uint64_t m, uint64_t k, uint64_t block_size,
                                          bool fold = false, bool own = false);

PanelWeight panel_weight(const Int4Panels& w);
// The view of a one-row call: also marks the call against the process's
// one-row weight bytes and tells whether the codes are likely resident.
PanelWeight one_row_weight(const Int4Panels& w);

// One job on the given tier (a tier the host lacks runs as the host's own;
// AVX2 takes the 512-bit form when the processor has AVX-512BW).
void panel_rows(DotKernel tier, const PanelWeight& w, const PanelActs& a, const PanelJob& j);

// Rows [r0, r0 + rows) by panels [p0, p0 + np) of an M x N output, on the
// calling thread, a pass of about 1024 k at a time.
void panel_block(DotKernel tier, const PanelWeight& w, const PanelActs& a, uint64_t r0, uint64_t rows, uint64_t p0,
                 uint64_t np, std::span<float> out, uint64_t n);

// M x K activation into M x N outputs.
void int4_panel_matmul(std::span<const float> a, const Int4Panels& w, std::span<float> out, uint64_t m, uint64_t k,
                       uint64_t n, DotKernel tier);

// One weight's part of a row group: its N outputs.
struct PanelRowProduct {
  const Int4Panels* w;
  std::span<float> out;
};

// One activation row of k values against several weights of one block size,
// quantized once, their outputs split as one run of rows (each output with
// the bits int4_panel_matmul gives it alone).
void int4_panel_row_group(std::span<const float> a, std::span<const PanelRowProduct> products, uint64_t k,
                          DotKernel tier);

// m activation rows (m > 1) against several weights of one block size, each
// product's out m x its N: the rows quantized once and every product's
// panels split as one run of tasks (each output with the bits
// int4_panel_matmul gives it alone).
void int4_panel_rows_group(std::span<const float> a, uint64_t m, std::span<const PanelRowProduct> products,
                           uint64_t k, DotKernel tier);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
