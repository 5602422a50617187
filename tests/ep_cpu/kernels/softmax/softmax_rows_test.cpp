// The softmax row routines: the vector row against the scalar row and a
// double reference, the special values every softmax must carry, the strided
// and log-softmax loops, the parallel split (which must not change a bit),
// and the scaled, masked rows of attention.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/kernels/softmax/softmax_avx2.h"
#include "ep_cpu/kernels/softmax/softmax_avx512.h"
#include "ep_cpu/kernels/softmax/softmax_rows.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/dispatch_ledger.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::kernels::softmax {
namespace {

using tarnel_test::kInf, tarnel_test::kNaN;

// Exact but for the f32 difference x - max, which every path rounds first.
std::vector<double> reference(std::span<const float> x) {
  float m = -kInf;
  for (float v : x) m = v > m ? v : m;
  std::vector<double> y;
  double s = 0;
  for (float v : x) {
    y.push_back(std::exp(static_cast<double>(v - m)));
    s += y.back();
  }
  for (double& v : y) v /= s;
  return y;
}

// Rows of every length around the 8-lane blocks and the 32-element max
// blocks, over a wide range of values, denormal outputs included.
TEST(SoftmaxRow, VectorAndScalarRowsAgainstDoubleReference) {
  for (size_t n : {1, 2, 7, 8, 9, 31, 32, 33, 63, 64, 100, 1000, 4099}) {
    for (float spread : {1.0f, 30.0f, 200.0f}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " spread " << spread);
      const std::vector<float> x = tarnel_test::uniform_f32(n, -spread, spread, static_cast<uint32_t>(n));
      const std::vector<double> want = reference(x);
      std::vector<float> scalar(n), vec(n);
      softmax_row_scalar(x.data(), scalar.data(), n, 1);
      // Accumulated in f32 over n terms, then one division.
      const double tol = 4e-7 * std::log2(n + 1.0) + 2e-7;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(tarnel_test::near(scalar[i], want[i], tol, 1e-44)) << i << ": " << scalar[i] << " vs " << want[i];
      }
      if (!supports(kAvx2 | kFma)) continue;
      avx2::softmax_row(x.data(), vec.data(), n);
      for (size_t i = 0; i < n; ++i) {
        // The row's exponential is good to a few ulp; values it cuts to 0 are
        // below e^-87.3 relative to the largest.
        const double abs = want[i] < 1.2e-38 ? 1.2e-38 : 1e-44;
        EXPECT_TRUE(tarnel_test::near(vec[i], want[i], tol + 3e-7, abs)) << i << ": " << vec[i] << " vs " << want[i];
      }
    }
  }
}

TEST(SoftmaxRow, ExponentialOfWholeBlocksAgainstDouble) {
  SKIP_WITHOUT_AVX2_FMA();
  // Dense sweep of [-87.3, 0] plus the cut-off and the special values.
  std::vector<float> x;
  for (float v = -87.33f; v <= 0.0f; v += 0.0137f) x.push_back(v);
  const float cut = tarnel_test::from_bits(0xC2AEAC4F);
  for (float v : {0.0f, -0.0f, cut, std::nextafter(cut, 0.0f), std::nextafter(cut, -kInf), -100.0f, -kInf, kNaN}) {
    x.push_back(v);
  }
  while (x.size() % 8) x.push_back(0.0f);
  std::vector<float> y(x.size());
  avx2::exp_blocks(x.data(), x.size(), y.data());
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(y[i]));
    } else if (x[i] <= cut) {
      EXPECT_EQ(tarnel_test::bits(y[i]), 0u) << x[i];
    } else {
      const double want = std::exp(static_cast<double>(x[i]));
      EXPECT_LE(std::fabs(y[i] - want), 3 * tarnel_test::ulp_at(want)) << x[i];
    }
  }
}

