// ONNX Attention as a kernel: results against the double reference over the
// 3-D and 4-D layouts, grouped heads, past caches, every mask form, the valid
// key lengths, causality, softcap and the score output; then the messages of
// bad inputs and attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>

#include "attention_test_util.h"
#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/attention/onnx_attention.h"
#include "gqa_test_util.h"
#include "ep_cpu/test_views.h"

namespace onnx_attention_test {

using gqa_test::Buffer;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;
namespace oa = tarnel_ep_cpu::kernels::attention;

using tarnel_test::kInf;

// One case of the operator. The defaults form a complete small run (batch 1, two heads, three
// queries, four keys, head width 8), so a table entry names only what it changes. Designated
// initializers must follow declaration order, so moving a field here breaks the tables below.
struct Config {
  const char* what = "";
  // `kv_len` counts only the new keys; the keys a query can address number `past + kv_len`. `head`
  // is the width of one Q or K head, and `v_head` that of one V head.
  uint64_t batch = 1, q_heads = 2, kv_heads = 2, q_len = 3, kv_len = 4, head = 8, v_head = 8, past = 0;
  bool q3d = false, kv3d = false;
  bool causal = false;
  // Zero leaves the attribute off the node, while a negative value is passed on unchanged.
  float softcap = 0.0f;
  // Optional so that an explicit scale of 0 can be told apart from no attribute at all.
  std::optional<float> scale{};
  DataType dtype = DataType::Float32;
  enum class MaskKind { None, Bool, Float } mask = MaskKind::None;
  // The extents as the kernel gets them, with rank left free so that refused shapes can be written
  // too. Empty dims together with a mask kind make a mask of one element.
  std::vector<uint64_t> mask_dims{};
  std::vector<int64_t> nonpad{};  // empty: not given
  uint32_t opset = 24;
  std::optional<int64_t> mode{};  // qk_matmul_output_mode; with it the fourth output is asked for
  std::optional<uint64_t> v_heads{};  // V's head count when it differs from K's
};

// Row-major index of (b, h, s, t) into a mask of `dims` (aligned from the
// right, axes of extent 1 broadcast), or none past a shorter last axis.
std::optional<size_t> mask_index(const std::vector<uint64_t>& dims, const uint64_t coord[4], uint64_t total) {
  const size_t r = dims.size();
  // With dims {1, 1, 3, 4} and a total of 6, keys 4 and 5 have no mask entry. A last axis of
  // extent 1 counts as short as well when there are more keys: it covers key 0 and is not
  // broadcast.
  if (r > 0 && coord[3] >= dims[r - 1] && dims[r - 1] < total) return std::nullopt;
  size_t i = 0;
  for (size_t a = 0; a < r; ++a) {
    // Lines up the last mask axis with t. For dims {3, 4}, r is 2, so a = 0 reads s and a = 1
    // reads t. The rank must be at most 4, or `4 - r + a` wraps around.
    const uint64_t c = coord[4 - r + a];
    // For dims {2, 1, 3, 4} and (1, 1, 2, 3) the index goes 1, 1, 5, 23: the head axis of extent 1
    // adds nothing, so both heads share the same entries.
    i = i * dims[a] + (dims[a] == 1 ? 0 : c);
  }
  return i;
}

// Builds the node, the data and the views of one case, runs the kernel and works out the expected
// rows. The specs are built from raw pointers into the buffers held here, so the buffers must live
// as long as the specs and must not be reallocated once a spec is made. Tests may edit `node` and
// `in_specs` before `execute` to form faults that Config cannot express.
struct AttnRun {
  Config c;
  tarnel_ir::Node node{"Attention", {}, {}};
  Buffer q, k, v, past_k, past_v, fmask, out, present_k, present_v, qk;
  std::vector<uint8_t> bmask;
  std::vector<int64_t> nonpad;
  std::vector<ViewSpec> in_specs, out_specs;
  uint64_t total = 0;

