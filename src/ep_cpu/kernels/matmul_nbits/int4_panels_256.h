// The int4 panel kernels on 256-bit registers, written once for the pairwise
// multiply-add tier (AVX2) and the VEX byte dot product tier (AVX-VNNI). Each
// of the two ISA files sets kVnni and includes this file inside its own
// namespace, so every body is compiled with that file's flags only. No
// includes here.
//
// One row takes the one-row body below; several rows take the tile below
// with the byte dot product, and AVX2's own tile (int4_panels_tile_avx2.h)
// without it.

struct V {
  using I = __m256i;
  using F = __m256;
  static I load(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
  static I broadcast4(const int8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
  }
  // Codes 0..15 times activation codes: pair sums stay far inside 16 bits.
  static I dot(I acc, I w, I a) {
    if constexpr (kVnni) {
      return _mm256_dpbusd_avx_epi32(acc, w, a);
    } else {
      return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(w, a), _mm256_set1_epi16(1)));
    }
  }
  static I set1(int32_t v) { return _mm256_set1_epi32(v); }
  static I add(I x, I y) { return _mm256_add_epi32(x, y); }
  static I zero_points8(const uint8_t* z) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(z)));
  }
  static I zero_point_start(const uint8_t* z, int32_t neg) {
    return _mm256_mullo_epi32(zero_points8(z), _mm256_set1_epi32(neg));
  }
  static F zerof() { return _mm256_setzero_ps(); }
  static F loadf(const float* p) { return _mm256_loadu_ps(p); }
  static void storef(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F set1f(float v) { return _mm256_set1_ps(v); }
  static F mulf(F x, F y) { return _mm256_mul_ps(x, y); }
  static F addf(F x, F y) { return _mm256_add_ps(x, y); }
  static F cvt(I x) { return _mm256_cvtepi32_ps(x); }
};

// Blocks [b0, b1) of panel g with their nibbles apart, per 8 k the low
// nibbles of both weight vectors and then the high ones, into a buffer of
// the calling thread that holds until its next call. 2-bit codes are taken
// from their bit pairs into the same layout.
inline const __m256i* unpack_panel(const PanelWeight& w, size_t g, size_t b0, size_t b1) {
  struct alignas(32) Codes32 {
    uint8_t b[32];
  };
  thread_local std::vector<Codes32> buffer;
  const size_t steps = w.block_size / 8;
  buffer.resize((b1 - b0) * steps * 4);
  __m256i* out = reinterpret_cast<__m256i*>(buffer.data());
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i crumb = _mm256_set1_epi8(0x03);
  for (size_t b = b0; b < b1; ++b) {
    const uint8_t* blk = w.blocks + (g * w.n_blocks + b) * w.block_bytes;
    if (w.code_bits == 2) {
      for (size_t t = 0; t < steps; t += 2, out += 8) {
        const __m256i x0 = V::load(blk + t * 32), x1 = V::load(blk + t * 32 + 32);
        #pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          _mm256_store_si256(out + 2 * q, _mm256_and_si256(_mm256_srli_epi16(x0, 2 * q), crumb));
          _mm256_store_si256(out + 2 * q + 1, _mm256_and_si256(_mm256_srli_epi16(x1, 2 * q), crumb));
        }
      }
      continue;
    }
    for (size_t t = 0; t < steps; ++t, out += 4) {
      const __m256i x0 = V::load(blk + t * 64), x1 = V::load(blk + t * 64 + 32);
      _mm256_store_si256(out, _mm256_and_si256(x0, nibble));
      _mm256_store_si256(out + 1, _mm256_and_si256(x1, nibble));
      _mm256_store_si256(out + 2, _mm256_and_si256(_mm256_srli_epi16(x0, 4), nibble));
      _mm256_store_si256(out + 3, _mm256_and_si256(_mm256_srli_epi16(x1, 4), nibble));
    }
  }
  return reinterpret_cast<const __m256i*>(buffer.data());
}

// A step's weight for the several-row tiles of both tiers: its raw bytes
// (the codes of 8 k for 16 outputs, none needed when they come unpacked),
// then half h of it (0: the low nibbles, 1: the high) as two vectors of 8
// outputs, from the unpacked codes or the raw bytes. kNarrow: 2-bit codes,
// whose 64 bytes hold two steps, the raw bytes shifted to the step's two
// bit pairs; `mask` then keeps one pair.
struct WeightPair {
  __m256i w0, w1;
};