// The special rows, on both paths: all -inf (a fully masked attention row)
// gives NaN; a NaN or +inf anywhere gives NaN; -inf beside finite values
// gives exact zeros; one element gives 1.
TEST(SoftmaxRow, SpecialValuesOnBothPaths) {
  struct Case {
    std::vector<float> x;
    std::vector<float> want;  // NaN: any NaN
  };
  std::vector<Case> cases = {
      {std::vector<float>(12, -kInf), std::vector<float>(12, kNaN)},
      {{1, 2, kNaN, 3, 4, 5, 6, 7, 8, 9}, std::vector<float>(10, kNaN)},
      {{1, 2, kInf, 3, 4, 5, 6, 7, 8, 9}, std::vector<float>(10, kNaN)},
      {{5}, {1}},
      {{-kInf, 0, -kInf, 0, -kInf, 0, -kInf, 0, -kInf, 0}, {0, .2f, 0, .2f, 0, .2f, 0, .2f, 0, .2f}},
  };
  for (const Case& c : cases) {
    std::vector<float> scalar(c.x.size()), vec(c.x.size());
    softmax_row_scalar(c.x.data(), scalar.data(), c.x.size(), 1);
    const bool vector = supports(kAvx2 | kFma);
    if (vector) avx2::softmax_row(c.x.data(), vec.data(), c.x.size());
    for (size_t i = 0; i < c.x.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(scalar[i])) << i;
        if (vector) {
          EXPECT_TRUE(std::isnan(vec[i])) << i;
        }
      } else {
        EXPECT_FLOAT_EQ(scalar[i], c.want[i]) << i;
        if (vector) {
          EXPECT_FLOAT_EQ(vec[i], c.want[i]) << i;
        }
      }
    }
  }
}

// Within whole blocks a difference beyond the cut-off gives exactly 0; among
// the last n mod 8 elements expf still gives its subnormal.
TEST(SoftmaxRow, CutOffOnlyInWholeBlocks) {
  SKIP_WITHOUT_AVX2_FMA();
  std::vector<float> x(9, 0.0f);
  x[0] = -87.5f;
  x[8] = -87.5f;
  std::vector<float> y(9);
  avx2::softmax_row(x.data(), y.data(), 9);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_GT(y[8], 0.0f);
  EXPECT_EQ(y[8], ::expf(-87.5f) * y[1]);
}

// The 16-lane rows (softmax and log-softmax) stand in for the 8-lane ones, so
// they must give their bits: lengths around the 8- and 16-wide blocks and the
// 32-element max blocks, cut-off and denormal outputs, zero maxima of either
// sign, NaN, infinities.
TEST(SoftmaxRow, SixteenLaneRowGivesTheEightLaneBits) {
  if (!supports(kAvx512F | kAvx2 | kFma)) GTEST_SKIP() << "no AVX-512F";
  std::vector<std::vector<float>> rows;
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 63, 64, 100, 128, 1000, 4099}) {
    for (float spread : {1.0f, 30.0f, 200.0f}) {
      rows.push_back(tarnel_test::uniform_f32(n, -spread, spread, static_cast<uint32_t>(n * 7 + spread)));
    }
  }
  rows.push_back({-0.0f, -1, -2, -3, -4, -5, -6, -7, -0.0f, -9, -10, -11, -12, -13, -14, -15, -16, -17});
  rows.push_back({0.0f, -1, -2, -3, -4, -5, -6, -7, -0.0f, -9, -10, -11, -12, -13, -14, -15, -0.0f, -17});
  rows.push_back(std::vector<float>(24, -kInf));
  std::vector<float> special(40, 1.0f);
  special[3] = -kInf;
  special[21] = -100.0f;
  rows.push_back(special);
  special[30] = kNaN;
  rows.push_back(special);
  special[30] = kInf;
  rows.push_back(special);
  auto same_bits = [](const std::vector<float>& got, const std::vector<float>& want, size_t n) {
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "n " << n << " at " << i;
    }
  };
  for (const auto& x : rows) {
    std::vector<float> narrow(x.size()), wide(x.size()), in_place = x;
    avx2::softmax_row(x.data(), narrow.data(), x.size());
    avx512::softmax_row(x.data(), wide.data(), x.size());
    avx512::softmax_row(in_place.data(), in_place.data(), x.size());
    same_bits(wide, narrow, x.size());
    same_bits(in_place, narrow, x.size());
    avx2::log_softmax_row(x.data(), narrow.data(), x.size());
    avx512::log_softmax_rows(x.data(), wide.data(), 1, x.size());
    same_bits(wide, narrow, x.size());
  }
  // Several rows side by side (a block of four and single rows after it),
  // in and out of place, each row its own bits.
  for (size_t n : {7, 16, 33, 128}) {
    for (size_t count : {1, 3, 4, 5, 9}) {
      std::vector<float> x;
      for (size_t r = 0; r < count; ++r) {
        const std::vector<float>& src = rows[(r * 5 + n) % rows.size()];
        for (size_t i = 0; i < n; ++i) x.push_back(src[i % src.size()]);
      }
      std::vector<float> narrow(x.size()), wide(x.size()), in_place = x;
      for (size_t r = 0; r < count; ++r) avx2::softmax_row(x.data() + r * n, narrow.data() + r * n, n);
      avx512::softmax_rows(x.data(), wide.data(), count, n);
      avx512::softmax_rows(in_place.data(), in_place.data(), count, n);
      same_bits(wide, narrow, n);
      same_bits(in_place, narrow, n);
      for (size_t r = 0; r < count; ++r) avx2::log_softmax_row(x.data() + r * n, narrow.data() + r * n, n);
      in_place = x;
      avx512::log_softmax_rows(in_place.data(), in_place.data(), count, n);
      same_bits(in_place, narrow, n);
    }
  }
}

