// Route selection by its guards, the GEBP row threshold, and the value rules
// of the tuning variables.
#include <gtest/gtest.h>

#include "ep_cpu/kernels/matmul_nbits/route.h"
#include "nbits_test_util.h"
#include "support/child_process.h"
#include "support/env_guard.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/kernels/matmul_nbits/mm_profile.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

// The GEBP switch reaches select_route as a function, so the table can fix it per case without
// touching the environment.
bool gebp_on() { return true; }
// In the table this moves nine 4-bit rows off the GEBP, yet ten 2-bit rows passed with it still
// expect Int2Gebp: the switch governs the 4-bit GEBP alone.
bool gebp_off() { return false; }

// Each case starts from one set of favourable facts and changes the few that its guard looks at.
// Neighbouring cases sit on both sides of a limit, such as 7 and 8 rows or 64 and 65, so a
// threshold that moves by one fails here.
TEST(MatMulNBitsRoute, Guards) {
  struct Case {
    const char* what;
    RouteFacts f;
    bool (*gebp)();
    Route want;
  };
  // The defaults allow the fast routes: inputs readable in place, the VNNI tier, SIMD GEMM and
  // AVX2. The shape has 2^24 weights, above the size at which the 4-bit GEBP starts at fewer rows.
  auto facts = [](uint64_t bits, int64_t level, uint64_t m, uint64_t block = 32) {
    RouteFacts f;
    f.shape = {4096, 4096, bits, block};
    f.accuracy_level = level;
    f.m = m;
    f.borrowable = true;
    f.tier = DotKernel::Avx512Vnni;
    f.simd_gemm = true;
    f.have_avx2 = true;
    return f;
  };
  // Takes the facts by value, so a change made for one case can't leak into another.
  auto with = [](RouteFacts f, auto change) {
    change(f);
    return f;
  };
  // The tier in the facts is only a request, and the route also depends on what the host can run.
  // This bit decides what the level 4 VNNI cases expect, so the table holds on hosts with and
  // without it.
  const bool vnni3 = (host_dot_kernel_mask() & 8) != 0;
  const Case cases[] = {
      {"4-bit level 0, one row", facts(4, 0, 1), gebp_on, Route::BorrowedInt4},
      {"block 64 over 2^23 weights: three rows take the GEBP", facts(4, 0, 3, 64), gebp_on, Route::BorrowedInt4Gebp},
      {"two rows do not", facts(4, 0, 2, 64), gebp_on, Route::BorrowedInt4},
      {"the eight-row kernels keep 7 rows", with(facts(4, 0, 7), [](RouteFacts& f) { f.wide_borrowed = true; }),
       gebp_on, Route::BorrowedInt4},
      {"and hand over 8", with(facts(4, 0, 8), [](RouteFacts& f) { f.wide_borrowed = true; }), gebp_on,
       Route::BorrowedInt4Gebp},
      {"GEBP switched off", facts(4, 0, 9), gebp_off, Route::BorrowedInt4},
      {"no SIMD GEMM", with(facts(4, 0, 9), [](RouteFacts& f) { f.simd_gemm = false; }), gebp_on,
       Route::BorrowedInt4},
      {"block 16: any row count", with(facts(4, 0, 1, 16), [](RouteFacts& f) { f.shape = {64, 64, 4, 16}; }),
       gebp_on, Route::BorrowedInt4Gebp},
      {"inputs not readable in place", with(facts(4, 0, 1), [](RouteFacts& f) { f.borrowable = false; }), gebp_on,
       Route::F32Dequantized},
      {"4-bit g_idx", with(facts(4, 0, 1), [](RouteFacts& f) { f.g_idx = true; }), gebp_on, Route::F32Dequantized},
      {"4-bit level 1 computes in f32 as level 0", facts(4, 1, 1), gebp_on, Route::BorrowedInt4},
      {"and so does level 3", facts(4, 3, 1), gebp_on, Route::BorrowedInt4},
      {"level 1 not readable in place", with(facts(4, 1, 1), [](RouteFacts& f) { f.borrowable = false; }), gebp_on,
       Route::F32Dequantized},
      {"2-bit at any level", facts(2, 4, 5), gebp_on, Route::PackedNBits},
      {"2-bit level 4 on the panels", with(facts(2, 4, 1), [](RouteFacts& f) { f.panels = true; }), gebp_on,
       Route::Int4Panels},
      {"2-bit level 0 off them", with(facts(2, 0, 1), [](RouteFacts& f) { f.panels = true; }), gebp_on,
       Route::PackedNBits},
      {"2-bit g_idx", with(facts(2, 0, 1), [](RouteFacts& f) { f.g_idx = true; }), gebp_on, Route::F32Dequantized},
      {"2-bit level 0, eight-lane tiles: 5 rows keep the packed rows", facts(2, 0, 5), gebp_on,
       Route::PackedNBits},
      {"and 6 take the GEBP", facts(2, 0, 6), gebp_on, Route::Int2Gebp},
      {"sixteen-lane tiles keep 9", with(facts(2, 0, 9), [](RouteFacts& f) { f.wide_borrowed = true; }), gebp_on,
       Route::PackedNBits},
      {"and hand over 10 at level 3", with(facts(2, 3, 10), [](RouteFacts& f) { f.wide_borrowed = true; }),
       gebp_off, Route::Int2Gebp},
      {"2-bit GEBP without AVX2", with(facts(2, 0, 64), [](RouteFacts& f) { f.simd_gemm = false; }), gebp_on,
       Route::PackedNBits},
      {"2-bit GEBP not readable in place", with(facts(2, 1, 64), [](RouteFacts& f) { f.borrowable = false; }),
       gebp_on, Route::PackedNBits},
      // A host without the VNNI tier it is asked for takes the nibble route.
      {"level 4, one row, VNNI, no zero points", facts(4, 4, 1), gebp_on,
       vnni3 ? Route::Int4Direct : Route::Nibble},
      {"level 4 with zero points on VNNI", with(facts(4, 4, 1), [](RouteFacts& f) { f.zero_points = true; }),
       gebp_on, vnni3 ? Route::Int8Repack : Route::Nibble},
      {"level 4, AVX2 only, 64 rows", with(facts(4, 4, 64), [](RouteFacts& f) { f.tier = DotKernel::Avx2; }),
       gebp_on, Route::Nibble},
      {"level 4, AVX2 only, 65 rows", with(facts(4, 4, 65), [](RouteFacts& f) { f.tier = DotKernel::Avx2; }),
       gebp_on, Route::Int8Repack},
      // Where the panels serve the block they take level 4, one row or many.
      {"level 4 panels, one row", with(facts(4, 4, 1), [](RouteFacts& f) { f.panels = true; }), gebp_on,
       Route::Int4Panels},
      {"level 4 panels, 512 rows", with(facts(4, 4, 512), [](RouteFacts& f) { f.panels = true; }), gebp_on,
       Route::Int4Panels},
      {"8-bit one row", facts(8, 4, 1), gebp_on, Route::U8Prepack},
      {"8-bit two rows", facts(8, 4, 2), gebp_on, Route::F32Dequantized},
      {"8-bit panels, one row", with(facts(8, 4, 1), [](RouteFacts& f) { f.u8_panels = true; }), gebp_on,
       Route::U8Panels},
      {"8-bit panels, 512 rows", with(facts(8, 4, 512), [](RouteFacts& f) { f.u8_panels = true; }), gebp_on,
       Route::U8Panels},
      {"8-bit panels never take g_idx",
       with(facts(8, 4, 4), [](RouteFacts& f) { f.u8_panels = true; f.g_idx = true; }), gebp_on,
       Route::F32Dequantized},
      {"8-bit g_idx", with(facts(8, 0, 1), [](RouteFacts& f) { f.g_idx = true; }), gebp_on, Route::F32Dequantized},
  };
  for (const Case& c : cases) {
    // Names are compared in place of enum values so that a failure prints readable routes; the
    // std::string on one side makes it a comparison of contents.
    EXPECT_EQ(std::string(route_name(select_route(c.f, c.gebp))), route_name(c.want)) << c.what;
  }
}

