// The blocked prefill route of the attention core against the core's scalar
// rows over groups, block edges, biases, key masks, softcaps, scales on the
// inputs and causal offsets (a negative one hiding whole rows behind the
// finite fill), keys of weight 0 with values that are not finite on every
// route, and where it declines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "attention_test_util.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/attention/sdpa_isa.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_blocked.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/softmax/softmax_rows.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace {

namespace sdpa = tarnel_ep_cpu::kernels::sdpa;
using attention_test::random_floats;

struct BlockedCase {
  const char* what;
  uint64_t batch, heads, kv_heads, q_len, kv_len, d, dv;
  bool causal = false;
  int64_t offset = 0;
  std::optional<float> softcap = std::nullopt;
  bool bias = false, mask = false, scale_on_inputs = false;
};

// Head-major [B, planes, len, width] as the heads' columns of [B, len, stride]
// rows, `fill` between them.
std::vector<float> rows_of_heads(const std::vector<float>& x, uint64_t B, uint64_t planes, uint64_t len,
                                 uint64_t width, uint64_t stride, float fill) {
  std::vector<float> t(B * len * stride, fill);
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t n = 0; n < planes; ++n) {
      for (uint64_t i = 0; i < len; ++i) {
        for (uint64_t j = 0; j < width; ++j) {
          t[(b * len + i) * stride + n * width + j] = x[((b * planes + n) * len + i) * width + j];
        }
      }
    }
  }
  return t;
}

TEST(SdpaBlockedTest, AgreesWithTheScalarRows) {
  if (!tarnel_ep_cpu::has_simd_x86()) GTEST_SKIP() << "the blocked route needs AVX2 and FMA";
  const BlockedCase cases[] = {
      {"one block", 1, 2, 2, 8, 8, 16, 16},
      {"rows past one block, group of 3", 2, 6, 2, 70, 33, 8, 5},
      {"many keys, few rows per block", 1, 2, 1, 9, 2100, 16, 16},
      {"causal after a past", 2, 2, 2, 20, 27, 12, 12, true, 7},
      {"negative offset hides rows", 1, 1, 1, 10, 10, 8, 8, true, -3},
      {"softcap, bias and key flags", 2, 3, 3, 12, 19, 24, 8, false, 0, 1.5f, true, true},
      {"scale on inputs", 1, 2, 2, 16, 16, 32, 32, false, 0, std::nullopt, false, false, true},
  };
  for (const BlockedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t B = c.batch, N = c.heads, G = c.kv_heads, S = c.q_len, T = c.kv_len;
    const std::vector<float> q = random_floats(B * N * S * c.d, 1), k = random_floats(B * G * T * c.d, 2),
                             v = random_floats(B * G * T * c.dv, 3), bias = random_floats(B * N * S * T, 4);
    sdpa::PadMask pad;
    if (c.mask) {
      pad.form = sdpa::PadMask::Form::KeyFlags;
      for (uint64_t i = 0; i < B * T; ++i) pad.values.push_back(i % 4 != 1);
    }
    const sdpa::SdpaInputs in{q, k, v, B, N, G, S, T, c.d, c.dv};
    sdpa::SdpaOptions opt;
    opt.scale = c.scale_on_inputs ? 0.2f : 0.3f;
    opt.scale_on_inputs = c.scale_on_inputs;
    opt.softcap = c.softcap;
    opt.causal = c.causal;
    opt.causal_offset = c.offset;
    const sdpa::BroadcastBias broadcast(bias, B, N, S, T);
    const sdpa::NoBias none;
    const sdpa::AttnBias& ab = c.bias ? static_cast<const sdpa::AttnBias&>(broadcast) : none;
    const sdpa::PadKeyMask km(pad, S, T, -10000.0f);
    ASSERT_TRUE(sdpa::blocked_route_serves(in, sdpa::QkCapture{}));
    std::vector<float> got(B * N * S * c.dv, -1.0f), want(got.size());
    sdpa::sdpa_f32_blocked(in, opt, ab, km, got);
    sdpa::sdpa_f32_scalar(in, opt, ab, km, want, sdpa::QkCapture{});
    attention_test::expect_near_all(got.data(), std::vector<double>(want.begin(), want.end()), 2e-5, "output");
  }
}

