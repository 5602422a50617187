// The several-row int4 panel tile for the pairwise multiply-add tier (AVX2).
// Included by int4_panels_avx2.cpp inside its namespace, after the 256-bit
// operations `V`; no includes here.
//
// Without a byte dot product every 32 k of a row cost vpmaddubsw per quad
// and a vpmaddwd to widen, and both share the two multiply pipes with the
// float scaling of each block. Here the products of a run of 32 k add up in
// 16 bits and widen once: a 16-bit lane takes 16 products of a code 0..15
// with an activation code within -128..127, so |sum| <= 16 x 15 x 128 =
// 30720 stays exact. A tile is R rows by one panel (two vectors of 8
// outputs); the quads are taken a half at a time (all low nibbles, then all
// high), so only the R x 2 16-bit sums, two weight vectors and one
// activation broadcast are live, and the block's 32-bit sums need no
// register until the run ends.

// Left to itself the compiler regroups a run's additions into a tree of all
// 16 products per sum and spills them; this keeps each sum a running one.
inline __m256i in_register(__m256i x) {
  asm("" : "+x"(x));
  return x;
}

// kUnpacked: the codes are read from `codes` (unpack_panel's layout, from
// block b0) rather than unpacked here. kFolded (block 32): the 16-bit sums
// start from the zero-point term of their own 16 k, row r's pair for block
// b0 + i at folded[r x folded_stride + i] (see fold_zero_point_terms), and
// need no 32-bit addition after widening; kOwn: the pair is that of zero
// points of the weight's own, times each output's zero point here, in place
// of a 32-bit start that took a 32-bit multiply and an addition per row and
// vector of each block (4096 x 4096 with zero points, 128 rows, one Zen 5
// core, processor time, 8 alternated pairs: median 18.8 -> 18.4 ms).
// kNarrow: the 2-bit layout (step_raw).
template <int R, size_t kSteps, bool kUnpacked, bool kNarrow, bool kFolded = false, bool kOwn = false>
void tile_avx2(const PanelWeight& w, const PanelActs& a, size_t row0, size_t g, size_t b0, size_t b1, float* c,
               size_t ldc, bool first, const __m256i* codes, const int32_t* folded = nullptr,
               size_t folded_stride = 0) {
  const size_t bs = w.block_size, nb = w.n_blocks;
  const size_t steps = kSteps != 0 ? kSteps : bs / 8;
  const __m256i mask = code_mask<kNarrow>(), ones = _mm256_set1_epi16(1);
  // The pointers step from block to block rather than being worked out
  // from row and block each time: at block 32 that bookkeeping shows.
  const size_t stride = a.stride;
  const uint8_t* blk = w.blocks + (g * nb + b0) * w.block_bytes;
  const uint8_t* zp = w.zero_points != nullptr ? w.zero_points + (g * nb + b0) * 16 : nullptr;
  const int8_t* act = a.codes + row0 * stride + b0 * bs;
  const int32_t* sums = a.sums + row0 * nb + b0;
  const float* scales = a.scales + row0 * nb + b0;
  // The tile's f32 sums live here over the blocks, not in c: c's rows lie a
  // multiple of 4 KiB apart in every model shape, so each block's loads of
  // row r + 1 waited on the stores to row r that share their low address
  // bits.
  alignas(32) float cs[R][16];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    V::storef(cs[r], first ? V::zerof() : V::loadf(c + r * ldc));
    V::storef(cs[r] + 8, first ? V::zerof() : V::loadf(c + r * ldc + 8));
  }
  for (size_t b = b0; b < b1; ++b, blk += w.block_bytes, act += bs, ++sums, ++scales) {
    const int8_t* ar[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) ar[r] = act + r * stride;
    __m256i acc[R][2];
    // Each output's zero point in both 16-bit halves of its lane.
    [[maybe_unused]] __m256i zw[2];
    if constexpr (kOwn) {
      #pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) {
        const __m256i z = V::zero_points8(zp + v * 8);
        zw[v] = _mm256_or_si256(z, _mm256_slli_epi32(z, 16));
      }
    }
    for (size_t t0 = 0; t0 < steps; t0 += 4) {
      const size_t t1 = t0 + 4 < steps ? t0 + 4 : steps;
      __m256i part[R][2];
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        if constexpr (kOwn) {
          const __m256i f = _mm256_set1_epi32(folded[r * folded_stride]);
          part[r][0] = _mm256_mullo_epi16(zw[0], f);
          part[r][1] = _mm256_mullo_epi16(zw[1], f);
        } else if constexpr (kFolded) {
          part[r][0] = part[r][1] = _mm256_set1_epi32(folded[r * folded_stride]);
        } else {
          part[r][0] = part[r][1] = _mm256_setzero_si256();
        }
      }
      #pragma GCC unroll 4
      for (size_t t = t0; t < t1; ++t) {
        const WeightPair raw = step_raw<kUnpacked, kNarrow>(blk, t);
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const auto [w0, w1] = step_half<kUnpacked, kNarrow>(raw, codes, t, h, mask);
          #pragma GCC unroll 8
          for (int r = 0; r < R; ++r) {
            const __m256i q = V::broadcast4(ar[r] + 8 * t + 4 * h);
            part[r][0] = in_register(_mm256_add_epi16(part[r][0], _mm256_maddubs_epi16(w0, q)));
            part[r][1] = in_register(_mm256_add_epi16(part[r][1], _mm256_maddubs_epi16(w1, q)));
          }
        }
      }
      // The zero-point term joins with the first run, so at block 32 no
      // 32-bit sum is live while the products run.
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        #pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
          if constexpr (kFolded) {
            acc[r][v] = _mm256_madd_epi16(part[r][v], ones);
            continue;
          }
          if (t0 == 0) {
            const int32_t s = sums[r * nb];
            acc[r][v] = zp != nullptr ? V::zero_point_start(zp + v * 8, -s) : V::set1(-8 * s);
          }
          acc[r][v] = _mm256_add_epi32(acc[r][v], _mm256_madd_epi16(part[r][v], ones));
        }
      }
    }
    const V::F ws0 = V::loadf(reinterpret_cast<const float*>(blk + code_bytes<kNarrow>(bs)));
    const V::F ws1 = V::loadf(reinterpret_cast<const float*>(blk + code_bytes<kNarrow>(bs)) + 8);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const V::F as = V::set1f(scales[r * nb]);
      V::storef(cs[r], V::addf(V::loadf(cs[r]), V::mulf(V::mulf(as, ws0), V::cvt(acc[r][0]))));
      V::storef(cs[r] + 8, V::addf(V::loadf(cs[r] + 8), V::mulf(V::mulf(as, ws1), V::cvt(acc[r][1]))));
    }
    if (zp != nullptr) zp += 16;
    if constexpr (kUnpacked) codes += steps * 4;
    if constexpr (kFolded) ++folded;
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    V::storef(c + r * ldc, V::loadf(cs[r]));
    V::storef(c + r * ldc + 8, V::loadf(cs[r] + 8));
  }
}

