// The packed int8 GEMM bit for bit against a 64-bit integer reference reduced
// modulo 2^32: every engine the processor has and the scalar oracle, every
// signedness pair, K not a multiple of 4 or 64, one row, odd N, rows past a
// tile's 16 and 32, one thread and the pool; the requantized output against
// the scalar rule.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ep_cpu/kernels/qgemm/qgemm_packed.h"
#include "ir/text.h"

namespace {

namespace qg = tarnel_ep_cpu::kernels::qgemm_native;

int32_t byte_value(uint8_t v, bool is_signed) { return is_signed ? int32_t(int8_t(v)) : int32_t(v); }

struct PackedCase {
  size_t M, K, N;
};

const PackedCase kPackedCases[] = {
    {1, 1, 1},    {1, 7, 100},   {2, 64, 33},   {3, 130, 17},  {5, 4, 64},    {17, 67, 47},
    {16, 256, 32}, {33, 200, 50}, {40, 1031, 81}, {70, 64, 130}, {1, 2051, 300}, {100, 129, 16},
};

const qg::Engine kPackedEngines[] = {qg::Engine::Scalar, qg::Engine::Avx2, qg::Engine::AvxVnni, qg::Engine::Avx512Vnni,
                               qg::Engine::Amx};

TEST(QgemmPacked, EveryEngineAndThreadCountMatchesTheIntegerReference) {
  for (qg::Engine e : kPackedEngines)
    if (!qg::engine_available(e)) std::cout << "[  SKIPPED ] engine " << int(e) << ": not on this processor\n";
  for (const PackedCase& c : kPackedCases)
    for (bool as : {false, true})
      for (bool bs : {false, true}) {
        std::mt19937 rng(uint32_t(c.M * 7919 + c.K * 31 + c.N + as * 2 + bs));
        std::vector<uint8_t> a(c.M * c.K), b(c.K * c.N);
        for (auto& v : a) v = uint8_t(rng());
        for (auto& v : b) v = uint8_t(rng());
        // Zero points across each type's range, the extremes included.
        std::vector<int32_t> za(c.M), zb(c.N);
        for (size_t i = 0; i < c.M; ++i) za[i] = i == 0 ? (as ? -128 : 255) : byte_value(uint8_t(rng()), as);
        for (size_t j = 0; j < c.N; ++j) zb[j] = j == 0 ? (bs ? 127 : 0) : byte_value(uint8_t(rng()), bs);
        std::vector<int32_t> want(c.M * c.N);
        for (size_t i = 0; i < c.M; ++i)
          for (size_t j = 0; j < c.N; ++j) {
            int64_t s = 0;
            for (size_t k = 0; k < c.K; ++k)
              s += int64_t(byte_value(a[i * c.K + k], as) - za[i]) * int64_t(byte_value(b[k * c.N + j], bs) - zb[j]);
            want[i * c.N + j] = int32_t(uint32_t(uint64_t(s)));
          }
        // Requantized: multipliers per column on odd shapes, per row on even
        // ones, ties, saturation both ways and an infinite multiplier (a
        // zero sum gives NaN) among them; the output's sign follows B's.
        const bool per_column = c.N % 2 == 1;
        std::vector<float> mult(per_column ? c.N : c.M);
        for (size_t x = 0; x < mult.size(); ++x) {
          const float pick[] = {0.5f, 1.0f / 64, 3e-4f, 2.0f, INFINITY, 1e-6f};
          mult[x] = pick[rng() % 6];
        }
        const int32_t zy = bs ? -3 : 130;
        std::vector<uint8_t> want_y(c.M * c.N);
        for (size_t i = 0; i < c.M; ++i)
          for (size_t j = 0; j < c.N; ++j)
            want_y[i * c.N + j] = qg::requantize_value(want[i * c.N + j], mult[per_column ? j : i], zy, bs);

        const qg::PackedB packed = qg::pack_b({b, bs}, c.K, c.N);
        for (qg::Engine e : kPackedEngines) {
          if (!qg::engine_available(e)) continue;
          for (size_t threads : {1u, 8u}) {
            const std::string what = tarnel_ir::cat(c.M, "x", c.K, "x", c.N, " a ", as ? "s8" : "u8", " b ",
                                                    bs ? "s8" : "u8", " engine ", int(e), " threads ", threads);
            std::vector<int32_t> got(c.M * c.N, 0x5A5A5A5A);
            qg::qgemm_packed({a, as}, za, zb, packed, c.M, got, e, threads);
            EXPECT_EQ(got, want) << what;
            std::vector<uint8_t> y(c.M * c.N, 0xEE);
            const qg::Requantize rq{y, per_column ? mult.data() : nullptr, per_column ? nullptr : mult.data(), zy, bs};
            qg::qgemm_packed({a, as}, za, zb, packed, c.M, {}, e, threads, &rq);
            EXPECT_EQ(y, want_y) << what << " requantized";
          }
        }
      }
}

// Sums past 32 bits wrap as the reference's do.
TEST(QgemmPacked, WrapsModulo2To32) {
  const size_t M = 17, K = 70001, N = 17;
  const std::vector<uint8_t> a(M * K, 0xFF), b(K * N, 0x80);
  const std::vector<int32_t> za(M, 0), zb(N, 127);
  const int64_t s = int64_t(K) * 255 * (-128 - 127);
  const std::vector<int32_t> want(M * N, int32_t(uint32_t(uint64_t(s))));
  const qg::PackedB packed = qg::pack_b({b, true}, K, N);
  for (qg::Engine e : kPackedEngines) {
    if (!qg::engine_available(e)) continue;
    std::vector<int32_t> got(M * N);
    qg::qgemm_packed({a, false}, za, zb, packed, M, got, e, 4);
    EXPECT_EQ(got, want) << "engine " << int(e);
  }
}

}  // namespace