// The scale taken inside the softmax must leave the bits of a product pass
// followed by the softmax: maxima of the unscaled scores, products that
// overflow, NaN and infinite scores, rows shorter than a vector. Rows with no
// score above -infinity and scales that do not keep the order are declined
// untouched.
TEST(SoftmaxRow, ScaledRowsGiveTheBitsOfScalingFirst) {
  std::vector<float> special = tarnel_test::uniform_f32(40, -8.0f, 8.0f, 11);
  special[3] = -kInf;
  special[17] = kNaN;
  std::vector<float> huge = tarnel_test::uniform_f32(33, -1.0f, 1.0f, 12);
  huge[5] = 3e38f;
  for (size_t n : {5, 16, 40, 512}) {
    for (size_t count : {1, 2, 4}) {
      for (float scale : {0.125f, 0.7f, 2.0f}) {
        std::vector<float> x = tarnel_test::uniform_f32(count * n, -20.0f, 20.0f, static_cast<uint32_t>(n + count));
        if (n == 40) std::copy(special.begin(), special.end(), x.begin());
        if (n == 40 && count > 1) std::copy(huge.begin(), huge.end(), x.begin() + n);
        std::vector<float> want = x;
        for (float& v : want) v *= scale;
        // The 8-lane body on its own as well: a 16-lane CPU never reaches it
        // through the dispatch.
        if (supports(kAvx2 | kFma)) {
          std::vector<float> narrow = want, got = x;
          for (size_t r = 0; r < count; ++r) avx2::softmax_row(narrow.data() + r * n, narrow.data() + r * n, n);
          ASSERT_TRUE(avx2::scaled_softmax_rows(got.data(), count, n, scale));
          for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(narrow[i]))
                << "8 lanes, n " << n << " rows " << count << " scale " << scale << " at " << i;
          }
        }
        softmax_rows_serial_native(want, n);
        if (!scaled_softmax_rows_native(x, n, scale)) {
          ASSERT_FALSE(supports(kAvx2 | kFma));
          continue;
        }
        for (size_t i = 0; i < x.size(); ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(x[i]), std::bit_cast<uint32_t>(want[i]))
              << "n " << n << " rows " << count << " scale " << scale << " at " << i;
        }
      }
    }
  }
  std::vector<float> x = tarnel_test::uniform_f32(64, -1.0f, 1.0f, 13);
  std::fill(x.begin() + 32, x.end(), kNaN);
  x[40] = -kInf;
  for (float scale : {0.5f, 0.0f, -0.5f, kInf, kNaN}) {
    std::vector<float> y = x;
    EXPECT_FALSE(scaled_softmax_rows_native(y, 32, scale)) << scale;
    EXPECT_EQ(std::memcmp(y.data(), x.data(), x.size() * sizeof(float)), 0) << scale;
  }
  // A row with no score above -infinity declines the whole group untouched.
  if (supports(kAvx2 | kFma)) {
    std::vector<float> y = x;
    EXPECT_FALSE(avx2::scaled_softmax_rows(y.data(), 2, 32, 0.5f));
    EXPECT_EQ(std::memcmp(y.data(), x.data(), x.size() * sizeof(float)), 0);
  }
  std::vector<float> five_rows(10);
  EXPECT_THROW(scaled_softmax_rows_native(five_rows, 2, 1.0f), tarnel_ir::Fault);
}

