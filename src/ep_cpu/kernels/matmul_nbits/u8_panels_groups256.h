// Several activation rows on AVX-VNNI, in the group order of the shared
// tiles (each group's integer dot whole, then f32(dot) x group scale added
// group by group, then the block term added to the output), written for the
// 16 registers of the 256-bit units: four rows by one panel keep eight
// integer sums, the panel's two widened vectors and one activation pair
// broadcast, and the outputs wait in the first-level cache between blocks.
// The word dot product adds into its sum at a latency of about four cycles
// and two issue a cycle, so eight independent sums keep it busy where the
// shared tiles' six (three rows) left a quarter idle. Included after
// u8_panels_lanes256.h inside the AVX-VNNI unit's namespace; no includes.

// One group's integer sums of up to four rows by the panel's two halves,
// named so that they stay in registers.
template <int MR, size_t kPairs>
struct GroupSums {
  __m256i r00, r01, r10, r11, r20, r21, r30, r31;

  [[gnu::always_inline]] inline void run(const uint8_t* w, const int16_t* const* a) {
    step<true>(w, a, 0);
#pragma GCC unroll 16
    for (size_t i = 1; i < kPairs; ++i) step<false>(w + i * 32, a, 2 * i);
  }

  template <bool kFirst>
  [[gnu::always_inline]] inline void step(const uint8_t* w, const int16_t* const* a, size_t at) {
    const __m256i w0 = W::widened(w), w1 = W::widened(w + 16);
    one<kFirst>(r00, r01, w0, w1, a[0] + at);
    if constexpr (MR > 1) one<kFirst>(r10, r11, w0, w1, a[1] + at);
    if constexpr (MR > 2) one<kFirst>(r20, r21, w0, w1, a[2] + at);
    if constexpr (MR > 3) one<kFirst>(r30, r31, w0, w1, a[3] + at);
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

  __m256i get(int r, int v) const {
    switch (r * 2 + v) {
      case 0: return r00;
      case 1: return r01;
      case 2: return r10;
      case 3: return r11;
      case 4: return r20;
      case 5: return r21;
      case 6: return r30;
      default: return r31;
    }
  }
};

template <int MR, size_t kG16, size_t kGroups>
void group_tile(const U8PanelJob& j, size_t r0, size_t panel, size_t b0, size_t b1, float* c) {
  constexpr size_t kPairs = kG16 / 2;
  const size_t bs = j.block_size, half = j.k / 2, gstride = j.k / kG16;
  const size_t groups = kGroups != 0 ? kGroups : bs / kG16;
  const uint8_t* wp = j.codes + panel * half * 32;
  const int16_t* ar[4] = {};
  const float* gs[4] = {};
  for (int r = 0; r < MR; ++r) ar[r] = j.acodes + (r0 + r) * j.k;
  for (size_t b = b0; b < b1; ++b) {
    for (int r = 0; r < MR; ++r) gs[r] = j.gscales + (r0 + r) * gstride + b * groups;
    __m256 d[MR][2];
#pragma GCC unroll 4
    for (size_t q = 0; q < groups; ++q) {
      const size_t p0 = b * bs / 2 + q * kPairs;
      const int16_t* aq[4] = {ar[0] + 2 * p0, ar[1] + 2 * p0, ar[2] + 2 * p0, ar[3] + 2 * p0};
      GroupSums<MR, kPairs> sums;
      sums.run(wp + p0 * 32, aq);
#pragma GCC unroll 4
      for (int r = 0; r < MR; ++r) {
        const __m256 cv = _mm256_set1_ps(gs[r][q]);
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
          const __m256 t = _mm256_mul_ps(cv, _mm256_cvtepi32_ps(sums.get(r, v)));
          d[r][v] = q == 0 ? t : _mm256_add_ps(d[r][v], t);
        }
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) {
      const __m256 bsum = _mm256_set1_ps(j.bsums[(r0 + r) * j.n_blocks + b]);
#pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) {
        const size_t at = (panel * j.n_blocks + b) * 16 + v * 8;
        const __m256 zero_point = _mm256_mul_ps(_mm256_loadu_ps(j.terms + at), bsum);
        const __m256 term = _mm256_sub_ps(_mm256_mul_ps(d[r][v], _mm256_loadu_ps(j.scales + at)), zero_point);
        float* o = c + r * j.ldc + v * 8;
        _mm256_storeu_ps(o, _mm256_add_ps(b == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(o), term));
      }
    }
  }
}

// Rows by panels in passes over the blocks, as rows_of takes them.
template <size_t kG16, size_t kGroups>
void group_rows(const U8PanelJob& j) {
  const size_t pass = j.block_size >= 512 ? 1 : 512 / j.block_size;
  for (size_t b0 = 0; b0 < j.n_blocks; b0 += pass) {
    const size_t b1 = b0 + pass < j.n_blocks ? b0 + pass : j.n_blocks;
    for (size_t g = 0; g < j.panels; ++g) {
      float* c = j.c + g * 16;
      const size_t panel = j.panel0 + g;
      size_t r = 0;
      for (; r + 4 <= j.rows; r += 4) group_tile<4, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc);
      switch (j.rows - r) {
        case 1: group_tile<1, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc); break;
        case 2: group_tile<2, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc); break;
        case 3: group_tile<3, kG16, kGroups>(j, j.row0 + r, panel, b0, b1, c + r * j.ldc); break;
        default: break;
      }
    }
  }
}

inline void panel_rows_256(const U8PanelJob& j) {
  if (j.group_order && j.group == 32 && j.block_size == 32) return group_rows<32, 1>(j);
  if (j.group_order && j.group == 32 && j.block_size == 64) return group_rows<32, 2>(j);
  if (j.group_order && j.group == 32) return group_rows<32, 0>(j);
  if (j.group_order && j.group == 16) return group_rows<16, 0>(j);
  panel_rows_all(j);
}
