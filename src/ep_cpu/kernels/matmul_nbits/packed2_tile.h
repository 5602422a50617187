// The packed 2-bit row tiles, written once for the AVX2 and AVX-512 units.
// Each unit defines the vector operations `V` (kLanes rows per vector) in
// its own namespace and includes this file inside that namespace, so every
// instantiation is compiled with its unit's flags only. No includes here.
//
// Lane r of a vector holds weight row r's sum, taken element by element in
// the one-row order, so every output keeps the bits of the one-row form,
// whichever tile of activation rows and weight rows it falls in. A 32-bit
// word of a block holds sixteen codes, code j at bits 2j and 2j + 1.

// A code c and a zero point z become the floats 2^23 + c and 2^23 + z (the
// integer in the low mantissa bits), whose difference is c - z exactly, as
// f32(c) - f32(z) is: one subtraction in place of a conversion and one.
constexpr int kMagic = 0x4B000000;
constexpr float kMagicNoZeroPoint = 8388610.0f;  // 2^23 + 2

// MR activation rows by NG vectors of weight rows: each code is
// dequantized once for all MR rows, and the MR x NG sums are independent
// chains of additions. The words come kLanes at a time from each row,
// turned into one vector per word (a gather per word costs far more), and
// by gathers where a row's last words fall short of a whole run.
template <int MR, int NG>
void rows_tile(const Packed2Rows& w, const float* x, size_t x_stride, size_t first, float* out, size_t out_stride) {
  constexpr size_t L = V::kLanes;
  const typename V::I row_offsets = V::lane_offsets(static_cast<int>(w.row_bytes));
  const typename V::I scale_offsets = V::lane_offsets(static_cast<int>(w.n_blocks));
  const typename V::I zp_offsets = V::lane_offsets(static_cast<int>(w.zp_row_bytes));
  const typename V::I three = V::set1i(3), magic = V::set1i(kMagic);
  typename V::F sum[MR][NG];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) sum[r][g] = V::zero();
  // The zero points of sixteen blocks (or four), one row a lane.
  typename V::I zbytes[NG];
  typename V::F scale[NG], zero[NG];
#pragma GCC unroll 8
  for (int g = 0; g < NG; ++g) zbytes[g] = three, scale[g] = V::zero(), zero[g] = V::zero();
  const size_t words = (w.k + 15) / 16, words_per_block = w.block_size / 16;
  alignas(64) typename V::I run[NG][L], scale_run[NG][L];
  for (size_t t0 = 0; t0 < words; t0 += L) {
    const size_t t1 = t0 + L < words ? t0 + L : words;
    if ((t0 + L) * 4 <= w.row_bytes) {
      for (size_t r = 0; r < L * NG; ++r) __builtin_prefetch(w.codes + (first + r) * w.row_bytes + t0 * 4 + 256);
#pragma GCC unroll 8
      for (int g = 0; g < NG; ++g) V::transposed(w.codes + (first + L * g) * w.row_bytes + t0 * 4, w.row_bytes, run[g]);
    } else {
      for (size_t t = t0; t < t1; ++t)
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) run[g][t - t0] = V::gather(row_offsets, w.codes + (first + L * g) * w.row_bytes + t * 4);
    }
    for (size_t t = t0; t < t1; ++t) {
      if (t % words_per_block == 0) {
        const size_t b = t / words_per_block;
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
          // The scales of kLanes blocks at once, as the words.
          const float* sc = w.scales + (first + L * g) * w.n_blocks;
          if (b % L == 0 && b + L <= w.n_blocks) V::transposed(reinterpret_cast<const uint8_t*>(sc + b), 4 * w.n_blocks, scale_run[g]);
          scale[g] = b / L * L + L <= w.n_blocks ? V::castf(scale_run[g][b % L]) : V::gatherf(scale_offsets, sc + b);
          if (w.zero_points == nullptr) {
            zero[g] = V::set1(kMagicNoZeroPoint);
            continue;
          }
          // Sixteen blocks' zero points a gathered word while a whole word
          // of the row is left, else four blocks' a byte.
          const uint8_t* zp = w.zero_points + (first + L * g) * w.zp_row_bytes;
          if (b / 16 * 4 + 4 <= w.zp_row_bytes) {
            if (b % 16 == 0) zbytes[g] = V::gather(zp_offsets, zp + b / 16 * 4);
            zero[g] = V::code_of(zbytes[g], static_cast<unsigned>(2 * (b % 16)), three, magic);
            continue;
          }
          if (b % 4 == 0) {
            alignas(64) int zb[16];
            for (size_t r = 0; r < L; ++r) zb[r] = zp[r * w.zp_row_bytes + b / 4];
            zbytes[g] = V::loadi(zb);
          }
          zero[g] = V::code_of(zbytes[g], static_cast<unsigned>(2 * (b % 4)), three, magic);
        }
      }
      typename V::I word[NG];
