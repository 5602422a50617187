// Several activation rows on the 256-bit units, in the group order of the
// shared tiles (each group's integer dot whole, then f32(dot) x group scale
// added group by group, then the block term added to the output), written
// for their 16 registers: four rows by one panel keep eight integer sums,
// the panel's two widened vectors and one activation pair broadcast, and the
// outputs wait in the first-level cache between blocks. The word dot product
// adds into its sum at a latency of about four cycles and two issue a cycle,
// so eight independent sums keep it busy where the shared tiles' six (three
// rows) left a quarter idle. With one group a block no f32 sum is live while
// the products run, so six rows (twelve sums) fit and share each widened
// weight among more rows; with more groups six rows keep their f32 sums in
// memory between groups (see kSixRowMin).
// Included after u8_panels_lanes256.h inside an AVX2 or AVX-VNNI unit's
// namespace, after its `V`; no includes.

// One group's integer sums of up to six rows by one panel's two halves, or
// of up to two rows by two panels' (NP = 2), named so that they stay in
// registers: sum v of row r is s[r x 2 NP + v].
template <int MR, int NP, size_t kPairs>
struct GroupSums {
  static_assert(MR <= 6 && (NP == 1 || MR <= 2));
  __m256i s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11;

  // `w` is the first panel's pair 0; the second panel's is `next` bytes on.
  [[gnu::always_inline]] inline void run(const uint8_t* w, size_t next, const int16_t* const* a) {
    step<true>(w, next, a, 0);
#pragma GCC unroll 16
    for (size_t i = 1; i < kPairs; ++i) step<false>(w + i * 32, next, a, 2 * i);
  }

  template <bool kFirst>
  [[gnu::always_inline]] inline void step(const uint8_t* w, size_t next, const int16_t* const* a, size_t at) {
    half<kFirst, 0>(w, a, at);
    // The second panel's rows broadcast their pairs again rather than keep
    // them: twelve sums, the widened halves and three pairs would take every
    // register.
    if constexpr (NP > 1) half<kFirst, 1>(w + next, a, at);
  }

  template <bool kFirst, int H>
  [[gnu::always_inline]] inline void half(const uint8_t* w, const int16_t* const* a, size_t at) {
    const __m256i w0 = W::widened(w), w1 = W::widened(w + 16);
    constexpr int kRow = 2 * NP;
    one<kFirst>(sum<0 * kRow + 2 * H>(), sum<0 * kRow + 2 * H + 1>(), w0, w1, a[0] + at);
    if constexpr (MR > 1) one<kFirst>(sum<1 * kRow + 2 * H>(), sum<1 * kRow + 2 * H + 1>(), w0, w1, a[1] + at);
    if constexpr (MR > 2) one<kFirst>(sum<2 * kRow + 2 * H>(), sum<2 * kRow + 2 * H + 1>(), w0, w1, a[2] + at);
    if constexpr (MR > 3) one<kFirst>(sum<3 * kRow + 2 * H>(), sum<3 * kRow + 2 * H + 1>(), w0, w1, a[3] + at);
    if constexpr (MR > 4) one<kFirst>(sum<4 * kRow + 2 * H>(), sum<4 * kRow + 2 * H + 1>(), w0, w1, a[4] + at);
    if constexpr (MR > 5) one<kFirst>(sum<5 * kRow + 2 * H>(), sum<5 * kRow + 2 * H + 1>(), w0, w1, a[5] + at);
  }

  template <bool kFirst>
  [[gnu::always_inline]] static inline void one(__m256i& x0, __m256i& x1, __m256i w0, __m256i w1,
                                                const int16_t* a) {
    const __m256i av = W::pair_of(a);
    x0 = kFirst ? V::first(w0, av) : V::dot(x0, w0, av);
    x1 = kFirst ? V::first(w1, av) : V::dot(x1, w1, av);
    // The products of later pairs do not depend on the sums; without this
    // the compiler hoists all of them ahead and spills them.
    asm("" : "+x"(x0), "+x"(x1));
  }

