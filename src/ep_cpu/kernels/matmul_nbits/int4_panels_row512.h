// The one-row int4 panel body on 512-bit registers, for both AVX-512 units.
// Each unit includes this file inside its own ISA namespace and an unnamed
// one, after int4_panels_ops512.h and its `V`, so each copy is compiled with
// its unit's flags only. No includes here.
//
// A decode step streams the weight from memory once. The several-row tile
// keeps its f32 sums in the output and starts a block's loads only when the
// last block's stores have gone, which leaves too few lines in flight for
// the memory to keep up; here each output's f32 sum stays in a register
// over every block, kRow512Group panels are read side by side and each
// panel's stream is prefetched kRow512Ahead bytes ahead, unless the weight's
// codes are likely resident: the prefetches then hold the cores' code
// streams back (Zen 5, eight host threads, one 4096 x 4096 weight called
// over and over: 0.038 -> 0.029 ms without them), while a weight read from
// beyond the second-level caches needs them (a chain of 16 such weights,
// host/ours 1.57 -> 1.51 without them; 2-bit codes 2.40 -> 2.13). The sums
// are the tile's: per block (ascale x wscale) x f32(exact dot), added in
// block order. With the byte dot product the high nibble is taken in place
// (16 times its code) into sums of its own, shifted back once per block;
// without it the 16-bit pair sums of a run of 32 k add up before one
// widening (8 x 2 x 15 x 128 < 2^15).

constexpr int kRow512Group = 4;
constexpr size_t kRow512Ahead = 1280;