  explicit AttnRun(const Config& cfg) : c(cfg) {
    using attention_test::random_floats;
    auto& a = node.attributes;
    // Only a 3-D input needs its head count as an attribute, because its last axis holds heads
    // times width; a 4-D shape has an axis for it.
    if (c.q3d) a.emplace("q_num_heads", Attribute::Int(static_cast<int64_t>(c.q_heads)));
    if (c.kv3d) a.emplace("kv_num_heads", Attribute::Int(static_cast<int64_t>(c.kv_heads)));
    if (c.causal) a.emplace("is_causal", Attribute::Int(1));
    if (c.softcap != 0.0f) a.emplace("softcap", Attribute::Float(c.softcap));
    if (c.scale) a.emplace("scale", Attribute::Float(*c.scale));
    if (c.mode) a.emplace("qk_matmul_output_mode", Attribute::Int(*c.mode));
    const uint64_t B = c.batch, Hq = c.q_heads, Hk = c.kv_heads, S = c.q_len, L = c.kv_len, D = c.head;
    // Differs from K's count only when a case asks for that mismatch. The past and present values
    // below keep K's head count regardless.
    const uint64_t Dv = c.v_head, Hv = c.v_heads.value_or(Hk);
    total = c.past + L;
    // Each tensor gets its own seed. With a shared one, K and V of equal size would hold the same
    // numbers, and mixing them up would go unnoticed.
    auto fill = [&](Buffer& b, size_t n, uint32_t seed) {
      b.dtype = c.dtype;
      b.store(random_floats(n, seed, -2.0f, 2.0f));
    };
    fill(q, B * Hq * S * D, 1);
    fill(k, B * Hk * L * D, 2);
    fill(v, B * Hv * L * Dv, 3);
    auto spec = [](const Buffer& b, std::vector<uint64_t> dims) { return ViewSpec(std::move(dims), b.bytes.data(), b.dtype); };
    // Inputs are positional, so an omitted one that comes before a given one still needs a slot:
    // null data and an Undefined dtype.
    auto absent = [] { return ViewSpec({}, {}, nullptr, DataType::Undefined); };
    in_specs.push_back(c.q3d ? spec(q, {B, S, Hq * D}) : spec(q, {B, Hq, S, D}));
    in_specs.push_back(c.kv3d ? spec(k, {B, L, Hk * D}) : spec(k, {B, Hk, L, D}));
    in_specs.push_back(c.kv3d ? spec(v, {B, L, Hv * Dv}) : spec(v, {B, Hv, L, Dv}));
    const bool with_past = c.past > 0;
    // The last input wanted fixes the count, hence the test from the back: lengths sit at index 6,
    // the past pair at 4 and 5, the mask at 3. A past without a mask gives six inputs with slot 3
    // absent.
    const size_t count = !c.nonpad.empty() ? 7 : with_past ? 6 : c.mask != Config::MaskKind::None ? 4 : 3;
    if (count > 3) {
      size_t n = 1;
      for (uint64_t d : c.mask_dims) n *= d;
      if (c.mask == Config::MaskKind::Float) {
        fmask.dtype = c.dtype;
        // These biases are finite, so a float mask alone shifts scores without hiding a key; only
        // a short last axis hides keys.
        fmask.store(random_floats(n, 4, -3.0f, 1.0f));
        in_specs.push_back(spec(fmask, c.mask_dims));
      } else if (c.mask == Config::MaskKind::Bool) {
        std::mt19937 rng(5);
        // At least one byte, so that `data()` is not null even when an extent is 0.
        bmask.resize(std::max<size_t>(n, 1));
        // About two keys in three stay visible. The fixed seed of the generator gives the same
        // mask on each run.
        for (auto& f : bmask) f = rng() % 3 != 0;
        in_specs.push_back(ViewSpec(c.mask_dims, bmask.data(), DataType::Bool));
      } else {
        in_specs.push_back(absent());
      }
    }
    if (count > 4) {
      if (with_past) {
        fill(past_k, B * Hk * c.past * D, 6);
        fill(past_v, B * Hk * c.past * Dv, 7);
        in_specs.push_back(spec(past_k, {B, Hk, c.past, D}));
        in_specs.push_back(spec(past_v, {B, Hk, c.past, Dv}));
      } else {
        in_specs.push_back(absent());
        in_specs.push_back(absent());
      }
    }
    if (count > 6) {
      // The length is taken as the case gives it, not from the batch, so a wrong count can be
      // handed to the kernel.
      nonpad = c.nonpad;
      in_specs.push_back(ViewSpec({static_cast<uint64_t>(nonpad.size())}, nonpad.data(), DataType::Int64));
    }
    out.dtype = present_k.dtype = present_v.dtype = qk.dtype = c.dtype;
    // Outputs start at 7, which lies outside the -2 to 2 range of K and V. An element that the
    // kernel leaves unwritten in the output or the present cache therefore shows up as a mismatch.
    out.store(std::vector<float>(B * Hq * S * Dv, 7.0f));
    present_k.store(std::vector<float>(B * Hk * total * D, 7.0f));
    present_v.store(std::vector<float>(B * Hk * total * Dv, 7.0f));
    // The output layout follows Q alone. The present tensors are 4-D even when K and V come in as
    // 3-D.
    out_specs.push_back(c.q3d ? spec(out, {B, S, Hq * Dv}) : spec(out, {B, Hq, S, Dv}));
    out_specs.push_back(spec(present_k, {B, Hk, total, D}));
    out_specs.push_back(spec(present_v, {B, Hk, total, Dv}));
    if (c.mode) {
      qk.store(std::vector<float>(B * Hq * S * total, 7.0f));
      out_specs.push_back(spec(qk, {B, Hq, S, total}));
    }
  }

