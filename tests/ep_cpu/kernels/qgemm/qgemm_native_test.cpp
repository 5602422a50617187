// The int8 GEMM engine bit for bit against a 64-bit integer reference reduced
// modulo 2^32: every signedness pair, odd K, column tails, several K chunks,
// wrap-around, on the scalar path and on the AVX2 fused and panel modes under
// serial and parallel plans; the fused-row limit's parsing.
#include <gtest/gtest.h>

#include <random>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/qgemm/qgemm_native.h"
#include "ir/text.h"

namespace {

namespace qg = tarnel_ep_cpu::kernels::qgemm_native;

struct Operands {
  std::vector<uint8_t> a, b;
  std::vector<int32_t> za, zb;
};

int32_t value(uint8_t v, bool is_signed) { return is_signed ? int32_t(int8_t(v)) : int32_t(v); }

Operands make(size_t M, size_t K, size_t N, bool as, bool bs, uint32_t seed, bool extreme = false) {
  std::mt19937 rng(seed);
  Operands o{std::vector<uint8_t>(M * K), std::vector<uint8_t>(K * N), std::vector<int32_t>(M), std::vector<int32_t>(N)};
  for (auto& v : o.a) v = extreme ? (as ? 0x80 : 0xFF) : uint8_t(rng());
  for (auto& v : o.b) v = extreme ? (bs ? 0x80 : 0xFF) : uint8_t(rng());
  // Zero points inside each type's range; a few equal to A's values so the
  // scalar path's skip is taken.
  for (auto& z : o.za) z = extreme ? (as ? 127 : 0) : value(uint8_t(rng()), as);
  for (auto& z : o.zb) z = extreme ? 0 : value(uint8_t(rng()), bs);
  if (!extreme && M > 0 && K > 0) o.za[0] = value(o.a[0], as);
  return o;
}

std::vector<int32_t> reference(const Operands& o, size_t M, size_t K, size_t N, bool as, bool bs,
                               const std::vector<int32_t>& start) {
  std::vector<int32_t> out = start;
  for (size_t i = 0; i < M; ++i)
    for (size_t j = 0; j < N; ++j) {
      int64_t s = 0;
      for (size_t k = 0; k < K; ++k)
        s += int64_t(value(o.a[i * K + k], as) - o.za[i]) * int64_t(value(o.b[k * N + j], bs) - o.zb[j]);
      out[i * N + j] = int32_t(uint32_t(out[i * N + j]) + uint32_t(uint64_t(s)));
    }
  return out;
}

struct Shape {
  size_t M, K, N;
};

const Shape kShapes[] = {
    {1, 1, 1},     {1, 7, 100},   {2, 33, 70},  {3, 300, 31},  {4, 600, 130}, {5, 9, 17},
    {6, 1031, 40}, {13, 64, 300}, {9, 512, 16}, {4, 0, 8},     {0, 5, 5},     {3, 5, 0},
};

TEST(QgemmNative, EveryPathAndPlanMatchesTheIntegerReference) {
  const bool avx2 = tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2);
  if (!avx2) std::cout << "[  SKIPPED ] the AVX2 modes: the CPU lacks AVX2\n";
  for (const Shape& s : kShapes)
    for (bool as : {false, true})
      for (bool bs : {false, true}) {
        const Operands o = make(s.M, s.K, s.N, as, bs, uint32_t(s.M * 131 + s.K * 7 + s.N + as * 2 + bs));
        const qg::QuantOperand a{o.a, as}, b{o.b, bs};
        std::vector<int32_t> start(s.M * s.N);
        for (size_t i = 0; i < start.size(); ++i) start[i] = int32_t(i * 2654435761u);
        const auto want = reference(o, s.M, s.K, s.N, as, bs, start);
        const std::string what = tarnel_ir::cat(s.M, "x", s.K, "x", s.N, " a ", as ? "s8" : "u8", " b ", bs ? "s8" : "u8");

        std::vector<int32_t> got = start;
        qg::qgemm(a, b, o.za, o.zb, s.M, s.K, s.N, got);
        EXPECT_EQ(got, want) << what;

        // The parts alone: products, then the zero-point correction the
        // engine applies; every path must give the products' bits.
        auto products = [&](auto&& run) {
          std::vector<int32_t> out(s.M * s.N, 0);
          run(out);
          return out;
        };
        const auto scalar = products([&](std::vector<int32_t>& out) {
          qg::accumulate_products_scalar(a, b, o.za, s.M, s.K, s.N, out);
        });
        if (!avx2) continue;
        std::vector<qg::Plan> plans;
        for (size_t threads : {1u, 8u})
          for (size_t fused_rows : {4u, 8u, 1000u}) plans.push_back(qg::plan(s.M, s.K, s.N, threads, fused_rows));
        // Forced splits: column blocks and row groups of every mode.
        auto forced = [&](qg::Mode mode, size_t width, size_t groups) {
          const size_t rows = (s.M + groups - 1) / groups;
          return qg::Plan{mode, width, groups, (rows + 3) / 4 * 4, true};
        };
        plans.push_back(forced(qg::Mode::Fused, 64, 2));
        plans.push_back(forced(qg::Mode::Panel, 256, 3));
        plans.push_back(forced(qg::Mode::Panel, 16, 1));
        for (const qg::Plan& p : plans) {
          const auto vec = products([&](std::vector<int32_t>& out) {
            qg::accumulate_products_avx2(a, b, o.za, s.M, s.K, s.N, out, p);
          });
          EXPECT_EQ(vec, scalar) << what << " mode " << int(p.mode) << " width " << p.width << " groups "
                                 << p.row_groups;
        }
      }
}

// Sums beyond 32 bits wrap; the output is added into.
TEST(QgemmNative, WrapsModulo2To32AndAddsIntoTheOutput) {
  const size_t M = 2, K = 70001, N = 17;
  for (bool as : {false, true}) {
    const Operands o = make(M, K, N, as, false, 1, /*extreme=*/true);
    const qg::QuantOperand a{o.a, as}, b{o.b, false};
    std::vector<int32_t> got(M * N, 5);
    qg::qgemm(a, b, o.za, o.zb, M, K, N, got);
    qg::qgemm(a, b, o.za, o.zb, M, K, N, got);
    const auto once = reference(o, M, K, N, as, false, std::vector<int32_t>(M * N, 5));
    EXPECT_EQ(got, reference(o, M, K, N, as, false, once));
  }
}

TEST(QgemmNative, FusedRowLimitParsing) {
  const std::pair<std::optional<std::string_view>, size_t> cases[] = {
      {std::nullopt, 8}, {"0", 4}, {" 12 ", 12}, {"+6", 6}, {"-1", 8}, {"x", 8}, {"", 8}, {"1000", 1000}, {"1", 1}};
  for (const auto& [text, rows] : cases) EXPECT_EQ(qg::parse_fused_rows(text), rows) << text.value_or("<unset>");
}

}  // namespace
