// The packed 2-bit row tiles, written once for the AVX2 and AVX-512 units.
// Each unit defines the vector operations `V` (kLanes rows per vector) in
// its own namespace and includes this file inside that namespace, so every
// instantiation is compiled with its unit's flags only. No includes here.
//
// Lane r of a vector holds weight row r's sum, taken element by element in
// the one-row order, so every output keeps the bits of the one-row form,
// whichever tile of activation rows and weight rows it falls in. A 32-bit
// word of a block holds sixteen codes, code j at bits 2j and 2j + 1.

// MR activation rows by NG vectors of weight rows: each code is
// dequantized once for all MR rows, and the MR x NG sums are independent
// chains of additions.
template <int MR, int NG>
void rows_tile(const Packed2Rows& w, const float* x, size_t x_stride, size_t first, float* out, size_t out_stride) {
  const size_t e = w.block_size / 4;
  constexpr size_t L = V::kLanes;
  const typename V::I row_offsets = V::lane_offsets(static_cast<int>(w.row_bytes));
  const typename V::I three = V::set1i(3);
  typename V::F sum[MR][NG];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) sum[r][g] = V::zero();
  for (size_t b = 0; b < w.n_blocks; ++b) {
    typename V::F scale[NG], zero[NG];
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) {
      alignas(64) float sc[16], zp[16];
      for (size_t r = 0; r < L; ++r) {
        const size_t n = first + L * g + r;
        sc[r] = w.scales[n * w.n_blocks + b];
        zp[r] = w.zero_points == nullptr
                    ? 2.0f
                    : static_cast<float>((w.zero_points[n * w.zp_row_bytes + b / 4] >> (2 * (b % 4))) & 3);
      }
      scale[g] = V::load(sc);
      zero[g] = V::load(zp);
    }
    const size_t valid = w.k - b * w.block_size < w.block_size ? w.k - b * w.block_size : w.block_size;
    for (size_t q = 0; q * 16 < valid; ++q) {
      typename V::I word[NG];
#pragma GCC unroll 8
      for (int g = 0; g < NG; ++g) {
        word[g] = V::gather(row_offsets, w.codes + (first + L * g) * w.row_bytes + b * e + 4 * q);
      }
      const size_t end = valid - q * 16 < 16 ? valid - q * 16 : 16;
      const size_t at = b * w.block_size + q * 16;
      auto step = [&](size_t j) __attribute__((always_inline)) {
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
          const typename V::I code = V::andi(V::srli(word[g], static_cast<unsigned>(2 * j)), three);
          const typename V::F v = V::mul(V::sub(V::cvt(code), zero[g]), scale[g]);
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            sum[r][g] = V::add(sum[r][g], V::mul(v, V::set1(x[r * x_stride + at + j])));
          }
        }
      };
      // A whole word unrolled, so that every shift takes an immediate count.
      if (end == 16) {
#pragma GCC unroll 16
        for (size_t j = 0; j < 16; ++j) step(j);
      } else {
        for (size_t j = 0; j < end; ++j) step(j);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) V::storeu(out + r * out_stride + L * g, sum[r][g]);
}

inline void packed2_rows_all(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride) {
  constexpr int kPer = static_cast<int>(16 / V::kLanes);  // vectors per group of sixteen rows
  size_t r = 0;
  if (rows == 1) {
    size_t g = 0;
    for (; g + 2 <= groups; g += 2) rows_tile<1, 2 * kPer>(w, x, x_stride, first + 16 * g, out + 16 * g, out_stride);
    if (g < groups) rows_tile<1, kPer>(w, x, x_stride, first + 16 * g, out + 16 * g, out_stride);
    return;
  }
  for (size_t g = 0; g < groups; ++g) {
    const size_t o = 16 * g;
    for (r = 0; r + 4 <= rows; r += 4) {
      rows_tile<4, kPer>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride);
    }
    switch (rows - r) {
      case 1: rows_tile<1, kPer>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      case 2: rows_tile<2, kPer>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      case 3: rows_tile<3, kPer>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      default: break;
    }
  }
}

