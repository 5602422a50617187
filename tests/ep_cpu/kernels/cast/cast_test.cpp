// Cast and CastLike: every pair of the thirteen lane types over edge values
// (NaN, infinities, limits, subnormals, ties, values that two roundings would
// get wrong), on the dense route and the strided route, against an oracle in
// extended precision that rounds each value once; the vector half-precision
// pairs bit for bit against the staging loop over every 16-bit pattern, and
// the other vector pairs over long runs of mixed values; the error texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/cast/cast.h"
#include "ep_cpu/kernels/cast/cast_isa.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::cast::CastKernel;
using tarnel_ep_cpu::kernels::cast::CastLikeKernel;
using tarnel_ir::DataType;

// Serves as both the source and the target list, so the pair test runs 13 x 13 conversions.
const std::vector<DataType> kLanes = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64,
                                      DataType::Int8,    DataType::Int16,   DataType::Int32,    DataType::Int64,
                                      DataType::Uint8,   DataType::Uint16,  DataType::Uint32,   DataType::Uint64,
                                      DataType::Bool};

bool is_float(DataType t) {
  return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16 || t == DataType::Float64;
}

// A source element as the oracle sees it: an exact number (integer or
// extended float) or NaN.
struct Exact {
  bool nan = false;
  bool integer = false;
  __int128 i = 0;
  // An x87 long double has a 64-bit significand, so a 64-bit integer fits without rounding and the
  // one rounding happens at the conversion to the target.
  long double v = 0;  // also the value of an integer
};

// Value of a finite Float16 pattern. Exponent 0 is subnormal, m * 2^-24; otherwise the hidden bit
// adds 1024, so 0x3C00 (e 15, m 0) is 1024 * 2^-10 = 1. Patterns with exponent 31 are infinities
// and NaNs, and callers must sort them out first.
long double f16_value(uint16_t h) {
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const long double mag = e == 0 ? std::ldexp(static_cast<long double>(m), -24)
                                 : std::ldexp(static_cast<long double>(1024 + m), e - 25);
  return (h & 0x8000) ? -mag : mag;
}

// Reads one element from raw bytes through memcpy, so p needs no alignment. Types outside the
// thirteen lanes come back as a plain zero that is neither integer nor NaN.
Exact decode(DataType t, const uint8_t* p) {
  Exact x;
  auto as_int = [&](__int128 v) {
    x.integer = true;
    x.i = v;
    x.v = static_cast<long double>(v);
  };
  auto as_float = [&](long double v, bool nan) {
    x.nan = nan;
    x.v = v;
  };
  uint16_t h;
  switch (t) {
    case DataType::Float32: { float f; std::memcpy(&f, p, 4); as_float(f, std::isnan(f)); break; }
    case DataType::Float64: { double d; std::memcpy(&d, p, 8); as_float(d, std::isnan(d)); break; }
    case DataType::Float16:
      std::memcpy(&h, p, 2);
      // An exponent of all ones is infinity when the mantissa is 0 and NaN otherwise. For a NaN
      // only the flag counts; the 0 stored as its value is a filler.
      if ((h & 0x7C00) == 0x7C00) {
        as_float((h & 0x3FF) ? 0 : ((h & 0x8000) ? -INFINITY : INFINITY), (h & 0x3FF) != 0);
      } else {
        as_float(f16_value(h), false);
      }
      break;
    case DataType::BFloat16: {
      std::memcpy(&h, p, 2);
      // A BFloat16 is the upper half of a Float32, so shifting it up by 16 gives its exact value,
      // subnormals and infinities included.
      const float f = std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
      as_float(f, std::isnan(f));
      break;
    }
    case DataType::Int8: as_int(*reinterpret_cast<const int8_t*>(p)); break;
    case DataType::Uint8: as_int(*p); break;
    // Any nonzero byte is true and counts as 1, so a Bool byte of 255 converts to 1 and not to
    // 255.
    case DataType::Bool: as_int(*p != 0); break;
    case DataType::Int16: { int16_t v; std::memcpy(&v, p, 2); as_int(v); break; }
    case DataType::Uint16: { uint16_t v; std::memcpy(&v, p, 2); as_int(v); break; }
    case DataType::Int32: { int32_t v; std::memcpy(&v, p, 4); as_int(v); break; }
    case DataType::Uint32: { uint32_t v; std::memcpy(&v, p, 4); as_int(v); break; }
    case DataType::Int64: { int64_t v; std::memcpy(&v, p, 8); as_int(v); break; }
    case DataType::Uint64: { uint64_t v; std::memcpy(&v, p, 8); as_int(v); break; }
    default: break;
  }
  return x;
}