template <bool kUnpacked, bool kNarrow = false>
inline WeightPair step_raw(const uint8_t* blk, size_t t) {
  if constexpr (kUnpacked) {
    return {_mm256_setzero_si256(), _mm256_setzero_si256()};
  } else if constexpr (kNarrow) {
    const __m256i x0 = V::load(blk + t / 2 * 64), x1 = V::load(blk + t / 2 * 64 + 32);
    if (t % 2 == 0) return {x0, x1};
    return {_mm256_srli_epi16(x0, 4), _mm256_srli_epi16(x1, 4)};
  } else {
    return {V::load(blk + t * 64), V::load(blk + t * 64 + 32)};
  }
}

template <bool kUnpacked, bool kNarrow = false>
inline WeightPair step_half(const WeightPair& raw, const __m256i* codes, size_t t, int h, __m256i mask) {
  constexpr int kShift = kNarrow ? 2 : 4;
  if constexpr (kUnpacked) {
    return {_mm256_load_si256(codes + t * 4 + h * 2), _mm256_load_si256(codes + t * 4 + h * 2 + 1)};
  } else {
    return {_mm256_and_si256(h == 0 ? raw.w0 : _mm256_srli_epi16(raw.w0, kShift), mask),
            _mm256_and_si256(h == 0 ? raw.w1 : _mm256_srli_epi16(raw.w1, kShift), mask)};
  }
}

// The mask of one code in a byte of the layout, and the bytes of codes
// before a block's scales.
template <bool kNarrow>
inline __m256i code_mask() {
  return _mm256_set1_epi8(kNarrow ? 0x03 : 0x0F);
}
template <bool kNarrow>
inline size_t code_bytes(size_t block_size) {
  return block_size * (kNarrow ? 4 : 8);
}