// The smallest row count that goes to the 4-bit GEBP depends on the block, the number of weights
// and, through the last argument, whether the wide borrowed kernels are in use. The Guards table
// relies on the same limits: at block 64 three rows switch and two do not.
TEST(MatMulNBitsRoute, GebpRowThreshold) {
  EXPECT_EQ(int4_gebp_min_rows({4096, 4096, 4, 64}, false), 3u);
  EXPECT_EQ(int4_gebp_min_rows({4097, 2048, 4, 32}, false), 3u);  // from 2^23 + 2 weights
  // 4096 x 2048 is exactly 2^23 weights and still counts as small, so six rows are needed; the
  // limit is exclusive, and the larger weight above needs only three.
  EXPECT_EQ(int4_gebp_min_rows({4096, 2048, 4, 32}, false), 6u);
  EXPECT_EQ(int4_gebp_min_rows({4096, 4096, 4, 16}, false), 1u);
  EXPECT_EQ(int4_gebp_min_rows({4096, 2048, 4, 32}, true), 8u);
  // Block 16 is decided before the wide kernels' eight rows: one row is enough with or without
  // them.
  EXPECT_EQ(int4_gebp_min_rows({4096, 4096, 4, 16}, true), 1u);
}

// One text goes through all five rules, because they do not read the same word alike. "False"
// turns off the eight-bit activations but leaves an off switch on and enables the profile, so the
// rules can't be merged into one parser.
TEST(MatMulNBitsTuning, ValueRules) {
  using O = std::optional<std::string_view>;
  struct Case {
    O text;
    // simd_on is true when the SIMD path stays in use: only an unset, empty or zero value keeps
    // it, and every other text in the table disables it, "OFF" and "False" included.
    bool eight_bit, simd_on, switch_on, profile;
    // Numbers round up to a multiple of 16 and never to zero: 0 and 1 give 16, 17 gives 32, 40
    // gives 48. Text that is no number, a negative one or one too large for 64 bits gives the
    // default of 32.
    uint64_t group;
  };
  const Case cases[] = {
      {std::nullopt, true, true, true, false, 32},
      {"", true, true, true, false, 32},
      {" 0 ", false, true, false, false, 16},
      {"1", true, false, true, true, 16},
      {"FP32", false, false, true, true, 32},
      {" OFF ", false, false, false, true, 32},
      {"False", false, false, true, true, 32},
      {"word", true, false, true, true, 32},
      {"+40", true, false, true, true, 48},
      {" 64 ", true, false, true, true, 64},
      {"17", true, false, true, true, 32},
      {"-8", true, false, true, true, 32},
      {"+", true, false, true, true, 32},
      {"99999999999999999999", true, false, true, true, 32},
  };
  for (const Case& c : cases) {
    // The quotes make blanks visible in a failure and keep an empty value apart from an unset one.
    SCOPED_TRACE(c.text ? std::string("\"") + std::string(*c.text) + "\"" : "unset");
    EXPECT_EQ(eight_bit_act_rule(c.text), c.eight_bit);
    EXPECT_EQ(disable_int4_simd_rule(c.text), c.simd_on);
    EXPECT_EQ(off_switch_rule(c.text), c.switch_on);
    EXPECT_EQ(mm_profile::enabled_rule(c.text), c.profile);
    EXPECT_EQ(quant_group_rule(c.text), c.group);
  }
}