// The finite values of a 16-bit format, by magnitude, with the infinity as
// the next value after the largest (its pattern is even, as ties want).
struct HalfTable {
  // Patterns of positive values grow with their magnitude, so filling the list in pattern order
  // leaves it sorted, as the binary search in round needs.
  std::vector<std::pair<long double, uint16_t>> by_magnitude;
  explicit HalfTable(bool bf16) {
    for (uint32_t b = 0; b < 0x8000; ++b) {
      const bool special = bf16 ? (b >= 0x7F80) : (b >= 0x7C00);
      if (special) continue;
      const long double v = bf16 ? std::bit_cast<float>(b << 16) : f16_value(static_cast<uint16_t>(b));
      by_magnitude.push_back({v, static_cast<uint16_t>(b)});
    }
    // Puts infinity one step above the largest finite value. For Float16 that is 65504 + 32 =
    // 65536, so the midpoint is 65520: 65519 rounds to 0x7BFF, and 65520 is a tie that goes to
    // 0x7C00.
    const long double top = by_magnitude.back().first;
    const long double ulp = top - by_magnitude[by_magnitude.size() - 2].first;
    by_magnitude.push_back({top + ulp, static_cast<uint16_t>(bf16 ? 0x7F80 : 0x7C00)});
  }
  // Nearest pattern, ties to the even pattern; beyond the infinity, infinity.
  uint16_t round(long double v) const {
    // Takes the sign bit instead of comparing with 0, so that -0.0 and small negative values that
    // round to zero keep their sign. A NaN must not get here; expect returns before calling round.
    const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    const long double a = std::fabs(v);
    // Finds the first entry not below a. The comparison looks at magnitudes only, so the pattern
    // in the search key has no effect.
    auto hi = std::lower_bound(by_magnitude.begin(), by_magnitude.end(), std::make_pair(a, uint16_t{0}),
                               [](const auto& x, const auto& y) { return x.first < y.first; });
    if (hi == by_magnitude.end()) return sign | by_magnitude.back().second;
    // An exact hit needs no rounding. The begin test keeps hi - 1 inside the list, whose first
    // entry is 0.
    if (hi->first == a || hi == by_magnitude.begin()) return sign | hi->second;
    auto lo = hi - 1;
    const long double dl = a - lo->first, dh = hi->first - a;
    if (dl < dh) return sign | lo->second;
    if (dh < dl) return sign | hi->second;
    // Neighbours have consecutive patterns, so exactly one of them is even. 1 + 2^-11 lies halfway
    // between 0x3C00 and 0x3C01 and goes to 0x3C00.
    return sign | ((lo->second & 1) == 0 ? lo->second : hi->second);
  }
};

