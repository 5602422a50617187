// The f32 GEMM engines: the portable engine and the AVX2/FMA drivers against
// a double reference over shapes straddling the tiles, plus exact models of
// each engine's summation order (the order is part of the contract: results
// must not depend on the partition or the worker count).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <cstdlib>

#include "ep_api/host_parallel.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/gemm_generic.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "gemm_test_util.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"
#include "support/child_process.h"

namespace {

namespace mm = tarnel_ep_cpu::kernels::matmul;
namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;
using gemm_test::random_floats;

struct Shape {
  size_t M, K, N;
};

std::vector<Shape> edge_shapes() {
  std::vector<Shape> out;
  for (size_t m : gemm_test::edge_sizes())
    for (size_t k : gemm_test::edge_sizes())
      for (size_t n : gemm_test::edge_sizes()) out.push_back({m, k, n});
  // K blocks of 256 (300 = 256 + 44, 600 = 256 + 256 + 88) and wide N that
  // gives several column tasks; 13 to 16 rows of A packed (rows 2 or 4 KiB
  // apart) over several K blocks; 28 rows in place end in two 8-row tiles.
  for (Shape s : {Shape{7, 300, 20}, Shape{13, 600, 33}, Shape{200, 600, 1000}, Shape{2, 1024, 517},
                  Shape{1, 777, 1000}, Shape{1, 6, 300}, Shape{96, 257, 96}, Shape{64, 4200, 17},
                  Shape{16, 1024, 100}, Shape{13, 512, 40}, Shape{28, 600, 70}})
    out.push_back(s);
  return out;
}

std::string name(const Shape& s) { return tarnel_ir::cat(s.M, "x", s.K, "x", s.N); }

void check_against_reference(const Shape& s, const std::vector<float>& a, const std::vector<float>& b,
                             const std::vector<float>& c, const std::string& what) {
  std::vector<double> want, mag;
  gemm_test::reference(
      s.M, s.K, s.N, [&](size_t i, size_t k) { return a[i * s.K + k]; },
      [&](size_t k, size_t j) { return b[k * s.N + j]; }, want, mag);
  gemm_test::expect_close(c.data(), want, mag, s.K, what + " " + name(s));
}

// Per 256-block partial sums, each block's sum built by `step(acc, a, b)`
// from zero. With `first_stored` the first block's sum is stored rather than
// added to zero, which keeps a -0 sum negative.
template <class Step>
std::vector<float> blocked_model(const Shape& s, const std::vector<float>& a, const std::vector<float>& b,
                                 bool first_stored, Step step) {
  std::vector<float> c(s.M * s.N, 0.0f);
  for (size_t i = 0; i < s.M; ++i)
    for (size_t j = 0; j < s.N; ++j)
      for (size_t kb = 0; kb < s.K; kb += 256) {
        float acc = 0.0f;
        for (size_t k = kb; k < std::min(s.K, kb + 256); ++k) acc = step(acc, a[i * s.K + k], b[k * s.N + j]);
        c[i * s.N + j] = first_stored && kb == 0 ? acc : c[i * s.N + j] + acc;
      }
  return c;
}

// Generic engine: separate multiply and add.
std::vector<float> generic_model(const Shape& s, const std::vector<float>& a, const std::vector<float>& b) {
  return blocked_model(s, a, b, false, [](float acc, float x, float y) {
    volatile float p = x * y;
    return acc + p;
  });
}

// Packed SIMD engine: one FMA chain per block, the first stored.
std::vector<float> packed_model(const Shape& s, const std::vector<float>& a, const std::vector<float>& b) {
  return blocked_model(s, a, b, true, [](float acc, float x, float y) { return std::fma(x, y, acc); });
}

// Single-row SIMD engine: four-deep FMA groups on whole 8-column groups of
// each chunk, separately rounded sums on the chunk's last width % 8 columns.
std::vector<float> m1_model(size_t K, size_t N, const std::vector<float>& a, const std::vector<float>& b) {
  const size_t T = tarnel_ep_cpu::kernels::general_width();
  const size_t per = ((N + 31) / 32 + 2 * T - 1) / (2 * T);
  const size_t chunk = 32 * std::max<size_t>(per, 8);
  std::vector<float> c(N, 0.0f);
  for (size_t j = 0; j < N; ++j) {
    const size_t first = j / chunk * chunk;
    const size_t width = std::min(chunk, N - first);
    const bool vec = j - first < width / 8 * 8;
    float acc = 0.0f;
    size_t kk = 0;
    for (; kk + 4 <= K; kk += 4) {
      const float* bp = &b[kk * N + j];
      if (vec) {
        acc = std::fma(a[kk + 3], bp[3 * N], std::fma(a[kk + 2], bp[2 * N],
                                                      std::fma(a[kk + 1], bp[N], std::fma(a[kk], bp[0], acc))));
      } else {
        volatile float p0 = a[kk] * bp[0], p1 = a[kk + 1] * bp[N], p2 = a[kk + 2] * bp[2 * N],
                       p3 = a[kk + 3] * bp[3 * N];
        volatile float s01 = p0 + p1;
        volatile float s012 = s01 + p2;
        volatile float s = s012 + p3;
        acc = acc + s;
      }
    }
    for (; kk < K; ++kk) {
      if (vec) {
        acc = std::fma(a[kk], b[kk * N + j], acc);
      } else {
        volatile float p = a[kk] * b[kk * N + j];
        acc = acc + p;
      }
    }
    c[j] = acc;
  }
  return c;
}

TEST(GemmGeneric, MatchesReferenceAndItsSummationOrder) {
  for (const Shape& s : edge_shapes()) {
    const auto a = random_floats(s.M * s.K, 11);
    const auto b = random_floats(s.K * s.N, 12);
    std::vector<float> c(s.M * s.N, 42.0f);
    mm::gemm_generic(a, b, c, s.M, s.K, s.N);
    check_against_reference(s, a, b, c, "generic");
    EXPECT_TRUE(gemm_test::same_bits(c.data(), generic_model(s, a, b).data(), c.size())) << name(s);
  }
}

TEST(GemmGeneric, RowBlockHeights) {
  EXPECT_EQ(mm::generic_row_block(1000, 8), 64u);
  EXPECT_EQ(mm::generic_row_block(40, 8), 4u);
  EXPECT_EQ(mm::generic_row_block(16, 8), 1u);
  EXPECT_EQ(mm::generic_row_block(100, 1), 64u);
  EXPECT_EQ(mm::generic_row_block(30, 1), 30u);
}

TEST(GemmSimd, MatchesReferenceAndItsSummationOrder) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  for (const Shape& s : edge_shapes()) {
    const auto a = random_floats(s.M * s.K, 21);
    const auto b = random_floats(s.K * s.N, 22);
    std::vector<float> c(s.M * s.N, 42.0f);
    if (s.M == 1) {
      xs::sgemm_simd_m1(a, b, c, s.K, s.N);
      EXPECT_TRUE(gemm_test::same_bits(c.data(), m1_model(s.K, s.N, a, b).data(), c.size())) << name(s);
    } else {
      xs::sgemm_simd_packed(a, b, c, s.M, s.K, s.N);
      EXPECT_TRUE(gemm_test::same_bits(c.data(), packed_model(s, a, b).data(), c.size())) << name(s);
    }
    check_against_reference(s, a, b, c, "simd");
  }
}