  // A refused attribute and a failed run come back through the same result, so callers check one
  // message for both. The views are made anew from the specs on each call, so edits between two
  // calls take effect.
  tarnel_ep_api::Result<void> execute() const {
    auto kernel = oa::attributes_from_node(node, c.opset);
    if (!kernel) return std::unexpected(kernel.error());
    std::vector<tarnel_ep_api::TensorView> in;
    for (const auto& s : in_specs) in.push_back(s.in());
    std::vector<tarnel_ep_api::TensorMut> o;
    for (const auto& s : out_specs) o.push_back(s.out());
    return kernel->execute(in, o);
  }

  // Present key (or value) row t of (b, kv head h), as the inputs read.
  const float* key_row(std::vector<float>& scratch, bool value, uint64_t b, uint64_t h, uint64_t t) const {
    const uint64_t Hk = c.kv_heads, L = c.kv_len, W = value ? c.v_head : c.head;
    const Buffer& past = value ? past_v : past_k;
    const Buffer& cur = value ? v : k;
    // The returned pointer leads into `scratch`, which the next call overwrites; a caller must
    // copy or use the row before asking for another.
    scratch.assign(W, 0.0f);
    for (uint64_t i = 0; i < W; ++i) {
      if (t < c.past) {
        scratch[i] = past.values[((b * Hk + h) * c.past + t) * W + i];
      } else {
        const uint64_t l = t - c.past;
        // The 3-D layout puts the heads side by side within one time step, while the 4-D layout
        // keeps the rows of a head together. With 2 heads, 4 keys and width 8, head 1 of key 2 in
        // batch 0 starts at (2 * 2 + 1) * 8 = 40 in 3-D and at (1 * 4 + 2) * 8 = 48 in 4-D.
        scratch[i] = cur.values[c.kv3d ? ((b * L + l) * Hk + h) * W + i : ((b * Hk + h) * L + l) * W + i];
      }
    }
    return scratch.data();
  }

