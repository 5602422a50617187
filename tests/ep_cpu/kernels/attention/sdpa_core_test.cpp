// The attention core against a double-precision reference over head counts,
// groups, lengths around the vector width, biases, key masks, softcaps and
// causal offsets, on the SIMD and the scalar path; the parallel split against
// the serial rows; the score capture; degenerate rows; the mask objects.
#include <gtest/gtest.h>

#include "attention_test_util.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ep_cpu/float_bits.h"

namespace {

namespace sdpa = tarnel_ep_cpu::kernels::sdpa;
using attention_test::random_floats;
using attention_test::reference_row;
using attention_test::RowRef;

// Runs the attention core on small random problems and compares its scalar, SIMD and entry paths
// with a double-precision reference or with each other bit for bit. A CoreCase gives the sizes and
// options; operands() draws the data from a seed, make_objects() wraps bias and mask for the core,
// and reference() walks the same rows through those objects. Later tests look at single stages of
// a row, at rows without a usable score, and at the mask and bias objects alone. This constant
// must equal the default causal fill, which the capture test reads back.
constexpr float kLowest = -3.4028235e38f;
using tarnel_test::kInf, tarnel_test::kNaN;

// PerHead makes a bias plane for each head of each batch; SharedHeads makes one plane per batch,
// with a head axis of 1 that all heads read.
enum class BiasKind { None, PerHead, SharedHeads };
enum class MaskKind { None, ValidLengths, KeyFlags };

// heads must be a multiple of kv_heads, as each key/value head serves heads / kv_heads query
// heads. With ValidLengths, kv_len must exceed 3 + 2 * (batch - 1) so that every batch keeps a
// key.
struct CoreCase {
  const char* what;
  uint64_t batch, heads, kv_heads, q_len, kv_len, d, dv;
  bool causal = false;
  // With causal set, row s sees the keys t <= s + offset. An offset of 5 over 8 keys lets row 0
  // see keys 0 to 5 and row 2 all of them; -1 leaves row 0 with none.
  int64_t offset = 0;
  std::optional<float> softcap = std::nullopt;
  BiasKind bias = BiasKind::None;
  MaskKind mask = MaskKind::None;
  bool scale_on_inputs = false;
};

const CoreCase kCoreCases[] = {
    {"one row", 1, 1, 1, 1, 5, 8, 8},
    {"lengths below, at and past the vector width", 1, 2, 2, 3, 9, 7, 9},
    {"head size 17, value 16", 2, 2, 1, 2, 8, 17, 16},
    {"group of 4, head 64", 1, 8, 2, 3, 65, 64, 64},
    {"no keys", 1, 2, 1, 2, 0, 8, 8},
    {"causal self attention", 1, 2, 2, 7, 7, 16, 16, true, 0},
    {"causal with a past of 5", 2, 2, 1, 3, 8, 9, 9, true, 5},
    {"negative offset hides a whole row", 1, 1, 1, 3, 4, 8, 8, true, -1},
    {"softcap", 1, 4, 2, 2, 33, 32, 32, false, 0, 0.5f},
    {"bias per head and batch", 2, 3, 3, 2, 10, 8, 8, false, 0, std::nullopt, BiasKind::PerHead},
    {"bias shared by heads, causal", 2, 3, 1, 4, 6, 12, 12, true, 2, std::nullopt, BiasKind::SharedHeads},
    {"valid lengths", 2, 2, 2, 2, 9, 8, 8, false, 0, std::nullopt, BiasKind::None, MaskKind::ValidLengths},
    {"key flags with bias and softcap", 2, 2, 1, 3, 17, 24, 8, false, 0, 2.0f, BiasKind::PerHead,
     MaskKind::KeyFlags},
    {"scale on inputs", 1, 2, 2, 2, 16, 16, 16, false, 0, std::nullopt, BiasKind::None, MaskKind::None, true},
};

struct Operands {
  std::vector<float> q, k, v, bias;
  sdpa::PadMask pad;
  sdpa::SdpaInputs in;
  sdpa::SdpaOptions opt;
};

// Query, key, value and bias take four consecutive seeds, so callers step the seed by 10 to keep
// the cases' data apart. The same case and seed give the same operands.
Operands operands(const CoreCase& c, uint32_t seed) {
  Operands o;
  o.q = random_floats(c.batch * c.heads * c.q_len * c.d, seed);
  o.k = random_floats(c.batch * c.kv_heads * c.kv_len * c.d, seed + 1);
  o.v = random_floats(c.batch * c.kv_heads * c.kv_len * c.dv, seed + 2);
  const uint64_t bias_heads = c.bias == BiasKind::PerHead ? c.heads : 1;
  // Drawn even when the case has no bias; make_objects() decides whether the core gets it.
  o.bias = random_floats(c.batch * bias_heads * c.q_len * c.kv_len, seed + 3, -2.0f, 2.0f);
  if (c.mask == MaskKind::ValidLengths) {
    o.pad.form = sdpa::PadMask::Form::ValidLengths;
    // The lengths shrink by 2 per batch: with 9 keys, batch 0 keeps 6 and batch 1 keeps 4, so
    // using the wrong batch's length shows.
    for (uint64_t b = 0; b < c.batch; ++b) o.pad.values.push_back(static_cast<int64_t>(c.kv_len) - 3 - 2 * b);
  } else if (c.mask == MaskKind::KeyFlags) {
    o.pad.form = sdpa::PadMask::Form::KeyFlags;
    // The index runs on across batches, so their patterns differ when kv_len is no multiple of 3:
    // with 17 keys, batch 0 hides keys 1, 4, 7 and so on, batch 1 hides keys 2, 5, 8 and so on.
    for (uint64_t i = 0; i < c.batch * c.kv_len; ++i) o.pad.values.push_back(i % 3 == 1 ? 0 : 1);
  }
  o.in = {o.q, o.k, o.v, c.batch, c.heads, c.kv_heads, c.q_len, c.kv_len, c.d, c.dv};
  // 0.3 has no exact float root, so scaling both inputs by the root rounds differently from
  // scaling the score. For head size 16 the usual 1 / sqrt(16) = 0.25 has the exact root 0.5 and
  // would not show this.
  o.opt.scale = c.scale_on_inputs ? 0.3f : 1.0f / std::sqrt(static_cast<float>(c.d));
  o.opt.scale_on_inputs = c.scale_on_inputs;
  o.opt.softcap = c.softcap;
  o.opt.causal = c.causal;
  o.opt.causal_offset = c.offset;
  return o;
}

// Appends rows in batch, head, query order, which is the core's output layout, so results compare
// element by element. Bias and mask are read through the objects the core itself gets; their own
// layouts are checked in the last test.
std::vector<double> reference(const CoreCase& c, const Operands& o, const sdpa::AttnBias& bias,
                              const sdpa::KeyMask& mask) {
  std::vector<double> out;
  const uint64_t group = c.heads / c.kv_heads;
  for (uint64_t b = 0; b < c.batch; ++b) {
    for (uint64_t h = 0; h < c.heads; ++h) {
      for (uint64_t s = 0; s < c.q_len; ++s) {
        const uint64_t row = (b * c.heads + h) * c.q_len + s;
        // First key row of the head's group: with 8 heads on 2 key/value heads the group is 4, so
        // head 5 of batch 0 uses key/value head 5 / 4 = 1, whose rows start at kv_len.
        const uint64_t kv = (b * c.kv_heads + h / group) * c.kv_len;
        RowRef r;
        r.q = o.q.data() + row * c.d;
        r.k = o.k.data() + kv * c.d;
        r.v = o.v.data() + kv * c.dv;
        r.d = c.d, r.dv = c.dv, r.keys = c.kv_len, r.scale = o.opt.scale;
        if (c.softcap) r.softcap = *c.softcap;
        r.extra = [&, b, h, s](size_t t) { return double(bias.at(b, h, s, t)) + mask.at(b, s, t); };
        if (c.causal) {
          // Both sides must be signed: at s = 0 and offset -1 an unsigned sum would wrap round and
          // make every key visible.
          r.visible = [&, s](size_t t) { return static_cast<int64_t>(t) <= static_cast<int64_t>(s) + c.offset; };
          // Hidden keys get the fill as their score instead of being dropped, so a row with all
          // keys hidden still has weights.
          r.hidden = o.opt.causal_fill;
        }
        const std::vector<double> row_out = reference_row(r);
        out.insert(out.end(), row_out.begin(), row_out.end());
      }
    }
  }
  return out;
}

// The objects each case hands the core.
struct Objects {
  sdpa::NoBias no_bias;
  sdpa::NoMask no_mask;
  std::optional<sdpa::BroadcastBias> bias;
  std::optional<sdpa::PadKeyMask> mask;
  // The cast gives both branches the base type. The reference returned points into this struct,
  // which must outlive its use.
  const sdpa::AttnBias& b() const { return bias ? static_cast<const sdpa::AttnBias&>(*bias) : no_bias; }
  const sdpa::KeyMask& m() const { return mask ? static_cast<const sdpa::KeyMask&>(*mask) : no_mask; }
};

void make_objects(const CoreCase& c, const Operands& o, Objects& x) {
  if (c.bias != BiasKind::None) {
    x.bias.emplace(o.bias, c.batch, c.bias == BiasKind::PerHead ? c.heads : 1, c.q_len, c.kv_len);
  }
  // The fill is added to the score, and exp(-10000) is 0 even in double, so a padded key beside a
  // visible one has no weight in the reference either.
  if (c.mask != MaskKind::None) x.mask.emplace(o.pad, c.q_len, c.kv_len, -10000.0f);
}

TEST(SdpaCoreTest, RowsMatchTheDoubleReferenceOnBothPaths) {
  uint32_t seed = 10;
  for (const CoreCase& c : kCoreCases) {
    SCOPED_TRACE(c.what);
    const Operands o = operands(c, seed += 10);
    Objects x;
    make_objects(c, o, x);
    const std::vector<double> want = reference(c, o, x.b(), x.m());
    // Scores reach about sqrt(D) in magnitude; the f32 dot products and the
    // exponentials each add a few units in the last place to them.
    const double tol = 2e-5 * std::sqrt(double(c.d) + 1);
    // Outputs start at -1, so an element the core fails to write stands out.
    std::vector<float> scalar(want.size(), -1.0f);
    sdpa::sdpa_f32_scalar(o.in, o.opt, x.b(), x.m(), scalar, {});
    attention_test::expect_near_all(scalar.data(), want, tol, "scalar");
    // Skips only the SIMD half of the case; the scalar path is still checked on machines without
    // AVX2.
    if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) continue;
    std::vector<float> simd(want.size(), -1.0f);
    sdpa::sdpa_f32_simd(o.in, o.opt, x.b(), x.m(), simd);
    attention_test::expect_near_all(simd.data(), want, tol, "simd");
    std::vector<float> entry(want.size(), -1.0f);
    sdpa::sdpa_f32(o.in, o.opt, x.b(), x.m(), entry, {});
    EXPECT_TRUE(attention_test::same_bits(entry, simd)) << "without a capture the entry takes the SIMD path";
  }
}