TEST(GemmSimd, TransposedRightOperandMatchesPackedDriverBitForBit) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  for (const Shape& s : edge_shapes()) {
    if (s.M < 2) continue;
    const auto a = random_floats(s.M * s.K, 31);
    const auto b = random_floats(s.K * s.N, 32);
    std::vector<float> w(s.N * s.K);  // W [N, K] = B^T
    for (size_t k = 0; k < s.K; ++k)
      for (size_t j = 0; j < s.N; ++j) w[j * s.K + k] = b[k * s.N + j];
    std::vector<float> c(s.M * s.N, 42.0f), c2(s.M * s.N, -1.0f);
    xs::sgemm_simd_nt_packed(a, w, c, s.M, s.K, s.N);
    xs::sgemm_simd_packed(a, b, c2, s.M, s.K, s.N);
    EXPECT_TRUE(gemm_test::same_bits(c.data(), c2.data(), c.size())) << name(s);
  }
}

// A 16-bit W read in place gives the bits the f32 engine gives on W widened,
// for both types, over the edge shapes and K blocks.
TEST(GemmSimd, HalfTransposedRightOperandMatchesTheWidenedWeightBitForBit) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  for (tarnel_ir::DataType t : {tarnel_ir::DataType::Float16, tarnel_ir::DataType::BFloat16}) {
    const bool f16 = t == tarnel_ir::DataType::Float16;
    for (const Shape& s : edge_shapes()) {
      if (s.M < 2) continue;
      const auto a = random_floats(s.M * s.K, 33);
      const auto values = random_floats(s.N * s.K, 34);
      std::vector<uint16_t> w(values.size());
      std::vector<float> wide(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        w[i] = f16 ? tarnel_ir::f16::from_f32(values[i]).bits : tarnel_ir::bf16::from_f32(values[i]).bits;
        wide[i] = f16 ? tarnel_ir::f16{w[i]}.to_f32() : tarnel_ir::bf16{w[i]}.to_f32();
      }
      std::vector<float> c(s.M * s.N, 42.0f), want(s.M * s.N, -1.0f);
      xs::sgemm_simd_nt_packed_half(t, a, w, c, s.M, s.K, s.N);
      xs::sgemm_simd_nt_packed(a, wide, want, s.M, s.K, s.N);
      EXPECT_TRUE(gemm_test::same_bits(c.data(), want.data(), c.size())) << tarnel_ir::dtype_name(t) << " " << name(s);
    }
  }
}

