// The prepacked weight forms of MatMulNBits and how a kernel keeps them.
//
// Routes read their weight in the form that suits their inner loop: the
// dequantized f32 weight (N x K, or K x N for the portable GEMM), or one of
// the integer forms. A form of constant weights is built on the kernel's
// first execution that needs it and kept in the kernel's cell for its
// lifetime (the first stored value wins when executions race); a form of
// weights that may change is built for one execution and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/matmul_nbits/format.h"
#include "ep_cpu/kernels/once_cell.h"
#include "ep_cpu/scheduling/decode/spmd/first_touch.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorView;

// The arrays of a form; their pages are first touched by whoever writes them,
// so a form placed for a NUMA decode pool lives on the nodes that read it.
template <class T>
using PackedArray = decode_spmd::FirstTouchBuffer<T>;

// The weight inputs a form is built from; zero_points and g_idx may be null.
struct WeightViews {
  const TensorView* b = nullptr;
  const TensorView* scales = nullptr;
  const TensorView* zero_points = nullptr;
  const TensorView* g_idx = nullptr;
};

// B, scales and zero points as they are: codes in B's layout, scales in f32.
struct PackedNBitsWeight {
  PackedArray<uint8_t> codes;                       // N x k_blocks x blob_size
  PackedArray<float> scales;                        // N x k_blocks
  std::optional<PackedArray<uint8_t>> zero_points;  // N x zp_row_bytes
};

// 4-bit codes of block size 32 without zero points.
struct PackedInt4Weight {
  PackedArray<uint8_t> codes;  // N x k_blocks x 16
  PackedArray<float> scales;   // N x k_blocks
};

// 4-bit codes minus their zero point as signed bytes, in padded rows.
struct Int8Weight {
  PackedArray<int8_t> codes;       // N x k_blocks x block_size; 0 past K
  PackedArray<float> scales;       // N x k_blocks
  PackedArray<int32_t> block_sums; // N x k_blocks: sum of the block's codes
};

// 8-bit codes without the padding of the last block, with the zero point
// folded into one f32 term per block.
struct PackedU8Weight {
  PackedArray<uint8_t> codes;            // N x K
  PackedArray<float> scales;             // N x k_blocks
  PackedArray<float> zero_point_terms;   // N x k_blocks: zero point x scale
};

// 4-bit codes in panels of 16 output rows for the integer products that keep
// 16 outputs in one vector (or two): per panel g and block b one run of
// block_bytes: 8-k steps of 64 bytes, byte 4c + j holding the code of
// output 16g + c at k = 8t + j (low nibble) and 8t + 4 + j (high nibble),
// then the 16 f32 scales. The two nibbles of a byte are then the two 4-k
// quads a byte dot product takes, each one mask (and shift) away. Outputs
// past N have scale 0 and code 0; codes past K are 0.
//
// 2-bit codes keep their own width, so that a decode step streams half the
// bytes: 16-k steps of 64 bytes, byte 4c + j holding the codes of output
// 16g + c at k = 16t + 4q + j in bits 2q and 2q + 1 (q = 0 to 3).
struct Int4Panels {
  PackedArray<uint8_t> bytes;  // panels x n_blocks x block_bytes, from `offset`
  size_t offset = 0;           // makes every block start 64-byte aligned
  // panels x n_blocks x 16 codes (outputs past N: 8); none for 4-bit
  // weights without the input (every zero point 8).
  std::optional<PackedArray<uint8_t>> zero_points;
  uint64_t panels = 0, n_blocks = 0, block_size = 0;
  uint64_t code_bits = 4;  // 4, or 2 (block_size then a multiple of 16)
  // Where the process's count of one-row weight bytes stood after this
  // weight's last one-row call; 0 before the first.
  mutable uint64_t one_row_mark = 0;

  static uint64_t block_bytes(uint64_t block_size, uint64_t code_bits = 4) { return block_size * 2 * code_bits + 64; }
  uint64_t block_bytes() const { return block_bytes(block_size, code_bits); }
  const uint8_t* block(uint64_t panel, uint64_t b) const {
    return bytes.data() + offset + (panel * n_blocks + b) * block_bytes();
  }
  const uint8_t* zero_point_row(uint64_t panel, uint64_t b) const {
    return zero_points ? zero_points->data() + (panel * n_blocks + b) * 16 : nullptr;
  }
};