TEST(SoftmaxRow, InPlaceEqualsOutOfPlace) {
  const std::vector<float> x = tarnel_test::uniform_f32(6 * 37, -5, 5, 3);
  std::vector<float> out(x.size()), in_place = x;
  softmax_rows_serial_out_native(x, out, 37);
  softmax_rows_serial_native(in_place, 37);
  EXPECT_EQ(out, in_place);
}

TEST(SoftmaxSlices, StridedAxisEqualsTheScalarRowOnGatheredSlices) {
  const uint64_t outer = 3, n = 5, inner = 4;
  const std::vector<float> x = tarnel_test::uniform_f32(outer * n * inner, -3, 3, 9);
  std::vector<float> y(x.size());
  softmax_slices(x, y, outer, n, inner);
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t i = 0; i < inner; ++i) {
      std::vector<float> slice, want(n);
      for (uint64_t k = 0; k < n; ++k) slice.push_back(x[o * n * inner + i + k * inner]);
      softmax_row_scalar(slice.data(), want.data(), n, 1);
      for (uint64_t k = 0; k < n; ++k) EXPECT_EQ(y[o * n * inner + i + k * inner], want[k]);
    }
  }
}

// The strided slices as one plain loop per slice: the bits both strided
// softmaxes must give, whatever tiles or threads they use.
void strided_by_plain_loops(const std::vector<float>& x, std::vector<float>& sm, std::vector<float>& lsm,
                            uint64_t outer, uint64_t n, uint64_t inner) {
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t i = 0; i < inner; ++i) {
      const size_t base = o * n * inner + i;
      float m = -kInf, mf = -kInf;
      for (uint64_t k = 0; k < n; ++k) {
        const float v = x[base + k * inner];
        if (v > m) m = v;
        mf = ::fmaxf(mf, v);
      }
      float s = 0.0f, sf = 0.0f;
      for (uint64_t k = 0; k < n; ++k) {
        sm[base + k * inner] = ::expf(x[base + k * inner] - m);
        s += sm[base + k * inner];
        sf += ::expf(x[base + k * inner] - mf);
      }
      const float inv = 1.0f / s, l = ::logf(sf);
      for (uint64_t k = 0; k < n; ++k) {
        sm[base + k * inner] *= inv;
        lsm[base + k * inner] = (x[base + k * inner] - mf) - l;
      }
    }
  }
}

// Inner widths around the vector width and the tile width, n = 1, rows too
// long for a tile to hold 256 lanes, and blocks large enough to split over
// threads; slices seeded with NaN, infinities and zeros of both signs.
TEST(SoftmaxSlices, StridedSlicesGiveThePlainLoopBitsOnAnyThreadCount) {
  struct Shape {
    uint64_t outer, n, inner;
  };
  for (const Shape& c : std::vector<Shape>{
           {3, 5, 4}, {2, 1, 7}, {2, 9, 37}, {1, 40, 300}, {3, 3000, 20}, {16, 128, 64}, {1, 64, 1000}}) {
    const uint64_t size = c.outer * c.n * c.inner;
    std::vector<float> x = tarnel_test::uniform_f32(size, -30, 30, static_cast<uint32_t>(size));
    const float specials[] = {kNaN, -kInf, kInf, 0.0f, -0.0f, -200.0f};
    for (uint64_t o = 0; o < c.outer; ++o) {
      for (uint64_t i = 0; i < c.inner; i += 3) x[(o * c.n + (o + i) % c.n) * c.inner + i] = specials[(o + i) % 6];
    }
    // One slice of -inf only, one whose maximum is zeros of both signs.
    for (uint64_t k = 0; k < c.n; ++k) {
      x[k * c.inner + c.inner - 1] = -kInf;
      x[(c.outer - 1) * c.n * c.inner + k * c.inner] = k % 2 ? 0.0f : k == 0 ? -0.0f : -100.0f - k;
    }
    std::vector<float> want_sm(size), want_lsm(size);
    strided_by_plain_loops(x, want_sm, want_lsm, c.outer, c.n, c.inner);
    std::vector<float> sm(size), lsm(size), sm1(size), lsm1(size);
    softmax_slices(x, sm, c.outer, c.n, c.inner);
    log_softmax::log_softmax_slices(x, lsm, c.outer, c.n, c.inner);
    {
      task_runtime::testing::ForceSerial guard;
      softmax_slices(x, sm1, c.outer, c.n, c.inner);
      log_softmax::log_softmax_slices(x, lsm1, c.outer, c.n, c.inner);
    }
    const std::string shape = tarnel_ir::cat(c.outer, " x ", c.n, " x ", c.inner);
    EXPECT_EQ(std::memcmp(sm.data(), want_sm.data(), size * 4), 0) << "softmax " << shape;
    EXPECT_EQ(std::memcmp(lsm.data(), want_lsm.data(), size * 4), 0) << "log-softmax " << shape;
    EXPECT_EQ(std::memcmp(sm1.data(), sm.data(), size * 4), 0) << "softmax, one thread " << shape;
    EXPECT_EQ(std::memcmp(lsm1.data(), lsm.data(), size * 4), 0) << "log-softmax, one thread " << shape;
  }
}