// With a host pool installed for the call, the transposed-right driver hands
// its column panels to it (and gives the same bits).
TEST(GemmSimd, TransposedRightOperandRunsOnTheHostPoolUnlessSmall) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  namespace hp = tarnel_ep_api::host_parallel;
  static size_t host_tasks = 0;
  hp::HostParallel host;
  host.parallel_for = [](void*, size_t n, hp::TaskRef task, const hp::HostParallel&) {
    for (size_t i = 0; i < n; ++i) {
      ++host_tasks;
      task(i);
    }
  };
  struct Case {
    size_t M, K, N;
    bool on_host;  // below 2^20 multiply-adds the calling thread runs the panels
  } cases[] = {{20, 70, 1000, true}, {9, 70, 1000, false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.M);
    host_tasks = 0;
    const auto a = random_floats(t.M * t.K, 61);
    const auto w = random_floats(t.N * t.K, 62);
    std::vector<float> c(t.M * t.N), want(t.M * t.N);
    xs::sgemm_simd_nt_packed(a, w, want, t.M, t.K, t.N);
    {
      hp::Installed installed(host);
      xs::sgemm_simd_nt_packed(a, w, c, t.M, t.K, t.N);
    }
    const size_t F = xs::column_task_width(t.N, tarnel_ep_cpu::kernels::general_width());
    EXPECT_EQ(host_tasks, t.on_host ? (t.N + F - 1) / F : 0);
    EXPECT_TRUE(gemm_test::same_bits(c.data(), want.data(), c.size()));
  }
}

TEST(GemmSimd, PanelBodyWritesOnlyItsColumns) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const size_t M = 7, K = 40, N = 50, F = 32;
  const auto a = random_floats(M * K, 41);
  const auto w = random_floats(N * K, 42);
  std::vector<float> packed(xs::packed_a_len(M, K));
  xs::pack_a(a, packed, M, K);
  std::vector<float> c(M * N, 7.0f), full(M * N);
  xs::sgemm_simd_nt_panel(packed, w, c, M, N, K, F, 1);  // columns 32..49
  xs::sgemm_simd_nt_packed(a, w, full, M, K, N);
  for (size_t i = 0; i < M; ++i)
    for (size_t j = 0; j < N; ++j) {
      if (j < F) EXPECT_EQ(c[i * N + j], 7.0f);
      else EXPECT_EQ(c[i * N + j], full[i * N + j]);
    }
}

// The layout of packed A, whole panels (vector path) and a partial last
// panel whose missing rows stay zero, for depths around the 8- and 16-wide
// steps.
TEST(GemmSimd, PackALayoutAndPaddingRows) {
  for (size_t K : {1, 3, 8, 9, 15, 16, 17, 40}) {
    SCOPED_TRACE(K);
    const size_t M = 13;
    const auto a = random_floats(M * K, 5);
    std::vector<float> packed(xs::packed_a_len(M, K));
    ASSERT_EQ(packed.size(), 3u * 6 * K);
    xs::pack_a(a, packed, M, K);
    for (size_t p = 0; p < 3; ++p)
      for (size_t k = 0; k < K; ++k)
        for (size_t r = 0; r < 6; ++r) {
          const size_t row = p * 6 + r;
          EXPECT_EQ(packed[(p * K + k) * 6 + r], row < M ? a[row * K + k] : 0.0f) << p << " " << k << " " << r;
        }
  }
}

TEST(GemmSimd, MicroKernelTouchesOnlyItsBlock) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const size_t kc = 9, ldc = 20;
  const auto ap = random_floats(kc * 6, 1);
  const auto bp = random_floats(kc * 16, 2);
  std::vector<float> c(8 * ldc, 3.0f);
  xs::micro_6x16(ap.data(), bp.data(), c.data(), ldc, kc, 0, 16, true);
  EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float v) { return v == 3.0f; }));
  xs::micro_6x16(ap.data(), bp.data(), c.data(), ldc, kc, 4, 5, false);
  for (size_t r = 0; r < 8; ++r)
    for (size_t j = 0; j < ldc; ++j) {
      if (r < 4 && j < 5) {
        float s = 0;
        for (size_t k = 0; k < kc; ++k) s = std::fma(ap[k * 6 + r], bp[k * 16 + j], s);
        EXPECT_EQ(c[r * ldc + j], 3.0f + s);
      } else {
        EXPECT_EQ(c[r * ldc + j], 3.0f) << r << "," << j;
      }
    }
  EXPECT_THROW(xs::micro_6x16(ap.data(), bp.data(), c.data(), ldc, kc, 7, 16, true), tarnel_ir::Fault);
}

