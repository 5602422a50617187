// The 8-bit panel tiles, written once for the 512-bit units (AVX-512BW,
// AVX-512 VNNI) and the 256-bit ones (AVX2, AVX-VNNI). Each unit defines `V`
// (first: the pairwise products of w and a as 32-bit lanes; dot: those added
// to acc) and takes `W`, its vector width, from u8_panels_lanes512.h or
// u8_panels_lanes256.h, which include this file inside the unit's namespace,
// so every instantiation is compiled with its unit's flags only. The integer
// lanes are exact either way, so units of one width give the same bits. No
// includes here.
//
// A panel of 16 outputs is W::kPerPanel vectors of W::kLanes outputs: each k
// pair's 32 bytes, split into W::kPerPanel parts and widened to 16 bits, so a
// pairwise multiply-add against the activation pair, broadcast, is the
// integer lane of those outputs at once. Every row takes the group order
// (each group's integer dot whole), the portable body's.

// kG16 and kGroups, when not 0, fix the group and the groups per block, so
// that the common shapes unroll into registers. NV counts vectors; a tile
// covers NV / W::kPerPanel whole panels.
// How far ahead of the block being read one row fetches each panel's codes.
constexpr size_t kOneRowAhead = 2048;

template <int MR, int NV, size_t kG16, size_t kGroups>
void tile(const U8PanelJob& j, size_t r0, size_t g0, size_t b0, size_t b1, float* c, bool fetch = false) {
  constexpr int P = W::kPerPanel;
  constexpr size_t L = W::kLanes;
  static_assert(NV % P == 0);
  using I = typename W::I;
  using F = typename W::F;
  const size_t g16 = kG16 != 0 ? kG16 : j.group, half = j.k / 2, gstride = j.k / g16;
  const size_t bs = kG16 != 0 && kGroups != 0 ? kG16 * kGroups : j.block_size;
  const size_t groups = kGroups != 0 ? kGroups : bs / g16;
  // The outputs stay in registers over the pass's blocks.
  F out[MR][NV];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) out[r][v] = b0 == 0 ? W::zerof() : W::loadf(c + r * j.ldc + v * L);
  for (size_t b = b0; b < b1; ++b) {
    const uint8_t* wb[NV];
    const int16_t* ab[MR];
    const float* gs[MR];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) wb[v] = j.codes + ((g0 + v / P) * half + b * bs / 2) * 32 + (v % P) * (32 / P);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      ab[r] = j.acodes + (r0 + r) * j.k + b * bs;
      gs[r] = j.gscales + (r0 + r) * gstride + b * groups;
    }
    F d[MR][NV];
    // Each group's integer dot whole, its f32 terms added in order: the
    // portable body's order.
    const size_t pairs = g16 / 2;
#pragma GCC unroll 4
    for (size_t q = 0; q < groups; ++q) {
      // Fetched a group at a time: a block's whole slice at once (64 lines
      // at block 128, two panels) overran the fill buffers, and the
      // prefetches themselves stalled.
      if (fetch) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; v += P) {
#pragma GCC unroll 8
          for (size_t o = q * g16 * 16; o < (q + 1) * g16 * 16; o += 64) {
            __builtin_prefetch(wb[v] + kOneRowAhead + o, 0, 3);
          }
        }
      }
      I acc[MR][NV];
      {
        const size_t p = q * pairs;
        I w[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) w[v] = W::widened(wb[v] + p * 32);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
          const I a = W::pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) acc[r][v] = V::first(w[v], a);
        }
      }
#pragma GCC unroll 4
      for (size_t i = 1; i < pairs; ++i) {
        const size_t p = q * pairs + i;
        I w[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) w[v] = W::widened(wb[v] + p * 32);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
          const I a = W::pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) acc[r][v] = V::dot(acc[r][v], w[v], a);
        }
      }
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const F cv = W::set1f(gs[r][q]);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
          const F t = W::mulf(cv, W::cvtf(acc[r][v]));
          d[r][v] = q == 0 ? t : W::addf(d[r][v], t);
        }
      }
    }
    // The zero point's term, zero point x scale, is the route's f32 term.
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const size_t at = ((g0 + v / P) * j.n_blocks + b) * 16 + (v % P) * L;
      const F scale = W::loadf(j.scales + at);
      const F zero_term = W::mulf(W::zero_points(j.zero_points, at), scale);
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const F zero_point = W::mulf(zero_term, W::set1f(j.bsums[(r0 + r) * j.n_blocks + b]));
        out[r][v] = W::addf(out[r][v], W::subf(W::mulf(d[r][v], scale), zero_point));
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) W::storef(c + r * j.ldc + v * L, out[r][v]);
}