// Every row is computed whole by one task with the serial arithmetic.
TEST(SdpaCoreTest, ParallelRowsGiveTheSerialBits) {
  SKIP_WITHOUT_AVX2_FMA();
  // 4 * 64 rows of 256 keys x (64 + 64): above the parallel threshold.
  const CoreCase c{"large", 1, 4, 2, 64, 256, 64, 64, true, 192, std::nullopt, BiasKind::PerHead};
  const Operands o = operands(c, 7);
  Objects x;
  make_objects(c, o, x);
  std::vector<float> parallel(c.heads * c.q_len * c.dv), serial(parallel.size());
  sdpa::sdpa_f32_simd(o.in, o.opt, x.b(), x.m(), parallel);
  {
    // Serial running lasts only while this guard lives, so the scope must enclose the second call
    // and not the first.
    tarnel_ep_cpu::task_runtime::testing::ForceSerial one_thread;
    sdpa::sdpa_f32_simd(o.in, o.opt, x.b(), x.m(), serial);
  }
  EXPECT_TRUE(attention_test::same_bits(parallel, serial));
  // Equal bits alone would also pass if both runs were wrong in the same way.
  attention_test::expect_near_all(parallel.data(), reference(c, o, x.b(), x.m()), 2e-4, "parallel");
}