// The environment switch decides which engine gemm_with_backend runs.
TEST(GemmWithBackend, EnvironmentSelectsTheEngine) {
  using tarnel_ep_cpu::CpuBackend;
  for (Shape s : {Shape{1, 37, 300}, Shape{9, 300, 20}, Shape{4, 0, 5}}) {
    const auto a = random_floats(s.M * s.K, 51);
    const auto b = random_floats(s.K * s.N, 52);
    std::vector<float> c(s.M * s.N, 3.0f);
    setenv("VORQ_CPU_GEMM_BACKEND", "Generic", 1);
    ASSERT_EQ(CpuBackend::auto_detect(), CpuBackend::Generic);
    ASSERT_TRUE(mm::gemm_with_backend(CpuBackend::auto_detect(), a, b, c, s.M, s.K, s.N).has_value());
    EXPECT_TRUE(gemm_test::same_bits(c.data(), generic_model(s, a, b).data(), c.size())) << name(s);
    unsetenv("VORQ_CPU_GEMM_BACKEND");
    if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) continue;
    std::fill(c.begin(), c.end(), 3.0f);
    ASSERT_EQ(CpuBackend::auto_detect(), CpuBackend::Simd);
    ASSERT_TRUE(mm::gemm_with_backend(CpuBackend::auto_detect(), a, b, c, s.M, s.K, s.N).has_value());
    const auto want = s.M == 1 ? m1_model(s.K, s.N, a, b) : packed_model(s, a, b);
    EXPECT_TRUE(gemm_test::same_bits(c.data(), want.data(), c.size())) << name(s);
  }
}

// The AVX-512 kernels give the bits of the 8-lane kernel calls they stand
// for, also for partial strips and partial rows.
TEST(GemmSimd, WideKernelsEqualNarrowCalls) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx512F)) GTEST_SKIP() << "CPU lacks AVX-512F";
  const size_t kc = 37, ldc = 40;
  const auto ap = random_floats(kc * 6, 71), ap1 = random_floats(kc * 6, 74);
  const auto b0 = random_floats(kc * 16, 72), b1 = random_floats(kc * 16, 73);
  // 1, 3 and 5 rows in the second panel run the 8-, 10- and 12-row tiles.
  for (size_t rows : {1, 3, 5, 6})
    for (size_t cols : {1, 9, 16})
      for (bool overwrite : {true, false}) {
        SCOPED_TRACE(testing::Message() << rows << " rows, " << cols << " columns, overwrite " << overwrite);
        std::vector<float> wide(13 * ldc, 2.0f), narrow(13 * ldc, 2.0f);
        xs::avx512::micro_6x32(ap.data(), b0.data(), b1.data(), wide.data(), ldc, kc, rows, 16, cols, overwrite);
        xs::avx2::micro_6x16(ap.data(), b0.data(), narrow.data(), ldc, kc, rows, 16, overwrite);
        xs::avx2::micro_6x16(ap.data(), b1.data(), narrow.data() + 16, ldc, kc, rows, cols, overwrite);
        EXPECT_TRUE(gemm_test::same_bits(wide.data(), narrow.data(), wide.size())) << "6 x 32";

        std::fill(wide.begin(), wide.end(), 2.0f);
        std::fill(narrow.begin(), narrow.end(), 2.0f);
        xs::avx512::micro_6x16(ap.data(), b1.data(), wide.data(), ldc, kc, rows, cols, overwrite);
        xs::avx2::micro_6x16(ap.data(), b1.data(), narrow.data(), ldc, kc, rows, cols, overwrite);
        EXPECT_TRUE(gemm_test::same_bits(wide.data(), narrow.data(), wide.size())) << "6 x 16";

        std::fill(wide.begin(), wide.end(), 2.0f);
        std::fill(narrow.begin(), narrow.end(), 2.0f);
        xs::avx512::micro_12x16(ap.data(), ap1.data(), b0.data(), wide.data(), ldc, kc, 6, rows, cols, overwrite);
        xs::avx2::micro_6x16(ap.data(), b0.data(), narrow.data(), ldc, kc, 6, cols, overwrite);
        xs::avx2::micro_6x16(ap1.data(), b0.data(), narrow.data() + 6 * ldc, ldc, kc, rows, cols, overwrite);
        EXPECT_TRUE(gemm_test::same_bits(wide.data(), narrow.data(), wide.size())) << "12 x 16";
      }
}

