// The panel activation quantizer, written once for every vector tier. Each
// ISA file defines the vector operations `V` in its own namespace and
// includes this file inside that namespace, so every instantiation is
// compiled with its file's flags only. No includes here.
//
// Per block: the largest magnitude and whether every value is finite in one
// pass, then scale = amax / 127 and inv = 127 / amax, and per value
// clamp(round half away from zero(x x inv), -127, 127) as truncation plus
// one away from zero where the dropped fraction is at least a half (the
// fraction is exact), the codes' sum kept in 32-bit lanes.
inline size_t quantize_blocks(const float* x, size_t k, size_t block, size_t b, int8_t* codes, float* scales,
                              int32_t* sums) {
  const size_t n_blocks = (k + block - 1) / block;
  for (; b < n_blocks; ++b) {
    const size_t start = b * block, len = (start + block < k ? start + block : k) - start;
    if (len % V::kLanes != 0) return b;
    const float* src = x + start;
    typename V::F vmax = V::zero();
    bool finite = true;
    for (size_t i = 0; i < len; i += V::kLanes) {
      const typename V::F m = V::abs(V::load(src + i));
      finite &= V::all_finite(m);
      vmax = V::max(m, vmax);
    }
    if (!finite) return b;
    int8_t* dst = codes + start;
    const float amax = V::reduce_max(vmax);
    if (amax == 0.0f) {
      for (size_t i = 0; i < len; ++i) dst[i] = 0;
      scales[b] = 0.0f;
      sums[b] = 0;
      continue;
    }
    const float inv = 127.0f / amax;
    const typename V::F iv = V::set1(inv);
    typename V::I acc = V::izero();
    for (size_t i = 0; i < len; i += V::kLanes) {
      const typename V::I c = V::codes(V::load(src + i), iv);
      acc = V::iadd(acc, c);
      V::store_bytes(dst + i, c);
    }
    scales[b] = amax / 127.0f;
    sums[b] = V::reduce_add(acc);
  }
  return n_blocks;
}
