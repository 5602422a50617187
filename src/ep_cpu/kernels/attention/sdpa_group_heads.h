// The heads of a group over one tile of keys' values, four at a time then
// the rest, written once: each ISA unit of the head-group kernels includes
// this file inside its own namespace after its `accumulate_heads<L, H>`, so
// each copy calls that unit's bodies. `finite` says that every value of the
// tile is finite. No includes here.

template <class L>
void accumulate_head_blocks(float* out, size_t g, size_t dv, const typename L::T* vt, const float* w, size_t ld,
                            size_t len, size_t vec, bool finite) {
  size_t h = 0;
  for (; h + 4 <= g; h += 4) accumulate_heads<L, 4>(out + h * dv, dv, vt, w + h * ld, ld, len, vec, finite);
  switch (g - h) {
    case 3:
      accumulate_heads<L, 3>(out + h * dv, dv, vt, w + h * ld, ld, len, vec, finite);
      break;
    case 2:
      accumulate_heads<L, 2>(out + h * dv, dv, vt, w + h * ld, ld, len, vec, finite);
      break;
    case 1:
      accumulate_heads<L, 1>(out + h * dv, dv, vt, w + h * ld, ld, len, vec, finite);
      break;
    default:
      break;
  }
}