// The tiles that read A and B in place give the bits of the packed
// micro-kernel on the same operands, for partial row and column counts and
// both write modes.
TEST(GemmSimd, DirectTilesEqualPackedCalls) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const bool wide = tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx512F);
  const size_t kc = 37, lda = 41, ldb = 67, ldc = 70;
  const auto a = random_floats(12 * lda, 81), b = random_floats(kc * ldb, 82);
  for (size_t rows : {1, 2, 3, 4, 5, 6, 7, 9, 12})
    for (size_t cols : {1, 9, 16, 17, 32, 40, 64})
      for (bool overwrite : {true, false}) {
        SCOPED_TRACE(testing::Message() << rows << " rows, " << cols << " columns, overwrite " << overwrite);
        std::vector<float> panel(2 * kc * 6, 0.0f), strip(4 * kc * 16, 0.0f);
        for (size_t k = 0; k < kc; ++k) {
          for (size_t r = 0; r < rows; ++r) panel[(r / 6) * kc * 6 + k * 6 + r % 6] = a[r * lda + k];
          for (size_t j = 0; j < cols; ++j) strip[(j / 16) * kc * 16 + k * 16 + j % 16] = b[k * ldb + j];
        }
        std::vector<float> want(13 * ldc, 2.0f);
        for (size_t p = 0; p < 2 && 6 * p < rows; ++p)
          for (size_t s = 0; s < 4 && 16 * s < cols; ++s) {
            xs::avx2::micro_6x16(panel.data() + p * kc * 6, strip.data() + s * kc * 16, want.data() + 6 * p * ldc + 16 * s,
                                 ldc, kc, std::min<size_t>(rows - 6 * p, 6), std::min<size_t>(cols - 16 * s, 16),
                                 overwrite);
          }
        if (rows <= 6 && cols <= 16) {
          std::vector<float> got(13 * ldc, 2.0f);
          xs::avx2::direct_6x16(a.data(), lda, b.data(), ldb, got.data(), ldc, kc, rows, cols, overwrite);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << "6 x 16";
        }
        if (wide && cols <= 32) {
          std::vector<float> got(13 * ldc, 2.0f);
          xs::avx512::direct_12x32(a.data(), lda, b.data(), ldb, got.data(), ldc, kc, rows, cols, overwrite);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << "12 x 32";
        }
        // A in place by packed strips; A ends at its last row's last value,
        // so a read past the block's rows leaves the buffer.
        const std::vector<float> a_rows(a.begin(), a.begin() + (rows - 1) * lda + kc);
        if (rows <= 6 && cols <= 16) {
          std::vector<float> got(13 * ldc, 2.0f);
          xs::avx2::rows_6x16(a_rows.data(), lda, strip.data(), got.data(), ldc, kc, rows, cols, overwrite);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << "rows 6 x 16";
        }
        if (wide && rows <= 6) {
          std::vector<float> got(13 * ldc, 2.0f);
          xs::avx512::rows_6x64(a_rows.data(), lda, strip.data(), kc * 16, got.data(), ldc, kc, rows, cols, overwrite);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << "rows 6 x 64";
        }
        if (wide && cols <= 32) {
          std::vector<float> got(13 * ldc, 2.0f);
          const bool two = cols > 16;
          xs::avx512::rows_strips(a_rows.data(), lda, strip.data(), two ? strip.data() + kc * 16 : nullptr, got.data(),
                                  ldc, kc, rows, std::min<size_t>(cols, 16), two ? cols - 16 : 0, overwrite);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << "rows 12 x 32";
        }
        // The short tiles of a block's last rows, on one strip or two.
        if (rows <= 4 && cols <= 32) {
          const bool two = cols > 16;
          const float* b1 = two ? strip.data() + kc * 16 : nullptr;
          const size_t cols0 = std::min<size_t>(cols, 16), cols1 = two ? cols - 16 : 0;
          std::vector<float> got(13 * ldc, 2.0f);
          xs::avx2::micro_short(panel.data(), strip.data(), b1, got.data(), ldc, kc, rows, cols0, cols1, overwrite);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << "short";
          std::fill(got.begin(), got.end(), 2.0f);
          xs::avx2::rows_short(a_rows.data(), lda, strip.data(), b1, got.data(), ldc, kc, rows, cols0, cols1, overwrite);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << "rows short";
        }
      }
}