  template <int I>
  [[gnu::always_inline]] inline __m256i& sum() {
    if constexpr (I == 0) return s0;
    else if constexpr (I == 1) return s1;
    else if constexpr (I == 2) return s2;
    else if constexpr (I == 3) return s3;
    else if constexpr (I == 4) return s4;
    else if constexpr (I == 5) return s5;
    else if constexpr (I == 6) return s6;
    else if constexpr (I == 7) return s7;
    else if constexpr (I == 8) return s8;
    else if constexpr (I == 9) return s9;
    else if constexpr (I == 10) return s10;
    else return s11;
  }

  __m256i get(int r, int v) const {
    switch (r * 2 * NP + v) {
      case 0: return s0;
      case 1: return s1;
      case 2: return s2;
      case 3: return s3;
      case 4: return s4;
      case 5: return s5;
      case 6: return s6;
      case 7: return s7;
      case 8: return s8;
      case 9: return s9;
      case 10: return s10;
      default: return s11;
    }
  }
};

constexpr int kMaxRows = 6;

// The pointers step from block to block and the job's fields are read once:
// worked out from row and block each time, and reloaded after every store
// of the outputs, that bookkeeping cost blocks of 16 as much as the
// products.
template <int MR, size_t kG16, size_t kGroups, int NP = 1>
void group_tile(const U8PanelJob& j, size_t r0, size_t panel, size_t b0, size_t b1, float* c, bool fetch) {
  constexpr size_t kPairs = kG16 / 2;
  constexpr int NV = 2 * NP;
  const size_t bs = j.block_size, nb = j.n_blocks, ldc = j.ldc, gstride = j.k / kG16;
  // From a panel to the next: codes, and scales and zero points.
  const size_t next = (j.k / 2) * 32, next_terms = nb * 16;
  const size_t groups = kGroups != 0 ? kGroups : bs / kG16;
  const uint8_t* wp = j.codes + panel * (j.k / 2) * 32 + b0 * bs * 16;
  const float* scales = j.scales + (panel * nb + b0) * 16;
  size_t at = (panel * nb + b0) * 16;
  const int16_t* ar[kMaxRows] = {};
  const float* gs[kMaxRows] = {};
  const float* bsums[kMaxRows] = {};
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    ar[r] = j.acodes + (r0 + r) * j.k + b0 * bs;
    gs[r] = j.gscales + (r0 + r) * gstride + b0 * groups;
    bsums[r] = j.bsums + (r0 + r) * nb + b0;
  }
  for (size_t b = b0; b < b1; ++b) {
    __m256 d[MR][NV];
#pragma GCC unroll 4
    for (size_t q = 0; q < groups; ++q) {
      // A group's lines at a time, as the shared tiles fetch them: a whole
      // block of 128 at once (32 lines) overran the fill buffers.
      if (fetch) {
#pragma GCC unroll 2
        for (int h = 0; h < NP; ++h) {
#pragma GCC unroll 8
          for (size_t o = q * kPairs * 32; o < (q + 1) * kPairs * 32; o += 64) {
            __builtin_prefetch(wp + h * next + kOneRowAhead + o, 0, 3);
          }
        }
      }
      const int16_t* aq[kMaxRows] = {};
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) aq[r] = ar[r] + q * kG16;
      GroupSums<MR, NP, kPairs> sums;
      sums.run(wp + q * kPairs * 32, next, aq);
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const __m256 cv = _mm256_set1_ps(gs[r][q]);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
          const __m256 t = _mm256_mul_ps(cv, _mm256_cvtepi32_ps(sums.get(r, v)));
          d[r][v] = q == 0 ? t : _mm256_add_ps(d[r][v], t);
        }
      }
      // Past four rows the f32 sums wait in memory while the next group's
      // products run, so that six rows' twelve integer sums keep the
      // registers.
      if constexpr (kGroups != 1 && MR > 4) asm("" : "+m"(d));
    }
    __m256 zero_terms[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      const size_t t = v / 2 * next_terms + v % 2 * 8;
      zero_terms[v] = _mm256_mul_ps(W::zero_points(j.zero_points, at + t), _mm256_loadu_ps(scales + t));
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m256 bsum = _mm256_set1_ps(*bsums[r]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) {
        const __m256 zero_point = _mm256_mul_ps(zero_terms[v], bsum);
        const __m256 scale = _mm256_loadu_ps(scales + v / 2 * next_terms + v % 2 * 8);
        const __m256 term = _mm256_sub_ps(_mm256_mul_ps(d[r][v], scale), zero_point);
        float* o = c + r * ldc + v * 8;
        _mm256_storeu_ps(o, _mm256_add_ps(b == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(o), term));
      }
      ar[r] += bs;
      gs[r] += groups;
      ++bsums[r];
    }
    wp += bs * 16;
    scales += 16;
    at += 16;
  }
}

