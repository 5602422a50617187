// The byte permutation engine of Transpose: collapsing, the choice of move and
// the five moves. Element bytes are copied through fixed-width integer types
// chosen by the element size, so the inner loops compile to plain loads and
// stores instead of calls.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/layout/element_bytes.h"
#include "ep_cpu/kernels/layout/row_copy.h"
#include "ep_cpu/kernels/layout/transpose.h"
#include "ep_cpu/kernels/layout/transpose_isa.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/strided.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::transpose {

namespace {

using layout::copy_element;
using layout::with_element;

uint64_t product(std::span<const uint64_t> v) {
  return std::accumulate(v.begin(), v.end(), uint64_t{1}, [](uint64_t a, uint64_t b) { return a * b; });
}

// The contiguous strides of `extents`, in elements.
void contiguous_strides(std::span<const uint64_t> extents, uint64_t* strides) {
  uint64_t s = 1;
  for (size_t i = extents.size(); i-- > 0;) {
    strides[i] = s;
    s *= extents[i];
  }
}

bool pool_has_workers() { return task_runtime::loop_participants() >= 2; }

// Units (blocks, rows, matrices) per parallel chunk: about chunk_bytes of
// output, at least one unit, at most all of them.
uint64_t units_per_chunk(uint64_t unit_bytes, uint64_t units, uint64_t chunk_bytes = kChunkBytes) {
  const uint64_t u = std::max<uint64_t>(unit_bytes, 1);
  return std::min<uint64_t>((chunk_bytes + u - 1) / u, std::max<uint64_t>(units, 1));
}

void check_range(std::span<const uint8_t> buf, uint64_t offset, uint64_t len) {
  if (offset > buf.size() || len > buf.size() - offset) tarnel_ir::fault("transpose: source range out of bounds");
}

// Fills `dst` with consecutive blocks starting at block `first`, whose source
// block offsets (in blocks) follow the outer output extents and strides.
void block_move(std::span<const uint8_t> src, std::span<uint8_t> dst, std::span<const uint64_t> outer,
                std::span<const uint64_t> block_strides, uint64_t block_bytes, uint64_t first) {
  const size_t r = outer.size();
  Axes index(r);
  uint64_t offset = 0;  // in blocks
  for (size_t i = r; i-- > 0;) {
    index[i] = first % outer[i];
    first /= outer[i];
    offset += index[i] * block_strides[i];
  }
  const uint64_t blocks = dst.size() / block_bytes + (dst.size() % block_bytes != 0);
  uint8_t* out = dst.data();
  uint64_t left = dst.size();
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t n = std::min(block_bytes, left);
    check_range(src, offset * block_bytes, n);
    std::memcpy(out, src.data() + offset * block_bytes, n);
    out += n;
    left -= n;
    if (left == 0) return;
    // Odometer over the outer output extents, last axis fastest.
    size_t a = r;
    for (;;) {
      if (a == 0) return;
      --a;
      if (++index[a] < outer[a]) {
        offset += block_strides[a];
        break;
      }
      offset -= (outer[a] - 1) * block_strides[a];
      index[a] = 0;
    }
  }
}

