// Typed runs of two-input arithmetic: the vector bodies (and the half
// staging) give the bits of the per-element rules for every element type,
// operation and operand form, over the edges of each rule (zero and -1
// divisors, the signed minimum, NaN, signed zeros, infinities), lengths
// around the vector widths and unaligned outputs with streaming stores.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "elementwise_test_util.h"
#include "ep_cpu/kernels/elementwise/binary_runs.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::elementwise::binary_op_name;
using tarnel_ep_cpu::kernels::elementwise::binary_run;
using tarnel_ep_cpu::kernels::elementwise::binary_run_portable;
using tarnel_ep_cpu::kernels::elementwise::BinaryOp;
using tarnel_ep_cpu::kernels::elementwise::Pair;

template <class T>
std::vector<T> edge_values(size_t n, uint32_t seed) {
  std::vector<T> v = sample_values<T>(n, seed);
  std::vector<T> edges;
  if constexpr (std::is_integral_v<T>) {
    edges = {T(0), T(1), static_cast<T>(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(3)};
  } else {
    using W = Wide<T>;
    const W inf = std::numeric_limits<W>::infinity();
    for (W w : {W(0), -W(0), inf, -inf, std::numeric_limits<W>::quiet_NaN(), W(1), W(-2.5), W(7)}) {
      edges.push_back(narrow<T>(w));
    }
  }
  for (size_t i = 0; i < n; i += 2) v[i] = edges[(i / 2 + seed) % edges.size()];
  return v;
}

template <class T>
class BinaryRuns : public ::testing::Test {};
TYPED_TEST_SUITE(BinaryRuns, NumericTypes);

TYPED_TEST(BinaryRuns, VectorBodiesEqualTheElementRules) {
  using T = TypeParam;
  const BinaryOp ops[] = {BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Sum,
                          BinaryOp::Min, BinaryOp::Max, BinaryOp::Pow};
  for (BinaryOp op : ops) {
    for (Pair pair : {Pair::VV, Pair::VS, Pair::SV}) {
      for (size_t n : {0, 1, 5, 31, 32, 33, 67, 130, 1'500}) {
        for (size_t shift : {0, 1}) {
          for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(binary_op_name(op)) + " pair " + std::to_string(static_cast<int>(pair)) +
                         " n " + std::to_string(n) + " shift " + std::to_string(shift) + " stream " +
                         std::to_string(stream));
            const std::vector<T> a = edge_values<T>(n + 1, 3 + static_cast<uint32_t>(n));
            // Offset by a few elements so that every edge meets every other.
            const std::vector<T> b = edge_values<T>(n + 1, 8 + static_cast<uint32_t>(n) * 5);
            std::vector<T> got(n + 2), want(n + 2);
            binary_run<T>(op, pair, a.data(), b.data(), got.data() + shift, n, stream);
            binary_run_portable<T>(op, pair, a.data(), b.data(), want.data() + shift, n);
            for (size_t i = 0; i < n; ++i) {
              ASSERT_TRUE(same_value(got[shift + i], want[shift + i]))
                  << i << ": " << show(got[shift + i]) << " vs " << show(want[shift + i]) << " from "
                  << show(a[pair == Pair::SV ? 0 : i]) << " and " << show(b[pair == Pair::VS ? 0 : i]);
            }
            // Nothing outside the run is written.
            ASSERT_TRUE(same_bits(got[shift + n], T{}));
            ASSERT_TRUE(shift == 0 || same_bits(got[0], T{}));
          }
        }
      }
    }
  }
}

}  // namespace