// 8-bit codes in panels of 16 output rows for the 16-bit activation path
// (u8_panels.h): codes of panel g at (g x k / 2 + p) x 32 for k pair p: byte 2c + j holds
// output 16g + c at k = 2p + j. Scales per panel and block as 16 f32, zero
// points as 16 bytes (none when the node has none: 128 each). Outputs past N
// have code 0, scale 0 and zero point 0.
struct U8Panels {
  PackedArray<uint8_t> codes;
  PackedArray<float> scales;
  std::optional<PackedArray<uint8_t>> zero_points;
  uint64_t panels = 0, k = 0, n_blocks = 0, block_size = 0;
  // One-row calls so far (updated atomically): every other one goes over
  // its panels backwards.
  mutable uint32_t one_row_calls = 0;
};

enum class Orientation : uint8_t { NK, KN };

// The byte size of the packed weight: k_blocks x N x blob_size.
uint64_t nbits_weight_bytes(const NBitsShape& s);

// W as f32, element (n, k) at n K + k (NK) or k N + n (KN), each
// scale x (code - zero point) with scale and zero point of group(k): k /
// block_size, or g_idx[k]. Every g_idx entry must lie in [0, k_blocks). NK
// rows (or KN rows) are filled in parallel without g_idx, serially with it.
Result<PackedArray<float>> dequantize_weight(const NBitsShape& s, const WeightViews& w, Orientation orientation);
Result<PackedNBitsWeight> prepack_nbits_weight(const NBitsShape& s, const WeightViews& w);
Result<PackedInt4Weight> prepack_int4_weight(const NBitsShape& s, const WeightViews& w);
// 4-bit weights only.
Result<Int8Weight> prepack_int8_weight(const NBitsShape& s, const WeightViews& w);
// 4-bit weights, and 2-bit ones (each with its zero point kept) in their
// own width when the block is a multiple of 16, else as codes 0 to 3 of
// the 4-bit lanes.
Result<Int4Panels> prepack_int4_panels(const NBitsShape& s, const WeightViews& w);
// 8-bit weights only.
Result<PackedU8Weight> prepack_u8_weight(const NBitsShape& s, const WeightViews& w);

// The placement step every kept form passes once: in a decode scope each
// array's row ranges (rows = N) are copied by the pool threads that will read
// them; otherwise the form is returned unchanged.
PackedArray<float> numa_place_nk(PackedArray<float>&& w, uint64_t rows);
PackedNBitsWeight numa_place_nbits(PackedNBitsWeight&& w, uint64_t rows);
PackedInt4Weight numa_place_int4(PackedInt4Weight&& w, uint64_t rows);
Int8Weight numa_place_int8(Int8Weight&& w, uint64_t rows);
PackedU8Weight numa_place_u8(PackedU8Weight&& w, uint64_t rows);
// Panels are placed whole (their alignment offset is not a row range).
Int4Panels numa_place_panels(Int4Panels&& w, uint64_t rows);

// A kernel's kept forms. A route keeps only the form it reads.
struct PrepackCells {
  OnceCell<PackedArray<float>> dequantized_nk;
  OnceCell<Int8Weight> int8_weight;
  OnceCell<PackedInt4Weight> packed_int4;
  OnceCell<PackedNBitsWeight> packed_nbits;
  OnceCell<PackedU8Weight> packed_u8;
  OnceCell<Int4Panels> int4_panels;
  OnceCell<U8Panels> u8_panels;
};

// The form one execution computes with: the kernel's kept one, or its own.
template <class T>
class FormRef {
 public:
  static FormRef kept(const T& form) { return FormRef(&form, nullptr); }
  static FormRef owned(T&& form) {
    auto p = std::make_unique<T>(std::move(form));
    const T* raw = p.get();
    return FormRef(raw, std::move(p));
  }
  const T& operator*() const { return *form_; }
  const T* operator->() const { return form_; }

 private:
  FormRef(const T* form, std::unique_ptr<T> owned) : form_(form), owned_(std::move(owned)) {}
  const T* form_;
  std::unique_ptr<T> owned_;
};

// The form from `cell` when the weights are constant and it is filled;
// otherwise build() (an error is returned and nothing stored), then
// place(form, rows), then kept in the cell (constant weights) or owned by
// this execution.
template <class T, class Build, class Place>
Result<FormRef<T>> keep_form(OnceCell<T>& cell, bool constant, uint64_t rows, Build&& build, Place&& place) {
  if (constant) {
    if (const T* v = cell.get()) return FormRef<T>::kept(*v);
  }
  T built = place(TARNEL_TRY(build()), rows);
  if (constant) return FormRef<T>::kept(cell.set(std::move(built)));
  return FormRef<T>::owned(std::move(built));
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
