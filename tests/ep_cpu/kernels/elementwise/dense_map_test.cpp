// The flat typed map of the one-input kernels: which view pairs it takes
// straight (the rest go through a copy), and that a long map split over the
// parallel loops gives the bits of one thread, in place and shifted.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "elementwise_test_util.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace dense_map_test {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::elementwise::dense_map_fits;
using tarnel_ep_cpu::kernels::elementwise::map_elements;
using tarnel_ep_cpu::kernels::elementwise::RunCost;

TEST(DenseMap, TakesDenseViewsThatAreApartOrTheSame) {
  std::vector<uint32_t> buf(64);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(buf.data());
  struct Case {
    const char* name;
    ViewSpec x, y;
    bool fits;
  };
  const Case cases[] = {
      {"apart", {{8}, base, DataType::Int32}, {{8}, base + 64, DataType::Int32}, true},
      {"the same memory", {{8}, base, DataType::Int32}, {{8}, base, DataType::Int32}, true},
      {"shifted by one element", {{8}, base, DataType::Int32}, {{8}, base + 4, DataType::Int32}, false},
      {"shifted backwards", {{8}, base + 4, DataType::Int32}, {{8}, base, DataType::Int32}, false},
      // Narrower flags over the same bytes: a range's writes reach the
      // elements another range still reads.
      {"same start, narrower output", {{8}, base, DataType::Float32}, {{8}, base, DataType::Bool}, false},
      {"narrower output apart", {{8}, base, DataType::Float32}, {{8}, base + 32, DataType::Bool}, true},
      {"strided input", {{8}, {2}, base, DataType::Int32}, {{8}, base + 128, DataType::Int32}, false},
      {"transposed output", {{2, 4}, base, DataType::Int32}, {{2, 4}, {1, 2}, base + 64, DataType::Int32}, false},
      {"other element count", {{8}, base, DataType::Int32}, {{7}, base + 64, DataType::Int32}, false},
      {"missing data", {{8}, nullptr, DataType::Int32}, {{8}, base + 64, DataType::Int32}, false},
  };
  for (const Case& c : cases) {
    const uint64_t in_w = tarnel_ir::element_width(c.x.dtype), out_w = tarnel_ir::element_width(c.y.dtype);
    EXPECT_EQ(dense_map_fits(c.x.in(), c.y.out(), in_w, out_w), c.fits) << c.name;
  }
  // Widths that are not the views' own never fit.
  const ViewSpec x({8}, base, DataType::Int32), y({8}, base + 64, DataType::Int32);
  EXPECT_FALSE(dense_map_fits(x.in(), y.out(), 8, 8));
}

// A rule whose result shows both the element and where it came from.
uint64_t rule(uint64_t v) { return v * 3 + (v >> 7); }

// Long enough that the map splits without a host, in every placement of the
// output against the input; each against one thread and the rule itself.
TEST(DenseMap, LongMapsGiveTheBitsOfOneThread) {
  constexpr uint64_t kN = 200'003;
  const std::vector<uint64_t> x = sample_values<uint64_t>(kN, 41);
  std::vector<uint64_t> want(kN);
  for (uint64_t i = 0; i < kN; ++i) want[i] = rule(x[i]);
  enum class Place { Apart, InPlace, ShiftedUp, ShiftedDown, Strided };
  for (Place place : {Place::Apart, Place::InPlace, Place::ShiftedUp, Place::ShiftedDown, Place::Strided}) {
    for (bool serial : {false, true}) {
      std::vector<uint64_t> buf(2 * kN + 2, ~uint64_t{0});
      uint64_t* in = buf.data() + 1;
      std::memcpy(in, x.data(), kN * sizeof(uint64_t));
      uint64_t* out = place == Place::Apart     ? in + kN
                     : place == Place::InPlace ? in
                     : place == Place::ShiftedUp ? in + 1
                     : place == Place::ShiftedDown ? in - 1
                                                   : in + kN;
      if (place == Place::Strided) {
        // Every other element of a buffer of its own, read through strides.
        for (uint64_t i = kN; i-- > 0;) in[i] = ~uint64_t{0};
        for (uint64_t i = 0; i < kN / 2; ++i) in[2 * i] = x[i];
      }
      const uint64_t n = place == Place::Strided ? kN / 2 : kN;
      const ViewSpec xs = place == Place::Strided ? ViewSpec({n}, {2}, in, DataType::Uint64)
                                                  : ViewSpec({n}, in, DataType::Uint64);
      const ViewSpec ys({n}, out, DataType::Uint64);
      std::optional<tarnel_ep_cpu::task_runtime::testing::ForceSerial> force;
      if (serial) force.emplace();
      ASSERT_TRUE(map_elements<uint64_t>(xs.in(), ys.out(), RunCost::Stream, rule));
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], want[i]) << "place " << static_cast<int>(place) << (serial ? " serial" : "") << " at " << i;
      }
    }
  }
}

}  // namespace dense_map_test
