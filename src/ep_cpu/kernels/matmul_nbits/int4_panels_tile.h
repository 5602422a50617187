// The int4 panel micro-kernel, written once for every vector tier. Each ISA
// file defines the vector operations `V` (and kMainRows, kMainPanels) in its
// own namespace and includes this file inside that namespace, so every
// instantiation is compiled with its file's flags only. No includes here.
//
// A tile is MR activation rows by NG panels (16 outputs each) over a range
// of blocks. Per block the integer sums start from -(zero point x activation
// code sum) and take the codes straight from the nibbles (no weight copy);
// then c += (ascale x wscale) x f32(sum), the f32 sums staying in c.

// With kSplit the high quads sum apart from the low ones. On the byte dot
// product tiers they then take the high nibble in place (16 times its code,
// one mask instead of a shift and a mask) and the sum is shifted back once
// per block; exact, as 16 x the sum stays within 32 bits for every block up
// to kMaxPanelBlock. kNarrow: the 2-bit layout, whose 64-byte step holds
// the quads of two 8-k steps in its bit pairs, taken where they lie rather
// than widened to nibbles first (which cost a product of four rows twice
// its time).
//
// Without the byte dot product (kRuns) the products of a run of 32 k add up
// in 16 bits and widen once, as on AVX2: a 16-bit lane takes 16 products of
// a code 0..15 with an activation code within -128..127, |sum| <= 30720.
// Against a widening per step that is a quarter fewer uses of the multiply
// pipes (16384 x 2048, 128 rows, eight Zen 5 cores, three alternated pairs:
// 3.99-4.31 -> 3.34-3.68 ms). Four rows or fewer keep the widening per
// step: at four rows the runs measured slower (4096 x 4096, eight threads,
// three alternated pairs: 0.109-0.120 -> 0.127-0.134 ms).
// kSteps: the steps of 8 k in a block when a constant, else 0.
template <class T, bool>
struct DependentOps {
  using type = T;  // names only the tiers without the byte dot product define
};