// The common blocks take their steps as a constant: with a counted loop the
// 16-bit runs and the block's scaling around them cost blocks of 16 about
// as much again as the products (4096 x 4096, 128 rows, one Zen 5 core,
// fastest of alternated runs: block 16 53.7 -> 30.2 ms, 64 18.8 -> 15.7 ms,
// 128 18.4 -> 15.5 ms).
template <int R>
void tile_avx2_of(const PanelWeight& w, const PanelActs& a, size_t row0, size_t g, size_t b0, size_t b1, float* c,
                  size_t ldc, bool first, const __m256i* codes, const int32_t* folded) {
  if (folded != nullptr) {
    const size_t fs = a.n_blocks;
    if (w.zero_points == nullptr) {
      tile_avx2<R, 4, true, false, true>(w, a, row0, g, b0, b1, c, ldc, first, codes, folded, fs);
    } else if (w.code_bits == 2) {
      tile_avx2<R, 4, true, true, true, true>(w, a, row0, g, b0, b1, c, ldc, first, codes, folded, fs);
    } else {
      tile_avx2<R, 4, true, false, true, true>(w, a, row0, g, b0, b1, c, ldc, first, codes, folded, fs);
    }
    return;
  }
  const bool unpacked = codes != nullptr, narrow = w.code_bits == 2;
  auto run = [&]<size_t kSteps>() {
    if (unpacked) {
      // Unpacked codes are alike for both widths; only the scales' place differs.
      if (narrow) {
        tile_avx2<R, kSteps, true, true>(w, a, row0, g, b0, b1, c, ldc, first, codes);
      } else {
        tile_avx2<R, kSteps, true, false>(w, a, row0, g, b0, b1, c, ldc, first, codes);
      }
    } else if (narrow) {
      tile_avx2<R, kSteps, false, true>(w, a, row0, g, b0, b1, c, ldc, first, codes);
    } else {
      tile_avx2<R, kSteps, false, false>(w, a, row0, g, b0, b1, c, ldc, first, codes);
    }
  };
  switch (w.block_size) {
    case 16: return run.template operator()<2>();
    case 32: return run.template operator()<4>();
    case 64: return run.template operator()<8>();
    case 128: return run.template operator()<16>();
    default: return run.template operator()<0>();
  }
}

