// The blocked prefill route of the attention core against the core's scalar
// rows over groups, block edges, biases, key masks, softcaps, scales on the
// inputs and causal offsets (a negative one hiding whole rows behind the
// finite fill), and where it declines.
#include <gtest/gtest.h>

#include <optional>

#include "attention_test_util.h"
#include "ep_cpu/backend.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_blocked.h"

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
