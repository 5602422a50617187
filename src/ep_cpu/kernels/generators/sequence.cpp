/*
 * Generates numeric ranges and repeated tensors, and creates the kernels for these and for the
 * cumulative operators. A Range first works out its element count, then obtains memory through a
 * step that can fail with an error, and then computes each value from its index. A Tile checks the
 * output shape against the repeats, then builds the output row by row, split over threads when it
 * is large. In both, validation comes before the arithmetic that relies on it.
 */
#include "ep_cpu/kernels/generators/sequence.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/row_walk.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/layout.h"
#include "ir/text.h"
#include "ir/try_alloc.h"

namespace tarnel_ep_cpu::kernels::sequence {

using tarnel_ir::cat;
using tarnel_ir::DataType;

// Row-major strides counted in elements, not bytes: extents [2, 3, 4] give [12, 4, 1]. TileKernel
// multiplies by the element width when it forms an address.
std::vector<uint64_t> strides(std::span<const uint64_t> extents) {
  return tarnel_ir::compute_contiguous_strides(extents);
}

// The limit is excluded, and the quotient is rounded up: 0 to 10 by 3 gives (10 - 0 - 1 + 3) / 3 =
// 4 values, namely 0, 3, 6 and 9. A delta that points away from the limit gives zero. The 128-bit
// type is needed because the distance between two int64 values can reach 2^64 - 1.
Result<uint64_t> int_range_count(int64_t start, int64_t limit, int64_t delta) {
  const __int128 s = start, l = limit, d = delta;
  __int128 count = 0;
  if (d > 0 && s < l) {
    count = (l - s - 1 + d) / d;
  } else if (d < 0 && s > l) {
    count = (s - l - 1 - d) / -d;
  }
  if (count > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    return tarnel_ep_api::fail("Range: element count exceeds addressable memory");
  }
  return static_cast<uint64_t>(count);
}

Result<uint64_t> float_range_count(float start, float limit, float delta) {
  // From 0 to 1 by 0.3 the quotient is about 3.33, which rounds up to 4 values.
  float x = std::ceil((limit - start) / delta);
  // This test comes before the one for infinity, so a quotient of minus infinity means an empty
  // range and plus infinity an error. NaN also gives an empty range.
  if (std::isnan(x) || x < 0.0f) x = 0.0f;
  // The constant is 2^64, the first float too large for the conversion to uint64_t.
  if (std::isinf(x) || x >= 18446744073709551616.0f) {
    return tarnel_ep_api::fail("Range: element count exceeds addressable memory");
  }
  return static_cast<uint64_t>(x);
}

// Returns a vector with reserved capacity but size zero, so callers must append or resize before
// they use its elements. The size is checked in steps: the byte product must not overflow, must
// fit in int64, and must then actually be allocated. A zero count returns an empty vector without
// allocating.
Result<std::vector<uint8_t>> alloc_range_output(uint64_t count, uint64_t width) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, width, &bytes)) {
    return tarnel_ep_api::fail(cat("Range output too large: ", count, " elements (overflow bytes) exceeds "
                                   "addressable limit"));
  }
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return tarnel_ep_api::fail(cat("Range output too large: ", count, " elements (", bytes, " bytes) exceeds "
                                   "addressable limit"));
  }
  std::vector<uint8_t> buf;
  if (count == 0) return buf;
  if (!tarnel_ir::try_alloc([&] { buf.reserve(bytes); }))
    return tarnel_ep_api::fail(cat("Range output too large: failed to allocate ", count, " elements (", bytes,
                                   " bytes)"));
  return buf;
}