TEST(SoftmaxSlices, ChunkRows) {
  EXPECT_EQ(chunk_rows(1000, 8192), 1u);
  EXPECT_EQ(chunk_rows(1000, 64), 128u);
  EXPECT_EQ(chunk_rows(100, 64), 100u);
  EXPECT_EQ(chunk_rows(10, 100'000), 1u);
  EXPECT_EQ(chunk_rows(10, 8193), 1u);
}

// Sizes on both sides of the parallel threshold: the split must give the
// serial bits, wherever the rows land.
TEST(SoftmaxSlices, ParallelSplitGivesTheSerialBits) {
  for (auto [rows, n] : {std::pair<uint64_t, uint64_t>{2, 8191}, {2, 8192}, {512, 64}, {3, 9000}, {1, 20000}}) {
    const std::vector<float> x = tarnel_test::uniform_f32(rows * n, -6, 6, static_cast<uint32_t>(rows + n));
    std::vector<float> split(x.size()), serial(x.size());
    softmax_slices(x, split, rows, n, 1);
    {
      task_runtime::testing::ForceSerial guard;
      softmax_slices(x, serial, rows, n, 1);
    }
    EXPECT_EQ(split, serial) << rows << " x " << n;
  }
}

TEST(SoftmaxSlices, ShortSlicesFault) {
  std::vector<float> x(10), y(9);
  EXPECT_THROW(softmax_slices(x, y, 2, 5, 1), tarnel_ir::Fault);
  EXPECT_THROW(softmax_slices(x, y, 2, 1, 5), tarnel_ir::Fault);
  EXPECT_THROW(softmax_rows_serial_native(std::span<float>(x), 0), tarnel_ir::Fault);
  EXPECT_THROW(softmax_rows_serial_native(std::span<float>(x), 3), tarnel_ir::Fault);
  softmax_slices(x, y, 0, 5, 1);  // empty shapes touch nothing
  softmax_slices(x, y, 2, 0, 1);
}

TEST(LogSoftmaxSlices, AgainstDoubleReferenceAndSpecialSlices) {
  const uint64_t outer = 2, n = 7, inner = 3;
  const std::vector<float> x = tarnel_test::uniform_f32(outer * n * inner, -40, 40, 5);
  std::vector<float> y(x.size());
  log_softmax::log_softmax_slices(x, y, outer, n, inner);
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t i = 0; i < inner; ++i) {
      std::vector<float> slice;
      for (uint64_t k = 0; k < n; ++k) slice.push_back(x[o * n * inner + i + k * inner]);
      const std::vector<double> p = reference(slice);
      for (uint64_t k = 0; k < n; ++k) {
        const double want = std::log(p[k]);
        EXPECT_TRUE(tarnel_test::near(y[o * n * inner + i + k * inner], want, 1e-6, 1e-5)) << want;
      }
    }
  }
  // Contiguous rows (the vector row on AVX2 + FMA) around the 8-lane blocks.
  for (uint64_t len : {1, 7, 8, 9, 33, 128, 1001}) {
    const std::vector<float> row = tarnel_test::uniform_f32(3 * len, -60, 60, static_cast<uint32_t>(len));
    std::vector<float> got(row.size());
    log_softmax::log_softmax_slices(row, got, 3, len, 1);
    for (uint64_t r = 0; r < 3; ++r) {
      const std::vector<double> p = reference(std::vector<float>(row.begin() + r * len, row.begin() + (r + 1) * len));
      for (uint64_t k = 0; k < len; ++k) {
        const double want = std::log(p[k]);
        EXPECT_TRUE(tarnel_test::near(got[r * len + k], want, 1e-6, 1e-5)) << len << " " << k << ": " << want;
      }
    }
  }
  std::vector<float> one = {3.5f}, out(1);
  log_softmax::log_softmax_slices(one, out, 1, 1, 1);
  EXPECT_EQ(out[0], 0.0f);
  std::vector<float> masked = {-kInf, -kInf}, masked_out(2);
  log_softmax::log_softmax_slices(masked, masked_out, 1, 2, 1);
  EXPECT_TRUE(std::isnan(masked_out[0]) && std::isnan(masked_out[1]));
}