// Several rows with the byte dot product: a tile of R rows by one panel (two
// vectors of 8 outputs) keeps its R x 2 sums in registers over a block, the
// weight codes unpacked once per step of 8 k for all R rows. Each step takes
// the low nibbles for every row, then the high ones, so that only two weight
// vectors are live beside the sums and one activation broadcast: six rows
// then fit (12 sums) and share each unpacking among half as many rows again
// as four did (4096 x 4096, one Zen 5 core, three alternating runs: 16 rows
// 2.25-2.50 -> 1.94-2.18 ms, 128 rows 15.9-16.3 -> 15.6-16.6 ms). The sums
// start from the zero-point term rather than taking it off after the block,
// and at block 32 the steps are a constant the compiler unrolls: a block is
// only 16 byte dots per row, so what surrounds them counts. Keeping the high
// nibble in place with sums of its own measured slower (24.5 against 20.7
// ms at four rows): twice the sums leave too few registers. kUnpacked: the
// codes are read from `codes` (unpack_panel's layout, from block b0) rather
// than unpacked here. kNarrow: the 2-bit layout (step_raw).
template <int R, size_t kSteps, bool kUnpacked, bool kNarrow>
void panel_tile_256(const PanelWeight& w, const PanelActs& a, size_t row0, size_t g, size_t b0, size_t b1, float* c,
                    size_t ldc, bool first, const __m256i* codes) {
  const size_t bs = w.block_size, nb = w.n_blocks;
  const size_t steps = kSteps != 0 ? kSteps : bs / 8;
  const V::I mask = code_mask<kNarrow>();
  // The rows' pointers are set up once and stepped rather than recomputed
  // from row and block at every block: at block 32 a block is short enough
  // for that bookkeeping to show (4096 x 4096, one Zen 5 core, fastest of 6:
  // 128 rows 16.8 -> 15.4 ms, 16 rows 2.34 -> 2.02 ms).
  const int8_t* __restrict ar[R];
  const int32_t* __restrict sums[R];
  const float* __restrict scales[R];
  // The f32 sums stay here over the blocks, not in c, whose rows lie a
  // multiple of 4 KiB apart (see tile_avx2).
  alignas(32) float cr[R][16];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    ar[r] = a.codes + (row0 + r) * a.stride + b0 * bs;
    sums[r] = a.sums + (row0 + r) * nb;
    scales[r] = a.scales + (row0 + r) * nb;
    V::storef(cr[r], first ? V::zerof() : V::loadf(c + r * ldc));
    V::storef(cr[r] + 8, first ? V::zerof() : V::loadf(c + r * ldc + 8));
  }
  const uint8_t* blk = w.blocks + (g * nb + b0) * w.block_bytes;
  const uint8_t* zp = w.zero_points != nullptr ? w.zero_points + (g * nb + b0) * 16 : nullptr;
  for (size_t b = b0; b < b1; ++b, blk += w.block_bytes) {
    V::I acc[R][2];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const int32_t s = sums[r][b];
      #pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) {
        acc[r][v] = zp != nullptr ? V::zero_point_start(zp + (b - b0) * 16 + v * 8, -s) : V::set1(-8 * s);
      }
    }
    #pragma GCC unroll 4
    for (size_t t = 0; t < steps; ++t) {
      const WeightPair raw = step_raw<kUnpacked, kNarrow>(blk, t);
      #pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const auto [w0, w1] = step_half<kUnpacked, kNarrow>(raw, codes, t, h, mask);
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const V::I q = V::broadcast4(ar[r] + 8 * t + 4 * h);
          acc[r][0] = V::dot(acc[r][0], w0, q);
          acc[r][1] = V::dot(acc[r][1], w1, q);
        }
      }
    }
    const V::F ws0 = V::loadf(reinterpret_cast<const float*>(blk + code_bytes<kNarrow>(bs)));
    const V::F ws1 = V::loadf(reinterpret_cast<const float*>(blk + code_bytes<kNarrow>(bs)) + 8);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const V::F as = V::set1f(scales[r][b]);
      V::storef(cr[r], V::addf(V::loadf(cr[r]), V::mulf(V::mulf(as, ws0), V::cvt(acc[r][0]))));
      V::storef(cr[r] + 8, V::addf(V::loadf(cr[r] + 8), V::mulf(V::mulf(as, ws1), V::cvt(acc[r][1]))));
      ar[r] += bs;
    }
    if constexpr (kUnpacked) codes += steps * 4;
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    V::storef(c + r * ldc, V::loadf(cr[r]));
    V::storef(c + r * ldc + 8, V::loadf(cr[r] + 8));
  }
}

// Fetches the next panel's bytes of a pass a slice per row tile, so that
// unpacking it finds them in the caches rather than waiting on each line.
struct NextPanel {
  const uint8_t* next = nullptr;
  size_t bytes = 0, slice = 0, fetched = 0;

  NextPanel(const PanelWeight& w, const PanelJob& j, size_t p, size_t tiles) {
    if (tiles == 0 || p + 1 >= j.panels) return;
    next = w.blocks + ((j.panel0 + p + 1) * w.n_blocks + j.b0) * w.block_bytes;
    bytes = (j.b1 - j.b0) * w.block_bytes;
    slice = (bytes / tiles + 63) / 64 * 64;
  }
  void step() {
    if (next == nullptr) return;
    for (const size_t end = fetched + slice < bytes ? fetched + slice : bytes; fetched < end; fetched += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(next + fetched), _MM_HINT_T1);
    }
  }
};

// Blocks of 16 take their steps as a constant too: counted, the loop and the
// block's scaling around four byte dots a row cost a quarter of the time
// (4096 x 4096, 128 rows, one Zen 5 core, processor time, three alternated
// pairs: 24.1-24.3 -> 19.1-19.6 ms). Blocks of 64 measured no better so.
template <int R, bool kNarrow>
void tile_steps_of(const PanelWeight& w, const PanelActs& a, size_t row0, size_t g, size_t b0, size_t b1, float* c,
                   size_t ldc, bool first, const __m256i* codes) {
  const bool unpacked = codes != nullptr;
  if (w.block_size == 32) {
    if (unpacked) {
      panel_tile_256<R, 4, true, kNarrow>(w, a, row0, g, b0, b1, c, ldc, first, codes);
    } else {
      panel_tile_256<R, 4, false, kNarrow>(w, a, row0, g, b0, b1, c, ldc, first, codes);
    }
  } else if (w.block_size == 16) {
    if (unpacked) {
      panel_tile_256<R, 2, true, kNarrow>(w, a, row0, g, b0, b1, c, ldc, first, codes);
    } else {
      panel_tile_256<R, 2, false, kNarrow>(w, a, row0, g, b0, b1, c, ldc, first, codes);
    }
  } else if (unpacked) {
    panel_tile_256<R, 0, true, kNarrow>(w, a, row0, g, b0, b1, c, ldc, first, codes);
  } else {
    panel_tile_256<R, 0, false, kNarrow>(w, a, row0, g, b0, b1, c, ldc, first, codes);
  }
}