void run_block_move(std::span<const uint8_t> src, std::span<uint8_t> dst, const Collapsed& c, size_t t,
                    uint64_t element_size) {
  const size_t n = c.extents.size();
  const size_t r = n - t;
  const uint64_t block_bytes =
      product(c.extents.view().subspan(r)) * element_size;
  Axes lead_strides(r), outer(r), strides(r);
  contiguous_strides(c.extents.view().first(r), lead_strides.data());
  for (size_t i = 0; i < r; ++i) {
    outer[i] = c.extents[c.perm[i]];
    strides[i] = lead_strides[c.perm[i]];
  }
  const uint64_t blocks = product(outer.view());
  const uint64_t participants = task_runtime::loop_participants();
  if (blocks * block_bytes < kSerialBytes || participants < 2) {
    block_move(src, dst, outer.view(), strides.view(), block_bytes, 0);
    return;
  }
  // A move too short for kBlockChunkBytes on every thread still gives every
  // thread a share: in a model its source sits in the caches of the cores
  // that wrote it, and three tasks pulling it over took longer than one.
  const uint64_t share = (blocks * block_bytes + participants - 1) / participants;
  const uint64_t per_chunk =
      units_per_chunk(block_bytes, blocks, std::clamp(share, kMinBlockChunkBytes, kBlockChunkBytes));
  task_runtime::chunk_runs_mut(dst, per_chunk * block_bytes, [&](size_t first_chunk, std::span<uint8_t> run) {
    block_move(src, run, outer.view(), strides.view(), block_bytes, first_chunk * per_chunk);
  });
}

template <class E>
void band_typed(const uint8_t* src, uint8_t* band, uint64_t rows, uint64_t columns, uint64_t height,
                uint64_t first_row) {
  for (uint64_t ti = 0; ti < height; ti += kTile) {
    const uint64_t ie = std::min(height, ti + kTile);
    for (uint64_t tj = 0; tj < rows; tj += kTile) {
      const uint64_t je = std::min(rows, tj + kTile);
      for (uint64_t i = ti; i < ie; ++i) {
        const uint8_t* s = src + (tj * columns + first_row + i) * sizeof(E);
        uint8_t* d = band + (i * rows + tj) * sizeof(E);
        for (uint64_t j = tj; j < je; ++j, s += columns * sizeof(E), d += sizeof(E)) copy_element<E>(d, s);
      }
    }
  }
}

void element_walk(std::span<const uint8_t> src, std::span<uint8_t> dst, const Collapsed& c, uint64_t element_size) {
  const size_t n = c.extents.size();
  Axes src_strides(n), out(n), strides(n);
  contiguous_strides(c.extents.view(), src_strides.data());
  for (size_t i = 0; i < n; ++i) {
    out[i] = c.extents[c.perm[i]];
    strides[i] = src_strides[c.perm[i]];
  }
  if (product(out.view()) * element_size != dst.size()) tarnel_ir::fault("transpose: destination size mismatch");
  if (dst.empty()) return;
  with_element(element_size, [&]<class E>() {
    const uint8_t* s = src.data();
    uint8_t* d = dst.data();
    const uint64_t limit = src.size() / sizeof(E);
    strided::for_each_offset(out.view(), strides.view(), [&](uint64_t i, uint64_t off) {
      if (off >= limit) tarnel_ir::fault("transpose: source range out of bounds");
      copy_element<E>(d + i * sizeof(E), s + off * sizeof(E));
    });
  });
}

// Source rows a tile of the strided walk takes, and source columns (the
// output's rows).
constexpr uint64_t kWalkTile = 64;
// A permutation is walked in tiles once both axes of its tiles are this long.
constexpr uint64_t kMinWalkTileExtent = 8;

// One tile of the strided walk into `dst` (rows of `height` elements).
void walk_tile(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t height, uint64_t width,
               uint64_t element_size) {
  if ((element_size == 4 || element_size == 2) && has_isa(IsaTier::Avx2)) {
    (element_size == 4 ? avx2::tile_4byte : avx2::tile_2byte)(src, src_stride, dst, height, width);
    return;
  }
  with_element(element_size, [&]<class E>() {
    for (uint64_t i = 0; i < height; ++i) {
      for (uint64_t k = 0; k < width; ++k) {
        copy_element<E>(dst + (k * height + i) * sizeof(E), src + (i * src_stride + k) * sizeof(E));
      }
    }
  });
}