// A row added by the packed engines' own tasks: bias[j] + the whole sum, as a
// pass after the product gives it, whether A is packed (K 1024: rows a 4 KiB
// multiple apart) or read in place, for partial panels, for K = 0, and where
// few columns split the rows into blocks too (130 x 777 x 112, 100 x 1024 x 48,
// whose last block is empty, and 100 x 300 x 256, whose 8 columns read from
// panels cut the rows of each thread's last one ever shorter on a pool of 8
// or 4).
TEST(GemmSimd, RowAddFollowsTheWholeSum) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  for (Shape s : {Shape{2, 1, 16}, Shape{13, 300, 48}, Shape{13, 1024, 48}, Shape{130, 777, 112},
                  Shape{100, 1024, 48}, Shape{25, 2816, 80}, Shape{5, 0, 32}, Shape{100, 300, 256}}) {
    const auto a = random_floats(s.M * s.K, 45);
    const auto b = random_floats(s.K * s.N, 46);
    const auto bias = random_floats(s.N, 47);
    std::vector<float> want = packed_model(s, a, b);
    for (size_t i = 0; i < s.M; ++i)
      for (size_t j = 0; j < s.N; ++j) want[i * s.N + j] = bias[j] + want[i * s.N + j];
    std::vector<float> panels(s.K * s.N), got(s.M * s.N, 7.0f), got_panels(s.M * s.N, 7.0f);
    xs::pack_b_panels(b, panels, s.K, s.N);
    xs::sgemm_simd_packed(a, b, got, s.M, s.K, s.N, bias);
    EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << name(s);
    if (s.K > 0) {
      xs::sgemm_simd_packed_panels(a, panels, got_panels, s.M, s.K, s.N, bias);
      EXPECT_TRUE(gemm_test::same_bits(got_panels.data(), want.data(), got.size())) << name(s) << " panels";
    }
  }
  std::vector<float> a(6), b(48), c(32);
  EXPECT_THROW(xs::sgemm_simd_packed(a, b, c, 2, 3, 16, std::vector<float>(15)), tarnel_ir::Fault);
}

// On one intra-op thread a product of many rows read in place runs a block
// of rows at a time through all its columns: the bits of the whole product,
// with the row added and the narrowed copy landing in each block's own rows
// (250 rows: two whole blocks and a short one; 191: one and a long tail).
TEST(GemmSimd, OneThreadRowBlocksKeepTheBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  for (Shape s : {Shape{250, 300, 48}, Shape{191, 600, 40}}) {
    const auto a = random_floats(s.M * s.K, 48);
    const auto b = random_floats(s.K * s.N, 49);
    const auto bias = random_floats(s.N, 50);
    std::vector<float> want = packed_model(s, a, b);
    for (size_t i = 0; i < s.M; ++i)
      for (size_t j = 0; j < s.N; ++j) want[i * s.N + j] = bias[j] + want[i * s.N + j];
    std::vector<uint16_t> want_narrow(s.M * s.N);
    xs::narrow_rows(tarnel_ir::DataType::BFloat16, want.data(), s.N, want_narrow.data(), s.N, s.M, s.N);
    std::vector<float> panels(xs::b_panels_len(s.K, s.N)), got(s.M * s.N, 7.0f), got_packed(s.M * s.N, 7.0f);
    std::vector<uint16_t> got_narrow(s.M * s.N, 7);
    xs::pack_b_panels(b, panels, s.K, s.N);
    {
      tarnel_ep_cpu::task_runtime::testing::OneIntraOpThread one_thread;
      ASSERT_EQ(tarnel_ep_cpu::kernels::general_width(), 1u);
      xs::sgemm_simd_packed_panels(a, panels, got, s.M, s.K, s.N, bias,
                                   {tarnel_ir::DataType::BFloat16, got_narrow.data()});
      xs::sgemm_simd_packed(a, b, got_packed, s.M, s.K, s.N, bias);
    }
    EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << name(s);
    EXPECT_TRUE(gemm_test::same_bits(got_packed.data(), want.data(), got.size())) << name(s) << " packed";
    EXPECT_EQ(got_narrow, want_narrow) << name(s);
  }
}

// Run in a child with the ledger on (its decision is latched per process).
TEST(GemmWithBackend, DISABLED_ChildRecordsEveryCall) {
  namespace dl = tarnel_ep_cpu::dispatch_ledger;
  std::vector<float> a(6, 1.0f), b(8, 1.0f), c(12, 0.0f);
  ASSERT_TRUE(mm::gemm_with_backend(tarnel_ep_cpu::CpuBackend::Generic, a, b, c, 3, 2, 4).has_value());
  ASSERT_TRUE(mm::gemm_with_backend(tarnel_ep_cpu::CpuBackend::Generic, a, b, c, 0, 2, 4).has_value());
  const auto entries = dl::snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].family, dl::kGemmF32);
  EXPECT_EQ(entries[0].m, 3u);
  EXPECT_EQ(entries[0].n, 4u);
  EXPECT_EQ(entries[0].k, 2u);
  EXPECT_EQ(entries[0].threads, tarnel_ep_cpu::kernels::general_width());
  EXPECT_EQ(entries[0].tier, dl::simd_tier());
  EXPECT_EQ(entries[1].m, 0u);  // recorded before the size checks
}

