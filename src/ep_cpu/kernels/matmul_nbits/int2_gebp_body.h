// The 2-bit strip dequantizers of the prefill GEBP, written once for the AVX2
// and AVX-512 units. Each unit defines the vector operations `V` (kLanes
// columns per vector) in its own namespace and includes this file inside
// that namespace, so every instantiation is compiled with its unit's flags
// only. No includes here.

// A code c becomes the float 2^23 + c (the integer in the low mantissa bits)
// and a zero point z the float 2^23 + z, whose difference is c - z exactly,
// as f32(c) - f32(z) is: the scalar form's value, without a conversion.
constexpr int kCodeMagic = 0x4B000000;
constexpr float kCodeBias = 8388608.0f;
constexpr size_t kRowStride = 16;  // floats between rows of a strip and of a table

// One gathered word a column gives sixteen rows, each row one vector of
// columns.
inline void strip_body(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows,
                       size_t block_size, const float* scales, const float* zps, float* dst) {
  const typename V::I offsets = V::lane_offsets(bytes_per_column);
  const typename V::I three = V::set1i(3), magic = V::set1i(kCodeMagic);
  const typename V::F bias = V::set1(kCodeBias);
  const uint8_t* base = data + n0 * bytes_per_column;
  const size_t j0 = k0 / block_size;
  for (size_t t = 0; t < rows; t += 16) {
    const size_t j = (k0 + t) / block_size - j0;
    const typename V::F s = V::loadu(scales + kRowStride * j);
    const typename V::F z = V::add(V::loadu(zps + kRowStride * j), bias);
    const typename V::I word = V::gather(offsets, base + (k0 + t) / 4);
    float* d = dst + t * kRowStride;
#pragma GCC unroll 16
    for (unsigned i = 0; i < 16; ++i) {
      V::storeu(d + i * kRowStride, V::mul(V::sub(V::code_of(word, 2 * i, three, magic), z), s));
    }
  }
}

inline void table_body(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                       size_t b0, float* scale_rows, float* zp_rows) {
  if (scales != nullptr) {
    const typename V::I offsets = V::lane_offsets(scale_stride);
    const auto* at = reinterpret_cast<const uint8_t*>(scales);
    for (size_t j = 0; j < blocks; ++j) V::storeu(scale_rows + kRowStride * j, V::gatherf(offsets, at + 4 * j));
  }
  if (zps != nullptr) {
    const typename V::I offsets = V::lane_offsets(zp_stride);
    const typename V::I three = V::set1i(3), magic = V::set1i(kCodeMagic);
    const typename V::F bias = V::set1(kCodeBias);
    typename V::I word = three;
    for (size_t j = 0; j < blocks; ++j) {
      const size_t b = b0 + j;
      if (j == 0 || b % 16 == 0) word = V::gather(offsets, zps + b / 16 * 4);
      const typename V::F z = V::sub(V::code_of(word, static_cast<unsigned>(2 * (b % 16)), three, magic), bias);
      V::storeu(zp_rows + kRowStride * j, z);
    }
  }
}