// Query rows run in blocks that read each key once for several rows; every
// row must keep the bits it has alone, whatever its block and its causal
// boundary within the block.
TEST(SdpaCoreTest, BlocksOfRowsGiveEachRowItsOwnBits) {
  SKIP_WITHOUT_AVX2_FMA();
  std::vector<CoreCase> cases(std::begin(kCoreCases), std::end(kCoreCases));
  // 37 query rows are odd in number and so can't fill blocks of any even size; the offset 8 = 45 -
  // 37 moves the causal boundary by one key per row up to the last key.
  cases.push_back({"blocks and a short last block, causal with bias", 2, 4, 2, 37, 45, 20, 12, true, 8,
                   std::nullopt, BiasKind::PerHead});
  cases.push_back({"blocks with key flags and softcap", 1, 2, 2, 33, 19, 64, 72, false, 0, 3.0f, BiasKind::None,
                   MaskKind::KeyFlags});
  uint32_t seed = 500;
  for (const CoreCase& c : cases) {
    Operands o = operands(c, seed += 10);
    Objects x;
    make_objects(c, o, x);
    // The hidden keys' fill: finite (their weight is above 0 where the fill
    // is the row's maximum), or -infinity (a row with no visible key has no
    // weights).
    for (const float fill : {kLowest, -kInf}) {
      // Without causal hiding the fill is never used, and a second pass would repeat the first.
      if (fill == -kInf && !c.causal) continue;
      SCOPED_TRACE(tarnel_ir::cat(c.what, ", fill ", fill));
      o.opt.causal_fill = fill;
      const size_t rows = c.batch * c.heads * c.q_len;
      std::vector<float> blocks(rows * c.dv, -1.0f), alone(blocks.size(), -1.0f);
      sdpa::sdpa_f32_simd(o.in, o.opt, x.b(), x.m(), blocks);
      std::vector<float> scores;
      // With the scale on the inputs each score takes the rounded square of its root.
      const float root = std::sqrt(o.opt.scale);
      // sdpa_simd_row takes the scale already worked out, so this must round just as the block
      // path does or the bits differ.
      const float scale = c.scale_on_inputs ? root * root : o.opt.scale;
      for (size_t r = 0; r < rows; ++r) {
        // r counts rows over batch, head and query together, and each row writes only its own dv
        // values. The scores vector is scratch shared by all calls.
        sdpa::sdpa_simd_row(r, o.in, o.opt, x.b(), x.m(), scale, c.heads / c.kv_heads, scores,
                            std::span(alone).subspan(r * c.dv, c.dv));
      }
      EXPECT_TRUE(attention_test::same_bits(blocks, alone));
    }
  }
}

