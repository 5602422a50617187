// A GroupQueryAttention execution built from a few numbers: the node, every
// input and output buffer with its view, and the double-precision reference
// of the output and the present cache.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "attention_test_util.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ir/half.h"
#include "ir/node.h"
#include "ep_cpu/test_views.h"

namespace gqa_test {

namespace gqa = tarnel_ep_cpu::kernels::group_query_attention;
using tarnel_ir::DataType;

// Builds one complete GroupQueryAttention run from a short configuration and computes the expected
// result in double precision. The caller fills GqaRun::s, calls build() for the node, buffers and
// views, may then alter them to provoke an error or another mode, calls execute(), and finally
// expect_matches(), which runs reference() and compares. The views point into the buffers of the
// same GqaRun, so build() comes after the configuration is set and the run stays in place
// afterwards. The reference reads each buffer's values as its element type holds them, so
// narrowing the inputs is not counted as a kernel error.
struct Config {
  uint64_t batch = 1, heads = 4, kv_heads = 2, q_len = 1, kv_len = 1, head = 16;
  bool packed = false;
  // An empty optional leaves both past inputs absent, while a number is the row count of the past
  // buffers, not how many of those rows are in use.
  std::optional<uint64_t> capacity = {};  // past cache rows; none: no past
  // Each entry is a batch's sequence length minus one, new rows included: 9 means ten valid rows.
  std::vector<int32_t> seqlens = {};  // default: every batch at capacity + kv_len - 1
  std::optional<int32_t> total = {};  // default: max(seqlens) + 1
  bool rotary = false, interleaved = false, position_ids = false;
  uint64_t rotary_half = 0;          // default head / 2
  // Must be larger than every position used, because the reference indexes the cos and sin rows
  // without a check.
  uint64_t cache_rows = 64;
  // -1 leaves the attribute off the node; 0 is written out, which lets a test ask for the error.
  int64_t window = -1;
  float softcap = 0.0f;
  std::optional<float> scale = {};
  bool sink = false;
  DataType dtype = DataType::Float32;     // query, key, value, output
  DataType cache_dtype = DataType::Float32;  // past and present
  // Needs a past whose capacity covers the total length, since the present views then describe the
  // past's memory.
  bool shared_buffers = false;       // present outputs on the past buffers
  size_t outputs = 3;
};

// Every type other than BFloat16 is taken as Float16, so callers must have ruled out the wider
// types first.
inline uint16_t half_bits(DataType t, float v) {
  return t == DataType::BFloat16 ? tarnel_ir::f32_to_bf16_bits(v) : tarnel_ir::f32_to_f16_bits(v);
}
inline float half_value(DataType t, uint16_t b) {
  return t == DataType::BFloat16 ? tarnel_ir::bf16_bits_to_f32(b) : tarnel_ir::f16_bits_to_f32(b);
}

// A float tensor stored in its element type; `values` holds what it reads as.
struct Buffer {
  // values is what was stored and stays as it is when the kernel writes; bytes is the memory the
  // kernel sees, and at() decodes that.
  DataType dtype = DataType::Float32;
  std::vector<float> values;
  std::vector<uint8_t> bytes;

  size_t elem() const { return dtype == DataType::Float64 ? 8 : dtype == DataType::Float32 ? 4 : 2; }
  void store(const std::vector<float>& v) {
    // At least 8 bytes are allocated, so even an empty tensor has memory behind its pointer.
    bytes.assign(std::max<size_t>(v.size() * elem(), 8), 0);
    values = v;
    for (size_t i = 0; i < v.size(); ++i) {
      uint8_t* p = bytes.data() + i * elem();
      if (dtype == DataType::Float32) {
        std::memcpy(p, &v[i], 4);
      } else if (dtype == DataType::Float64) {
        const double d = v[i];
        std::memcpy(p, &d, 8);
      } else {
        // The rounded number is read back into values, so the reference computes from the same
        // input as the kernel and not from the float before narrowing.
        const uint16_t b = half_bits(dtype, v[i]);
        std::memcpy(p, &b, 2);
        values[i] = half_value(dtype, b);
      }
    }
  }
  float at(size_t i) const {
    const uint8_t* p = bytes.data() + i * elem();
    if (dtype == DataType::Float32) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    if (dtype == DataType::Float64) {
      double d;
      std::memcpy(&d, p, 8);
      return static_cast<float>(d);
    }
    uint16_t b;
    std::memcpy(&b, p, 2);
    return half_value(dtype, b);
  }
};

// The specs hold raw pointers into these members, including the address of total. A copy would
// still point at the source's memory, so build each run where it will be used.
struct GqaRun {
  Config s;
  tarnel_ir::Node node;
  std::vector<tarnel_test::ViewSpec> in_specs, out_specs;
  Buffer query, key, value, past_key, past_value, out, present_key, present_value, cos, sin, sink;
  std::vector<int32_t> seqlens;
  // The kernel reads this member through a view, so changing it after build() changes the input
  // without touching the specs.
  int32_t total = 0;
  std::vector<int64_t> ids;
  uint64_t present_len = 0;