// The expected integer for any source. An integer source keeps its low bits (70000 to int16_t is
// 70000 - 65536 = 4464), a NaN gives 0, and other floats are truncated toward zero and clamped to
// the range of I.
template <class I>
I int_of(const Exact& x) {
  if (x.integer) return static_cast<I>(static_cast<std::make_unsigned_t<I>>(static_cast<uint64_t>(x.i)));
  if (x.nan) return 0;
  const long double t = std::trunc(x.v);
  // Both clamps come before the final cast, because converting an out-of-range float to an integer
  // is undefined in C++. For unsigned types the lower limit is 0, so -3.5 gives 0.
  if (t <= static_cast<long double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (t >= static_cast<long double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

// The expected element bytes; NaN results come back as an empty list.
std::vector<uint8_t> expect(DataType to, const Exact& x) {
  // Built on the first call and then kept, since each table holds more than 30000 entries and
  // expect runs once per element.
  static const HalfTable f16_table(false), bf16_table(true);
  auto bytes = [](auto v) {
    std::vector<uint8_t> b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return b;
  };
  // A NaN has many valid patterns, so the caller only asks for some NaN. NaN to an integer or Bool
  // does have a fixed result and goes on to the switch.
  if (x.nan && is_float(to)) return {};
  switch (to) {
    case DataType::Float32: return bytes(static_cast<float>(x.v));
    case DataType::Float64: return bytes(static_cast<double>(x.v));
    case DataType::Float16: return bytes(f16_table.round(x.v));
    case DataType::BFloat16: return bytes(bf16_table.round(x.v));
    // Tests the value itself rather than its truncated integer, so 0.5 is true; -0.0 is false and
    // NaN is true.
    case DataType::Bool: return {static_cast<uint8_t>(x.nan || x.v != 0)};
    case DataType::Int8: return bytes(int_of<int8_t>(x));
    case DataType::Uint8: return bytes(int_of<uint8_t>(x));
    case DataType::Int16: return bytes(int_of<int16_t>(x));
    case DataType::Uint16: return bytes(int_of<uint16_t>(x));
    case DataType::Int32: return bytes(int_of<int32_t>(x));
    case DataType::Uint32: return bytes(int_of<uint32_t>(x));
    case DataType::Int64: return bytes(int_of<int64_t>(x));
    case DataType::Uint64: return bytes(int_of<uint64_t>(x));
    default: return {};
  }
}

bool is_nan_bytes(DataType t, const uint8_t* p) {
  const Exact x = decode(t, p);
  return is_float(t) && x.nan;
}

// Appends the object bytes of v. Passing a NaN as an unsigned bit pattern keeps it signalling,
// which a trip through a float conversion might not.
template <class T>
void add(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof(T));
}

// Edge values of each source type, as element bytes.
std::vector<uint8_t> edges(DataType t) {
  // Each value is first rounded to the source type, so the finest ones keep their point only in
  // Float64: 1 + 2^-11 + 2^-40 lies just above a Float16 midpoint as a double, but as a float it
  // becomes the midpoint itself.
  const long double ldbl[] = {
      0.0L, -0.0L, 1, -1, 0.5L, 1.5L, 2.5L, -2.5L, 127.9L, 300, -128.5L, -0.7L, 255.9L, -3.5L, 65504, 65519,
      65520, 65536, 1e10L, 3.4e38L, 2147483648.0L, 4294967296.0L, 9223372036854775808.0L,
      18446744073709551616.0L, -9223372036854775808.0L, 1e19L, 1e300L, -1e300L, 65519.99L,
      1.0L + std::ldexp(1.0L, -11), 1.0L + 3 * std::ldexp(1.0L, -12), 1.0L + std::ldexp(1.0L, -11) + std::ldexp(1.0L, -40),
      1.0L + std::ldexp(1.0L, -8) + std::ldexp(1.0L, -40), 1.0L + std::ldexp(1.0L, -24) + std::ldexp(1.0L, -60),
      std::ldexp(1.0L, -24), std::ldexp(1.0L, -25), 3 * std::ldexp(1.0L, -26), std::ldexp(1.0L, -149),
      std::ldexp(1.0L, -126), std::ldexp(1.0L, -1074), 16777217, 18014399583223809.0L /* 2^54 + 2^30 + 1 */,
  };
  // Written at the width of the source type by keeping the low bytes, so 256 becomes 0 in Int8 and
  // -1 becomes the maximum of an unsigned type.
  const __int128 ints[] = {0, 1, -1, 2, 127, 128, -128, -129, 255, 256, 65535, 65536, 65537, -32769, 16777217,
                           2147483647, -2147483648LL, 4294967295LL, 4294967296LL, (__int128{1} << 53) + 1,
                           (__int128{1} << 54) + (__int128{1} << 30) + 1, -((__int128{1} << 54) + (__int128{1} << 30) + 1),
                           INT64_MAX, INT64_MIN, static_cast<__int128>(UINT64_MAX), 65520, 65519};
  std::vector<uint8_t> out;
  const float f_inf = INFINITY;
  switch (t) {
    case DataType::Float32:
      for (long double v : ldbl) add(out, static_cast<float>(v));
      for (float v : {f_inf, -f_inf, std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                      std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()}) {
        add(out, v);
      }
      // Two quiet NaNs, one of them negative, and two signalling ones, whose top mantissa bit is
      // clear.
      for (uint32_t bits : {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7FA00000u}) add(out, bits);
      break;
    case DataType::Float64:
      for (long double v : ldbl) add(out, static_cast<double>(v));
      for (double v : {double(INFINITY), -double(INFINITY), std::numeric_limits<double>::max(), 65520.0, 65519.0}) {
        add(out, v);
      }
      for (uint64_t bits : {0x7FF8000000000000ull, 0xFFF0000000000001ull, 0x7FF4000000000000ull}) add(out, bits);
      break;
    case DataType::Float16:
      for (uint16_t b : {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0x3C01, 0xBC00, 0x3800, 0x3E00,
                         0x4100, 0x57F0, 0x5BFF, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFE01, 0x5800})
        add(out, b);
      break;
    case DataType::BFloat16:
      for (uint16_t b : {0x0000, 0x8000, 0x0001, 0x8001, 0x007F, 0x0080, 0x3F80, 0x3F81, 0xBF80, 0x3F00, 0x3FC0,
                         0x4B00, 0x4F00, 0x5F00, 0x5F80, 0xDF00, 0x477F, 0x4780, 0x7F7F, 0xFF7F, 0x7F80, 0xFF80,
                         0x7FC0, 0x7F81, 0xFFC1})
        add(out, b);
      break;
    case DataType::Bool:
      // The bytes 2 and 255 are there to check that the result is normalised to 1 and not copied.
      for (uint8_t b : {0, 1, 2, 255}) out.push_back(b);
      break;
    default: {
      const uint64_t w = tarnel_ir::element_width(t);
      for (__int128 v : ints) {
        const uint64_t low = static_cast<uint64_t>(v);
        // Low byte first, the layout in which decode reads the element back on a little-endian
        // machine.
        for (uint64_t k = 0; k < w; ++k) out.push_back(static_cast<uint8_t>(low >> (8 * k)));
      }
    }
  }
  return out;
}

// Runs Cast over the source bytes on the dense route and on a strided copy
// (the general route); both outputs, element bytes in order.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> cast_both_routes(DataType from, DataType to,
                                                                       const std::vector<uint8_t>& src) {
  const uint64_t sw = tarnel_ir::element_width(from), dw = tarnel_ir::element_width(to);
  const uint64_t n = src.size() / sw;
  // The kernel takes its target as the numeric value of the DataType, which is why other tests can
  // write CastKernel(1) for Float32.
  const CastKernel k(static_cast<uint8_t>(to));
  const HostTensor dense_in(from, {n}, src);
  // The 0xA5 fill makes an element that was never written stand out against its expected value.
  HostTensor dense_out = HostTensor::filled(to, {n}, 0xA5);
  EXPECT_EQ(run_kernel(k, {&dense_in}, {&dense_out}), "ok");
  // Every other element of a buffer twice as long.
  std::vector<uint8_t> spread(2 * src.size(), 0x5A);
  // The gaps keep the 0x5A filler, so code that ignored the stride would convert filler and differ
  // from the dense result.
  for (uint64_t i = 0; i < n; ++i) std::memcpy(&spread[2 * i * sw], &src[i * sw], sw);
  HostTensor strided_in(from, {n}, spread);
  // Strides count elements, not bytes: 2 skips one element of width sw each time.
  strided_in.spec.strides = {2};
  HostTensor strided_out = HostTensor::filled(to, {n}, 0xA5);
  EXPECT_EQ(run_kernel(k, {&strided_in}, {&strided_out}), "ok");
  (void)dw;
  return {dense_out.bytes, strided_out.bytes};
}

TEST(Cast, EveryPairOfLanesOnEdgeValues) {
  for (DataType from : kLanes) {
    const std::vector<uint8_t> src = edges(from);
    const uint64_t sw = tarnel_ir::element_width(from);
    for (DataType to : kLanes) {
      const uint64_t dw = tarnel_ir::element_width(to);
      const auto [dense, strided] = cast_both_routes(from, to, src);
      // With the two routes equal byte for byte, checking the dense output against the oracle
      // below covers the strided one too. It also makes both agree on NaN payloads, which the
      // oracle leaves open.
      EXPECT_EQ(dense, strided) << from << " -> " << to;
      for (uint64_t i = 0; i < src.size() / sw; ++i) {
        const Exact x = decode(from, &src[i * sw]);
        const std::vector<uint8_t> want = expect(to, x);
        const uint8_t* got = &dense[i * dw];
        if (want.empty()) {
          EXPECT_TRUE(is_nan_bytes(to, got)) << from << " -> " << to << " element " << i;
          continue;
        }
        EXPECT_EQ(std::memcmp(got, want.data(), dw), 0)
            << from << " -> " << to << " element " << i << " (" << static_cast<double>(x.v) << ")";
      }
    }
  }
}

// Values whose conversion names the rule it checks.
TEST(Cast, SpotValues) {
  // Passes the bytes of v as a single element, so the C++ type of v must have the width of the
  // source type. Only the dense result is returned; cast_both_routes is not asked to compare the
  // two.
  auto one = [](DataType from, DataType to, auto v) {
    std::vector<uint8_t> src(sizeof(v));
    std::memcpy(src.data(), &v, sizeof(v));
    return cast_both_routes(from, to, src).first;
  };
  auto f32 = [](const std::vector<uint8_t>& b) { return std::bit_cast<float>(*reinterpret_cast<const uint32_t*>(b.data())); };
  auto u16 = [](const std::vector<uint8_t>& b) { return *reinterpret_cast<const uint16_t*>(b.data()); };
  // Rounded once: through f64 the value would become a tie and go down to 2^54.
  EXPECT_EQ(f32(one(DataType::Int64, DataType::Float32, int64_t{(1LL << 54) + (1LL << 30) + 1})),
            std::ldexp(1.0f, 54) + std::ldexp(1.0f, 31));
  EXPECT_EQ(f32(one(DataType::Uint64, DataType::Float32, uint64_t{(1ULL << 54) + (1ULL << 30) + 1})),
            std::ldexp(1.0f, 54) + std::ldexp(1.0f, 31));
  // Float64 to Float16 straight: through f32 the value would tie and go down to 1.
  EXPECT_EQ(u16(one(DataType::Float64, DataType::Float16, 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40))), 0x3C01);
  EXPECT_EQ(u16(one(DataType::Float64, DataType::BFloat16, 1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40))), 0x3F81);
  EXPECT_EQ(u16(one(DataType::Float64, DataType::Float16, 65520.0)), 0x7C00);
  EXPECT_EQ(u16(one(DataType::Float64, DataType::Float16, 65519.0)), 0x7BFF);
  EXPECT_TRUE(std::isinf(f32(one(DataType::Float64, DataType::Float32, 1e300))));
  // 1e19 is above INT64_MAX, about 9.22e18, and saturates. It still fits Uint64, so the next check
  // fails if the value goes through a signed 64-bit integer.
  EXPECT_EQ(one(DataType::Float64, DataType::Int64, 1e19), (one(DataType::Int64, DataType::Int64, INT64_MAX)));
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(one(DataType::Float64, DataType::Uint64, 1e19).data()),
            10000000000000000000ULL);
  EXPECT_EQ(one(DataType::Bool, DataType::Bool, uint8_t{2}), std::vector<uint8_t>{1});
  // A same-type cast still converts: a signalling NaN comes out quiet.
  const auto q = one(DataType::Float32, DataType::Float32, 0x7F800001u);
  // The mask covers the exponent and the top mantissa bit, the one that marks a quiet NaN; the
  // rest of the payload is left open.
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(q.data()) & 0x7FC00000u, 0x7FC00000u);
  // 0xFE00 is sign, exponent and quiet bit of a Float16, so the sign of the NaN has to survive the
  // narrowing as well.
  EXPECT_EQ(u16(one(DataType::Float32, DataType::Float16, 0xFF800001u)) & 0xFE00, 0xFE00);
}