// The route's bits are those of the GEMM engine's transposed-right products
// over a whole head around the core's finish of each row, however the rows
// are blocked and the keys laid out, on any number of threads: contractions
// past one 256-deep block of the engine, more rows than one block, groups,
// causal fills and a row with no visible key.
TEST(SdpaBlockedTest, GivesTheBitsOfTheEngineProductsPerHead) {
  if (!tarnel_ep_cpu::has_simd_x86()) GTEST_SKIP() << "the blocked route needs AVX2 and FMA";
  const BlockedCase cases[] = {
      {"keys past one contraction block, group of 2", 1, 4, 2, 90, 300, 64, 40, true, 210},
      {"head size past one contraction block", 2, 1, 1, 13, 37, 260, 17},
      {"softcap, bias, key flags, rows hidden", 1, 2, 2, 80, 70, 16, 16, true, -2, 2.0f, true, true},
  };
  namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;
  for (const BlockedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t B = c.batch, N = c.heads, G = c.kv_heads, S = c.q_len, T = c.kv_len, D = c.d, Dv = c.dv;
    const std::vector<float> q = random_floats(B * N * S * D, 5), k = random_floats(B * G * T * D, 6),
                             v = random_floats(B * G * T * Dv, 7), bias = random_floats(B * N * S * T, 8);
    sdpa::PadMask pad;
    if (c.mask) {
      pad.form = sdpa::PadMask::Form::KeyFlags;
      for (uint64_t i = 0; i < B * T; ++i) pad.values.push_back(i % 5 != 3);
    }
    const sdpa::SdpaInputs in{q, k, v, B, N, G, S, T, D, Dv};
    sdpa::SdpaOptions opt;
    opt.scale = 0.25f;
    opt.softcap = c.softcap;
    opt.causal = c.causal;
    opt.causal_offset = c.offset;
    const sdpa::BroadcastBias broadcast(bias, B, N, S, T);
    const sdpa::NoBias none;
    const sdpa::AttnBias& ab = c.bias ? static_cast<const sdpa::AttnBias&>(broadcast) : none;
    const sdpa::PadKeyMask km(pad, S, T, -10000.0f);

    std::vector<float> want(B * N * S * Dv), scores(S * T), vt(Dv * T);
    for (uint64_t b = 0; b < B; ++b) {
      for (uint64_t h = 0; h < N; ++h) {
        const uint64_t kv = b * G + h / (N / G);
        xs::sgemm_simd_nt_packed(std::span(q).subspan((b * N + h) * S * D, S * D),
                                 std::span(k).subspan(kv * T * D, T * D), scores, S, D, T);
        for (uint64_t s = 0; s < S; ++s) {
          const std::span<float> row = std::span(scores).subspan(s * T, T);
          for (float& x : row) x *= opt.scale;
          if (c.softcap) {
            for (float& x : row) x = std::tanh(x / *c.softcap) * *c.softcap;
          }
          ab.add_row(b, h, s, row);
          km.add_row(b, s, row);
          const int64_t last = static_cast<int64_t>(s) + c.offset;
          for (uint64_t t = 0; t < T; ++t) {
            if (c.causal && static_cast<int64_t>(t) > last) row[t] = opt.causal_fill;
          }
          tarnel_ep_cpu::kernels::softmax::softmax_rows_serial_native(row, T);
        }
        for (uint64_t t = 0; t < T; ++t) {
          for (uint64_t d = 0; d < Dv; ++d) vt[d * T + t] = v[(kv * T + t) * Dv + d];
        }
        xs::sgemm_simd_nt_packed(scores, vt, std::span(want).subspan((b * N + h) * S * Dv, S * Dv), S, T, Dv);
      }
    }
    std::vector<float> got(want.size(), -1.0f), serial(want.size(), -1.0f);
    sdpa::sdpa_f32_blocked(in, opt, ab, km, got);
    EXPECT_TRUE(attention_test::same_bits(got, want));
    {
      tarnel_ep_cpu::task_runtime::testing::ForceSerial one_thread;
      sdpa::sdpa_f32_blocked(in, opt, ab, km, serial);
    }
    EXPECT_TRUE(attention_test::same_bits(serial, want)) << "one thread";

    // The same operands as the heads' columns of [B, L, heads x width] rows
    // with a few values between rows (a wider projection), written likewise:
    // the same bits where the rows lie, and nothing written between rows.
    const uint64_t qs = N * D + 3, ks = G * D + 5, vs = G * Dv + 1, os = N * Dv + 2;
    const std::vector<float> qt = rows_of_heads(q, B, N, S, D, qs, 7.0f), kt = rows_of_heads(k, B, G, T, D, ks, 7.0f),
                             vt_rows = rows_of_heads(v, B, G, T, Dv, vs, 7.0f);
    const sdpa::SdpaInputs strided{qt, kt, vt_rows, B, N, G, S, T, D, Dv};
    const sdpa::OperandLayouts layouts{sdpa::token_major(S, D, qs), sdpa::token_major(T, D, ks),
                                       sdpa::token_major(T, Dv, vs), sdpa::token_major(S, Dv, os)};
    std::vector<float> rows_out(B * S * os, -1.0f);
    sdpa::sdpa_f32_blocked(strided, layouts, opt, ab, km, rows_out);
    EXPECT_TRUE(attention_test::same_bits(rows_out, rows_of_heads(want, B, N, S, Dv, os, -1.0f)))
        << "rows where they lie";
  }
}