// A permutation that moves the source's last axis away from the output's: for
// every position of the other axes, the output's last axis (source stride
// `i_stride`) against the source's last (output stride `k_stride`) is a
// strided matrix transpose. It runs in tiles staged through a buffer on the
// thread, so that both sides move whole row pieces: straight between the two
// tensors, rows a power of two apart (the [128, 128, 64] reversal: 32 KiB and
// 64 KiB) fall into the same cache sets, and a tile's rows left the cache
// before their next piece was read or written, 3.8 ms for its 4 MiB.
void tiled_walk(std::span<const uint8_t> src, std::span<uint8_t> dst, const Collapsed& c, uint64_t element_size) {
  const size_t n = c.extents.size();
  Axes src_strides(n), out(n), out_strides(n);
  contiguous_strides(c.extents.view(), src_strides.data());
  for (size_t i = 0; i < n; ++i) out[i] = c.extents[c.perm[i]];
  contiguous_strides(out.view(), out_strides.data());
  if (product(out.view()) * element_size != dst.size() || dst.size() > src.size()) {
    tarnel_ir::fault("transpose: destination size mismatch");
  }
  size_t q = 0;
  while (c.perm[q] != n - 1) ++q;
  const uint64_t rows = out[n - 1], i_stride = src_strides[c.perm[n - 1]];
  const uint64_t columns = out[q], k_stride = out_strides[q];
  // The other axes in output order: extents and both strides.
  Axes outer(n - 2), outer_src(n - 2), outer_dst(n - 2);
  for (size_t i = 0, m = 0; i + 1 < n; ++i) {
    if (i == q) continue;
    outer[m] = out[i];
    outer_src[m] = src_strides[c.perm[i]];
    outer_dst[m] = out_strides[i];
    ++m;
  }
  const uint64_t k_tiles = (columns + kWalkTile - 1) / kWalkTile;
  const uint64_t units = product(outer.view()) * k_tiles;
  // Unit u: the output rows of column tile u % k_tiles at the outer position
  // u / k_tiles, every source row.
  auto run = [&](size_t begin, size_t end) {
    thread_local std::vector<uint8_t> staging;
    staging.resize(kWalkTile * kWalkTile * element_size);
    for (uint64_t u = begin; u < end; ++u) {
      uint64_t rest = u / k_tiles, s = 0, d = 0;
      for (size_t a = outer.size(); a-- > 0;) {
        s += rest % outer[a] * outer_src[a];
        d += rest % outer[a] * outer_dst[a];
        rest /= outer[a];
      }
      const uint64_t k0 = u % k_tiles * kWalkTile, width = std::min(kWalkTile, columns - k0);
      s += k0;
      d += k0 * k_stride;
      for (uint64_t i0 = 0; i0 < rows; i0 += kWalkTile) {
        const uint64_t height = std::min(kWalkTile, rows - i0);
        walk_tile(src.data() + (s + i0 * i_stride) * element_size, i_stride, staging.data(), height, width,
                  element_size);
        layout::copy_rows(dst.data() + (d + i0) * element_size, k_stride * element_size, staging.data(),
                          height * element_size, width, height * element_size);
      }
    }
  };
  if (dst.size() < kSerialBytes || !pool_has_workers()) {
    run(0, units);
    return;
  }
  task_runtime::for_each_range(units, units_per_chunk(dst.size() / units, units), run);
}

// The collapsed form of the last permutation this thread moved: a model
// moves the same shapes through the same permutation call after call, and
// collapsing anew cost a small transpose more than its copy. Keyed on the
// values themselves, so a hit is the very answer collapse() would give.
struct LastCollapse {
  Axes extents;
  Axes perm;
  Collapsed collapsed;
};
thread_local LastCollapse t_last;

Collapsed collapse_remembered(std::span<const uint64_t> extents, std::span<const uint64_t> perm) {
  LastCollapse& last = t_last;
  if (std::ranges::equal(extents, last.extents.view()) && std::ranges::equal(perm, last.perm.view()) &&
      !perm.empty()) {
    return last.collapsed;
  }
  Collapsed c = collapse(extents, perm);
  if (perm.size() <= kInlineRank) {
    last.extents = Axes(extents.size());
    std::ranges::copy(extents, last.extents.begin());
    last.perm = Axes(perm.size());
    std::ranges::copy(perm, last.perm.begin());
    last.collapsed = c;
  }
  return c;
}

}  // namespace