// Mostly ordinary values (small integers, floats of moderate size) with a
// random bit pattern now and then and the edge values spliced in at a few
// places, so that whole vector blocks, blocks a vector loop refuses and the
// tails all occur.
std::vector<uint8_t> mixed(DataType t, size_t n, std::mt19937& rng) {
  const uint64_t w = tarnel_ir::element_width(t);
  std::vector<uint8_t> out(n * w);
  std::uniform_int_distribution<int32_t> small(-100000, 100000);
  // Reaches beyond the Int32 limits of about 2.147e9 on both sides, so Float32 to Int32 meets
  // values in range and values that must saturate; for Int64 all of them are in range.
  std::uniform_real_distribution<double> moderate(-3e9, 3e9);
  for (size_t i = 0; i < n; ++i) {
    uint64_t bits = (uint64_t{rng()} << 32) | rng();
    // About one element in sixteen keeps its random bits, which for floats can be a NaN, an
    // infinity or a huge value.
    if (rng() % 16 != 0) {
      if (t == DataType::Float32) bits = std::bit_cast<uint32_t>(static_cast<float>(moderate(rng)));
      else if (t == DataType::Float64) bits = std::bit_cast<uint64_t>(moderate(rng));
      else if (t == DataType::Bool) bits = rng() % 3;
      else bits = static_cast<uint64_t>(static_cast<int64_t>(small(rng)));
    }
    // Copies the low w bytes, so on a little-endian machine narrow types take the low part of the
    // value.
    std::memcpy(&out[i * w], &bits, w);
  }
  const std::vector<uint8_t> e = edges(t);
  // Splices the edges in at the start, at a third and flush with the end. This needs n / 3 plus
  // the edge count to stay within n: Float32 has 52 edges, and for n = 77 the middle copy ends at
  // 25 + 52 = 77. Adding a Float32 edge therefore means raising the shortest length used below.
  for (size_t at : {size_t{0}, n / 3, n - e.size() / w}) std::memcpy(&out[at * w], e.data(), e.size());
  return out;
}