// The mask has one bit per tier, at the tier's enum value. The loop asks for each of the four
// tiers and requires that the answer is one the host has, so code that dispatches on a runnable
// tier does not reach instructions the processor lacks.
TEST(MatMulNBitsTuning, DotTiers) {
  const uint8_t mask = host_dot_kernel_mask();
  // Tier 0 needs no special unit, so its bit is set on every host and there is always something to
  // fall back to.
  EXPECT_EQ(mask & 1, 1);
  EXPECT_EQ(host_dot_kernel(), selected_dot_kernel());
  EXPECT_TRUE((mask >> static_cast<unsigned>(host_dot_kernel())) & 1);
  // A tier the host lacks falls back to the host's own.
  for (uint8_t t = 0; t < 4; ++t) {
    const DotKernel tier = runnable_tier(static_cast<DotKernel>(t));
    EXPECT_TRUE((mask >> static_cast<unsigned>(tier)) & 1);
  }
  // Being on the VNNI tier is not enough for the direct form: block 32 with the flag set and block
  // 64 without it are both refused.
  EXPECT_FALSE(supports_int4_direct(DotKernel::Avx512Vnni, 32, true));
  EXPECT_FALSE(supports_int4_direct(DotKernel::Avx512Vnni, 64, false));
  EXPECT_FALSE(uses_vnni_int4_direct(DotKernel::Avx2));
}

