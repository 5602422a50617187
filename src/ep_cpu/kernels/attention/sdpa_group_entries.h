// The named entry points of one ISA unit of the head-group kernels, written
// once: each unit includes this file inside its own ISA namespace, after its
// `group_scores<Row>` and `group_accumulate<Row>` templates and the row types
// F32, F16 and BF16, so each copy names that unit's bodies. No includes here.

void group_scores_f32(const float* q, size_t g, const void* keys, size_t d, size_t n, float scale, float* scores,
                      size_t ld) {
  group_scores<F32>(q, g, keys, d, n, scale, scores, ld);
}
void group_scores_f16(const float* q, size_t g, const void* keys, size_t d, size_t n, float scale, float* scores,
                      size_t ld) {
  group_scores<F16>(q, g, keys, d, n, scale, scores, ld);
}
void group_scores_bf16(const float* q, size_t g, const void* keys, size_t d, size_t n, float scale, float* scores,
                       size_t ld) {
  group_scores<BF16>(q, g, keys, d, n, scale, scores, ld);
}
void group_accumulate_f32(float* out, size_t g, const void* values, size_t dv, const float* w, size_t ld, size_t n) {
  group_accumulate<F32>(out, g, values, dv, w, ld, n);
}
void group_accumulate_f16(float* out, size_t g, const void* values, size_t dv, const float* w, size_t ld, size_t n) {
  group_accumulate<F16>(out, g, values, dv, w, ld, n);
}
void group_accumulate_bf16(float* out, size_t g, const void* values, size_t dv, const float* w, size_t ld, size_t n) {
  group_accumulate<BF16>(out, g, values, dv, w, ld, n);
}