// The vector pairs give the staging loop's bits, NaN payloads included.
TEST(Cast, VectorPairsMatchTheStagingLoop) {
  std::vector<uint8_t> all16(2 * 65536);
  for (uint32_t b = 0; b < 65536; ++b) std::memcpy(&all16[2 * b], &b, 2);
  std::mt19937 rng(7);
  // 100003 leaves a remainder of 3 for blocks of 8 or 16 elements, so the tail is exercised after
  // the vector loop.
  std::vector<uint8_t> f32s(4 * 100003);
  for (size_t i = 0; i < f32s.size(); i += 4) {
    const uint32_t r = rng();
    std::memcpy(&f32s[i], &r, 4);
  }
  struct Pair {
    DataType from, to;
    const std::vector<uint8_t>* src;
  };
  for (const Pair& p : {Pair{DataType::Float16, DataType::Float32, &all16}, Pair{DataType::BFloat16, DataType::Float32, &all16},
                        Pair{DataType::Float32, DataType::Float16, &f32s},
                        Pair{DataType::Float32, DataType::BFloat16, &f32s}}) {
    // The strided copy cannot take the dense vector path, so it serves as the reference here, and
    // equal bytes mean equal NaN payloads.
    const auto [dense, strided] = cast_both_routes(p.from, p.to, *p.src);
    EXPECT_EQ(dense, strided) << p.from << " -> " << p.to;
  }
  using enum DataType;
  const std::pair<DataType, DataType> pairs[] = {{Float64, Float32}, {Float32, Float64}, {Bool, Float32},
                                                 {Int32, Int64},     {Int64, Int32},     {Int32, Float32},
                                                 {Float32, Int32},   {Int64, Float32},   {Float32, Int64}};
  for (const auto& [from, to] : pairs) {
    // The long run is largely ordinary values with odd ones scattered in, while the short one is
    // dense with edge values and ends in a tail.
    for (size_t n : {size_t{100003}, size_t{77}}) {
      const auto [dense, strided] = cast_both_routes(from, to, mixed(from, n, rng));
      EXPECT_EQ(dense, strided) << from << " -> " << to << " over " << n;
    }
  }
}

