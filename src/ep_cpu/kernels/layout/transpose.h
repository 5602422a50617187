// Transpose (ONNX, since 1) and the byte permutation engine under it.
//
// The engine never interprets elements: it moves element-size byte groups.
// A permutation is first collapsed to the smallest equivalent one (extent-1
// axes dropped, axes that stay neighbours fused), which turns most model
// permutations into a copy, a move of contiguous blocks or a (batched) matrix
// transpose; anything else is walked element by element. Block moves and both
// matrix forms split outputs of at least kSerialBytes (the single matrix from
// kSpreadSerialBytes after a loop over the host's pool) into chunks of about
// kBlockChunkBytes (block moves) or kChunkBytes (the matrix forms), less when
// that leaves a block move or a single matrix's thread without one, and run
// them through the task runtime; every chunk is a disjoint
// range of the destination, so tasks share nothing they write.
//
// TransposeKernel reads `perm` (Ints) at creation and validates it on every
// call. With a contiguous host input and a contiguous host output that does
// not overlap it, the engine runs straight between the two buffers; any other
// layout is staged through dense copies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::transpose {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Moves smaller than this run on the calling thread.
inline constexpr uint64_t kSerialBytes = 262'144;
// The same for a single matrix after a loop over the host's pool
// (last_loop_spread()): the source then sits in the other cores' caches,
// where one thread reads it at a fraction of its own cache's speed, and a
// share per thread pays for the pool's start (text recognition on 8 Zen 5
// threads, [288, 80] after its MaxPool: 15 us on the calling thread, 8 us
// split). Batched matrices keep kSerialBytes: a lone [12, 64, 64] transpose
// fed by the caller took 8.4 us whole and 10.5 us split after the pool's loop
// of the call before.
inline constexpr uint64_t kSpreadSerialBytes = 65'536;
// Smallest chunk of a single matrix cut to one chunk per thread.
inline constexpr uint64_t kMinChunkBytes = 8'192;
// Target output bytes of one parallel chunk.
inline constexpr uint64_t kChunkBytes = 65'536;
// The same for block moves: they copy at memory speed, so a task needs more
// bytes to pay for its dispatch on the pool (measured, 393,216 bytes in 256-
// byte blocks over 8 threads: 10.2 us in chunks of 64 KiB, 8.3 us in 128 KiB).
inline constexpr uint64_t kBlockChunkBytes = 131'072;
// Smallest chunk of a block move that is cut to one chunk per thread (BERT
// block on 8 Zen 5 threads: its 393,216-byte head transposes 28-36 us in three
// chunks, 16-20 us in eight).
inline constexpr uint64_t kMinBlockChunkBytes = 32'768;
// Output rows and columns of one tile of the matrix transpose.
inline constexpr uint64_t kTile = 64;

// Up to this rank axis lists live inline: a small transpose costs less than
// the allocations it would otherwise make on every call.
inline constexpr size_t kInlineRank = 16;

// A list of axis values (extents, strides, indices), inline up to kInlineRank
// and on the heap beyond.
class Axes {
 public:
  Axes() = default;
  // n zeros.
  explicit Axes(size_t n) : heap_(n > kInlineRank ? n : 0), size_(n) {}
  Axes(std::initializer_list<uint64_t> values) : Axes(values.size()) {
    std::copy(values.begin(), values.end(), data());
  }
  uint64_t* data() { return size_ > kInlineRank ? heap_.data() : inline_; }
  const uint64_t* data() const { return size_ > kInlineRank ? heap_.data() : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t* begin() { return data(); }
  uint64_t* end() { return data() + size_; }
  const uint64_t* begin() const { return data(); }
  const uint64_t* end() const { return data() + size_; }
  uint64_t& operator[](size_t i) { return data()[i]; }
  uint64_t operator[](size_t i) const { return data()[i]; }
  std::span<const uint64_t> view() const { return {data(), size_}; }
  bool operator==(const Axes& other) const { return std::ranges::equal(view(), other.view()); }

 private:
  uint64_t inline_[kInlineRank]{};
  std::vector<uint64_t> heap_;
  size_t size_ = 0;
};

// The reduced form of a permutation: output position i takes collapsed source
// axis perm[i] of the collapsed source extents.
struct Collapsed {
  Axes extents;
  Axes perm;
  bool operator==(const Collapsed&) const = default;
};

// Drops extent-1 axes, fuses axes that stay adjacent in the output, renumbers.
// `perm` must be a valid permutation of the extents' axes.
Collapsed collapse(std::span<const uint64_t> extents, std::span<const uint64_t> perm);

// The move permute_bytes picks for a collapsed permutation.
enum class Move : uint8_t { Copy, BlockMove, Tiled2d, BatchedTiled2d, ElementWalk };
Move choose_move(const Collapsed& c);

// Writes the dense permuted tensor into `dst` from the dense tensor in `src`
// (both element count x element size bytes). `perm` is already validated;
// element size is 1, 2, 4, 8 or 16.
void permute_bytes(std::span<const uint8_t> src, std::span<uint8_t> dst, std::span<const uint64_t> extents,
                   std::span<const uint64_t> perm, uint64_t element_size);

// One dense rows x columns matrix into its columns x rows transpose, serially
// or in parallel row bands.
void blocked_2d(std::span<const uint8_t> src, std::span<uint8_t> dst, uint64_t rows, uint64_t columns,
                uint64_t element_size);

// Output rows [first_row, first_row + band.size() / (rows x element size)) of
// that transpose, tile by tile: the unit of work of the parallel form.
void blocked_2d_band(std::span<const uint8_t> src, std::span<uint8_t> band, uint64_t rows, uint64_t columns,
                     uint64_t element_size, uint64_t first_row);

// The band element by element: the oracle of the vector bands.
void blocked_2d_band_scalar(std::span<const uint8_t> src, std::span<uint8_t> band, uint64_t rows, uint64_t columns,
                            uint64_t element_size, uint64_t first_row);

// `batch` consecutive rows x columns matrices, each transposed in place of its
// own slot.
void batched_blocked_2d(std::span<const uint8_t> src, std::span<uint8_t> dst, uint64_t batch, uint64_t rows,
                        uint64_t columns, uint64_t element_size);

// True when the output can take the result directly: a contiguous host output
// of the input's element type holding exactly `bytes`, whose bytes do not
// overlap the input's.
bool dense_disjoint_output(const TensorView& input, const TensorMut& output, uint64_t bytes);

class TransposeKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit TransposeKernel(std::optional<std::vector<int64_t>> perm);

  // One input, at least one output; only output 0 is written.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  // Output 0 as a strided view of input 0 whenever the permutation is valid.
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(
      std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata> output_hints,
      size_t num_outputs) const override;
  bool may_produce_views() const override { return true; }
  bool supports_strided_input(size_t) const override { return true; }

 private:
  std::optional<std::vector<int64_t>> perm_;
  // perm_ as axes and whether it is a permutation, read once rather than on
  // every call.
  Axes given_perm_;
  bool given_perm_valid_ = false;
};

// Reads `perm` when it is an Ints attribute; never fails.
class TransposeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::transpose
