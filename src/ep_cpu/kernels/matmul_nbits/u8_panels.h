// The 8-bit panel route: 8-bit weights on the u8 prepack route's 16-bit path
// (accuracy level 2 and above with 16-bit activations on), read from panels
// of 16 output rows (U8Panels), for one activation row and for many. Each
// activation row is quantized once per call as that path quantizes it.
// Every row, one or several, on every tier, gives the bits of the route's
// portable body (each group's integer dot whole, converted and scaled once),
// as its one-row AVX-512 body does; the route's one-row AVX2 body adds in
// another order, with four times the f32 work. Every split of the outputs
// and rows gives the same bits. Without AVX-512BW the 256-bit units take the
// same panels.
//
// A tile of up to four activation rows by 32 to 64 outputs (512 bits), or of
// up to six rows by one panel or two rows by two panels (256 bits), keeps
// one k pair of a vector's outputs per vector, so each pairwise multiply-add
// serves all of them and the weight is widened once per tile rather than
// once per row.
//
// From 16 rows, where the process has the AMX tiles and no lower tier is
// forced, the tiles take each group's integer dot (same bits): 4096 x 4096,
// block 32, 128 rows, eight threads, 3.6-4.0 -> 3.0 ms.
#pragma once

#include <cstdint>
#include <span>

#include "ep_cpu/kernels/matmul_nbits/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// The panels serve this node: 16-bit activations at its level, AVX-512BW
// or AVX2 (with 16-bit activation groups a multiple of 16), and whole blocks
// (K a multiple of block_size).
bool u8_panels_apply(const NBitsShape& s, int64_t accuracy_level);

Result<U8Panels> prepack_u8_panels(const NBitsShape& s, const WeightViews& w);
// Panels are placed whole (a panel holds 16 rows).
U8Panels numa_place_u8_panels(U8Panels&& w, uint64_t rows);

// out (m x n) = a (m x k) times the weight, without bias.
void u8_panel_matmul(std::span<const float> a, const U8Panels& w, std::span<float> out, uint64_t m, uint64_t k,
                     uint64_t n);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
