// Layout loops of the head-major attention operators.
#include "ep_cpu/kernels/attention/head_major.h"

#include <algorithm>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::attention_operands {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

// Kept per thread: at most kKeptBuffers buffers of at most kKeptFloats
// values (4 MiB) each, enough for the working copies of an encoder layer.
constexpr size_t kKeptBuffers = 6;
// Together with the buffer count this caps what one thread holds on to at 6 x 4 MiB = 24 MiB.
constexpr size_t kKeptFloats = size_t{1} << 20;

// Being thread_local, the pool needs no lock. A buffer taken on one thread and recycled on another
// simply joins the second thread's pool.
std::vector<std::vector<float>>& kept_buffers() {
  thread_local std::vector<std::vector<float>> pool;
  return pool;
}

}  // namespace

// With kept capacities 100, 500 and 1000, a request for 300 takes the 500 buffer and leaves the
// 1000 one for a larger request. A request for 2000 takes the 1000 buffer and grows it.
std::vector<float> take_floats(size_t n) {
  std::vector<std::vector<float>>& pool = kept_buffers();
  // The smallest kept buffer that holds n values, else the largest one.
  auto best = pool.end();
  for (auto it = pool.begin(); it != pool.end(); ++it) {
    if (it->capacity() >= n && (best == pool.end() || best->capacity() < n || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  if (best == pool.end()) {
    // Growing the largest buffer leaves the smaller ones for small requests. On an empty pool
    // max_element returns end, and v starts without storage.
    best = std::max_element(pool.begin(), pool.end(),
                            [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  }
  std::vector<float> v;
  if (best != pool.end()) {
    // The storage is moved out before the erase, which destroys an element and closes the gap in
    // the pool.
    v = std::move(*best);
    pool.erase(best);
  }
  // Elements kept from an earlier use hold their old values and only added ones are zeroed, so
  // callers must write every element before reading it.
  v.resize(n);
  return v;
}

void recycle(std::vector<float>&& v) {
  std::vector<std::vector<float>>& pool = kept_buffers();
  // Tests capacity rather than size, since capacity is the memory that would be held. Capacity 0
  // covers a vector whose storage was moved away, so such a vector may still be passed here. On
  // this return v is left untouched and its owner frees it.
  if (v.capacity() == 0 || v.capacity() > kKeptFloats || pool.size() >= kKeptBuffers) return;
  pool.push_back(std::move(v));
}

Bnsh split_heads(const float* rows, uint64_t row_stride, uint64_t column, uint64_t batch, uint64_t seq,
                 uint64_t heads, uint64_t head_size, std::span<const float> bias) {
  Bnsh out = Bnsh::uninit(batch, heads, seq, head_size);
  const uint64_t H = head_size;
  // Each index is one (batch, head) plane, and planes do not overlap, so they can be filled in
  // parallel without locking. With 8 heads, plane 13 is batch 1, head 5.
  general_for_if(out.data.size() >= kParallelElements, batch * heads, [&](size_t plane) {
    const uint64_t b = plane / heads, n = plane % heads;
    float* dst = out.plane(b, n);
    for (uint64_t s = 0; s < seq; ++s) {
      // Steps over whole rows by row_stride, then to this head's columns. A row may be wider than
      // heads x H, and column skips what lies before these heads.
      const float* src = rows + (b * seq + s) * row_stride + column + n * H;
      float* d = dst + s * H;
      if (bias.empty()) {
        std::copy(src, src + H, d);
      } else {
        // The bias varies by head and head element but is the same for every batch and row, so it
        // must hold heads x H values.
        const float* bb = bias.data() + n * H;
        for (uint64_t h = 0; h < H; ++h) d[h] = src[h] + bb[h];
      }
    }
  });
  return out;
}

Bnsh concat_rows(const Bnsh* past, Bnsh&& fresh) {
  // With nothing to put in front, the new rows are passed on by a move and no data is copied.
  if (past == nullptr || past->seq == 0) return std::move(fresh);
  // Hands the storage of the new rows back to the pool once they have been copied into out. It is
  // declared after the early return above, where that storage belongs to the result instead.
  struct Recycle {
    Bnsh& b;
    ~Recycle() { recycle(std::move(b.data)); }
  } done{fresh};
  const uint64_t P = past->seq, L = fresh.seq, H = fresh.head_size;
  Bnsh out = Bnsh::uninit(fresh.batch, fresh.heads, P + L, H);
  general_for_if(out.data.size() >= kParallelElements, fresh.batch * fresh.heads, [&](size_t plane) {
    const uint64_t b = plane / fresh.heads, n = plane % fresh.heads;
    float* dst = out.plane(b, n);
    const float* old = past->plane(b, n);
    std::copy(old, old + P * H, dst);
    const float* cur = fresh.plane(b, n);
    // With 4 past rows and 1 new row, each plane of out has 5 rows and the new one lands at index
    // 4.
    std::copy(cur, cur + L * H, dst + P * H);
  });
  return out;
}

void transpose_bnsh_to_bsnh(std::span<const float> src, std::span<float> dst, uint64_t batch, uint64_t seq,
                            uint64_t heads, uint64_t head_size) {
  if (batch == 0 || seq == 0) return;
  const uint64_t H = head_size;
  // Work is split by destination row, so each task writes its own stretch of dst and only reads
  // from src.
  general_for_if(dst.size() >= kParallelElements, batch * seq, [&](size_t row) {
    const uint64_t b = row / seq, s = row % seq;
    float* d = dst.data() + row * heads * H;
    for (uint64_t n = 0; n < heads; ++n) {
      // With 2 heads and 3 rows per batch, destination row 4 is b = 1, s = 1, and head 1 comes
      // from source row (1 x 2 + 1) x 3 + 1 = 10.
      const float* from = src.data() + ((b * heads + n) * seq + s) * H;
      std::copy(from, from + H, d + n * H);
    }
  });
}

Result<void> write_bsnh(std::string_view op, const TensorMut& out, std::span<const float> bnsh, uint64_t batch,
                        uint64_t seq, uint64_t heads, uint64_t head_size) {
  // No read ranges are passed, so nothing here compares out with bnsh: the caller must supply a
  // result that does not share memory with the output.
  if (!out.absent && dtype::output_direct_write_eligible(out, bnsh.size(), {})) {
    transpose_bnsh_to_bsnh(bnsh, std::span<float>(out.typed<float>(), bnsh.size()), batch, seq, heads, head_size);
    return {};
  }
  std::vector<float> rows = take_floats(bnsh.size());
  transpose_bnsh_to_bsnh(bnsh, rows, batch, seq, heads, head_size);
  // The result is held until after the recycle, so the buffer goes back to the pool whether or not
  // the write succeeded.
  const Result<void> written = dtype::write_dense_f32_narrow(op, out, rows);
  recycle(std::move(rows));
  return written;
}

Result<HeadAttributes> head_attributes(const tarnel_ir::Node& node, std::string_view op) {
  // Optional attributes that are absent leave the struct's defaults in place; only num_heads can
  // make this fail.
  HeadAttributes a;
  const std::optional<int64_t> n = tarnel_ir::attrs::int_attr(node, "num_heads");
  if (!n) return fail(cat(op, ": missing required `num_heads` attribute"));
  if (*n <= 0) return fail(cat(op, ": num_heads must be > 0, got ", *n));
  a.num_heads = *n;
  if (const auto s = tarnel_ir::attrs::float_attr(node, "scale"); s && *s > 0.0f) a.scale = *s;
  if (const auto f = tarnel_ir::attrs::float_attr(node, "mask_filter_value")) a.mask_filter_value = *f;
  if (const auto u = tarnel_ir::attrs::int_attr(node, "unidirectional")) a.unidirectional = *u == 1;
  return a;
}

Result<sdpa::PadMask> pad_mask(const PadMaskForms& forms, const TensorView& mask, uint64_t batch, uint64_t q_len,
                               uint64_t kv_len) {
  using Form = sdpa::PadMask::Form;
  sdpa::PadMask m;
  m.values = TARNEL_TRY(to_dense_i64(mask));
  m.batch = batch;
  const auto d = mask.dims;
  // The tests run in order and the first match decides. For batch 2, a one-dimensional mask of 2
  // or 8 values gives valid lengths, and one of 4 values gives key ranges if more_forms is set.
  if (d.size() == 3 && d[0] == batch && d[1] == q_len && d[2] == kv_len) {
    m.form = Form::QueryKeyFlags;
  } else if (d.size() == 2 && d[0] == batch && d[1] == kv_len) {
    m.form = Form::KeyFlags;
  } else if (forms.more_forms && d.size() == 2 && d[1] == 1 && (d[0] == batch || d[0] == 1)) {
    // Reached only when the (B, T) test has failed, so with kv_len 1 a (B, 1) mask is read as key
    // flags and not as no mask.
    m.form = Form::None;
  } else if (d.size() == 1 && d[0] == batch) {
    m.form = Form::ValidLengths;
  } else if (forms.more_forms && d.size() == 1 && d[0] == 2 * batch) {
    m.form = Form::KeyRanges;
  } else if (d.size() == 1 && d[0] == 3 * batch + 2) {
    m.form = Form::ValidLengths;
  } else {
    return fail(cat(forms.op, ": unsupported ", forms.input, " shape ", tarnel_ir::list_text(d), " for batch=", batch,
                    ", q_seq=", q_len, ", total_seq=", kv_len, " (expected ", forms.expected, ")"));
  }
  return m;
}

Result<std::vector<float>> attention_bias(std::string_view op, const TensorView& view, uint64_t batch,
                                          uint64_t heads, uint64_t q_len, uint64_t kv_len) {
  if (view.rank() != 4) {
    return fail(cat(op, ": attention_bias must be rank 4 (B|1, N|1, S, T), got rank ", view.rank()));
  }
  const auto d = view.dims;
  // The first two dimensions may each be 1 independently of the other; the last two must match
  // exactly.
  if ((d[0] != batch && d[0] != 1) || (d[1] != heads && d[1] != 1) || d[2] != q_len || d[3] != kv_len) {
    return fail(cat(op, ": attention_bias shape ", tarnel_ir::list_text(std::vector<uint64_t>(d.begin(), d.end())),
                    " incompatible with (B|1=", batch, ", N|1=", heads, ", S=", q_len, ", T=", kv_len, ")"));
  }
  // Dimensions of size 1 are not expanded and the shape is not returned, so the caller has to take
  // the broadcast from the view's dims.
  return TARNEL_TRY(dtype::to_dense_f32_widen(op, view)).into_vec();
}

}  // namespace tarnel_ep_cpu::kernels::attention_operands