#pragma GCC unroll 8
      for (int g = 0; g < NG; ++g) word[g] = run[g][t - t0];
      const size_t end = w.k - t * 16 < 16 ? w.k - t * 16 : 16;
      const size_t at = t * 16;
      auto step = [&](size_t j) __attribute__((always_inline)) {
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
          const typename V::F code = V::code_of(word[g], static_cast<unsigned>(2 * j), three, magic);
          const typename V::F v = V::mul(V::sub(code, zero[g]), scale[g]);
#pragma GCC unroll 16
          for (int r = 0; r < MR; ++r) {
            sum[r][g] = V::add(sum[r][g], V::mul(v, V::set1(x[r * x_stride + at + j])));
            // Keeps the rows' additions of one code together: g++ otherwise
            // ran each row's sixteen of a word as one chain, all the word's
            // values held at once (sixteen rows spilt them), and the chains'
            // latency left the units idle.
            asm volatile("" : "+v"(sum[r][g]));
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
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < NG; ++g) V::storeu(out + r * out_stride + L * g, sum[r][g]);
}

// One row takes one group of sixteen rows a tile on eight lanes (16 vector
// registers), which keeps its sums, scales, zero points and words in
// registers, and two groups on sixteen lanes (32 registers).
inline void packed2_rows_all(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride) {
  constexpr int kPer = static_cast<int>(16 / V::kLanes);  // vectors per group of sixteen rows
  constexpr bool kNarrow = V::kLanes == 8;
  size_t r = 0;
  if (rows == 1) {
    size_t g = 0;
    if constexpr (!kNarrow) {
      for (; g + 2 <= groups; g += 2) rows_tile<1, 2 * kPer>(w, x, x_stride, first + 16 * g, out + 16 * g, out_stride);
    }
    for (; g < groups; ++g) rows_tile<1, kPer>(w, x, x_stride, first + 16 * g, out + 16 * g, out_stride);
    return;
  }
  constexpr int kRows = kNarrow ? 6 : 16;
  for (size_t g = 0; g < groups; ++g) {
    const size_t o = 16 * g;
    // One vector of weight rows at a time: on sixteen registers four rows'
    // sums of two vectors spill, six rows of one do not (eight spill one).
    // Sixteen rows on 32 registers share each code's dequantization twice
    // as widely as eight (4096 x 4096, 512 rows, one Xeon core: 236 -> 220
    // ms).
    auto rows_by = [&]<int MR>() {
      for (size_t h = 0; h < 16; h += V::kLanes) {
        rows_tile<MR, 1>(w, x + r * x_stride, x_stride, first + o + h, out + r * out_stride + o + h, out_stride);
      }
      r += MR;
    };
    r = 0;
    while (r + kRows <= rows) rows_by.template operator()<kRows>();
    if constexpr (kRows > 8) {
      if (r + 8 <= rows) rows_by.template operator()<8>();
    }
    if (r + 4 <= rows) rows_by.template operator()<4>();
    switch (rows - r) {
      case 1: rows_tile<1, kPer>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      case 2: rows_tile<2, kPer>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      case 3: rows_tile<3, kPer>(w, x + r * x_stride, x_stride, first + o, out + r * out_stride + o, out_stride); break;
      default: break;
    }
  }
}