namespace {

template <class I>
Result<void> int_range(std::span<const TensorView> inputs, const TensorMut& out) {
  int64_t v[3];
  for (size_t i = 0; i < 3; ++i) v[i] = TARNEL_TRY(to_dense_i64(inputs[i]))[0];
  // Without this test a zero delta would count as an empty range.
  if (v[2] == 0) return tarnel_ep_api::fail("Range: delta must not be zero");
  const uint64_t count = TARNEL_TRY(int_range_count(v[0], v[1], v[2]));
  std::vector<uint8_t> buf = TARNEL_TRY(alloc_range_output(count, sizeof(I)));
  for (uint64_t i = 0; i < count; ++i) {
    // The index may exceed int64 and its product with delta may too, so the value is formed in 128
    // bits. Starting from the index also means no error or overflow can carry over from one
    // element to the next.
    const __int128 x = static_cast<__int128>(v[0]) + static_cast<__int128>(i) * v[2];
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
      return tarnel_ep_api::fail("Range: value overflow");
    }
    const I e = static_cast<I>(x);
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    // The reserve made in alloc_range_output covers all of these appends, so the buffer does not
    // grow in the loop.
    buf.insert(buf.end(), p, p + sizeof(I));
  }
  return write_dense_bytes(out, buf);
}

// Value i of a floating Range: one f32 product, one f32 sum.
float float_value(float start, float delta, uint64_t i) {
  // Multiplying by the index keeps rounding errors from building up as they would in a running
  // sum. The index itself is rounded once it passes 2^24: 16777217 becomes 16777216.
  const float step = static_cast<float>(i) * delta;
  return start + step;
}

// The 16-bit types are widened first, so the count and the values are computed in f32 for all
// three types, and narrowing happens once at the end.
Result<void> float_range(std::span<const TensorView> inputs, const TensorMut& out, DataType dt) {
  float v[3];
  for (size_t i = 0; i < 3; ++i) {
    if (dt == DataType::Float32) {
      v[i] = TARNEL_TRY(to_dense_f32(inputs[i]))[0];
    } else {
      v[i] = TARNEL_TRY(dtype::to_dense_f32_widen("Range", inputs[i]))[0];
    }
  }
  if (v[2] == 0.0f) return tarnel_ep_api::fail("Range: delta must not be zero");
  const uint64_t count = TARNEL_TRY(float_range_count(v[0], v[1], v[2]));
  if (dt == DataType::Float32) {
    std::vector<uint8_t> buf = TARNEL_TRY(alloc_range_output(count, 4));
    // Stays within the reserved capacity, so it needs no second allocation.
    buf.resize(count * 4);
    for (uint64_t i = 0; i < count; ++i) {
      const float x = float_value(v[0], v[2], i);
      std::memcpy(buf.data() + i * 4, &x, 4);
    }
    return write_dense_f32(out, std::span<const float>(reinterpret_cast<const float*>(buf.data()), count));
  }
  std::vector<float> values;
  TARNEL_TRY(alloc_range_output(count, 4));  // the same refusal for a count no buffer can hold
  if (!tarnel_ir::try_alloc([&] { values.resize(count); }))
    return tarnel_ep_api::fail(cat("Range output too large: failed to allocate ", count, " elements (", count * 4,
                                   " bytes)"));
  for (uint64_t i = 0; i < count; ++i) values[i] = float_value(v[0], v[2], i);
  return dtype::write_dense_f32_narrow("Range", out, values);
}

// Tile's output per thread from which rows of at least kStreamRowBytes are
// written with streaming stores.
constexpr uint64_t kStreamTileBytes = uint64_t{8} << 20;
// Shorter rows would spend much of their length on the unaligned head and tail. At 256 bytes, at
// least 241 remain after the head, enough for three rounds of the 64-byte loop.
constexpr uint64_t kStreamRowBytes = 256;

// `n` bytes to `dst` with streaming stores where whole 16-byte units fall;
// the caller fences.
void stream_copy(uint8_t* dst, const uint8_t* src, uint64_t n) {
  // Streaming stores need a 16-byte aligned destination, so the bytes up to the next boundary are
  // copied normally: an address ending 5 past a boundary gives a head of 11. The source may have
  // any alignment, as it is read with unaligned loads.
  const uint64_t head = std::min<uint64_t>(n, (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16);
  std::memcpy(dst, src, head);
  uint64_t i = head;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  for (; i + 16 <= n; i += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  }
  // The remaining 0 to 15 bytes, too few for a streaming store.
  std::memcpy(dst + i, src + i, n - i);
}

}  // namespace