template <int R>
void tile_steps(const PanelWeight& w, const PanelActs& a, size_t row0, size_t g, size_t b0, size_t b1, float* c,
                size_t ldc, bool first, const __m256i* codes) {
  if (w.code_bits == 2) {
    tile_steps_of<R, true>(w, a, row0, g, b0, b1, c, ldc, first, codes);
  } else {
    tile_steps_of<R, false>(w, a, row0, g, b0, b1, c, ldc, first, codes);
  }
}

// Rows a tile of the byte dot product takes (see panel_tile_256).
constexpr int kVnniRows = 6;

// Panels outside, row tiles inside: a panel's weight blocks stay in the
// core's caches while every row tile passes over them. With more than one
// row tile, the panel's codes are unpacked once for all of them, where each
// tile unpacked them again (4096 x 4096, one Zen 5 core, four alternating
// runs: 128 rows 15.4-16.3 -> 15.0-15.6 ms).
inline void many_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  const __m256i* codes = nullptr;
  for (size_t p = 0; p < j.panels; ++p) {
    const size_t g = j.panel0 + p;
    if (j.rows > kVnniRows) codes = unpack_panel(w, g, j.b0, j.b1);
    NextPanel next(w, j, p, j.rows > kVnniRows ? j.rows / kVnniRows : 0);
    size_t r = 0;
    for (; r + kVnniRows <= j.rows; r += kVnniRows) {
      next.step();
      tile_steps<kVnniRows>(w, a, j.row0 + r, g, j.b0, j.b1, j.c + r * j.ldc + p * 16, j.ldc, j.first, codes);
    }
    float* c = j.c + r * j.ldc + p * 16;
    switch (j.rows - r) {
      case 1: tile_steps<1>(w, a, j.row0 + r, g, j.b0, j.b1, c, j.ldc, j.first, codes); break;
      case 2: tile_steps<2>(w, a, j.row0 + r, g, j.b0, j.b1, c, j.ldc, j.first, codes); break;
      case 3: tile_steps<3>(w, a, j.row0 + r, g, j.b0, j.b1, c, j.ldc, j.first, codes); break;
      case 4: if constexpr (kVnniRows > 4) tile_steps<4>(w, a, j.row0 + r, g, j.b0, j.b1, c, j.ldc, j.first, codes); break;
      case 5: if constexpr (kVnniRows > 5) tile_steps<5>(w, a, j.row0 + r, g, j.b0, j.b1, c, j.ldc, j.first, codes); break;
      default: break;
    }
  }
}

// One row, kOneRowGroup panels at a time. A decode step streams the weight
// from memory once; at this width the vector work per byte leaves too few
// loads in flight for the hardware prefetcher alone, so each panel's stream
// is also prefetched kOneRowAhead bytes ahead, and four panels read side by
// side keep four streams going (4096 x 4096, a chain of 16 weights, one Zen
// 5 core: 17 -> 27-37 GB/s on AVX-VNNI, 17 -> 25-32 GB/s on AVX2, against
// two panels without prefetch). Sixteen registers hold the integer sums of
// four panels and little else, so each output's f32 sum lives in memory,
// touched once a block, and the byte dot product takes the high nibble
// shifted down into the same sums as the low one: with the f32 sums and the
// high nibble's own sums in registers as well, the loop spilled and
// reloaded sums on every step (AVX-VNNI, 4096 x 4096, one Zen 5 core,
// three alternated pairs: 0.26-0.28 -> 0.20-0.22 ms). Without the byte dot product the 16-bit pair
// sums of a run of 32 k add up before one widening (8 x 2 x 15 x 127 <
// 2^15). 2-bit codes (kBits = 2) take the same body: a 64-byte step holds
// 16 k, one 4-k quad in each bit pair, each shifted down into the same sums
// (with the byte dot product) or into 16-bit pair sums of a run of 64 k before
// one widening (4 x 4 x 2 x 3 x 128 < 2^15). Left to itself the compiler
// regrouped a constant run's 16-bit additions into a tree over all its
// products and spilled them, so each sum is held a running one (AVX2,
// 4096 x 4096, one weight, eight threads, alternated in one process:
// block 32 0.041-0.043 -> 0.034-0.036 ms, 2-bit 0.041 -> 0.035, block 16
// 0.051 -> 0.045); with steps not a constant it measured 3% slower. kSteps:
// the 64-byte steps in a block when a constant, else 0.
constexpr int kOneRowGroup = 4;
constexpr size_t kOneRowAhead = 1280;