TEST(SdpaCoreTest, CaptureStagesShowEachStepOfTheRow) {
  const CoreCase c{"capture", 1, 2, 1, 3, 5, 8, 8, true, 1, 1.5f, BiasKind::PerHead};
  const Operands o = operands(c, 3);
  Objects x;
  make_objects(c, o, x);
  const size_t n = c.heads * c.q_len * c.kv_len;
  // Filled with 7 so that an entry the capture skips fails the checks below.
  std::vector<std::vector<float>> stages(4, std::vector<float>(n, 7.0f));
  std::vector<float> out(c.heads * c.q_len * c.dv), plain(out.size());
  // The stages, as checked below: 0 is the raw score, 1 after the softcap, 2 after bias and causal
  // fill, 3 the weights. Each pass computes the whole output again.
  for (uint8_t st = 0; st < 4; ++st) {
    sdpa::sdpa_f32(o.in, o.opt, x.b(), x.m(), out, {stages[st], st});
  }
  sdpa::sdpa_f32_scalar(o.in, o.opt, x.b(), x.m(), plain, {});
  EXPECT_TRUE(attention_test::same_bits(out, plain)) << "a capture takes the scalar path";
  for (uint64_t h = 0; h < c.heads; ++h) {
    for (uint64_t s = 0; s < c.q_len; ++s) {
      double weight_sum = 0;
      for (uint64_t t = 0; t < c.kv_len; ++t) {
        const size_t i = (h * c.q_len + s) * c.kv_len + t;
        EXPECT_NEAR(stages[1][i], 1.5 * std::tanh(stages[0][i] / 1.5), 1e-6);
        // The 1 is the case's causal offset. Row 0 sees keys 0 and 1, row 2 sees keys 0 to 3, so
        // every row has both visible and hidden keys.
        if (static_cast<int64_t>(t) > static_cast<int64_t>(s) + 1) {
          EXPECT_EQ(stages[2][i], kLowest) << "hidden keys hold the fill value";
          // Exactly 0, because the exponential of the lowest float less the row's maximum
          // underflows.
          EXPECT_EQ(stages[3][i], 0.0f);
        } else {
          EXPECT_FLOAT_EQ(stages[2][i], stages[1][i] + x.b().at(0, h, s, t));
        }
        weight_sum += stages[3][i];
      }
      EXPECT_NEAR(weight_sum, 1.0, 1e-6);
    }
  }
}