template <int MR, int NG, bool kSplit, bool kNarrow, size_t kSteps = 0>
void panel_tile(const PanelWeight& w, const PanelActs& a, size_t row0, size_t g0, size_t b0, size_t b1, float* c,
                size_t ldc, bool first) {
  constexpr bool kRuns = !V::kByteDot && !kSplit && MR > 4;
  using VR = typename DependentOps<V, kRuns>::type;
  constexpr int kVpp = 64 / V::kBytes;  // vectors per panel row
  constexpr int NV = NG * kVpp;
  constexpr int kLanes = V::kBytes / 4;
  constexpr bool kSixteens = kSplit && V::kByteDot && !kNarrow;
  constexpr size_t kCodeBits = kNarrow ? 2 : 4;
  const size_t bs = w.block_size, nb = w.n_blocks;
  if (first) {
    #pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
      #pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) V::storef(c + r * ldc + v * kLanes, V::zerof());
  }
  for (size_t b = b0; b < b1; ++b) {
    typename V::I acc[MR][NV];
    [[maybe_unused]] typename V::I acc2[MR][NV];
    const uint8_t* blk[NG];
    #pragma GCC unroll 16
    for (int g = 0; g < NG; ++g) blk[g] = w.blocks + ((g0 + g) * nb + b) * w.block_bytes;
    const int8_t* ar[MR];
    #pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      ar[r] = a.codes + (row0 + r) * a.stride + b * bs;
      const int32_t neg = -a.sums[(row0 + r) * nb + b];
      // The runs take the zero-point term with their first widening, so
      // that no 32-bit sum is live while the products run.
      if constexpr (kRuns) continue;
      #pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) {
        acc[r][v] = w.zero_points != nullptr
                        ? V::zero_point_start(w.zero_points + ((g0 + v / kVpp) * nb + b) * 16 + (v % kVpp) * kLanes, neg)
                        : V::set1(neg * 8);
        if constexpr (kSplit) acc2[r][v] = V::set1(0);
      }
    }
    if constexpr (kRuns) {
      const size_t steps = kSteps != 0 ? kSteps : bs / 8;
      for (size_t t0 = 0; t0 < steps; t0 += 4) {
        typename V::I part[MR][NV];
        #pragma GCC unroll 16
        for (int r = 0; r < MR; ++r)
          #pragma GCC unroll 16
          for (int v = 0; v < NV; ++v) part[r][v] = V::set1(0);
        #pragma GCC unroll 4
        for (size_t t = t0; t < (t0 + 4 < steps ? t0 + 4 : steps); ++t) {
          typename V::I lo[NV], hi[NV];
          #pragma GCC unroll 16
          for (int v = 0; v < NV; ++v) {
            if constexpr (kNarrow) {
              const typename V::I x = V::load(blk[v / kVpp] + t / 2 * 64 + (v % kVpp) * V::kBytes);
              const typename V::I y = t % 2 == 0 ? x : V::shift_right16(x, 4);
              lo[v] = V::low_crumbs(y);
              hi[v] = V::low_crumbs(V::shift_right16(y, 2));
            } else {
              const typename V::I x = V::load(blk[v / kVpp] + t * 64 + (v % kVpp) * V::kBytes);
              lo[v] = V::low_nibbles(x);
              hi[v] = V::high_nibbles(x);
            }
          }
          #pragma GCC unroll 16
          for (int r = 0; r < MR; ++r) {
            const typename V::I alo = V::broadcast4(ar[r] + 8 * t), ahi = V::broadcast4(ar[r] + 8 * t + 4);
            #pragma GCC unroll 16
            for (int v = 0; v < NV; ++v) part[r][v] = VR::pairs16(part[r][v], lo[v], alo, hi[v], ahi);
          }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
          const int32_t neg = -a.sums[(row0 + r) * nb + b];
          #pragma GCC unroll 16
          for (int v = 0; v < NV; ++v) {
            if (t0 == 0) {
              acc[r][v] = w.zero_points != nullptr ? V::zero_point_start(w.zero_points + ((g0 + v / kVpp) * nb + b) * 16 +
                                                                             (v % kVpp) * kLanes,
                                                                         neg)
                                                   : V::set1(neg * 8);
            }
            acc[r][v] = VR::widen(acc[r][v], part[r][v]);
          }
        }
      }
    } else {
      for (size_t t = 0; t < bs / 8; ++t) {
        typename V::I lo[NV], hi[NV];
        [[maybe_unused]] typename V::I hi16[NV];
        #pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) {
          if constexpr (kNarrow) {
            const typename V::I x = V::load(blk[v / kVpp] + t / 2 * 64 + (v % kVpp) * V::kBytes);
            const typename V::I y = t % 2 == 0 ? x : V::shift_right16(x, 4);
            lo[v] = V::low_crumbs(y);
            hi[v] = V::low_crumbs(V::shift_right16(y, 2));
            continue;
          }
          const typename V::I x = V::load(blk[v / kVpp] + t * 64 + (v % kVpp) * V::kBytes);
          lo[v] = V::low_nibbles(x);
          if constexpr (kSixteens) {
            hi16[v] = V::high_nibbles_x16(x);
          } else {
            hi[v] = V::high_nibbles(x);
          }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
          const typename V::I alo = V::broadcast4(ar[r] + 8 * t), ahi = V::broadcast4(ar[r] + 8 * t + 4);
          #pragma GCC unroll 16
          for (int v = 0; v < NV; ++v) {
            if constexpr (kSplit) {
              acc[r][v] = V::dot(acc[r][v], lo[v], alo);
              acc2[r][v] = V::dot(acc2[r][v], kSixteens ? hi16[v] : hi[v], ahi);
            } else {
              acc[r][v] = V::dot2(acc[r][v], lo[v], alo, hi[v], ahi);
            }
          }
        }
      }
    }
    typename V::F ws[NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      ws[v] = V::loadf(reinterpret_cast<const float*>(blk[v / kVpp] + bs * 2 * kCodeBits) + (v % kVpp) * kLanes);
    }
    #pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const typename V::F as = V::set1f(a.scales[(row0 + r) * nb + b]);
      #pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) {
        typename V::I d = acc[r][v];
        if constexpr (kSplit) d = V::add(d, kSixteens ? V::shift_right4(acc2[r][v]) : acc2[r][v]);
        float* cp = c + r * ldc + v * kLanes;
        V::storef(cp, V::addf(V::loadf(cp), V::mulf(V::mulf(as, ws[v]), V::cvt(d))));
      }
    }
  }
}