template <int NG, size_t kSteps, int kBits>
void one_row_256(const PanelWeight& w, const PanelActs& a, size_t row, size_t g0, size_t b0, size_t b1, float* c,
                 bool first) {
  const size_t bs = w.block_size, nb = w.n_blocks, steps = kSteps != 0 ? kSteps : bs / (kBits == 4 ? 8 : 16);
  const size_t block_bytes = kSteps != 0 ? kSteps * 64 + 64 : w.block_bytes;
  const V::I low = _mm256_set1_epi8(kBits == 4 ? 0x0F : 0x03);
  alignas(32) float sum[NG][16];
  #pragma GCC unroll 8
  for (int g = 0; g < NG; ++g) {
    V::storef(sum[g], first ? V::zerof() : V::loadf(c + g * 16));
    V::storef(sum[g] + 8, first ? V::zerof() : V::loadf(c + g * 16 + 8));
  }
  const int8_t* act = a.codes + row * a.stride;
  const uint8_t* base = w.blocks + g0 * nb * block_bytes;
  const size_t panel_bytes = nb * block_bytes;
  for (size_t b = b0; b < b1; ++b) {
    const uint8_t* blk = base + b * block_bytes;
    const int32_t s = a.sums[row * nb + b];
    #pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) {
      #pragma GCC unroll 8
      for (size_t o = 0; o < block_bytes; o += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(blk + g * panel_bytes + kOneRowAhead + o), _MM_HINT_T0);
      }
    }
    // 2-bit panels always hold their zero points.
    auto start = [&](int g, int v) {
      return kBits == 2 || w.zero_points != nullptr
                 ? V::zero_point_start(w.zero_points + ((g0 + g) * nb + b) * 16 + v * 8, -s)
                 : V::set1(-8 * s);
    };
    V::I acc[NG][2];
    if constexpr (kVnni) {
      #pragma GCC unroll 8
      for (int g = 0; g < NG; ++g) {
        acc[g][0] = start(g, 0);
        acc[g][1] = start(g, 1);
      }
    }
    const int8_t* ar = act + b * bs;
    #pragma GCC unroll 4
    for (size_t t0 = 0; t0 < steps; t0 += 4) {
      const size_t t1 = t0 + 4 < steps ? t0 + 4 : steps;
      [[maybe_unused]] V::I part[NG][2];
      if constexpr (!kVnni) {
        #pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) part[g][0] = part[g][1] = _mm256_setzero_si256();
      }
      #pragma GCC unroll 4
      for (size_t t = t0; t < t1; ++t) {
        if constexpr (kBits == 4) {
          const V::I al = V::broadcast4(ar + 8 * t), ah = V::broadcast4(ar + 8 * t + 4);
          #pragma GCC unroll 8
          for (int g = 0; g < NG; ++g) {
            #pragma GCC unroll 2
            for (int v = 0; v < 2; ++v) {
              const V::I x = V::load(blk + g * panel_bytes + t * 64 + v * 32);
              const V::I lo = _mm256_and_si256(x, low), hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
              if constexpr (kVnni) {
                acc[g][v] = _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(acc[g][v], lo, al), hi, ah);
              } else {
                part[g][v] = _mm256_add_epi16(
                    part[g][v], _mm256_add_epi16(_mm256_maddubs_epi16(lo, al), _mm256_maddubs_epi16(hi, ah)));
                if constexpr (kSteps != 0) asm("" : "+x"(part[g][v]));
              }
            }
          }
        } else {
          const V::I a0 = V::broadcast4(ar + 16 * t), a1 = V::broadcast4(ar + 16 * t + 4);
          const V::I a2 = V::broadcast4(ar + 16 * t + 8), a3 = V::broadcast4(ar + 16 * t + 12);
          #pragma GCC unroll 8
          for (int g = 0; g < NG; ++g) {
            #pragma GCC unroll 2
            for (int v = 0; v < 2; ++v) {
              const V::I x = V::load(blk + g * panel_bytes + t * 64 + v * 32);
              const V::I c0 = _mm256_and_si256(x, low), c1 = _mm256_and_si256(_mm256_srli_epi16(x, 2), low);
              const V::I c2 = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
              const V::I c3 = _mm256_and_si256(_mm256_srli_epi16(x, 6), low);
              if constexpr (kVnni) {
                acc[g][v] = _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(acc[g][v], c0, a0), c1, a1);
                acc[g][v] = _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(acc[g][v], c2, a2), c3, a3);
              } else {
                const V::I p01 = _mm256_add_epi16(_mm256_maddubs_epi16(c0, a0), _mm256_maddubs_epi16(c1, a1));
                const V::I p23 = _mm256_add_epi16(_mm256_maddubs_epi16(c2, a2), _mm256_maddubs_epi16(c3, a3));
                part[g][v] = _mm256_add_epi16(part[g][v], _mm256_add_epi16(p01, p23));
                if constexpr (kSteps != 0) asm("" : "+x"(part[g][v]));
              }
            }
          }
        }
      }
      if constexpr (!kVnni) {
        #pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
          #pragma GCC unroll 2
          for (int v = 0; v < 2; ++v) {
            acc[g][v] = V::add(t0 == 0 ? start(g, v) : acc[g][v], _mm256_madd_epi16(part[g][v], _mm256_set1_epi16(1)));
          }
        }
      }
    }
    const V::F as = V::set1f(a.scales[row * nb + b]);
    #pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) {
      const float* ws = reinterpret_cast<const float*>(blk + g * panel_bytes + bs * 2 * kBits);
      #pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) {
        V::storef(sum[g] + v * 8,
                  V::addf(V::loadf(sum[g] + v * 8), V::mulf(V::mulf(as, V::loadf(ws + v * 8)), V::cvt(acc[g][v]))));
      }
    }
  }
  #pragma GCC unroll 8
  for (int g = 0; g < NG; ++g) {
    V::storef(c + g * 16, V::loadf(sum[g]));
    V::storef(c + g * 16 + 8, V::loadf(sum[g] + 8));
  }
}