// 2-bit codes (kBits = 2) take the same body: a 64-byte step holds 16 k,
// one 4-k quad in each bit pair. With the byte dot product the pairs of bits
// 0-1 and 4-5 go into the sums at their place after one shift, and those of
// bits 2-3 and 6-7 in place (4 times their code) into sums of their own,
// shifted back once per block; without it each pair is shifted down and the
// 16-bit pair sums of a run of 64 k add up before one widening
// (4 x 4 x 2 x 3 x 128 < 2^15).
template <int NG, int kBits>
void one_row_512(const PanelWeight& w, const PanelActs& a, size_t row, size_t g0, size_t b0, size_t b1, float* c,
                 bool first) {
  constexpr size_t kStepK = kBits == 4 ? 8 : 16;
  const size_t bs = w.block_size, nb = w.n_blocks, steps = bs / kStepK;
  // 4-bit: the low nibble, the high one in place. 2-bit: the low pair of
  // each nibble, the high one in place.
  const __m512i low = _mm512_set1_epi8(kBits == 4 ? 0x0F : 0x03);
  [[maybe_unused]] const __m512i high = _mm512_set1_epi8(static_cast<char>(kBits == 4 ? 0xF0 : 0x0C));
  [[maybe_unused]] const __m512i ones = _mm512_set1_epi16(1);
  __m512 sum[NG];
  #pragma GCC unroll 8
  for (int g = 0; g < NG; ++g) sum[g] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(c + g * 16);
  const int8_t* act = a.codes + row * a.stride;
  const uint8_t* base = w.blocks + g0 * nb * w.block_bytes;
  const size_t panel_bytes = nb * w.block_bytes;
  for (size_t b = b0; b < b1; ++b) {
    const uint8_t* blk = base + b * w.block_bytes;
    const int32_t s = a.sums[row * nb + b];
    __m512i acc[NG], part[NG];
    #pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) {
      if (!w.resident) {
        for (size_t o = 0; o < w.block_bytes; o += 64) {
          _mm_prefetch(reinterpret_cast<const char*>(blk + g * panel_bytes + kRow512Ahead + o), _MM_HINT_T0);
        }
      }
      // 2-bit panels always hold their zero points.
      acc[g] = kBits == 2 || w.zero_points != nullptr
                   ? V::zero_point_start(w.zero_points + ((g0 + g) * nb + b) * 16, -s)
                   : _mm512_set1_epi32(-8 * s);
      part[g] = _mm512_setzero_si512();
    }
    const int8_t* ar = act + b * bs;
    for (size_t t0 = 0; t0 < steps; t0 += 4) {
      const size_t t1 = t0 + 4 < steps ? t0 + 4 : steps;
      for (size_t t = t0; t < t1; ++t) {
        if constexpr (kBits == 4) {
          const __m512i al = V::broadcast4(ar + 8 * t), ah = V::broadcast4(ar + 8 * t + 4);
          #pragma GCC unroll 8
          for (int g = 0; g < NG; ++g) {
            const __m512i x = _mm512_load_si512(blk + g * panel_bytes + t * 64);
            if constexpr (V::kByteDot) {
              acc[g] = V::dot(acc[g], _mm512_and_si512(x, low), al);
              part[g] = V::dot(part[g], _mm512_and_si512(x, high), ah);
            } else {
              const __m512i lo = _mm512_maddubs_epi16(_mm512_and_si512(x, low), al);
              const __m512i hi = _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(x, 4), low), ah);
              part[g] = _mm512_add_epi16(part[g], _mm512_add_epi16(lo, hi));
            }
          }
        } else {
          const __m512i a0 = V::broadcast4(ar + 16 * t), a1 = V::broadcast4(ar + 16 * t + 4);
          const __m512i a2 = V::broadcast4(ar + 16 * t + 8), a3 = V::broadcast4(ar + 16 * t + 12);
          #pragma GCC unroll 8
          for (int g = 0; g < NG; ++g) {
            const __m512i x = _mm512_load_si512(blk + g * panel_bytes + t * 64);
            const __m512i y = _mm512_srli_epi16(x, 4);
            if constexpr (V::kByteDot) {
              acc[g] = V::dot(V::dot(acc[g], _mm512_and_si512(x, low), a0), _mm512_and_si512(y, low), a2);
              part[g] = V::dot(V::dot(part[g], _mm512_and_si512(x, high), a1), _mm512_and_si512(y, high), a3);
            } else {
              const __m512i p0 = _mm512_maddubs_epi16(_mm512_and_si512(x, low), a0);
              const __m512i p1 = _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(x, 2), low), a1);
              const __m512i p2 = _mm512_maddubs_epi16(_mm512_and_si512(y, low), a2);
              const __m512i p3 = _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(x, 6), low), a3);
              part[g] =
                  _mm512_add_epi16(part[g], _mm512_add_epi16(_mm512_add_epi16(p0, p1), _mm512_add_epi16(p2, p3)));
            }
          }
        }
      }
      if constexpr (!V::kByteDot) {
        #pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
          acc[g] = _mm512_add_epi32(acc[g], _mm512_madd_epi16(part[g], ones));
          part[g] = _mm512_setzero_si512();
        }
      }
    }
    const __m512 as = _mm512_set1_ps(a.scales[row * nb + b]);
    #pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) {
      const __m512 ws = _mm512_loadu_ps(reinterpret_cast<const float*>(blk + g * panel_bytes + bs * 2 * kBits));
      // The high parts were taken in place: 16 (4-bit) or 4 (2-bit) times their code.
      if constexpr (V::kByteDot) acc[g] = _mm512_add_epi32(acc[g], _mm512_srai_epi32(part[g], kBits));
      sum[g] = _mm512_add_ps(sum[g], _mm512_mul_ps(_mm512_mul_ps(as, ws), _mm512_cvtepi32_ps(acc[g])));
    }
  }
  #pragma GCC unroll 8
  for (int g = 0; g < NG; ++g) _mm512_storeu_ps(c + g * 16, sum[g]);
}

// The panels of a one-row job a group at a time; the last one to three
// panels as one narrower group (more code streams in flight and more
// independent sums than one panel at a time).
template <int kBits>
void one_row_panels_512(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  size_t p = 0;
  for (; p + kRow512Group <= j.panels; p += kRow512Group) {
    one_row_512<kRow512Group, kBits>(w, a, j.row0, j.panel0 + p, j.b0, j.b1, j.c + p * 16, j.first);
  }
  float* c = j.c + p * 16;
  switch (j.panels - p) {
    case 3: one_row_512<3, kBits>(w, a, j.row0, j.panel0 + p, j.b0, j.b1, c, j.first); break;
    case 2: one_row_512<2, kBits>(w, a, j.row0, j.panel0 + p, j.b0, j.b1, c, j.first); break;
    case 1: one_row_512<1, kBits>(w, a, j.row0, j.panel0 + p, j.b0, j.b1, c, j.first); break;
    default: break;
  }
}

// One job of either code width.
inline void panel_rows_512(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  if (j.rows != 1) return panel_rows_all(w, a, j);
  if (w.code_bits == 2) return one_row_panels_512<2>(w, a, j);
  one_row_panels_512<4>(w, a, j);
}