Collapsed collapse(std::span<const uint64_t> extents, std::span<const uint64_t> perm) {
  const size_t n = perm.size();
  // The kept axes in output order: source axis and extent.
  Axes axis(n), extent(n), below(n);
  size_t k = 0;
  for (uint64_t p : perm) {
    if (extents[p] == 1) continue;
    axis[k] = p;
    extent[k] = extents[p];
    ++k;
  }
  // Each of axis[0, count) by its rank among them. They are distinct and below
  // n, so counting the smaller ones present ranks them without a sort.
  auto renumber = [&](size_t count) {
    std::fill(below.begin(), below.end(), 0);
    for (size_t i = 0; i < count; ++i) below[axis[i]] = 1;
    uint64_t seen = 0;
    for (uint64_t& b : below) {
      const uint64_t here = b;
      b = seen;
      seen += here;
    }
    for (size_t i = 0; i < count; ++i) axis[i] = below[axis[i]];
  };
  renumber(k);
  // Axes that follow each other in both orders move as one.
  size_t m = 0;
  for (size_t i = 0; i < k; ++i) {
    if (m > 0 && axis[i] == axis[m - 1] + 1) {
      axis[m - 1] = axis[i];
      extent[m - 1] *= extent[i];
    } else {
      axis[m] = axis[i];
      extent[m] = extent[i];
      ++m;
    }
  }
  renumber(m);
  Collapsed c{Axes(m), Axes(m)};
  for (size_t i = 0; i < m; ++i) {
    c.perm[i] = axis[i];
    c.extents[axis[i]] = extent[i];
  }
  return c;
}

Move choose_move(const Collapsed& c) {
  const size_t n = c.perm.size();
  size_t t = 0;
  while (t < n && c.perm[n - 1 - t] == n - 1 - t) ++t;
  if (n < 2 || t == n) return Move::Copy;
  if (t > 0) return Move::BlockMove;
  if (n == 2) return Move::Tiled2d;
  bool lead = true;
  for (size_t i = 0; i + 2 < n; ++i) lead = lead && c.perm[i] == i;
  if (lead && c.perm[n - 2] == n - 1 && c.perm[n - 1] == n - 2) return Move::BatchedTiled2d;
  return Move::ElementWalk;
}

void permute_bytes(std::span<const uint8_t> src, std::span<uint8_t> dst, std::span<const uint64_t> extents,
                   std::span<const uint64_t> perm, uint64_t element_size) {
  const Collapsed c = collapse_remembered(extents, perm);
  const size_t n = c.extents.size();
  switch (choose_move(c)) {
    case Move::Copy:
      if (src.size() != dst.size()) tarnel_ir::fault("transpose: copy lengths differ");
      if (!dst.empty()) std::memcpy(dst.data(), src.data(), dst.size());
      return;
    case Move::BlockMove: {
      size_t t = 0;
      while (c.perm[n - 1 - t] == n - 1 - t) ++t;
      run_block_move(src, dst, c, t, element_size);
      return;
    }
    case Move::Tiled2d:
      blocked_2d(src, dst, c.extents[0], c.extents[1], element_size);
      return;
    case Move::BatchedTiled2d:
      batched_blocked_2d(src, dst, product(c.extents.view().first(n - 2)), c.extents[n - 2],
                         c.extents[n - 1], element_size);
      return;
    case Move::ElementWalk:
      if (c.extents[n - 1] >= kMinWalkTileExtent && c.extents[c.perm[n - 1]] >= kMinWalkTileExtent) {
        tiled_walk(src, dst, c, element_size);
      } else {
        element_walk(src, dst, c, element_size);
      }
      return;
  }
}