TEST(GemmWithBackend, RecordsInTheDispatchLedger) {
  tarnel_test::EnvChanges env{{"VORQ_CPU_DISPATCH_LEDGER", "1"}};
  auto r = tarnel_test::run_test_in_child("GemmWithBackend.DISABLED_ChildRecordsEveryCall", env);
  EXPECT_TRUE(r.passed()) << r.output;
}

// The panel copy of a constant weight must give the engines' bits: the
// single-row engine's on both vector tiers, across K values around the prefetch distance and
// widths that leave 1, 2 and 4 panel remainders, serial and parallel.
TEST(GemmSimd, PanelLayoutGivesTheEnginesBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const bool wide = tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx512F);
  for (size_t K : {1, 5, 17, 33, 300, 777}) {
    for (size_t N : {16, 48, 112, 240, 1024}) {
      const auto a = random_floats(K, 41);
      const auto b = random_floats(K * N, 42);
      std::vector<float> panels(K * N), want(N), got(N, 7.0f);
      xs::pack_b_panels(b, panels, K, N);
      xs::sgemm_simd_m1(a, b, want, K, N);
      xs::sgemm_simd_m1_panels(a, panels, got, K, N);
      const std::string what = tarnel_ir::cat(K, "x", N);
      EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), N)) << what;
      // Each tier over a range of panels that starts past the first.
      for (int tier = 0; tier < (wide ? 2 : 1); ++tier) {
        std::vector<float> part(N, 7.0f);
        const auto run = tier == 0 ? xs::avx2::m1_panels : xs::avx512::m1_panels;
        run(a.data(), panels.data(), part.data(), K, 1, N / 16 - 1, false);
        EXPECT_EQ(part[0], 7.0f) << what;
        EXPECT_TRUE(gemm_test::same_bits(part.data() + 16, want.data() + 16, N - 16)) << what << " tier " << tier;
      }
    }
  }
  // Several rows: the packed engine reading the panels as its strips, also
  // where the last panel is padded (its zero columns never written to C).
  for (Shape s : {Shape{2, 1, 16}, Shape{7, 300, 48}, Shape{13, 600, 1024}, Shape{130, 257, 112}, Shape{3, 5, 1},
                  Shape{7, 300, 41}, Shape{80, 96, 1009}, Shape{130, 257, 100}}) {
    const auto a = random_floats(s.M * s.K, 43);
    const auto b = random_floats(s.K * s.N, 44);
    std::vector<float> panels(xs::b_panels_len(s.K, s.N)), want(s.M * s.N), got(s.M * s.N, 7.0f);
    xs::pack_b_panels(b, panels, s.K, s.N);
    xs::sgemm_simd_packed(a, b, want, s.M, s.K, s.N);
    xs::sgemm_simd_packed_panels(a, panels, got, s.M, s.K, s.N);
    EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << name(s);
  }
  std::vector<float> b(3 * 20), panels(3 * 20), short_panels(40), a(3), c(40);
  EXPECT_THROW(xs::pack_b_panels(b, panels, 3, 20), tarnel_ir::Fault);  // 20 columns take two whole panels
  EXPECT_THROW(xs::sgemm_simd_packed_panels(std::vector<float>(6), short_panels, c, 2, 3, 16), tarnel_ir::Fault);
  EXPECT_THROW(xs::sgemm_simd_packed_panels(std::vector<float>(6), panels, c, 2, 3, 20), tarnel_ir::Fault);
  EXPECT_THROW(xs::pack_b_panels(std::span(b).first(48), short_panels, 3, 16), tarnel_ir::Fault);
  EXPECT_THROW(xs::sgemm_simd_m1_panels(a, short_panels, c, 3, 16), tarnel_ir::Fault);
}

TEST(GemmEngines, EmptyDimensionsAndZeroDepth) {
  const bool simd = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2);
  std::vector<float> a(12, 1.0f), b(12, 1.0f);
  std::vector<float> c(12, 5.0f);
  mm::gemm_generic(a, b, c, 0, 3, 4);
  mm::gemm_generic(a, b, c, 3, 3, 0);
  if (simd) {
    xs::sgemm_simd_nt_packed(a, b, c, 0, 3, 4);
    xs::sgemm_simd_m1(a, b, c, 3, 0);
  }
  EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float v) { return v == 5.0f; }));
  mm::gemm_generic(a, b, c, 3, 0, 4);
  EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float v) { return v == 0.0f; }));
  if (simd) {
    std::fill(c.begin(), c.end(), 5.0f);
    xs::sgemm_simd_nt_packed(a, b, c, 3, 0, 4);
    EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float v) { return v == 0.0f; }));
    std::fill(c.begin(), c.end(), 5.0f);
    xs::sgemm_simd_m1(a, b, c, 0, 4);
    EXPECT_TRUE(std::all_of(c.begin(), c.begin() + 4, [](float v) { return v == 0.0f; }));
  }
}