// A key of weight 0 (padded, flagged off or past the causal boundary) adds
// nothing to a row, whatever its value: an infinite or NaN value row there
// leaves the rows that do not see it finite on every route, however many
// query rows there are, and the rows that do see it follow the sum.
TEST(SdpaBlockedTest, KeysOfWeightZeroAddNothingOnEveryRoute) {
  using Form = sdpa::PadMask::Form;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct OddCase {
    const char* what;
    Form form;
    bool causal;
    float odd;
    uint64_t q_len;
  };
  const OddCase cases[] = {
      {"infinity under a key flag", Form::KeyFlags, false, kInf, 12},
      {"NaN past a valid length", Form::ValidLengths, false, std::numeric_limits<float>::quiet_NaN(), 12},
      {"-infinity past the causal boundary, seen by later rows", Form::None, true, -kInf, 12},
      {"infinity past a valid length, many blocks", Form::ValidLengths, false, kInf, 150},
  };
  const uint64_t B = 2, N = 2, G = 1, T = 12, D = 8, Dv = 8;
  for (const OddCase& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t S = c.q_len;
    const std::vector<float> q = random_floats(B * N * S * D, 1), k = random_floats(B * G * T * D, 2);
    std::vector<float> v = random_floats(B * G * T * Dv, 3);
    sdpa::PadMask pad;
    pad.form = c.form;
    pad.batch = B;
    if (c.form == Form::KeyFlags) {
      for (uint64_t i = 0; i < B * T; ++i) pad.values.push_back(i % 3 != 2);
    } else if (c.form == Form::ValidLengths) {
      pad.values = {7, 10};
    }
    const sdpa::PadKeyMask mask(pad, S, T, -10000.0f);
    auto visible = [&](uint64_t b, uint64_t s, uint64_t t) {
      if (c.causal && t > s) return false;
      return mask.at(b, s, t) == 0.0f;
    };
    // The odd value goes into one hidden key of each batch: the first key
    // the mask hides, or key 6 behind the causal boundary.
    for (uint64_t b = 0; b < B; ++b) {
      uint64_t odd = 6;
      if (!c.causal) {
        while (visible(b, 0, odd)) ++odd;
      }
      for (uint64_t d = 0; d < Dv; ++d) v[(b * T + odd) * Dv + d] = c.odd;
    }
    const sdpa::SdpaInputs in{q, k, v, B, N, G, S, T, D, Dv};
    sdpa::SdpaOptions opt;
    opt.scale = 0.3f;
    opt.causal = c.causal;
    const sdpa::NoBias none;

    std::vector<double> want(B * N * S * Dv);
    for (uint64_t b = 0; b < B; ++b) {
      for (uint64_t h = 0; h < N; ++h) {
        for (uint64_t s = 0; s < S; ++s) {
          attention_test::RowRef r;
          r.q = q.data() + ((b * N + h) * S + s) * D;
          r.k = k.data() + b * T * D;
          r.v = v.data() + b * T * Dv;
          r.d = D, r.dv = Dv, r.keys = T, r.scale = opt.scale;
          r.visible = [&, b, s](size_t t) { return visible(b, s, t); };
          const std::vector<double> row = attention_test::reference_row(r);
          std::copy(row.begin(), row.end(), want.begin() + static_cast<ptrdiff_t>(((b * N + h) * S + s) * Dv));
        }
      }
    }
    auto expect_route = [&](const char* route, const std::vector<float>& got) {
      SCOPED_TRACE(route);
      size_t bad = 0;
      for (size_t i = 0; i < want.size() && bad < 5; ++i) {
        const bool ok = std::isfinite(want[i]) ? std::fabs(got[i] - want[i]) <= 2e-5
                                               : (std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i]);
        if (!ok) {
          ++bad;
          ADD_FAILURE() << "element " << i << " is " << got[i] << ", want " << want[i];
        }
      }
    };
    std::vector<float> got(want.size(), -1.0f);
    sdpa::sdpa_f32_scalar(in, opt, none, mask, got, sdpa::QkCapture{});
    expect_route("scalar", got);
    {
      sdpa::testing::ForcePortableRows portable;
      sdpa::sdpa_f32_simd(in, opt, none, mask, got);
      expect_route("portable rows", got);
    }
    if (!tarnel_ep_cpu::has_simd_x86()) GTEST_SKIP() << "the vector rows and the blocked route need AVX2 and FMA";
    sdpa::sdpa_f32_simd(in, opt, none, mask, got);
    expect_route("vector rows", got);
    ASSERT_TRUE(sdpa::blocked_route_serves(in, sdpa::QkCapture{}));
    sdpa::sdpa_f32_blocked(in, opt, none, mask, got);
    expect_route("blocked", got);
    // The odd value rows found and added where the rows lie.
    const uint64_t qs = N * D + 1, ks = G * D + 2, vs = G * Dv + 3, os = N * Dv;
    const std::vector<float> qt = rows_of_heads(q, B, N, S, D, qs, 0.0f), kt = rows_of_heads(k, B, G, T, D, ks, 0.0f),
                             vt = rows_of_heads(v, B, G, T, Dv, vs, 0.0f);
    const sdpa::OperandLayouts layouts{sdpa::token_major(S, D, qs), sdpa::token_major(T, D, ks),
                                       sdpa::token_major(T, Dv, vs), sdpa::token_major(S, Dv, os)};
    std::vector<float> rows_out(B * S * os, -1.0f);
    sdpa::sdpa_f32_blocked(sdpa::SdpaInputs{qt, kt, vt, B, N, G, S, T, D, Dv}, layouts, opt, none, mask, rows_out);
    for (uint64_t b = 0; b < B; ++b) {
      for (uint64_t n = 0; n < N; ++n) {
        for (uint64_t s = 0; s < S; ++s) {
          std::copy_n(rows_out.begin() + static_cast<ptrdiff_t>((b * S + s) * os + n * Dv), Dv,
                      got.begin() + static_cast<ptrdiff_t>(((b * N + n) * S + s) * Dv));
        }
      }
    }
    expect_route("blocked, rows where they lie", got);
  }
}