// Rows with no usable score: -infinity everywhere gives zeros; a NaN score
// gives a NaN row, on both paths alike; a finite fill over every key gives
// the mean of the value rows.
TEST(SdpaCoreTest, DegenerateRowsReadTheSameOnBothPaths) {
  struct Degenerate {
    const char* what;
    // The special values reach the scores through the bias, so the query, key and value data stay
    // finite and shared by all cases.
    std::vector<float> bias;  // one row of 4 keys
    bool nan_row;
  };
  const Degenerate cases[] = {
      {"all -inf", {-kInf, -kInf, -kInf, -kInf}, false},
      {"all NaN", {kNaN, kNaN, kNaN, kNaN}, true},
      {"NaN among -inf", {-kInf, kNaN, -kInf, -kInf}, true},
      {"NaN among finite", {0.0f, kNaN, 1.0f, 2.0f}, true},
  };
  const std::vector<float> q = random_floats(8, 1), k = random_floats(32, 2), v = random_floats(32, 3);
  const sdpa::SdpaInputs in{q, k, v, 1, 1, 1, 1, 4, 8, 8};
  for (const Degenerate& d : cases) {
    SCOPED_TRACE(d.what);
    const sdpa::BroadcastBias bias(d.bias, 1, 1, 1, 4);
    std::vector<std::vector<float>> outs;
    // Starts at 5, so the expected zeros must really have been written.
    outs.emplace_back(8, 5.0f);
    sdpa::sdpa_f32_scalar(in, {}, bias, sdpa::NoMask{}, outs.back(), {});
    if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) {
      outs.emplace_back(8, 5.0f);
      sdpa::sdpa_f32_simd(in, {}, bias, sdpa::NoMask{}, outs.back());
    }
    for (const std::vector<float>& out : outs) {
      for (float x : out) {
        if (d.nan_row) {
          EXPECT_TRUE(std::isnan(x));
        } else {
          EXPECT_EQ(x, 0.0f);
        }
      }
    }
  }
  // Every key hidden behind the finite fill: equal weights.
  sdpa::SdpaOptions opt;
  opt.causal = true;
  // The single row would see keys up to 0 - 1 = -1, which is none. The fill replaces all four
  // scores with one finite number, so each key weighs 1/4 whatever its raw score.
  opt.causal_offset = -1;
  std::vector<float> out(8);
  sdpa::sdpa_f32(in, opt, sdpa::NoBias{}, sdpa::NoMask{}, out, {});
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(out[i], (v[i] + v[8 + i] + v[16 + i] + v[24 + i]) / 4, 1e-6);
}