Result<void> RangeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Range", inputs.size(), 3, 3, outputs.size()));
  // Rank 0 guarantees exactly one element, which the helpers rely on when they take element [0].
  for (const TensorView& v : inputs) {
    if (v.rank() != 0) return tarnel_ep_api::fail("Range: inputs must be scalars");
  }
  const DataType dt = inputs[0].dtype;
  if (inputs[1].dtype != dt || inputs[2].dtype != dt || outputs[0].dtype != dt) {
    return tarnel_ep_api::fail("Range: input and output dtypes must match");
  }
  switch (dt) {
    case DataType::Float32: case DataType::Float16: case DataType::BFloat16: return float_range(inputs, outputs[0], dt);
    case DataType::Int32: return int_range<int32_t>(inputs, outputs[0]);
    case DataType::Int64: return int_range<int64_t>(inputs, outputs[0]);
    default: return tarnel_ep_api::fail(cat("Range: unsupported dtype ", dt));
  }
}

Result<void> TileKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Tile", inputs.size(), 2, 2, outputs.size()));
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  const std::vector<int64_t> repeats = TARNEL_TRY(to_dense_i64(inputs[1]));
  if (repeats.size() != in.rank() || std::ranges::any_of(repeats, [](int64_t r) { return r < 0; })) {
    return tarnel_ep_api::fail("Tile: repeats must be non-negative and match input rank");
  }
  if (out.dtype != in.dtype) return tarnel_ep_api::fail("Tile: output dtype must match input");
  const uint64_t width = TARNEL_TRY(elem_size(in.dtype));
  const DenseInput src = TARNEL_TRY(DenseInput::of(in));
  bool shaped = out.rank() == in.rank();
  for (size_t a = 0; shaped && a < in.rank(); ++a) {
    // The product is checked for overflow so that a wrapped value cannot match the output's extent
    // by chance.
    uint64_t e = 0;
    shaped = !__builtin_mul_overflow(in.dims[a], static_cast<uint64_t>(repeats[a]), &e) && e == out.dims[a];
  }
  if (!shaped) return tarnel_ep_api::fail("Tile: output shape does not match repeats");
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("Tile", "output", out.dims, width));
  DenseOutput dst(out, bytes, inputs);
  // Past this point every output extent is non-zero, and so is every input extent. The divisions
  // and modulos below depend on that.
  if (bytes == 0) return dst.finish();
  const size_t r = in.rank();
  // A scalar has no last axis, so r - 1 would wrap below.
  if (r == 0) {
    std::memcpy(dst.data(), src.data(), width);
    return dst.finish();
  }
  // An output row is the matching input row repeated along the last axis;
  // the outer axes wrap their coordinate modulo the input extent.
  const std::vector<uint64_t> in_strides = strides(in.dims);
  const uint64_t row_bytes = in.dims[r - 1] * width;
  const uint64_t out_row_bytes = out.dims[r - 1] * width;
  uint64_t rows = 1;
  // One row for each combination of the outer coordinates; rank 1 has a single row.
  for (size_t a = 0; a + 1 < r; ++a) rows *= out.dims[a];
  const uint8_t* s = src.data();
  uint8_t* o = dst.data();
  // Rows [begin, end): each range decodes its first row once and then steps
  // the output index and its wrapped input index together, so no row costs a
  // division.
  // One thread writing an output past its caches' share writes around them:
  // a cached store first reads the line it overwrites (one Zen 5 thread,
  // [1024, 1024] x [2, 2]: 0.65 ms cached, 0.45 ms streamed).
  const bool stream = row_bytes >= kStreamRowBytes &&
                      bytes / std::max<uint64_t>(task_runtime::loop_participants(), 1) >= kStreamTileBytes;
  // Fills rows [begin, end) without touching any state shared with other ranges, so ranges may run
  // at the same time. With input [2, 3] and repeats [2, 2] the output is [4, 6]: row 3 has index
  // 3, wraps to input row 1, and starts at element offset 3.
  auto fill = [&](uint64_t begin, uint64_t end) {
    std::vector<uint64_t> index(r - 1), wrapped(r - 1);
    uint64_t off = 0;
    for (uint64_t rest = begin, a = r - 1; a-- > 0;) {
      index[a] = rest % out.dims[a];
      rest /= out.dims[a];
      wrapped[a] = index[a] % in.dims[a];
      off += wrapped[a] * in_strides[a];
    }
    for (uint64_t row = begin; row < end; ++row) {
      uint8_t* line = o + row * out_row_bytes;
      if (stream) {
        // Each repeat is read from the input again, because the streamed line is not kept in the
        // cache and would be slow to read back.
        for (uint64_t k = 0; k < out_row_bytes; k += row_bytes) stream_copy(line + k, s + off * width, row_bytes);
      } else {
        std::memcpy(line, s + off * width, row_bytes);
        // The repeats copy the row's filled part onto the rest, doubling it
        // each time: a short row repeated many times is then a few long copies.
        for (uint64_t filled = row_bytes; filled < out_row_bytes;) {
          // A 12-byte row in a 60-byte line grows to 24, 48 and then 60 bytes. The last step is
          // clipped to the line. As n is at most `filled`, source and destination do not overlap,
          // as memcpy requires.
          const uint64_t n = std::min(filled, out_row_bytes - filled);
          std::memcpy(line + filled, line, n);
          filled += n;
        }
      }
      // Steps the coordinates like an odometer from the innermost outer axis. `off` stays the
      // element offset of `wrapped`: it gains one stride, or returns to the start of the axis when
      // the input extent is used up.
      for (size_t a = r - 1; a-- > 0;) {
        if (++wrapped[a] == in.dims[a]) {
          wrapped[a] = 0;
          off -= (in.dims[a] - 1) * in_strides[a];
        } else {
          off += in_strides[a];
        }
        // An output extent is a multiple of the input extent, so when the index runs out, the
        // wrapped index has just been reset too, and both carry to the next axis together.
        if (++index[a] < out.dims[a]) break;
        index[a] = 0;
      }
    }
    // Streaming stores are weakly ordered. Each thread fences its own before its range counts as
    // done, so that whoever waits for the loop sees the data.
    if (stream) _mm_sfence();
  };
  if (bytes < layout::kParallelMoveBytes || rows < 2) {
    fill(0, rows);
  } else {
    // The second argument is the number of rows that make up about a quarter of
    // kParallelMoveBytes, with a minimum of one for very long rows.
    task_runtime::for_each_range(rows, std::max<uint64_t>(1, rows * (layout::kParallelMoveBytes / 4) / bytes), fill);
  }
  return dst.finish();
}

// Start, limit and delta arrive as inputs, so neither the node nor the shapes are read.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> RangeFactory::create(const tarnel_ir::Node&,
                                                                    std::span<const std::vector<int64_t>>) const {
  return std::make_unique<RangeKernel>();
}
// The repeats are an input as well, so there is nothing to capture here.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> TileFactory::create(const tarnel_ir::Node&,
                                                                   std::span<const std::vector<int64_t>>) const {
  return std::make_unique<TileKernel>();
}
// The two flags are read once, when the kernel is created, and not on each execution.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> CumSumFactory::create(const tarnel_ir::Node& node,
                                                                     std::span<const std::vector<int64_t>>) const {
  return std::make_unique<CumSumKernel>(flag_attr(node, "exclusive"), flag_attr(node, "reverse"));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> CumProdFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  return std::make_unique<CumProdKernel>(flag_attr(node, "exclusive"), flag_attr(node, "reverse"));
}

}  // namespace tarnel_ep_cpu::kernels::sequence