  // Views are made afresh on each call, so edits to in_specs between build() and execute() take
  // effect.
  std::vector<tarnel_ep_api::TensorView> inputs() const {
    std::vector<tarnel_ep_api::TensorView> v;
    for (const auto& sp : in_specs) v.push_back(sp.in());
    return v;
  }
  std::vector<tarnel_ep_api::TensorMut> outputs() const {
    std::vector<tarnel_ep_api::TensorMut> v;
    for (const auto& sp : out_specs) v.push_back(sp.out());
    return v;
  }
  tarnel_ep_api::Result<void> execute() const {
    // The attributes are parsed on every run, and a node they reject returns its error before any
    // tensor is read.
    auto k = gqa::attributes_from_node(node);
    if (!k) return std::unexpected(k.error());
    const auto in = inputs();
    const auto out = outputs();
    return k->execute(in, out);
  }
};

// Optional attributes are added only when they differ from the configuration's default, so plain
// cases also exercise the kernel's own defaults.
inline tarnel_ir::Node make_node(const Config& s) {
  tarnel_ir::Node n("GroupQueryAttention", {}, {});
  n.domain = "com.microsoft";
  auto& a = n.attributes;
  a.emplace("num_heads", tarnel_ir::Attribute::Int(static_cast<int64_t>(s.heads)));
  a.emplace("kv_num_heads", tarnel_ir::Attribute::Int(static_cast<int64_t>(s.kv_heads)));
  if (s.rotary) a.emplace("do_rotary", tarnel_ir::Attribute::Int(1));
  if (s.interleaved) a.emplace("rotary_interleaved", tarnel_ir::Attribute::Int(1));
  if (s.window != -1) a.emplace("local_window_size", tarnel_ir::Attribute::Int(s.window));
  if (s.softcap != 0.0f) a.emplace("softcap", tarnel_ir::Attribute::Float(s.softcap));
  if (s.scale) a.emplace("scale", tarnel_ir::Attribute::Float(*s.scale));
  return n;
}

// Builds every buffer and view. The present outputs hold a sentinel (7) so
// that rows a mode leaves untouched show.
inline void build(GqaRun& r, uint32_t seed = 1) {
  const Config& s = r.s;
  using attention_test::random_floats;
  r.node = make_node(s);
  const uint64_t B = s.batch, N = s.heads, Nk = s.kv_heads, S = s.q_len, L = s.kv_len, D = s.head;
  const uint64_t C = s.capacity.value_or(0);
  r.seqlens = s.seqlens;
  // The default fills the past completely and adds the new rows: capacity 8 with one new key gives
  // 8, a total of 9.
  if (r.seqlens.empty()) r.seqlens.assign(B, static_cast<int32_t>(C + L - 1));
  int32_t longest = 0;
  for (int32_t v : r.seqlens) longest = std::max(longest, v + 1);
  r.total = s.total.value_or(longest);
  // With a past, the present never has fewer rows than the capacity: lengths {9, 5} give a total
  // of 10, but a capacity of 12 keeps 12 rows. Without one it has exactly the total.
  r.present_len = s.capacity ? std::max<uint64_t>(C, r.total) : r.total;
  const uint64_t P = r.present_len;
  auto make = [&](Buffer& b, DataType t, size_t n, uint32_t sd) {
    b.dtype = t;
    b.store(random_floats(n, sd));
  };
  // A packed row carries the query, key and value heads side by side: with 4 heads, 2 KV heads and
  // head size 16 that is (4 + 4) * 16 = 128.
  const uint64_t hidden = s.packed ? (N + 2 * Nk) * D : N * D;
  make(r.query, s.dtype, B * S * hidden, seed);
  if (!s.packed) {
    make(r.key, s.dtype, B * L * Nk * D, seed + 1);
    make(r.value, s.dtype, B * L * Nk * D, seed + 2);
  }
  if (s.capacity) {
    make(r.past_key, s.cache_dtype, B * Nk * C * D, seed + 3);
    make(r.past_value, s.cache_dtype, B * Nk * C * D, seed + 4);
  }
  const uint64_t half = s.rotary_half ? s.rotary_half : D / 2;
  if (s.rotary) {
    std::vector<float> c(s.cache_rows * half), sn(s.cache_rows * half);
    for (uint64_t p = 0; p < s.cache_rows; ++p) {
      for (uint64_t i = 0; i < half; ++i) {
        // Each row is one position and each column one frequency; column 0 turns by p radians and
        // later columns turn more slowly.
        const double angle = p * std::pow(10000.0, -double(i) / half);
        c[p * half + i] = static_cast<float>(std::cos(angle));
        sn[p * half + i] = static_cast<float>(std::sin(angle));
      }
    }
    r.cos.dtype = r.sin.dtype = s.dtype;
    r.cos.store(c);
    r.sin.store(sn);
  }
  if (s.position_ids) {
    for (uint64_t b = 0; b < B; ++b) {
      // The ids equal the positions the lengths imply, so the result is the same as without them:
      // lengths {7, 4} with two queries give 6, 7 and 3, 4.
      for (uint64_t q = 0; q < S; ++q) r.ids.push_back(static_cast<int64_t>(r.seqlens[b] + 1 - S + q));
    }
  }
  if (s.sink) make(r.sink, DataType::Float32, N, seed + 5);
  r.out.dtype = s.dtype;
  r.out.store(std::vector<float>(B * S * N * D, 7.0f));
  r.present_key.dtype = r.present_value.dtype = s.cache_dtype;
  r.present_key.store(std::vector<float>(B * Nk * P * D, 7.0f));
  r.present_value.store(std::vector<float>(B * Nk * P * D, 7.0f));

  using tarnel_test::ViewSpec;
  // Takes the address of the bytes, so every store() has to be finished by now; a later one could
  // move the memory.
  auto spec = [](const Buffer& b, std::vector<uint64_t> dims) { return ViewSpec(std::move(dims), b.bytes.data(), b.dtype); };
  // Inputs are matched by position, so a missing one still needs an empty entry to keep those
  // after it in place.
  auto absent = [] { return ViewSpec({}, {}, nullptr, DataType::Undefined); };
  r.in_specs.clear();
  r.in_specs.push_back(spec(r.query, {B, S, hidden}));
  r.in_specs.push_back(s.packed ? absent() : spec(r.key, {B, L, Nk * D}));
  r.in_specs.push_back(s.packed ? absent() : spec(r.value, {B, L, Nk * D}));
  r.in_specs.push_back(s.capacity ? spec(r.past_key, {B, Nk, C, D}) : absent());
  r.in_specs.push_back(s.capacity ? spec(r.past_value, {B, Nk, C, D}) : absent());
  r.in_specs.emplace_back(std::vector<uint64_t>{B}, r.seqlens.data(), DataType::Int32);
  r.in_specs.emplace_back(std::vector<uint64_t>{}, &r.total, DataType::Int32);
  // The list ends after the last input in use: 7 entries in the plain case, 10 with rotary caches
  // or position ids, 12 with a head sink.
  if (s.rotary || s.position_ids || s.sink) {
    r.in_specs.push_back(s.rotary ? spec(r.cos, {s.cache_rows, half}) : absent());
    r.in_specs.push_back(s.rotary ? spec(r.sin, {s.cache_rows, half}) : absent());
    r.in_specs.push_back(s.position_ids ? ViewSpec({B, S}, r.ids.data(), DataType::Int64) : absent());
  }
  if (s.sink) {
    r.in_specs.push_back(absent());
    r.in_specs.push_back(spec(r.sink, {N}));
  }
  r.out_specs.clear();
  r.out_specs.push_back(spec(r.out, {B, S, N * D}));
  // When shared, the views still claim P rows over a buffer of C rows, which is why the total must
  // not exceed the capacity here.
  const Buffer& pk = s.shared_buffers ? r.past_key : r.present_key;
  const Buffer& pv = s.shared_buffers ? r.past_value : r.present_value;
  if (s.outputs >= 2) r.out_specs.push_back(spec(pk, {B, Nk, P, D}));
  if (s.outputs >= 3) r.out_specs.push_back(spec(pv, {B, Nk, P, D}));
}

struct Reference {
  std::vector<double> out;                    // [B, S, N * D]
  std::vector<double> present_key, present_value;  // [B, Nk, P, D]
};

// Rotates a row of D doubles the way the operator's rotary does.
inline void rotate_ref(double* x, const Buffer& cos, const Buffer& sin, uint64_t p, uint64_t half, bool interleaved) {
  // Pairs are (2i, 2i + 1) when interleaved and (i, i + half) otherwise. Elements from 2 * half up
  // stay as they are, which is how a partial rotation works.
  for (uint64_t i = 0; i < half; ++i) {
    const double c = cos.values[p * half + i], sn = sin.values[p * half + i];
    double& a = interleaved ? x[2 * i] : x[i];
    double& b = interleaved ? x[2 * i + 1] : x[i + half];
    // Both old values are copied first because a and b refer into x, and a is overwritten before b
    // is computed.
    const double x1 = a, x2 = b;
    a = x1 * c - x2 * sn;
    b = x1 * sn + x2 * c;
  }
}

// For each batch the present cache is filled first, for all KV heads, and the query heads then
// read their keys and values from it. Rows past a batch's length stay zero.
inline Reference reference(const GqaRun& r) {
  const Config& s = r.s;
  const uint64_t B = s.batch, N = s.heads, Nk = s.kv_heads, S = s.q_len, L = s.kv_len, D = s.head;
  const uint64_t C = s.capacity.value_or(0), P = r.present_len, G = N / Nk;
  const uint64_t half = s.rotary_half ? s.rotary_half : D / 2;
  const uint64_t hidden = s.packed ? (N + 2 * Nk) * D : N * D;
  Reference ref;
  ref.out.assign(B * S * N * D, 0.0);
  ref.present_key.assign(B * Nk * P * D, 0.0);
  ref.present_value.assign(B * Nk * P * D, 0.0);
  auto q_at = [&](uint64_t b, uint64_t q, uint64_t h, uint64_t d) {
    return double(r.query.values[(b * S + q) * hidden + h * D + d]);
  };
  auto kv_at = [&](bool value, uint64_t b, uint64_t l, uint64_t g, uint64_t d) {
    // Key heads follow the N query heads and value heads follow the keys: with N = 4 and Nk = 2,
    // head 1 is slot 5 as a key and slot 7 as a value.
    if (s.packed) return double(r.query.values[(b * S + l) * hidden + (N + (value ? Nk : 0) + g) * D + d]);
    return double((value ? r.value : r.key).values[(b * L + l) * Nk * D + g * D + d]);
  };
  // A scale of zero or below counts as unset and gives 1 / sqrt(D).
  const double scale = s.scale && *s.scale > 0 ? *s.scale : 1.0 / std::sqrt(double(D));
  for (uint64_t b = 0; b < B; ++b) {
    // Tb is the batch's valid rows, Pb those from the past, and Ob the position of the first
    // query. A length entry of 6 with three new keys and one query gives 7, 4 and 6. Tb must be at
    // least L and S, or the subtraction wraps.
    const uint64_t Tb = r.seqlens[b] + 1, Pb = Tb - L, Ob = Tb - S;
    for (uint64_t g = 0; g < Nk; ++g) {
      for (uint64_t t = 0; t < Tb; ++t) {
        // Fixed buffers: a head size above 512 would overrun them.
        double kr[512], vr[512];
        for (uint64_t d = 0; d < D; ++d) {
          if (t < Pb) {
            // The past is laid out with C rows per head and the present with P, and the two differ
            // when the present grows.
            kr[d] = r.past_key.values[((b * Nk + g) * C + t) * D + d];
            vr[d] = r.past_value.values[((b * Nk + g) * C + t) * D + d];
          } else {
            kr[d] = kv_at(false, b, t - Pb, g, d);
            vr[d] = kv_at(true, b, t - Pb, g, d);
          }
        }
        // Only new keys are rotated, since past keys were rotated in the step that added them.
        // Values are not rotated at all.
        if (s.rotary && t >= Pb) {
          const uint64_t l = t - Pb;
          // The ids are per query, so they can serve the keys only when there are as many of each;
          // otherwise the position follows from the length.
          const uint64_t p = s.position_ids && L == S ? r.ids[b * S + l] : Tb - L + l;
          rotate_ref(kr, r.cos, r.sin, p, half, s.interleaved);
        }
        for (uint64_t d = 0; d < D; ++d) {
          ref.present_key[((b * Nk + g) * P + t) * D + d] = kr[d];
          ref.present_value[((b * Nk + g) * P + t) * D + d] = vr[d];
        }
      }
    }
    for (uint64_t h = 0; h < N; ++h) {
      for (uint64_t q = 0; q < S; ++q) {
        double qr[512];
        for (uint64_t d = 0; d < D; ++d) qr[d] = q_at(b, q, h, d);
        const uint64_t pos = Ob + q;
        if (s.rotary) rotate_ref(qr, r.cos, r.sin, s.position_ids ? r.ids[b * S + q] : pos, half, s.interleaved);
        // The window includes the query's own row: window 4 at position 6 starts at row 3 and
        // reads rows 3 to 6. The comparison keeps the unsigned subtraction from wrapping near the
        // start.
        const uint64_t start = s.window > 0 && pos + 1 >= uint64_t(s.window) ? pos + 1 - s.window : 0;
        // G query heads share one KV head: with 8 over 2, G is 4 and head 5 reads KV head 1.
        const double* keys = ref.present_key.data() + (b * Nk + h / G) * P * D;
        const double* vals = ref.present_value.data() + (b * Nk + h / G) * P * D;
        std::vector<double> w;
        // The sink takes part in the maximum too, so no exponent below is ever positive.
        double m = s.sink ? r.sink.values[h] : -INFINITY;
        for (uint64_t t = start; t <= pos; ++t) {
          double x = 0;
          for (uint64_t d = 0; d < D; ++d) x += qr[d] * keys[t * D + d];
          x *= scale;
          if (s.softcap != 0.0f) x = s.softcap * std::tanh(x / s.softcap);
          w.push_back(x);
          m = std::max(m, x);
        }
        // The sink adds to the denominator but has no value row, so with a sink the weights sum to
        // less than 1.
        double sum = s.sink ? std::exp(r.sink.values[h] - m) : 0.0;
        for (double& x : w) sum += (x = std::exp(x - m));
        for (uint64_t d = 0; d < D; ++d) {
          double acc = 0;
          // w starts at the window's first row, hence the offset by start.
          for (uint64_t j = 0; j < w.size(); ++j) acc += w[j] / sum * vals[(start + j) * D + d];
          ref.out[((b * S + q) * N + h) * D + d] = acc;
        }
      }
    }
  }
  return ref;
}

// The output and, when produced, both presents against the reference; rows
// of a present at and above T_b must be zero, or the sentinel when the mode
// leaves them untouched.
inline void expect_matches(const GqaRun& r, double tol, bool untouched_tail = false) {
  const Reference ref = reference(r);
  // Any type but Float32 loosens the output tolerance by 1e-2, a Float64 cache included.
  const bool half = r.s.dtype != DataType::Float32 || r.s.cache_dtype != DataType::Float32;
  const double out_tol = tol + (half ? 1e-2 : 0.0);
  for (size_t i = 0; i < ref.out.size(); ++i) {
    ASSERT_NEAR(r.out.at(i), ref.out[i], out_tol) << "output element " << i;
  }
  // With one or two outputs no present is compared, not even the key.
  if (r.s.outputs < 3) return;
  const Buffer& pk = r.s.shared_buffers ? r.past_key : r.present_key;
  const Buffer& pv = r.s.shared_buffers ? r.past_value : r.present_value;
  const uint64_t P = r.present_len, D = r.s.head;
  const double cache_tol = tol + (r.s.cache_dtype == DataType::Float32 ? 0.0 : 1e-2);
  for (uint64_t blk = 0; blk < r.s.batch * r.s.kv_heads; ++blk) {
    // Blocks run over KV heads within a batch, so dividing by kv_heads finds the batch: block 3
    // with 2 KV heads is batch 1.
    const uint64_t Tb = r.seqlens[blk / r.s.kv_heads] + 1;
    for (uint64_t t = 0; t < P; ++t) {
      for (uint64_t d = 0; d < D; ++d) {
        const size_t i = (blk * P + t) * D + d;
        // With untouched_tail set, these rows are passed over without a comparison, so the caller
        // has to check them itself.
        if (t >= Tb) {
          if (!untouched_tail) {
            ASSERT_EQ(pk.at(i), 0.0f) << "present row " << t << " above T_b";
            ASSERT_EQ(pv.at(i), 0.0f);
          }
          continue;
        }
        ASSERT_NEAR(pk.at(i), ref.present_key[i], cache_tol) << "present key element " << i;
        ASSERT_NEAR(pv.at(i), ref.present_value[i], cache_tol) << "present value element " << i;
      }
    }
  }
}

}  // namespace gqa_test