// 2-bit codes two panels side by side: with four, the 16-bit sums of the
// pairwise multiply-add tier went to the stack and back every step.
constexpr int kOneRow2Group = kVnni ? 4 : 2;

template <size_t kSteps, int kBits>
void one_row_steps(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  constexpr int kGroup = kBits == 4 ? kOneRowGroup : kOneRow2Group;
  size_t p = 0;
  for (; p + kGroup <= j.panels; p += kGroup) {
    one_row_256<kGroup, kSteps, kBits>(w, a, j.row0, j.panel0 + p, j.b0, j.b1, j.c + p * 16, j.first);
  }
  for (; p < j.panels; ++p) {
    one_row_256<1, kSteps, kBits>(w, a, j.row0, j.panel0 + p, j.b0, j.b1, j.c + p * 16, j.first);
  }
}

// One row of either code width; blocks of 16 and 32 take their steps as a
// constant.
inline void one_row_any(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  if (w.code_bits != 2) {
    if (w.block_size == 32) return one_row_steps<4, 4>(w, a, j);
    if (w.block_size == 16) return one_row_steps<2, 4>(w, a, j);
    return one_row_steps<0, 4>(w, a, j);
  }
  if (w.block_size == 32) return one_row_steps<2, 2>(w, a, j);
  if (w.block_size == 16) return one_row_steps<1, 2>(w, a, j);
  one_row_steps<0, 2>(w, a, j);
}

inline void panel_rows_256(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  if (j.rows == 1) {
    one_row_any(w, a, j);
  } else {
    many_rows(w, a, j);
  }
}