  // The reference row of (b, h, s) and its softmax probabilities.
  std::vector<double> reference(uint64_t b, uint64_t h, uint64_t s) const {
    // `group` query heads share one K/V head: with 4 and 2, query heads 0 and 1 read K/V head 0,
    // and heads 2 and 3 read head 1. The query head count must be a multiple of the other; if it
    // were smaller, `group` would be 0 and `h / group` would divide by zero.
    const uint64_t D = c.head, Dv = c.v_head, S = c.q_len, T = total, group = c.q_heads / c.kv_heads;
    std::vector<float> qrow(D), keys(T * D), values(T * Dv), scratch;
    for (uint64_t i = 0; i < D; ++i) {
      qrow[i] = q.values[c.q3d ? ((b * S + s) * c.q_heads + h) * D + i : ((b * c.q_heads + h) * S + s) * D + i];
    }
    for (uint64_t t = 0; t < T; ++t) {
      const float* kr = key_row(scratch, false, b, h / group, t);
      std::copy(kr, kr + D, keys.begin() + static_cast<ptrdiff_t>(t * D));
      const float* vr = key_row(scratch, true, b, h / group, t);
      std::copy(vr, vr + Dv, values.begin() + static_cast<ptrdiff_t>(t * Dv));
    }
    attention_test::RowRef r;
    r.q = qrow.data();
    r.k = keys.data();
    r.v = values.data();
    r.d = D;
    r.dv = Dv;
    r.keys = T;
    // A scale that is absent, zero or negative falls back to 1/sqrt(D), about 0.354 for width 8.
    r.scale = c.scale && *c.scale > 0.0f ? *c.scale : 1.0 / std::sqrt(static_cast<double>(D));
    if (c.softcap != 0.0f) r.softcap = c.softcap;
    r.visible = [&, b, h, s](size_t t) {
      if (!nonpad.empty() && static_cast<int64_t>(t) >= nonpad[b]) return false;
      // Causality lets query s see keys up to s + offset. With a past of 5, query 0 sees keys 0 to
      // 5. With valid lengths the queries are taken as the last S valid keys: length 2 and S = 3
      // give offset -1, so query 0 sees nothing, query 1 sees key 0 and query 2 sees keys 0 and 1.
      const int64_t offset = nonpad.empty() ? static_cast<int64_t>(c.past) : nonpad[b] - static_cast<int64_t>(S);
      if (c.causal && static_cast<int64_t>(t) > static_cast<int64_t>(s) + offset) return false;
      if (c.mask == Config::MaskKind::None) return true;
      const uint64_t coord[4] = {b, h, s, t};
      const auto i = mask_index(c.mask_dims, coord, T);
      if (!i) return false;
      // A float mask does not hide a key here, since its value enters the score through `extra`
      // below.
      return c.mask == Config::MaskKind::Float || bmask[*i] != 0;
    };
    if (c.mask == Config::MaskKind::Float) {
      r.extra = [&, b, h, s](size_t t) {
        const uint64_t coord[4] = {b, h, s, t};
        const auto i = mask_index(c.mask_dims, coord, T);
        return i ? static_cast<double>(fmask.values[*i]) : -kInf;
      };
    }
    return attention_test::reference_row(r);
  }
};

TEST(OnnxAttentionTest, AgreesWithTheReference) {
  using MK = Config::MaskKind;
  // The last mask axis counts past and new keys together, so a past of 3 with 4 new keys takes
  // {7}. The short-axis case gives 4 against 6 keys on purpose.
  std::vector<Config> cases = {
      {.what = "4-D heads"},
      {.what = "3-D Q, 4-D K/V, grouped", .q_heads = 4, .kv_heads = 2, .q3d = true},
      {.what = "4-D Q, 3-D K/V", .q_heads = 2, .kv_heads = 1, .kv3d = true},
      {.what = "value width differs", .q_len = 2, .v_head = 5, .q3d = true, .kv3d = true},
      {.what = "past and causal", .batch = 2, .q_len = 2, .kv_len = 2, .past = 5, .causal = true},
      {.what = "causal prefill", .q_len = 6, .kv_len = 6, .causal = true},
      {.what = "bool [Sq, T] over batch and heads", .batch = 2, .mask = MK::Bool, .mask_dims = {3, 4}},
      {.what = "float [B, 1, Sq, T]", .batch = 2, .mask = MK::Float, .mask_dims = {2, 1, 3, 4}},
      {.what = "float [T] with past", .past = 3, .mask = MK::Float, .mask_dims = {7}},
      {.what = "short last axis", .kv_len = 6, .mask = MK::Float, .mask_dims = {1, 1, 3, 4}},
      {.what = "bool mask and causal", .q_len = 4, .kv_len = 4, .causal = true, .mask = MK::Bool,
       .mask_dims = {1, 2, 4, 4}},
      {.what = "valid lengths", .batch = 3, .q_len = 2, .kv_len = 5, .nonpad = {5, 3, 0}},
      {.what = "valid lengths, causal (some rows see nothing)", .batch = 2, .q_len = 3, .kv_len = 5, .causal = true,
       .nonpad = {5, 2}},
      {.what = "softcap and scale", .softcap = 1.5f, .scale = 0.5f},
      {.what = "negative softcap is |c|", .softcap = -2.0f},
      {.what = "scale 0 is the default", .scale = 0.0f},
      {.what = "float16", .q_heads = 4, .kv_heads = 1, .causal = true, .dtype = DataType::Float16,
       .mask = MK::Float, .mask_dims = {3, 4}},
      {.what = "bfloat16", .q3d = true, .dtype = DataType::BFloat16},
      {.what = "larger rows take the parallel path", .q_heads = 8, .kv_heads = 4, .q_len = 64, .kv_len = 64,
       .head = 64, .v_head = 64, .causal = true},
  };
  for (const Config& c : cases) {
    SCOPED_TRACE(c.what);
    AttnRun r(c);
    const auto res = r.execute();
    ASSERT_TRUE(res) << res.error().message();
    const bool half = c.dtype != DataType::Float32;
    // The 16-bit formats need the wide tolerance: neighbouring bfloat16 values between 1 and 2 are
    // already about 0.008 apart.
    const double tol = half ? 3e-2 : 2e-4;
    const uint64_t S = c.q_len, Dv = c.v_head;
    for (uint64_t b = 0; b < c.batch; ++b) {
      for (uint64_t h = 0; h < c.q_heads; ++h) {
        for (uint64_t s = 0; s < S; ++s) {
          const std::vector<double> want = r.reference(b, h, s);
          std::vector<float> got(Dv);
          for (uint64_t i = 0; i < Dv; ++i) {
            got[i] = r.out.at(c.q3d ? ((b * S + s) * c.q_heads + h) * Dv + i : ((b * c.q_heads + h) * S + s) * Dv + i);
          }
          attention_test::expect_near_all(got.data(), want, tol, "output row");
        }
      }
    }
    // The present cache is the past followed by the new rows.
    std::vector<float> scratch;
    for (uint64_t b = 0; b < c.batch; ++b) {
      for (uint64_t h = 0; h < c.kv_heads; ++h) {
        for (uint64_t t = 0; t < r.total; ++t) {
          const float* want = r.key_row(scratch, false, b, h, t);
          const uint64_t at = ((b * c.kv_heads + h) * r.total + t) * c.head;
          // Exact equality holds because the cache rows are copied, not computed.
          for (uint64_t i = 0; i < c.head; ++i) ASSERT_EQ(r.present_k.at(at + i), want[i]);
        }
      }
    }
  }
}

TEST(OnnxAttentionTest, ScoreOutputStages) {
  // Mode 0 holds the scaled scores of every key, masked or not; mode 2 adds
  // the mask; mode 3 holds probabilities, a row with no visible key all zero.
  Config base{.batch = 2, .q_len = 3, .kv_len = 5, .causal = true, .softcap = 3.0f, .nonpad = {5, 1}};
  // The inputs come from fixed seeds, so each mode shows another stage of the same computation.
  for (int64_t mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    Config c = base;
    c.mode = mode;
    AttnRun r(c);
    ASSERT_TRUE(r.execute());
    const uint64_t T = r.total, D = c.head;
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    std::vector<float> scratch;
    for (uint64_t b = 0; b < c.batch; ++b) {
      for (uint64_t h = 0; h < c.q_heads; ++h) {
        for (uint64_t s = 0; s < c.q_len; ++s) {
          const uint64_t row = ((b * c.q_heads + h) * c.q_len + s) * T;
          double sum = 0.0;
          for (uint64_t t = 0; t < T; ++t) {
            // The query head indexes K directly, which works only because this config has as many
            // K/V heads as query heads.
            const float* kr = r.key_row(scratch, false, b, h, t);
            double x = 0.0;
            for (uint64_t i = 0; i < D; ++i) x += double(r.q.values[((b * c.q_heads + h) * c.q_len + s) * D + i]) * kr[i];
            x *= scale;
            // From mode 1 on the score is softcapped, which keeps it within -3 to 3: a score of 6
            // becomes 3 * tanh(2), about 2.89.
            if (mode >= 1) x = 3.0 * std::tanh(x / 3.0);
            // Batch 0 has length 5 and offset 2, so its query 0 sees keys 0 to 2. Batch 1 has
            // length 1 and offset -2, so only its query 2 sees a key, key 0.
            const int64_t offset = c.nonpad[b] - static_cast<int64_t>(c.q_len);
            const bool shown = static_cast<int64_t>(t) < c.nonpad[b] && static_cast<int64_t>(t) <= int64_t(s) + offset;
            const float got = r.qk.at(row + t);
            if (mode == 3) {
              sum += got;
              if (!shown) {
                EXPECT_EQ(got, 0.0f);
              }
            } else if (mode == 2 && !shown) {
              EXPECT_EQ(got, -std::numeric_limits<float>::infinity());
            } else {
              // Reached for every key in modes 0 and 1, but only for visible keys in mode 2.
              EXPECT_NEAR(got, x, 1e-4) << "t " << t;
            }
          }
          // Visible keys start at 0, so a row sees something exactly when its causal limit is at
          // least 0. In batch 1 the limits of queries 0, 1 and 2 are -2, -1 and 0, so only the
          // last row sums to 1.
          const bool any = c.nonpad[b] > 0 && int64_t(s) + c.nonpad[b] - int64_t(c.q_len) >= 0;
          if (mode == 3) {
            EXPECT_NEAR(sum, any ? 1.0 : 0.0, 1e-5);
          }
        }
      }
    }
  }
}

TEST(OnnxAttentionTest, BadInputsAreRefusedWithTheirMessages) {
  using MK = Config::MaskKind;
  const std::string pre = "kernel execution failed: Attention: ";
  struct Bad {
    Config c;
    std::string error;
  };
  // Batch 1, two heads, three queries and four keys make [1, 2, 3, 4] the mask target. Axes are
  // matched from the right, and an extent of 2 against 3 rows is neither equal nor 1, so it is
  // refused.
  const Bad cases[] = {
      {{.what = "V head count differs from K's", .v_heads = 1}, pre + "V num_heads 1 != K num_heads 2"},
      {{.what = "mask head axis", .mask = MK::Bool, .mask_dims = {3, 3, 4}},
       pre + "attn_mask shape [3, 3, 4] does not broadcast to [1, 2, 3, 4]"},
      {{.what = "mask row axis", .mask = MK::Float, .mask_dims = {2, 4}},
       pre + "attn_mask shape [2, 4] does not broadcast to [1, 2, 3, 4]"},
      {{.what = "mask rank 5", .mask = MK::Float, .mask_dims = {1, 1, 1, 3, 4}},
       pre + "attn_mask must have rank at most 4, got [1, 1, 1, 3, 4]"},
      {{.what = "length beyond the keys", .batch = 2, .nonpad = {4, 5}},
       pre + "nonpad_kv_seqlen[1] = 5 is outside [0, 4]"},
      {{.what = "negative length", .nonpad = {-1}}, pre + "nonpad_kv_seqlen[0] = -1 is outside [0, 4]"},
      {{.what = "lengths not per batch", .batch = 2, .nonpad = {4}},
       pre + "nonpad_kv_seqlen length 1 must equal batch_size 2"},
      {{.what = "lengths at opset 23", .nonpad = {4}, .opset = 23},
       pre + "the optional `nonpad_kv_seqlen` input was added in opset 24 and is not valid for opset 23"},
      {{.what = "lengths with a past", .past = 2, .nonpad = {4}},
       pre + "`nonpad_kv_seqlen` must not be used together with past_key/past_value (external vs. in-op KV cache)"},
      {{.what = "heads not a multiple", .q_heads = 3, .kv_heads = 2},
       pre + "q_num_heads 3 must be a positive multiple of kv_num_heads 2 (MHA/GQA/MQA)"},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.c.what);
    AttnRun r(bad.c);
    const auto res = r.execute();
    // Must stop the test here, because reading `error()` of a successful result is undefined.
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), bad.error);
  }

  // Layout faults that the table's builder cannot express.
  AttnRun r(Config{});
  // The shape still covers the 48 floats of Q (1 * 2 * 3 * 8); only the head count is missing, as
  // the default case adds no `q_num_heads`.
  r.in_specs[0] = ViewSpec({1, 3, 16}, r.q.bytes.data(), DataType::Float32);
  auto res = r.execute();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), pre + "3D Q input requires the corresponding q_num_heads/kv_num_heads attribute");
  // The same run is altered step by step, so this attribute stays for the checks after it. Three
  // heads do not divide the hidden size 16.
  r.node.attributes.emplace("q_num_heads", Attribute::Int(3));
  res = r.execute();
  EXPECT_EQ(res.error().message(), pre + "3D Q hidden size 16 is not divisible by num_heads 3");
  // A 4-D shape again, now with head width 4 against K's 8. The width is what gets reported,
  // although the attribute still says 3 heads and the shape says 2.
  r.in_specs[0] = ViewSpec({1, 2, 3, 4}, r.q.bytes.data(), DataType::Float32);
  res = r.execute();
  EXPECT_EQ(res.error().message(), pre + "Q head_size 4 != K head_size 8");
  r.in_specs[0] = ViewSpec({6, 8}, r.q.bytes.data(), DataType::Float32);
  res = r.execute();
  EXPECT_EQ(res.error().message(), pre + "Q must be rank 3 or 4, got rank 2");

  // Five inputs can only name past_key.
  AttnRun five(Config{.past = 2});
  // Drops past_value and leaves Q, K, V, an absent mask and past_key.
  five.in_specs.pop_back();
  res = five.execute();
  EXPECT_EQ(res.error().message(), pre + "past_key and past_value must be provided together");
  AttnRun lone(Config{.past = 2});
  // Here the slot of past_value exists but is marked absent, which must give the same message as a
  // shorter input list.
  lone.in_specs[5] = ViewSpec({}, {}, nullptr, DataType::Undefined);
  EXPECT_EQ(lone.execute().error().message(), pre + "past_key and past_value must be provided together");

  AttnRun wrong_mask(Config{.mask = MK::Bool, .mask_dims = {3, 4}});
  // Only the declared type changes. The shape {3, 4} broadcasts, so the dtype is the one thing
  // left to refuse.
  wrong_mask.in_specs[3].dtype = DataType::Int32;
  EXPECT_EQ(wrong_mask.execute().error().message(),
            pre + "attn_mask dtype Int32 not supported (expected bool or floating-point)");
}