void blocked_2d_band(std::span<const uint8_t> src, std::span<uint8_t> band, uint64_t rows, uint64_t columns,
                     uint64_t element_size, uint64_t first_row) {
  const uint64_t row_bytes = rows * element_size;
  if (row_bytes == 0 || band.empty()) return;
  const uint64_t height = band.size() / row_bytes;
  if (height * row_bytes != band.size() || first_row + height > columns ||
      rows * columns * element_size > src.size()) {
    tarnel_ir::fault("transpose: band out of bounds");
  }
  if ((element_size == 4 || element_size == 2) && has_isa(IsaTier::Avx2)) {
    (element_size == 4 ? avx2::band_4byte : avx2::band_2byte)(src.data(), band.data(), rows, columns, height,
                                                            first_row);
    return;
  }
  with_element(element_size, [&]<class E>() {
    band_typed<E>(src.data(), band.data(), rows, columns, height, first_row);
  });
}

void blocked_2d_band_scalar(std::span<const uint8_t> src, std::span<uint8_t> band, uint64_t rows, uint64_t columns,
                            uint64_t element_size, uint64_t first_row) {
  const uint64_t row_bytes = rows * element_size;
  if (row_bytes == 0 || band.empty()) return;
  with_element(element_size, [&]<class E>() {
    band_typed<E>(src.data(), band.data(), rows, columns, band.size() / row_bytes, first_row);
  });
}

void blocked_2d(std::span<const uint8_t> src, std::span<uint8_t> dst, uint64_t rows, uint64_t columns,
                uint64_t element_size) {
  const uint64_t row_bytes = rows * element_size;
  // The size is checked first: asking for participants may spend a probe of
  // the host's pool.
  const uint64_t least = tarnel_ep_api::host_parallel::last_loop_spread() ? kSpreadSerialBytes : kSerialBytes;
  const uint64_t participants = columns * row_bytes < least ? 1 : task_runtime::loop_participants();
  if (participants < 2) {
    blocked_2d_band(src, dst, rows, columns, element_size, 0);
    return;
  }
  // Every thread gets a share, also of a transpose short of kSerialBytes:
  // that one splits only after a loop over the pool, whose threads hold the
  // source in their caches.
  const uint64_t share = (columns * row_bytes + participants - 1) / participants;
  const uint64_t per_chunk = units_per_chunk(row_bytes, columns, std::clamp(share, kMinChunkBytes, kChunkBytes));
  task_runtime::chunk_runs_mut(dst, per_chunk * row_bytes, [&](size_t first_chunk, std::span<uint8_t> run) {
    blocked_2d_band(src, run, rows, columns, element_size, first_chunk * per_chunk);
  });
}

void batched_blocked_2d(std::span<const uint8_t> src, std::span<uint8_t> dst, uint64_t batch, uint64_t rows,
                        uint64_t columns, uint64_t element_size) {
  const uint64_t matrix = rows * element_size * columns;
  if (matrix == 0) return;
  if (batch * matrix > src.size() || batch * matrix > dst.size()) tarnel_ir::fault("transpose: batch out of bounds");
  if (batch * matrix < kSerialBytes || !pool_has_workers()) {
    for (uint64_t k = 0; k < batch; ++k) {
      blocked_2d(src.subspan(k * matrix, matrix), dst.subspan(k * matrix, matrix), rows, columns, element_size);
    }
    return;
  }
  const uint64_t per_chunk = units_per_chunk(matrix, batch);
  task_runtime::chunk_runs_mut(dst, per_chunk * matrix, [&](size_t first_chunk, std::span<uint8_t> run) {
    const uint64_t first = first_chunk * per_chunk;
    for (uint64_t k = 0; k * matrix < run.size(); ++k) {
      blocked_2d_band(src.subspan((first + k) * matrix, matrix), run.subspan(k * matrix, matrix), rows, columns,
                      element_size, 0);
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::transpose