TEST(SdpaCoreTest, MaskAndBiasObjectsFollowTheirLayouts) {
  // Bias [2, 1, 2, 3]: shared by heads, per batch.
  const std::vector<float> data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const sdpa::BroadcastBias bias(data, 2, 1, 2, 3);
  // Batch 1, row 1, key 2 lies at 1 * 6 + 1 * 3 + 2 = 11. Head 5 changes nothing, because the head
  // axis has length 1.
  EXPECT_EQ(bias.at(1, 5, 1, 2), 11.0f);
  EXPECT_EQ(bias.at(0, 3, 1, 0), 3.0f);
  std::vector<float> row = {1, 1, 1};
  bias.add_row(1, 0, 0, row);
  // Row 0 of batch 1 holds 6, 7, 8 and is added to the ones already there, not written over them.
  EXPECT_EQ(row, (std::vector<float>{7, 8, 9}));
  // The shape needs 1 * 1 * 2 * 3 = 6 values and gets 5. The statement covers construction and
  // read, so a fault from either passes.
  EXPECT_THROW(sdpa::BroadcastBias(std::span(data).first(5), 1, 1, 2, 3).at(1, 0, 1, 2), tarnel_ir::Fault);

  struct MaskCase {
    sdpa::PadMask::Form form;
    std::vector<int64_t> values;
    std::vector<float> want;  // at(1, 1, t) for t < 4
  };
  const float F = -10000.0f;
  // All are read at batch 1, query 1. Key flags 1, 0, 2, -1 show that only positive flags keep a
  // key. Query-key flags start at 1 * 8 + 1 * 4 = 12. A valid length of 9 over 4 keys hides
  // nothing. Key ranges store all ends, then all starts: batch 1 has end 3 and start 1, so keys 1
  // and 2 stay visible.
  const MaskCase cases[] = {
      {sdpa::PadMask::Form::None, {}, {0, 0, 0, 0}},
      {sdpa::PadMask::Form::KeyFlags, {1, 1, 1, 1, 1, 0, 2, -1}, {0, F, 0, F}},
      {sdpa::PadMask::Form::QueryKeyFlags, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1}, {F, F, 0, 0}},
      {sdpa::PadMask::Form::ValidLengths, {4, 3}, {0, 0, 0, F}},
      {sdpa::PadMask::Form::ValidLengths, {4, 9}, {0, 0, 0, 0}},
      {sdpa::PadMask::Form::KeyRanges, {4, 3, 0, 1}, {F, 0, 0, F}},
  };
  for (const MaskCase& c : cases) {
    sdpa::PadMask pad{c.form, c.values, 2};
    const sdpa::PadKeyMask mask(pad, 2, 4, F);
    // Identity goes by the form, not the effect: the lengths 4 and 9 hide nothing and yet do not
    // count as identity.
    EXPECT_EQ(mask.is_identity(), c.form == sdpa::PadMask::Form::None);
    for (uint64_t t = 0; t < 4; ++t) EXPECT_EQ(mask.at(1, 1, t), c.want[t]) << static_cast<int>(c.form) << " key " << t;
  }
}

}  // namespace