TEST(OnnxAttentionTest, AttributesAndTheClaimCheck) {
  tarnel_ir::Node node("Attention", {}, {});
  // A node without attributes is supported, as each of them has a default or may be absent.
  EXPECT_EQ(oa::unsupported_reason(node), std::nullopt);
  node.attributes.emplace("qk_matmul_output_mode", Attribute::Int(4));
  const std::string text =
      "kernel execution failed: Attention: qk_matmul_output_mode 4 is not supported (only 0, 1, 2, 3 are implemented)";
  EXPECT_EQ(oa::unsupported_reason(node), text);
  // The factory must refuse the node with the same text as the claim check, so both ways of
  // finding out agree.
  oa::AttentionFactory factory(24);
  const auto made = factory.create(node, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), text);
  node.attributes.clear();
  node.attributes.emplace("qk_matmul_output_mode", Attribute::Int(-1));
  EXPECT_EQ(oa::unsupported_reason(node), "kernel execution failed: Attention: qk_matmul_output_mode -1 is not "
                                          "supported (only 0, 1, 2, 3 are implemented)");

  // Attributes of another kind count as absent; a scale not above 0 too.
  node.attributes.clear();
  node.attributes.emplace("scale", Attribute::Int(3));
  node.attributes.emplace("q_num_heads", Attribute::Float(2));
  // Any nonzero integer is meant to read as true, checked here with 5 rather than 1.
  node.attributes.emplace("is_causal", Attribute::Int(5));
  const auto k = oa::attributes_from_node(node, 23);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->scale);
  EXPECT_FALSE(k->q_num_heads);
  EXPECT_TRUE(k->is_causal);
  // The opset is the one passed in as an argument; the node carries none.
  EXPECT_EQ(k->opset, 23u);
}

}  // namespace onnx_attention_test
