// The vector bodies of the pools' row sweep give the scalar bits: sums over
// runs and maxima over windows of every length around the vector widths, NaNs
// and signed zeros among the inputs, and the last input of a run at the very
// end of its buffer; windows read straight from unpadded rows. Skips where
// the CPU lacks the tier.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/pooling/pool_rows_isa.h"
#include "ep_cpu/kernels/pooling/pooling.h"

namespace pool_rows_test {

namespace pl = tarnel_ep_cpu::kernels::pooling;

TEST(PoolRows, Avx2RunsGiveTheScalarBits) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  using Run = void (*)(float*, const float*, size_t, size_t);
  for (const auto& [vector, scalar] : {std::pair<Run, Run>{&pl::avx2::sum_run, &pl::sum_run_scalar}})
    for (size_t stride : {1, 2})
      for (size_t n = 0; n <= 27; ++n) {
        // Exactly the inputs the run reads, so a read past them is out of bounds.
        std::vector<float> v(n == 0 ? 0 : (n - 1) * stride + 1), w(n);
        for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(float(i) * 1.7f);
        for (size_t i = 0; i < n; ++i) w[i] = std::cos(float(i) * 0.9f);
        if (v.size() > 5) v[3] = std::numeric_limits<float>::quiet_NaN(), v[5] = -0.0f;
        if (n > 4) w[4] = std::numeric_limits<float>::quiet_NaN(), w[2] = 0.0f;
        std::vector<float> want = w, got = w;
        scalar(want.data(), v.data(), stride, n);
        vector(got.data(), v.data(), stride, n);
        for (size_t i = 0; i < n; ++i) {
          if (std::isnan(want[i]) && std::isnan(got[i])) continue;
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
              << "stride " << stride << ", n " << n << ", output " << i;
        }
      }
}

// Planes summed in blocks of sixteen and eight keep each plane's order: plane
// lengths around the column block and every count of planes around both block
// sizes, values whose rounding shows the order, exactly the inputs the sums read.
TEST(PoolRows, Avx2PlaneSumsGiveTheScalarBits) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  for (size_t plane : {0, 1, 5, 8, 13, 125})
    for (size_t n_planes = 0; n_planes <= 33; ++n_planes) {
      std::vector<float> v(plane * n_planes);
      for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 7 == 0 ? 3e7f : 1.0f) * std::sin(float(i) * 1.3f);
      std::vector<float> want(n_planes, 1.0f), got(n_planes, 2.0f);
      pl::sum_planes_scalar(v.data(), plane, n_planes, want.data());
      pl::avx2::sum_planes(v.data(), plane, n_planes, got.data());
      for (size_t p = 0; p < n_planes; ++p)
        EXPECT_EQ(std::bit_cast<uint32_t>(got[p]), std::bit_cast<uint32_t>(want[p]))
            << "plane " << plane << ", planes " << n_planes << ", sum " << p;
    }
}

// Whole windows folded over every run length around both vector widths, with
// NaNs and zeros of both signs among the taps (the first of equal zeros wins),
// -infinity windows, no rows at all, and each run's last tap at the very end of
// its buffer, so a read past it is out of bounds.
using Rows = void (*)(float*, const float* const*, size_t, const size_t*, size_t, size_t);

void expect_scalar_max_rows(Rows body) {
  const size_t offsets[] = {0, 2, 1};
  const float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  for (size_t n_rows : {0, 1, 3})
      for (size_t n = 0; n <= 37; ++n) {
        std::vector<std::vector<float>> rows(n_rows, std::vector<float>(n + 2));
        for (size_t r = 0; r < n_rows; ++r)
          for (size_t i = 0; i < n + 2; ++i) {
            const size_t k = (i * 7 + r * 3) % 11;
            rows[r][i] = k == 0 ? kNan : k == 1 ? 0.0f : k == 2 ? -0.0f : k == 3 ? -kInf : std::sin(float(i + 5 * r));
          }
        std::vector<const float*> pointers;
        for (const auto& row : rows) pointers.push_back(row.data());
        std::vector<float> want(n, 7.0f), got(n, 7.0f);
        pl::max_rows_scalar(want.data(), pointers.data(), n_rows, offsets, 3, n);
        body(got.data(), pointers.data(), n_rows, offsets, 3, n);
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
              << n_rows << " rows, n " << n << ", output " << i;
        }
      }
}