// ---------------------------------------------------------------------------
// Scaled, masked rows.

struct MaskCase {
  const char* name;
  std::vector<uint64_t> dims;  // score dims
  std::vector<float> mask;
  std::vector<int64_t> strides;
  bool has_mask;
  float scale;
};

// The reference: scale and mask by full index arithmetic, then the scalar row.
std::vector<float> masked_reference(const std::vector<float>& scores, const MaskCase& c) {
  const uint64_t cols = c.dims.back();
  std::vector<float> y = scores;
  for (size_t idx = 0; idx < y.size(); ++idx) {
    if (!c.has_mask) {
      if (c.scale != 1.0f) y[idx] = y[idx] * c.scale;
      continue;
    }
    int64_t off = 0;
    size_t rest = idx;
    for (size_t a = c.dims.size(); a-- > 0;) {
      off += static_cast<int64_t>(rest % c.dims[a]) * c.strides[a];
      rest /= c.dims[a];
    }
    const float scaled = y[idx] * c.scale;
    y[idx] = scaled + c.mask[static_cast<size_t>(off)];
  }
  for (size_t r = 0; r < y.size() / cols; ++r) softmax_rows_serial_native(std::span(y).subspan(r * cols, cols), cols);
  return y;
}

TEST(ScaleMaskSoftmax, MaskBroadcastsAndGlobalRowIndex) {
  const std::vector<float> per_key = tarnel_test::uniform_f32(300, -2, 2, 1);
  const std::vector<float> full = tarnel_test::uniform_f32(4 * 60 * 300, -2, 2, 2);
  std::vector<float> causal(60 * 300);
  for (size_t q = 0; q < 60; ++q) {
    for (size_t k = 0; k < 300; ++k) causal[q * 300 + k] = k <= q * 5 ? 0.0f : -kInf;
  }
  const std::vector<MaskCase> cases = {
      {"no mask, scale 1", {4, 60, 300}, {}, {0, 0, 0}, false, 1.0f},
      {"no mask, scaled", {4, 60, 300}, {}, {0, 0, 0}, false, 0.125f},
      {"per key, broadcast over rows", {4, 60, 300}, per_key, {0, 0, 1}, true, 0.125f},
      {"causal rows shared by every batch", {4, 60, 300}, causal, {0, 300, 1}, true, 1.0f},
      {"full mask", {4, 60, 300}, full, {60 * 300, 300, 1}, true, 0.5f},
      {"one value per row", {4, 60, 300}, per_key, {60, 1, 0}, true, 2.0f},
      {"strided keys", {2, 3, 100}, per_key, {0, 0, 3}, true, 1.0f},
      {"scalar mask", {}, {0.5f}, {}, true, 0.25f},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> dims = c.dims.empty() ? std::vector<uint64_t>{3, 40, 300} : c.dims;
    const uint64_t cols = dims.back();
    const uint64_t rows = tarnel_test::count_of(dims) / cols;
    const std::vector<float> scores = tarnel_test::uniform_f32(rows * cols, -8, 8, 11);
    MaskCase ref = c;
    if (c.dims.empty()) {  // rank 0: one value for every score
      ref.dims = dims;
      ref.strides = {0, 0, 0};
    }
    const std::vector<float> want = masked_reference(scores, ref);
    std::vector<float> got = scores;
    const SoftmaxMask mask{c.has_mask ? std::optional(std::span<const float>(c.mask)) : std::nullopt, c.strides,
                           c.dims};
    scale_mask_softmax_rows(got, rows, cols, mask, c.scale);
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(want[i])) {
        ASSERT_TRUE(std::isnan(got[i])) << i;
      } else {
        ASSERT_EQ(got[i], want[i]) << i;
      }
    }
  }
}