// The keys' panels hold every key of a panel in its lane and zeros past the
// last key, over partial panels, widths that are no multiple of 16 and rows
// wider than the head.
TEST(SdpaBlockedTest, KeyPanelsOnSixteenLanes) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) GTEST_SKIP() << "no AVX-512";
  struct Shape {
    size_t T, D, ld;
  };
  for (const Shape& c : {Shape{16, 64, 64}, Shape{37, 20, 33}, Shape{5, 70, 200}, Shape{48, 8, 8}}) {
    const std::vector<float> keys = random_floats(c.T * c.ld, 3);
    const size_t panels = (c.T + 15) / 16;
    std::vector<float> got(panels * c.D * 16, std::numeric_limits<float>::quiet_NaN());
    sdpa::avx512::key_panels(keys.data(), c.ld, c.T, c.D, got.data());
    for (size_t p = 0; p < panels; ++p) {
      for (size_t d = 0; d < c.D; ++d) {
        for (size_t j = 0; j < 16; ++j) {
          const size_t t = p * 16 + j;
          const float want = t < c.T ? keys[t * c.ld + d] : 0.0f;
          ASSERT_EQ(got[(p * c.D + d) * 16 + j], want) << "T " << c.T << " D " << c.D << " key " << t << " d " << d;
        }
      }
    }
  }
}

TEST(SdpaBlockedTest, DeclinesCapturesAndShortQueries) {
  const std::vector<float> x(4096, 0.5f);
  sdpa::SdpaInputs in{x, x, x, 1, 2, 2, 16, 16, 8, 8};
  std::vector<float> scores(2 * 16 * 16);
  EXPECT_FALSE(sdpa::blocked_route_serves(in, sdpa::QkCapture{scores, sdpa::kCaptureMasked}));
  in.q_len = 1;  // a decode step reads every key once anyway
  EXPECT_FALSE(sdpa::blocked_route_serves(in, sdpa::QkCapture{}));
  in.q_len = 16;
  in.kv_len = 0;
  EXPECT_FALSE(sdpa::blocked_route_serves(in, sdpa::QkCapture{}));
}

}  // namespace