// The first row tile of a pass reads the slice from the last-level cache
// and fetches it ahead; the others find it in the first-level cache (eight
// rows, one thread, Zen 5: avxvnni 3.9 -> 2.7 ms).
template <int MR, int NV, size_t kG16, size_t kGroups>
void rows_by(const U8PanelJob& j, size_t g, size_t b0, size_t b1, bool fetch) {
  size_t r = 0;
  float* c = j.c + g * 16;
  const size_t p = j.panel0 + g;
  for (; r + MR <= j.rows; r += MR) tile<MR, NV, kG16, kGroups>(j, j.row0 + r, p, b0, b1, c + r * j.ldc, fetch && r == 0);
  switch (j.rows - r) {
    case 1: tile<1, NV, kG16, kGroups>(j, j.row0 + r, p, b0, b1, c + r * j.ldc, fetch && r == 0); break;
    case 2: if constexpr (MR > 2) tile<2, NV, kG16, kGroups>(j, j.row0 + r, p, b0, b1, c + r * j.ldc, fetch && r == 0); break;
    case 3: if constexpr (MR > 3) tile<3, NV, kG16, kGroups>(j, j.row0 + r, p, b0, b1, c + r * j.ldc, fetch && r == 0); break;
    default: break;
  }
}

// Several rows go in passes of about 512 k, each panel's slice of it (8 KB)
// staying in the first-level cache while every row tile goes over it. On 512
// bits two or three rows take four panels a tile, so that each widened weight
// serves more products, and four rows two panels. On 256 bits three rows by
// one panel keep their 6 integer and 6 f32 sums, the two widened weights and
// the activation pair in the 16 registers; four rows spilled an integer sum
// inside the pair loop.
// Each tile widens the codes it reads again: widened once a pass into 16-bit
// values that every tile loaded instead, 128 rows at block 128 ran no faster
// (one thread, AVX-512 VNNI 20.6 -> 22.4 ms, AVX-512BW 27.5 -> 28.8; passes
// of 256 or 128 k alike), and 16 rows slower (2.5 -> 3.2 ms): the tiles are
// bound by their multiply-adds, not by the widening beside them.
// Rows that one tile takes whole share no slice, so they go over every
// block in one pass, each panel's codes fetched ahead as one row's are: in
// passes each 8 KB slice started cold from the last-level cache (4096 x
// 4096, block 32, four rows, one thread, Zen 5: 1.2 -> 0.7 ms).
template <size_t kG16, size_t kGroups>
void rows_of(const U8PanelJob& j) {
  constexpr int P = W::kPerPanel;
  if (j.rows == 1) {
    constexpr size_t kOneRowPanels = 4 / P;
    size_t g = 0;
    for (; g + kOneRowPanels <= j.panels; g += kOneRowPanels) {
      tile<1, 4, kG16, kGroups>(j, j.row0, j.panel0 + g, 0, j.n_blocks, j.c + g * 16, true);
    }
    for (; g < j.panels; ++g) tile<1, P, kG16, kGroups>(j, j.row0, j.panel0 + g, 0, j.n_blocks, j.c + g * 16, true);
    return;
  }
  const bool one_tile = j.rows <= (P == 2 ? 3 : 4);
  const size_t pass = one_tile ? j.n_blocks : j.block_size >= 512 ? 1 : 512 / j.block_size;
  const bool fetch = !one_tile || j.fetch_one_pass;
  for (size_t b0 = 0; b0 < j.n_blocks; b0 += pass) {
    const size_t b1 = b0 + pass < j.n_blocks ? b0 + pass : j.n_blocks;
    size_t g = 0;
    if constexpr (P == 2) {
      for (; g < j.panels; ++g) rows_by<3, 2, kG16, kGroups>(j, g, b0, b1, fetch);
    } else if (j.rows < 4) {
      for (; g + 4 <= j.panels; g += 4) rows_by<3, 4, kG16, kGroups>(j, g, b0, b1, fetch);
      for (; g < j.panels; ++g) rows_by<3, 1, kG16, kGroups>(j, g, b0, b1, fetch);
    } else {
      for (; g + 2 <= j.panels; g += 2) rows_by<4, 2, kG16, kGroups>(j, g, b0, b1, fetch);
      if (g < j.panels) rows_by<4, 1, kG16, kGroups>(j, g, b0, b1, fetch);
    }
  }
}

inline void panel_rows_all(const U8PanelJob& j) {
  // The default group of 32 in blocks of 32, 64 and 128 and the group of 16
  // in blocks of 16 unrolled; the rest with counted loops.
  if (j.group == 32 && j.block_size == 32) return rows_of<32, 1>(j);
  if (j.group == 32 && j.block_size == 64) return rows_of<32, 2>(j);
  if (j.group == 32 && j.block_size == 128) return rows_of<32, 4>(j);
  if (j.group == 16 && j.block_size == 16) return rows_of<16, 1>(j);
  rows_of<0, 0>(j);
}