// The half pairs of each tier, cached and streamed (the route of outputs too
// large for the caches), against the lane loop over every 16-bit pattern and
// random f32 bits; a line the stores skipped keeps its 0xAB filler.
TEST(Cast, HalfPairsOfEachTierStreamedOrNot) {
  namespace cast = tarnel_ep_cpu::kernels::cast;
  using Convert = size_t (*)(cast::VectorPair, const void*, void*, size_t, bool);
  struct Tier {
    const char* name;
    tarnel_ep_cpu::IsaTier tier;
    Convert convert;
  };
  const Tier tiers[] = {{"avx2", tarnel_ep_cpu::IsaTier::Avx2, cast::avx2::convert},
                        {"avx512", tarnel_ep_cpu::IsaTier::Avx512, cast::avx512::convert}};
  std::vector<uint8_t> all16(2 * 65536);
  for (uint32_t b = 0; b < 65536; ++b) std::memcpy(&all16[2 * b], &b, 2);
  std::mt19937 rng(11);
  std::vector<uint8_t> f32s(4 * 65536);
  for (size_t i = 0; i < f32s.size(); i += 4) {
    const uint32_t r = rng();
    std::memcpy(&f32s[i], &r, 4);
  }
  struct Pair {
    cast::VectorPair pair;
    DataType from, to;
    const std::vector<uint8_t>* src;
  };
  const Pair pairs[] = {{cast::VectorPair::F16ToF32, DataType::Float16, DataType::Float32, &all16},
                        {cast::VectorPair::F32ToF16, DataType::Float32, DataType::Float16, &f32s}};
  // A multiple of the vector widths, so the convert functions are expected to take the whole run
  // and return n, with no tail left to the caller.
  const size_t n = 65536;
  // Room for a 64-byte boundary at the start of the output.
  std::vector<uint8_t> out(4 * n + 64), want(4 * n);
  for (const Tier& t : tiers) {
    // The converters are called directly, past any choice of tier by the kernel, so this check has
    // to keep instructions the CPU lacks from running.
    if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::isa_tier_features(t.tier))) continue;
    for (const Pair& p : pairs) {
      const size_t dw = tarnel_ir::element_width(p.to);
      cast::convert_run(p.from, p.to, p.src->data(), want.data(), n);
      for (bool stream : {false, true}) {
        SCOPED_TRACE(testing::Message() << t.name << " " << p.from << " -> " << p.to << (stream ? " streamed" : ""));
        // Refilled before each run, since correct bytes left by the previous run would hide a
        // skipped store.
        std::fill(out.begin(), out.end(), uint8_t{0xAB});
        // Moves up to the next 64-byte boundary, as x86 streaming stores need aligned addresses: a
        // remainder of 16 adds 48, and the outer modulo turns a shift of 64 into 0 when the buffer
        // is already aligned.
        uint8_t* d = out.data() + (64 - reinterpret_cast<uintptr_t>(out.data()) % 64) % 64;
        ASSERT_EQ(t.convert(p.pair, p.src->data(), d, n, stream), n);
        EXPECT_EQ(std::memcmp(d, want.data(), n * dw), 0);
      }
    }
  }
}

