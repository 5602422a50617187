// The f32 GEMV rows, written once for both register widths. Each ISA file
// defines `P16` in its own namespace and includes this file inside it, so
// every body is compiled with that file's flags only. No includes here.
//
// P16 holds the sixteen partial sums of one row: P16::X is the activation's
// chunk of 16, P16::A the sums; zero(), load_x(p), add(acc, w, x) (lane j
// plus w[j] x x[j], a rounded product then a rounded addition) and
// store(p, acc).

inline float finish(const P16::A& acc, const float* w, const float* x, size_t k, size_t whole) {
  alignas(64) float p[16];
  P16::store(p, acc);
  float t = 0.0f;
  for (size_t i = whole; i < k; ++i) {
    const float prod = w[i] * x[i];
    t = t + prod;
  }
  if (k < 16) return t;
  float r = p[0];
  for (size_t j = 1; j < 16; ++j) r = r + p[j];
  return r + t;
}

inline void gemv_rows_body(const float* w, const float* x, size_t k, size_t rows, float* out) {
  const size_t whole = k / 16 * 16;
  size_t r = 0;
  // Four rows share every activation load and keep four add chains in flight.
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * k;
    const float* w1 = w0 + k;
    const float* w2 = w1 + k;
    const float* w3 = w2 + k;
    P16::A a0 = P16::zero(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t c = 0; c < whole; c += 16) {
      const P16::X xv = P16::load_x(x + c);
      a0 = P16::add(a0, w0 + c, xv);
      a1 = P16::add(a1, w1 + c, xv);
      a2 = P16::add(a2, w2 + c, xv);
      a3 = P16::add(a3, w3 + c, xv);
    }
    out[r] = finish(a0, w0, x, k, whole);
    out[r + 1] = finish(a1, w1, x, k, whole);
    out[r + 2] = finish(a2, w2, x, k, whole);
    out[r + 3] = finish(a3, w3, x, k, whole);
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * k;
    P16::A a0 = P16::zero();
    for (size_t c = 0; c < whole; c += 16) a0 = P16::add(a0, w0 + c, P16::load_x(x + c));
    out[r] = finish(a0, w0, x, k, whole);
  }
}