TEST(PoolRows, MaxRowsGiveTheScalarBits) {
  for (const auto& [tier, name, body] : {std::tuple{tarnel_ep_cpu::IsaTier::Avx2, "AVX2", &pl::avx2::max_rows},
                                         std::tuple{tarnel_ep_cpu::IsaTier::Avx512, "AVX-512", &pl::avx512::max_rows}}) {
    SCOPED_TRACE(name);
    if (!tarnel_ep_cpu::has_isa(tier)) GTEST_SKIP() << "the CPU has no " << name;
    expect_scalar_max_rows(body);
  }
}

// Windows read straight from the rows: both column strides, window widths up
// to the widest the body takes, begin pads and columns past the row on either
// side (the outputs whose whole window lies outside are -infinity), runs of
// outputs around a pass's registers, output rows of no, one and several
// input rows (consecutive ones sharing a row), stored apart, NaNs and zeros
// of both signs (the first of equal zeros wins).
TEST(PoolRows, WindowsGiveTheScalarBits) {
  struct Body {
    const char* name;
    tarnel_ep_cpu::IsaTier tier;
    void (*window)(const pl::WindowRows&);
  };
  const Body bodies[] = {{"avx512", tarnel_ep_cpu::IsaTier::Avx512, &pl::avx512::max_window},
                         {"avx2", tarnel_ep_cpu::IsaTier::Avx2, &pl::avx2::max_window}};
  const float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  for (const Body& body : bodies)
    for (size_t sw : {1, 2})
      for (size_t kw : {1, 2, 3, 5, 16, 32})
        for (size_t width : {1, 7, 33, 112, 150})
          for (std::ptrdiff_t first : {0, -1, -3}) {
            if (!tarnel_ep_cpu::has_isa(body.tier) || !pl::window_fits(kw, sw)) continue;
            const size_t height = 5, step = width;
            std::vector<float> plane(height * width);
            for (size_t i = 0; i < plane.size(); ++i) {
              const size_t k = (i * 7 + width) % 13;
              plane[i] = k == 0 ? kNan : k == 1 ? 0.0f : k == 2 ? -0.0f : k == 3 ? -kInf : std::sin(float(i) * 0.37f);
            }
            // Output rows over input rows 0-2, 1-4, none, then 0-2 and 2-4
            // (a strided window's rows, the shared one split once).
            const int64_t row_first[] = {0, int64_t(width), 0, 0, 2 * int64_t(width)};
            const size_t row_count[] = {3, 4, 0, 3, 3};
            // Output rows apart, the values between them left alone.
            const size_t n = (width + sw - 1) / sw + 3, out_rows = std::size(row_count), out_step = n + 5;
            std::vector<float> want(out_rows * out_step, 7.0f), got(out_rows * out_step, 7.0f);
            pl::WindowRows w{want.data(), plane.data(), width, row_first, row_count, step, out_rows, first, kw, sw, n,
                             out_step};
            pl::max_window_scalar(w);
            w.out = got.data();
            body.window(w);
            for (size_t i = 0; i < want.size(); ++i) {
              ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                  << body.name << ", sw " << sw << ", kw " << kw << ", width " << width << ", first " << first << ", output " << i;
            }
          }
}

// A row split into its even and odd columns, every width around the vector
// width, writing nothing past either half.
TEST(PoolRows, Avx2SplitsRowsIntoEvenAndOddColumns) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  for (size_t width = 0; width <= 35; ++width) {
    std::vector<float> row(width);
    for (size_t i = 0; i < width; ++i) row[i] = float(i) + 0.5f;
    std::vector<float> even((width + 1) / 2 + 1, -1.0f), odd(width / 2 + 1, -1.0f);
    pl::avx2::split_pairs(row.data(), width, even.data(), odd.data());
    for (size_t j = 0; j < even.size(); ++j) {
      EXPECT_EQ(even[j], 2 * j < width ? row[2 * j] : -1.0f) << "width " << width << ", even " << j;
    }
    for (size_t j = 0; j < odd.size(); ++j) {
      EXPECT_EQ(odd[j], 2 * j + 1 < width ? row[2 * j + 1] : -1.0f) << "width " << width << ", odd " << j;
    }
  }
}

}  // namespace pool_rows_test