TEST(Cast, RoutesEmptyAndSharedBuffers) {
  // Empty contiguous tensors succeed whatever the types.
  const HostTensor empty = HostTensor::filled(DataType::Complex64, {0, 3});
  HostTensor empty_out = HostTensor::filled(DataType::Float32, {0, 3});
  EXPECT_EQ(run_kernel(CastKernel(1), {&empty}, {&empty_out}), "ok");
  // Output over the input's own bytes: general route, same values.
  HostTensor shared = HostTensor::of<int32_t>({4}, {1, -2, 300, 70000});
  HostTensor alias = shared;
  // The copy brought its own bytes; pointing the spec at those of shared makes the two overlap.
  // Int16 results land at offset 2i and Int32 inputs sit at 4i, so going forward one element at a
  // time overwrites no input that is still unread.
  alias.spec.data = shared.bytes.data();
  alias.spec.dtype = DataType::Int16;
  ASSERT_EQ(run_kernel(CastKernel(5), {&shared}, {&alias}), "ok");
  int16_t got[4];
  // The results are in the first 8 bytes of shared, not in the vector that alias owns. 70000 wraps
  // to 4464.
  std::memcpy(got, shared.bytes.data(), 8);
  EXPECT_EQ(std::vector<int16_t>(got, got + 4), (std::vector<int16_t>{1, -2, 300, 4464}));
  // A transposed Float16 input equals its contiguous copy.
  HostTensor t = HostTensor::of<uint16_t>({2, 3}, {0x3C00, 0x4400, 0x4000, 0x4500, 0x4200, 0x4600}, DataType::Float16);
  // Element (r, c) is at r + 2c, so row 0 reads positions 0, 2 and 4 (1, 2, 3) and row 1 reads 1,
  // 3 and 5 (4, 5, 6).
  t.spec.strides = {1, 2};
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 3});
  ASSERT_EQ(run_kernel(CastKernel(1), {&t}, {&out}), "ok");
  EXPECT_EQ(out.values<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(Cast, ErrorTexts) {
  const HostTensor f = HostTensor::filled(DataType::Float32, {2});
  HostTensor i = HostTensor::filled(DataType::Int32, {2});
  HostTensor c64 = HostTensor::filled(DataType::Complex64, {2});
  const HostTensor c_in = HostTensor::filled(DataType::Complex64, {2});
  HostTensor s = HostTensor::filled(DataType::String, {2});
  HostTensor f3 = HostTensor::filled(DataType::Float32, {3});
  const std::string string_text =
      ": string conversion (from Float32 to String) is unsupported on the CPU execution provider. WHY: ep-cpu stores "
      "string tensors out-of-band and Cast here operates on fixed-width numeric bytes, so a string source or target "
      "has no raw layout to read or write. HOW: keep Cast between numeric/bool dtypes on ep-cpu, or perform string "
      "(de)serialization outside the graph before running it on this provider.";
  // Holds the kernel by reference and the tensors by pointer, so the objects declared around the
  // list must outlive it.
  struct Case {
    const tarnel_ep_api::Kernel& k;
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string text;
  };
  // 255 stands for a missing target, while 8 and 14 are String and Complex64, which are real types
  // that Cast has no lane for.
  const CastKernel to_i32(6), no_target(255), to_string(8), to_c64(14), to_f32(1);
  const CastLikeKernel like;
  // The two f3 rows pair 2 input elements with 3 output elements and still expect the source type
  // error, so that check comes before any on the lengths. CastLike takes only the type from its
  // second input and reports a bad source under the name Cast, but a String there fails earlier,
  // when the view is made.
  const std::vector<Case> cases = {
      {to_i32, {&f, &f}, {&i}, exec_error("Cast: expected 1..=1 inputs, got 2")},
      {to_i32, {&f}, {}, exec_error("Cast: expected at least 1 output(s), got 0")},
      {no_target, {&f}, {&i}, exec_error("Cast: missing or unsupported `to` attribute")},
      {to_string, {&f}, {&s}, exec_error("Cast" + string_text)},
      {to_i32, {&f}, {&c64}, exec_error("Cast: output dtype Complex64 does not match target dtype Int32")},
      {to_c64, {&f}, {&c64}, exec_error("Cast: unsupported target dtype Complex64")},
      {to_f32, {&c_in}, {&f3}, exec_error("Cast: unsupported source dtype Complex64")},
      {to_i32, {&f}, {&i}, "ok"},
      {like, {&f}, {&i}, exec_error("CastLike: expected 2..=2 inputs, got 1")},
      {like, {&f, &i}, {&i}, "ok"},
      {like, {&f, &s}, {&s}, view_error("String dtype has no fixed-width raw layout")},
      {like, {&c_in, &f}, {&f3}, exec_error("Cast: unsupported source dtype Complex64")},
  };
  for (const Case& c : cases) EXPECT_EQ(run_kernel(c.k, c.in, c.out), c.text);
  tarnel_ir::Node node("Cast", {}, {});
  // An unsupported target does not stop the factory: create still returns a kernel, and the error
  // appears only when it runs, with the same text as for the 255 kernel.
  node.attributes.insert_or_assign("to", tarnel_ir::Attribute::Int(27));
  auto k = tarnel_ep_cpu::kernels::cast::CastFactory().create(node, {});
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(run_kernel(**k, {&f}, {&i}), exec_error("Cast: missing or unsupported `to` attribute"));
}

}  // namespace