// Six rows fill the registers (12 sums, two weight vectors, a broadcast and
// the nibble mask when the tile unpacks) and share each weight vector's
// loading the most (4096 x 4096, 128 rows, one Zen 5 core, fastest of
// several runs on a loaded machine: 20.6 ms at four rows, 19.5 ms at six).
constexpr int kTileRows = 6;

// Panels outside, row tiles inside: a panel's weight blocks stay in the
// core's caches while every row tile passes over them. With more than one
// row tile, the panel's codes are unpacked once for all of them, where each
// tile unpacked them again: the shifts and masks shared the vector pipes
// with the products (4096 x 4096, one Zen 5 core, three alternating runs:
// 128 rows 18.6-19.8 -> 17.2-17.6 ms, 512 rows 81-100 -> 70.5-71.2 ms).
inline void many_rows_avx2(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  const __m256i* codes = nullptr;
  const bool gebp = j.rows > kTileRows;
  // The zero-point terms come with the activation, worked out once per
  // product: each task worked them out again for all its rows, a cost per
  // task that narrow products split eight ways paid 16 times over.
  const int32_t* folded =
      gebp && w.block_size == 32 && a.folded != nullptr && a.folded_own == (w.zero_points != nullptr)
          ? a.folded + j.row0 * a.n_blocks + j.b0
          : nullptr;
  const size_t fs = a.n_blocks;
  // The rows split into tiles of nearly equal height: a last tile of one or
  // two rows loaded the panel's codes and scales for little work (4096 x
  // 4096, block 32, eight rows as four and four rather than six and two, one
  // Zen 5 thread, three alternated pairs: 1.46-1.88 -> 1.38-1.72 ms; eight
  // threads 0.227-0.232 -> 0.211-0.222 ms; 16 and 128 rows unchanged).
  const size_t tiles = (j.rows + kTileRows - 1) / kTileRows;
  const size_t base = j.rows / tiles, taller = j.rows % tiles;
  for (size_t p = 0; p < j.panels; ++p) {
    const size_t g = j.panel0 + p;
    if (gebp) codes = unpack_panel(w, g, j.b0, j.b1);
    // Unpacking waited on each line from memory with nothing else to do.
    NextPanel next(w, j, p, gebp ? tiles : 0);
    size_t r = 0;
    for (size_t t = 0; t < tiles; ++t) {
      const size_t rows = base + (t < taller ? 1 : 0);
      next.step();
      float* c = j.c + r * j.ldc + p * 16;
      const int32_t* f = folded != nullptr ? folded + r * fs : nullptr;
      const size_t row = j.row0 + r;
      switch (rows) {
        case 1: tile_avx2_of<1>(w, a, row, g, j.b0, j.b1, c, j.ldc, j.first, codes, f); break;
        case 2: tile_avx2_of<2>(w, a, row, g, j.b0, j.b1, c, j.ldc, j.first, codes, f); break;
        case 3: tile_avx2_of<3>(w, a, row, g, j.b0, j.b1, c, j.ldc, j.first, codes, f); break;
        case 4: tile_avx2_of<4>(w, a, row, g, j.b0, j.b1, c, j.ldc, j.first, codes, f); break;
        case 5: tile_avx2_of<5>(w, a, row, g, j.b0, j.b1, c, j.ldc, j.first, codes, f); break;
        default: tile_avx2_of<kTileRows>(w, a, row, g, j.b0, j.b1, c, j.ldc, j.first, codes, f); break;
      }
      r += rows;
    }
  }
}