TEST(MatMulNBitsProfile, LineCarriesTheTotals) {
  // The counters belong to the whole process and other tests may already have added to them, so
  // the expectations are built on the values read here.
  const uint64_t ns_before = mm_profile::PREPACK_NS.load(), calls = mm_profile::PREPACK_CALLS.load();
  const uint64_t bytes = mm_profile::PREPACK_BYTES.load();
  const std::string line = mm_profile::record("dequant-nk", 1'234'567, 4096);
  const std::string want = tarnel_ir::cat("[mm_prepack] phase=dequant-nk calls=", calls + 1, " prepack_total=");
  // rfind from position 0 matches only at the start of the line, so this is a prefix test.
  EXPECT_EQ(line.rfind(want, 0), 0u) << line;
  EXPECT_NE(line.find(tarnel_ir::cat(" cum_bytes=", bytes + 4096, " this=1.23ms this_bytes=4096")), std::string::npos)
      << line;
  // The total keeps full nanoseconds; only the printed 1.23ms is rounded.
  EXPECT_EQ(mm_profile::PREPACK_NS.load(), ns_before + 1'234'567);
}

// With ZENDRA_PROFILE_MM set, the builds of a dequantized weight that serve
// several executions write a line each: the N x K weight kept for constant
// weights (once), and the K x N weight of the portable GEMM (every time).
TEST(MatMulNBitsProfile, DISABLED_ChildTimesTheWeightBuilds) {
  // g_idx keeps the rows off the borrowed route, which reads B in place.
  const nbits_test::Problem row{1, 64, 16, 4, 32, false, true, false, tarnel_ir::DataType::Float32,
                                tarnel_ir::DataType::Float32, 1};
  const nbits_test::Weights w(row);
  auto k = nbits_test::kernel_for(row);
  // Input 0, the activation, stays fed; marking the others constant is what lets the kernel keep
  // its dequantized weight over the three runs.
  k->set_constant_inputs({false, true, true, true, true});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nbits_test::run(*k, w));
  nbits_test::Problem rows = row;
  rows.m = 3;
  const nbits_test::Weights w3(rows);
  // This kernel gets no constant mask, so its weights count as fed and each of the two runs builds
  // the K x N form again.
  auto fed = nbits_test::kernel_for(rows);
  tarnel_test::EnvGuard env;
  env.set("VORQ_CPU_GEMM_BACKEND", "generic");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(nbits_test::run(*fed, w3));
}

// A child process gives counters that start at zero and has the variable set from its start,
// whatever this process has already run or read. The child only has to produce the lines; they are
// counted here.
TEST(MatMulNBitsProfile, TimedBuildsInAChildProcess) {
  auto r = tarnel_test::run_test_in_child("MatMulNBitsProfile.DISABLED_ChildTimesTheWeightBuilds",
                                          {{"ZENDRA_PROFILE_MM", "1"}});
  EXPECT_TRUE(r.passed()) << r.output;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = r.output.find(what); at != std::string::npos; at = r.output.find(what, at + 1)) ++n;
    return n;
  };
  // The trailing space keeps calls=10 and the like from matching. The count runs over both phases,
  // and the N x K build comes first, so it carries 1.
  EXPECT_EQ(count("[mm_prepack] phase=dequant-nk calls=1 "), 1u) << r.output;
  EXPECT_EQ(count("[mm_prepack] phase=dequant-kn"), 2u) << r.output;
  // 512 is the size of B's codes, 16 x 64 weights at 4 bits, and not of the 4096 bytes of floats.
  // Three lines are one N x K and two K x N builds, so a repeated N x K build would show up here.
  EXPECT_EQ(count("ms this_bytes=512\n"), 3u) << r.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