TEST(GemmEngines, ShortOperandsFaultBeforeAnyAccess) {
  std::vector<float> a(6), b(5), c(6);
  EXPECT_THROW(mm::gemm_generic(a, b, c, 2, 3, 2), tarnel_ir::Fault);
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) return;
  EXPECT_THROW(xs::sgemm_simd_packed(a, b, c, 2, 3, 2), tarnel_ir::Fault);
  EXPECT_THROW(xs::sgemm_simd_m1(a, b, c, 3, 2), tarnel_ir::Fault);
  EXPECT_THROW(xs::sgemm_simd_nt_packed(a, b, c, 2, 3, 2), tarnel_ir::Fault);
  std::vector<float> small_c(3);
  EXPECT_THROW(xs::sgemm_simd_packed(a, std::vector<float>(6), small_c, 2, 3, 2), tarnel_ir::Fault);
  // Batches: a matrix number past its operand, or more outputs than C holds.
  const std::vector<float> b6(6);
  const uint64_t first[] = {0, 0}, second[] = {0, 1};
  EXPECT_THROW(xs::sgemm_simd_batched(a, b6, c, first, second, 1, 3, 2), tarnel_ir::Fault);
  EXPECT_THROW(xs::sgemm_simd_batched(a, b6, small_c, first, first, 1, 3, 2), tarnel_ir::Fault);
  EXPECT_THROW((void)mm::gemm_batched_with_backend(tarnel_ep_cpu::CpuBackend::Generic, a, b6, c, second, second, 1, 3, 2),
               tarnel_ir::Fault);
}

TEST(GemmEngines, ColumnTaskWidth) {
  EXPECT_EQ(xs::column_task_width(1000, 8), 32u);  // never a lone strip
  EXPECT_EQ(xs::column_task_width(100000, 4), 256u);
  EXPECT_EQ(xs::column_task_width(4096, 8), 64u);
  EXPECT_EQ(xs::column_task_width(2816, 8), 32u);  // 88 tasks on 8 threads, not 44 with a half-empty last round
  EXPECT_EQ(xs::column_task_width(65536, 1), 256u);
  EXPECT_EQ(xs::column_task_width(20, 4), 32u);
  EXPECT_EQ(xs::column_task_width(20, std::numeric_limits<size_t>::max()), 32u);
}

// The tasks of a loop on the pool cover every row of every column once, a
// column's rows in order. Cut where the columns fall evenly on the threads, each
// thread's run of consecutive tasks (as the pool hands them out) holds only
// its own columns and ends in a short piece of its last one, the piece a
// thread that ran out takes; every piece but a column's last ends on a pair
// of 6-row panels, where packed A may start a task.
TEST(GemmEngines, PoolTasksCoverEveryRowOnce) {
  struct Case {
    size_t M, columns, block_rows, threads;
    bool cut, runs;
  } cases[] = {{128, 24, 72, 8, true, true},  {100, 56, 48, 8, true, true}, {48, 8, 24, 8, true, true},
               {20, 16, 24, 8, true, true},   {128, 20, 72, 8, true, false}, {128, 24, 72, 1, true, false},
               {128, 24, 72, 8, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(tarnel_ir::cat(c.M, " rows, ", c.columns, " columns, ", c.threads, " threads"));
    const std::vector<size_t> heights(c.columns, c.block_rows);
    const std::vector<xs::RowTask> tasks = xs::pool_tasks(c.M, heights, c.threads, c.cut);
    std::vector<size_t> next(c.columns, 0);
    for (const xs::RowTask& t : tasks) {
      ASSERT_LT(t.column, c.columns);
      EXPECT_EQ(t.r0, next[t.column]);
      EXPECT_GT(t.rows, 0u);
      EXPECT_LE(t.rows, c.block_rows);
      next[t.column] = t.r0 + t.rows;
      if (next[t.column] < c.M) {
        EXPECT_EQ(next[t.column] % 12, 0u);
      }
    }
    EXPECT_EQ(next, std::vector<size_t>(c.columns, c.M));
    if (!c.runs) {
      EXPECT_EQ(tasks.size(), c.columns * ((c.M + c.block_rows - 1) / c.block_rows));
      continue;
    }
    ASSERT_EQ(tasks.size() % c.threads, 0u);
    const size_t run = tasks.size() / c.threads, share = c.columns / c.threads;
    for (size_t u = 0; u < c.threads; ++u) {
      for (size_t i = u * run; i < (u + 1) * run; ++i) {
        EXPECT_EQ(tasks[i].column / share, u) << "task " << i;
      }
      EXPECT_LT(tasks[(u + 1) * run - 1].rows, 24u);
    }
  }
}

}  // namespace