// One or two rows split the quads on the byte dot product tiers (two
// dependency chains per vector); the pairwise multiply-add tiers add both
// quads in 16 bits first, one widening instead of two (measured: one row
// 0.10 -> 0.08 ms on 4096 x 4096, AVX2).
template <int MR, int NG>
void panel_tile_of(const PanelWeight& w, const PanelActs& a, const PanelJob& j, size_t r, size_t g) {
  float* c = j.c + r * j.ldc + g * 16;
  constexpr bool kSplit = MR <= 2 && V::kByteDot;
  // The 16-bit runs of block 32 take their steps as a constant, as on AVX2.
  if constexpr (!V::kByteDot && MR > 4) {
    if (w.block_size == 32) {
      if (w.code_bits == 2) {
        panel_tile<MR, NG, false, true, 4>(w, a, j.row0 + r, j.panel0 + g, j.b0, j.b1, c, j.ldc, j.first);
      } else {
        panel_tile<MR, NG, false, false, 4>(w, a, j.row0 + r, j.panel0 + g, j.b0, j.b1, c, j.ldc, j.first);
      }
      return;
    }
  }
  if (w.code_bits == 2) {
    panel_tile<MR, NG, kSplit, true>(w, a, j.row0 + r, j.panel0 + g, j.b0, j.b1, c, j.ldc, j.first);
  } else {
    panel_tile<MR, NG, kSplit, false>(w, a, j.row0 + r, j.panel0 + g, j.b0, j.b1, c, j.ldc, j.first);
  }
}

template <int MR>
void panel_rows_of(const PanelWeight& w, const PanelActs& a, const PanelJob& j, size_t r) {
  size_t g = 0;
  for (; g + 2 <= j.panels; g += 2) panel_tile_of<MR, 2>(w, a, j, r, g);
  if (g < j.panels) panel_tile_of<MR, 1>(w, a, j, r, g);
}

// Panel tiles outside, row tiles inside: a tile's weight blocks stay in the
// core's caches while every row tile passes over them. A job of one row
// takes the unit's one-row body instead.
inline void panel_rows_all(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  constexpr size_t kStep = kMainPanels;
  for (size_t g0 = 0; g0 < j.panels; g0 += kStep) {
    PanelJob part = j;
    part.panel0 = j.panel0 + g0;
    part.panels = j.panels - g0 < kStep ? j.panels - g0 : kStep;
    part.c = j.c + g0 * 16;
    size_t r = 0;
    for (; r + kMainRows <= j.rows; r += kMainRows) panel_rows_of<kMainRows>(w, a, part, r);
    switch (j.rows - r) {
      case 1: panel_rows_of<1>(w, a, part, r); break;
      case 2: panel_rows_of<2>(w, a, part, r); break;
      case 3: panel_rows_of<3>(w, a, part, r); break;
      case 4: if constexpr (kMainRows > 4) panel_rows_of<4>(w, a, part, r); break;
      case 5: if constexpr (kMainRows > 5) panel_rows_of<5>(w, a, part, r); break;
      default: break;
    }
  }
}