// Rows by panels in passes over the blocks, or in one fetched ahead when one
// tile takes every row, as rows_of takes them.
template <size_t kG16, size_t kGroups, int kTileRows>
void group_rows_by(const U8PanelJob& j) {
  const bool one_tile = j.rows <= kTileRows;
  const size_t pass = one_tile ? j.n_blocks : j.block_size >= 512 ? 1 : 512 / j.block_size;
  for (size_t b0 = 0; b0 < j.n_blocks; b0 += pass) {
    const size_t b1 = b0 + pass < j.n_blocks ? b0 + pass : j.n_blocks;
    size_t g = 0;
    // Up to two rows, and the last one or two rows of more, take two panels
    // a tile, so that the word dot products have eight independent sums to
    // add into: their latency left the four of two rows by one panel half
    // idle. Three rows by two panels spilled on AVX2, whose products need a
    // register of their own.
    const size_t full = j.rows / kTileRows * kTileRows, rest = j.rows - full;
    if (rest != 0 && rest <= 2) {
      for (; g + 2 <= j.panels; g += 2) {
#pragma GCC unroll 1
        for (size_t h = g; h < g + 2; ++h) {
          for (size_t r = 0; r < full; r += kTileRows) {
            group_tile<kTileRows, kG16, kGroups>(j, j.row0 + r, j.panel0 + h, b0, b1, j.c + h * 16 + r * j.ldc,
                                                 r == 0);
          }
        }
        float* c = j.c + g * 16 + full * j.ldc;
        if (rest == 1) {
          group_tile<1, kG16, kGroups, 2>(j, j.row0 + full, j.panel0 + g, b0, b1, c, full == 0);
        } else {
          group_tile<2, kG16, kGroups, 2>(j, j.row0 + full, j.panel0 + g, b0, b1, c, full == 0);
        }
      }
    }
    for (; g < j.panels; ++g) {
      float* c = j.c + g * 16;
      const size_t panel = j.panel0 + g;
      size_t r = 0;
      for (; r + kTileRows <= j.rows; r += kTileRows) {
        group_tile<kTileRows, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc, r == 0);
      }
      switch (j.rows - r) {
        case 1: group_tile<1, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc, r == 0); break;
        case 2: group_tile<2, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc, r == 0); break;
        case 3: group_tile<3, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc, r == 0); break;
        case 4: if constexpr (kTileRows > 4) group_tile<4, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc, r == 0); break;
        case 5: if constexpr (kTileRows > 5) group_tile<5, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc, r == 0); break;
        default: break;
      }
    }
  }
}

// Several groups a block keep each row's f32 sums across the block, so
// their tiles take four rows (eight integer sums, their latency half
// hidden) where that keeps every sum in a register; from 16 rows six rows
// with the f32 sums in memory share each widened weight among more rows and
// hide it whole. 4096 x 4096, block 128, one thread, AVX-VNNI: 128 rows
// 30.8 -> 28.9 ms, but eight rows (six and two) 1.79 -> 1.97 ms.
constexpr size_t kSixRowMin = 16;

template <size_t kG16, size_t kGroups>
void group_rows(const U8PanelJob& j) {
  if (kGroups == 1 || j.rows >= kSixRowMin) return group_rows_by<kG16, kGroups, 6>(j);
  if constexpr (kGroups != 1) group_rows_by<kG16, kGroups, 4>(j);
}

inline void panel_rows_256(const U8PanelJob& j) {
  if (j.group == 32 && j.block_size == 32) return group_rows<32, 1>(j);
  if (j.group == 32 && j.block_size == 64) return group_rows<32, 2>(j);
  if (j.group == 32 && j.block_size == 128) return group_rows<32, 4>(j);
  if (j.group == 32) return group_rows<32, 0>(j);
  if (j.group == 16 && j.block_size == 16) return group_rows<16, 1>(j);
  if (j.group == 16) return group_rows<16, 0>(j);
  panel_rows_all(j);
}