TEST(ScaleMaskSoftmax, NanScalePartialRowsAndBadOffsets) {
  std::vector<float> s = {1, 2, 3, 4, 5, 6};
  scale_mask_softmax_rows(s, 2, 3, SoftmaxMask{}, kNaN);
  for (float v : s) EXPECT_TRUE(std::isnan(v));

  // A run of 7 scores in rows of 3: the seventh stays as it was.
  std::vector<float> run = {1, 2, 3, 4, 5, 6, 42};
  scale_mask_softmax_serial(run, 0, 3, SoftmaxMask{}, 1.0f);
  EXPECT_EQ(run[6], 42.0f);
  EXPECT_FLOAT_EQ(run[0] + run[1] + run[2], 1.0f);

  const std::vector<float> short_mask = {0, 0};
  const std::vector<int64_t> strides = {0, 1};
  const std::vector<uint64_t> dims = {2, 3};
  std::vector<float> t = {1, 2, 3, 4, 5, 6};
  EXPECT_THROW(scale_mask_softmax_rows(t, 2, 3, SoftmaxMask{short_mask, strides, dims}, 1.0f), tarnel_ir::Fault);
  const std::vector<int64_t> too_few = {1};
  EXPECT_THROW(scale_mask_softmax_rows(t, 2, 3, SoftmaxMask{short_mask, too_few, dims}, 1.0f), tarnel_ir::Fault);
  EXPECT_THROW(scale_mask_softmax_serial(t, 0, 0, SoftmaxMask{}, 1.0f), tarnel_ir::Fault);
  scale_mask_softmax_rows(t, 0, 3, SoftmaxMask{}, 1.0f);  // no rows: nothing happens
}

// The ledger's on/off decision is latched per process, so the recording runs
// in a child with it switched on: one entry per unit of contiguous-row work
// (the serial block, each parallel run, each masked block), none for the
// strided loop.
TEST(SoftmaxLedger, DISABLED_ChildRecordsEveryUnitOfRowWork) {
  task_runtime::testing::ForceSerial serial;
  const std::vector<float> x(3 * 50, 1.0f);
  std::vector<float> y(x.size());
  softmax_slices(x, y, 3, 50, 1);
  softmax_slices(x, y, 3, 10, 5);
  std::vector<float> scores(4 * 3000, 0.5f);
  scale_mask_softmax_rows(scores, 4, 3000, SoftmaxMask{}, 0.5f);  // blocks of 2 rows
  const auto entries = dispatch_ledger::snapshot();
  ASSERT_EQ(entries.size(), 3u);
  const uint64_t sizes[] = {150, 6000, 6000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].family, 5);
    EXPECT_EQ(entries[i].m, sizes[i]);
    EXPECT_EQ(entries[i].n, 1u);
    EXPECT_EQ(entries[i].k, 1u);
    EXPECT_STREQ(entries[i].label, "f32");
  }
}

TEST(SoftmaxLedger, RowWorkRecordsWhenTheLedgerIsOn) {
  auto r = tarnel_test::run_test_in_child("SoftmaxLedger.DISABLED_ChildRecordsEveryUnitOfRowWork",
                                          {{"VORQ_CPU_DISPATCH_LEDGER", "1"}});
  EXPECT_TRUE(r.passed()) << r.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::softmax
