// f32 widening/narrowing: the 256-bit converters against the scalar rules,
// the dense routines' paths and messages, direct-write eligibility and the
// NumericElem conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "float_bits.h"
#include "test_views.h"

namespace tarnel_ep_cpu::dtype {
namespace {

using tarnel_test::ViewSpec;

using tarnel_test::bits;
using tarnel_test::from_bits;

// Lengths that hit every branch of the loops: the 32-wide and 16-wide passes,
// the 8-lane steps and every scalar remainder.
const std::vector<size_t> kLengths = [] {
  std::vector<size_t> v;
  // The run up to 41 reaches every stage at once: 41 = 32 + 8 + 1, one wide pass, one 8-lane step
  // and one scalar element.
  for (size_t n = 0; n <= 41; ++n) v.push_back(n);
  for (size_t n : {47, 63, 64, 65, 95, 1003}) v.push_back(n);
  return v;
}();

// f32 inputs around every rounding boundary: each f32 exponent/top-mantissa
// combination with a set of low bits covering ties, just-below/above-ties and
// sticky bits for both the f16 (13 dropped bits) and bf16 (16 dropped bits)
// roundings, plus random words.
std::vector<float> narrowing_inputs() {
  // Halfway for f16 is 0x1000 of the 0x2000 that the 13 dropped bits span, and 0x3000 is the same
  // tie with the last kept bit odd, so it must round up instead of down. Halfway for bf16 is
  // 0x8000, whose last kept bit comes from the high word. The neighbours one below and one above
  // each tie show that a single low bit is enough to decide the direction.
  static const uint32_t lows[] = {0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF, 0x2000, 0x3000,
                                  0x7FFF, 0x8000, 0x8001, 0xFFFF};
  std::vector<float> v;
  // 65536 high words times 12 low words, plus the 100000 random words: 886432 floats reserved up
  // front.
  v.reserve((1u << 16) * std::size(lows) + 100000);
  for (uint32_t hi = 0; hi < (1u << 16); ++hi)
    for (uint32_t lo : lows) v.push_back(from_bits((hi << 16) | lo));
  // The fixed seed makes a failure repeatable. Random words also bring in NaNs with arbitrary
  // payloads.
  std::mt19937 rng(1234);
  for (int i = 0; i < 100000; ++i) v.push_back(from_bits(rng()));
  return v;
}

// GTEST_SKIP returns from the function it stands in, so these macros belong in the test body;
// inside a helper they would leave only the helper and the test would go on.
#define REQUIRE_F16C_AVX2() \
  if (!has_isa(IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks F16C+AVX2; vector f16 path not tested"
#define REQUIRE_AVX2() \
  if (!supports(kAvx2)) GTEST_SKIP() << "CPU lacks AVX2; vector bf16 path not tested"

// Every 16-bit pattern widened by the vector path gives the scalar value's bits.
template <class H, class Widen>
void check_widen_every_pattern(Widen widen) {
  // The index doubles as the bit pattern, so 65536 elements cover the whole 16-bit space, NaNs,
  // infinities and subnormals included.
  std::vector<H> src(65536);
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 before reaching 65536 and
  // the loop would not end.
  for (uint32_t i = 0; i < 65536; ++i) src[i] = H::from_bits(static_cast<uint16_t>(i));
  std::vector<float> dst(65536);
  widen(src.data(), src.size(), dst.data());
  // Bits are compared, not floats: a NaN never equals itself, and -0.0f == 0.0f would hide a lost
  // sign. ASSERT leaves at the first mismatch, so a broken converter does not print thousands of
  // lines.
  for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(bits(dst[i]), bits(src[i].to_f32())) << std::hex << i;
}

// The vector path narrows as the scalar rounding does, around every boundary.
template <class H, class Narrow>
void check_narrow_at_boundaries(Narrow narrow) {
  const std::vector<float> src = narrowing_inputs();
  std::vector<H> dst(src.size());
  narrow(src.data(), src.size(), dst.data());
  for (size_t i = 0; i < src.size(); ++i) {
    // The printed value is the f32 input in hex, which is enough to reproduce the failing rounding
    // on its own.
    ASSERT_EQ(dst[i].bits, H::from_f32(src[i]).bits) << std::hex << bits(src[i]);
  }
}

TEST(F16cTest, WidenAndNarrowMatchScalar) {
  REQUIRE_F16C_AVX2();
  check_widen_every_pattern<f16>([](const f16* s, size_t n, float* d) { f16c::widen(s, n, d); });
  check_narrow_at_boundaries<f16>([](const float* s, size_t n, f16* d) { f16c::narrow(s, n, d); });
}

TEST(Bf16xTest, WidenAndNarrowMatchScalar) {
  REQUIRE_AVX2();
  check_widen_every_pattern<bf16>([](const bf16* s, size_t n, float* d) { bf16x::widen_quieting(s, n, d); });
  check_narrow_at_boundaries<bf16>([](const float* s, size_t n, bf16* d) { bf16x::narrow(s, n, d); });
}

// The loop structure (wide passes, 8-lane steps, scalar tail) must neither
// skip nor overrun: every length converts exactly its elements and leaves the
// guard element after them alone.
TEST(BulkConvertTest, EveryLengthConvertsExactlyItsElements) {
  REQUIRE_F16C_AVX2();
  std::mt19937 rng(7);
  for (size_t n : kLengths) {
    // The extra element is the guard's slot. It also means that n = 0 still passes a pointer to
    // real storage.
    std::vector<f16> h(n + 1);
    std::vector<bf16> b(n + 1);
    std::vector<float> f(n + 1);
    for (size_t i = 0; i < n; ++i) {
      h[i] = f16::from_bits(static_cast<uint16_t>(rng()));
      b[i] = bf16::from_bits(static_cast<uint16_t>(rng()));
      f[i] = from_bits(rng());
    }
    // The outputs start out filled with the guard value, so an element the loop skipped keeps
    // -7.0f or 0xABCD and shows up as a mismatch, and a write past the end changes element n.
    std::vector<float> wh(n + 1, -7.0f), wb(n + 1, -7.0f);
    std::vector<f16> nh(n + 1, f16::from_bits(0xABCD));
    std::vector<bf16> nb(n + 1, bf16::from_bits(0xABCD));
    f16c::widen(h.data(), n, wh.data());
    bf16x::widen_quieting(b.data(), n, wb.data());
    f16c::narrow(f.data(), n, nh.data());
    bf16x::narrow(f.data(), n, nb.data());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(wh[i]), bits(h[i].to_f32())) << n << ":" << i;
      ASSERT_EQ(bits(wb[i]), bits(b[i].to_f32())) << n << ":" << i;
      ASSERT_EQ(nh[i].bits, f16::from_f32(f[i]).bits) << n << ":" << i;
      ASSERT_EQ(nb[i].bits, bf16::from_f32(f[i]).bits) << n << ":" << i;
    }
    EXPECT_EQ(wh[n], -7.0f);
    EXPECT_EQ(wb[n], -7.0f);
    EXPECT_EQ(nh[n].bits, 0xABCD);
    EXPECT_EQ(nb[n].bits, 0xABCD);
  }
}

TEST(BulkConvertTest, EdgeValues) {
  REQUIRE_F16C_AVX2();
  struct Narrow { uint32_t f32; uint16_t f16; uint16_t bf16; };
  // Each row gives an f32 with its f16 and bf16 results. 65504 is the largest finite f16; 65520
  // lies halfway to 65536 and the tie goes to infinity. 2^-25 is half the smallest f16 subnormal,
  // so it ties to zero, and one f32 step more gives 0x0001. For bf16, 0x3F808000 ties down to the
  // even 0x3F80 while 0x3F818000 ties up to 0x3F82; f16 keeps both exactly. The largest finite f32
  // overflows in both types, and a signalling NaN comes out quiet.
  const Narrow narrows[] = {
      {bits(65504.0f), 0x7BFF, 0x4780},
      {bits(65520.0f), 0x7C00, 0x4780},
      {bits(std::ldexp(1.0f, -25)), 0x0000, 0x3300},
      {bits(std::ldexp(1.0f, -25)) + 1, 0x0001, 0x3300},
      {0x3F808000u, 0x3C04, 0x3F80},
      {0x3F818000u, 0x3C0C, 0x3F82},
      {0x7F7FFFFFu, 0x7C00, 0x7F80},
      {0x7F800001u, 0x7E00, 0x7FC0},
      {0xFF800000u, 0xFC00, 0xFF80},
  };
  for (const auto& c : narrows) {
    float src[1] = {from_bits(c.f32)};
    f16 h[1];
    bf16 b[1];
    f16c::narrow(src, 1, h);
    bf16x::narrow(src, 1, b);
    EXPECT_EQ(h[0].bits, c.f16) << std::hex << c.f32;
    EXPECT_EQ(b[0].bits, c.bf16) << std::hex << c.f32;
  }
  // Widening shifts the payload up and sets the quiet bit 0x00400000. For f16, 0x7C01 has payload
  // 1, which moves up 13 bits to 0x2000 and gives 0x7FC02000. For bf16, 0x7F81 becomes 0x7F810000
  // and then 0x7FC10000.
  const f16 hs[] = {f16::from_bits(0x7C01), f16::from_bits(0x0001)};
  const bf16 bs[] = {bf16::from_bits(0x7F81), bf16::from_bits(0x7F80)};
  float w[2];
  f16c::widen(hs, 2, w);
  EXPECT_EQ(bits(w[0]), 0x7FC02000u);
  EXPECT_EQ(w[1], std::ldexp(1.0f, -24));
  bf16x::widen_quieting(bs, 2, w);
  EXPECT_EQ(bits(w[0]), 0x7FC10000u);
  // Infinity has the same exponent as a NaN but a zero mantissa, so quieting must leave it alone;
  // setting the bit here would turn it into a NaN.
  EXPECT_EQ(bits(w[1]), 0x7F800000u);
}

// ---------------------------------------------------------------------------

TEST(WidenTest, ContiguousFloat32IsBorrowedStridedIsCopied) {
  float buf[6] = {1, 2, 3, 4, 5, 6};
  ViewSpec dense({2, 3}, buf, DataType::Float32);
  auto d = to_dense_f32_widen("Op", dense.in());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->is_borrowed());
  // Pointer equality is the proof that nothing was copied, so a borrowed result is usable only
  // while buf lives.
  EXPECT_EQ(d->data(), buf);
  EXPECT_EQ(d->size(), 6u);

  // Strides count elements, not bytes. Element (i, j) reads buf[i + 3 * j], so the rows come out
  // as 1 4, 2 5 and 3 6.
  ViewSpec transposed({3, 2}, {1, 3}, buf, DataType::Float32);
  auto t = to_dense_f32_widen("Op", transposed.in());
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->is_borrowed());
  EXPECT_EQ(std::move(*t).into_vec(), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  ViewSpec empty({0, 3}, buf, DataType::Float32);
  auto e = to_dense_f32_widen("Op", empty.in());
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->empty());
}

// Contiguous (vector, when present) and strided (scalar) paths over the same
// values give the same bits for every half type and for f64.
TEST(WidenTest, AllFloatTypesAgreeAcrossPaths) {
  std::mt19937 rng(3);
  // 37 is not a multiple of 8, so a vector pass over the contiguous view must still finish with
  // scalar elements.
  const size_t n = 37;
  // Twice n because the strided view steps by 2 and reads up to index 72.
  std::vector<f16> h(2 * n);
  std::vector<bf16> b(2 * n);
  std::vector<double> d(2 * n);
  for (size_t i = 0; i < 2 * n; ++i) {
    h[i] = f16::from_bits(static_cast<uint16_t>(rng()));
    b[i] = bf16::from_bits(static_cast<uint16_t>(rng()));
    // A 32-bit integer scaled by 2^-60 to 2^19 stays well inside the f32 range, but often has more
    // than 24 significant bits, so the narrowing to f32 really rounds.
    d[i] = std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 60);
  }
  struct Case { const void* data; DataType dt; };
  for (const Case& c : {Case{h.data(), DataType::Float16}, Case{b.data(), DataType::BFloat16},
                        Case{d.data(), DataType::Float64}}) {
    ViewSpec contiguous({n}, c.data, c.dt);
    // Over the same buffer the contiguous view reads elements 0 to 36 and this one reads the even
    // indices 0 to 72, hence the two separate expected values below.
    ViewSpec strided({n}, {2}, c.data, c.dt);
    auto got_c = to_dense_f32_widen("Op", contiguous.in());
    auto got_s = to_dense_f32_widen("Op", strided.in());
    ASSERT_TRUE(got_c.has_value() && got_s.has_value()) << c.dt;
    for (size_t i = 0; i < n; ++i) {
      float want_c, want_s;
      switch (c.dt) {
        case DataType::Float16: want_c = h[i].to_f32(); want_s = h[2 * i].to_f32(); break;
        case DataType::BFloat16: want_c = b[i].to_f32(); want_s = b[2 * i].to_f32(); break;
        default: want_c = static_cast<float>(d[i]); want_s = static_cast<float>(d[2 * i]); break;
      }
      // The random half patterns include NaNs, so this has to be a comparison of bits.
      EXPECT_EQ(bits((*got_c)[i]), bits(want_c)) << c.dt << " " << i;
      EXPECT_EQ(bits((*got_s)[i]), bits(want_s)) << c.dt << " " << i;
    }
  }
}

TEST(WidenTest, UnsupportedTypeIsReportedBeforeValidation) {
  ViewSpec invalid({2}, {}, nullptr, DataType::Int32);  // null and rank mismatch too
  auto r = to_dense_f32_widen("Softmax", invalid.in());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), unsupported_dtype("Softmax", DataType::Int32).message());
  // The empty value list does not match the two output elements either, yet the type error must
  // still win over the count error.
  auto w = write_dense_f32_narrow("Softmax", invalid.out(), {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), unsupported_dtype("Softmax", DataType::Int32).message());

  // With a supported type the same null pointer is now what gets reported, which shows that the
  // earlier result came from the order of the checks.
  ViewSpec null_f32({2}, nullptr, DataType::Float32);
  auto v = to_dense_f32_widen("Softmax", null_f32.in());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "invalid tensor view: data pointer is null");
}

TEST(NarrowTest, WritesEveryFloatTypeOnBothPaths) {
  // Chosen so that the types disagree: 65520 overflows only f16, 0x3F808000 is a tie only for
  // bf16, 0x7F800001 is a signalling NaN, and 1e-30 vanishes to zero in f16 but not in bf16.
  const std::vector<float> vals{1.0f, -2.5f, 65520.0f, from_bits(0x3F808000u), from_bits(0x7F800001u), 1e-30f};
  const size_t n = vals.size();
  for (bool strided : {false, true}) {
    // Filled with a marker and twice as long as needed, so the strided run has gaps in which a
    // stray write can be seen.
    std::vector<f16> h(2 * n, f16::from_bits(0xAAAA));
    std::vector<bf16> b(2 * n, bf16::from_bits(0xAAAA));
    std::vector<double> d(2 * n, -1.0);
    std::vector<float> f(2 * n, -1.0f);
    const uint64_t step = strided ? 2 : 1;
    ViewSpec vh({n}, {step}, h.data(), DataType::Float16), vb({n}, {step}, b.data(), DataType::BFloat16),
        vd({n}, {step}, d.data(), DataType::Float64), vf({n}, {step}, f.data(), DataType::Float32);
    for (const ViewSpec* v : {&vh, &vb, &vd, &vf}) {
      auto r = write_dense_f32_narrow("Op", v->out(), vals);
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(h[i * step].bits, f16::from_f32(vals[i]).bits) << i;
      EXPECT_EQ(b[i * step].bits, bf16::from_f32(vals[i]).bits) << i;
      EXPECT_EQ(std::bit_cast<uint64_t>(d[i * step]), std::bit_cast<uint64_t>(static_cast<double>(vals[i]))) << i;
      // An f32 output takes the values without conversion, so even the signalling NaN must arrive
      // with its bits unchanged.
      EXPECT_EQ(bits(f[i * step]), bits(vals[i])) << i;
    }
    if (strided) {
      // Index 1 is the gap between the first two strided elements and must keep its marker.
      EXPECT_EQ(h[1].bits, 0xAAAA);
      EXPECT_EQ(b[1].bits, 0xAAAA);
    }
  }
}

TEST(NarrowTest, CountMismatchNamesTheOpOnlyOnTheContiguousF32Path) {
  // 24 bytes is enough for every case below: three doubles fill it exactly, and three floats at
  // stride 2 end at index 4.
  float buf[6] = {};
  const float two[] = {1.0f, 2.0f};
  struct Case { std::vector<uint64_t> strides; DataType dt; const char* msg; };
  const Case cases[] = {
      {{1}, DataType::Float32, "kernel execution failed: Relu: output element count 3 does not match produced 2"},
      {{2}, DataType::Float32, "kernel execution failed: output element count 3 does not match produced 2"},
      {{1}, DataType::Float16, "kernel execution failed: output element count 3 does not match produced 2"},
      {{2}, DataType::Float16, "kernel execution failed: output element count 3 does not match produced 2"},
      {{1}, DataType::BFloat16, "kernel execution failed: output element count 3 does not match produced 2"},
      {{1}, DataType::Float64, "kernel execution failed: output element count 3 does not match produced 2"},
  };
  for (const Case& c : cases) {
    ViewSpec v({3}, c.strides, buf, c.dt);
    auto r = write_dense_f32_narrow("Relu", v.out(), two);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.msg) << c.dt;
  }
  // The count is checked before anything is stored, so a refused write leaves the output as it
  // was, not partly filled.
  for (float x : buf) EXPECT_EQ(x, 0.0f);
}

TEST(SliceConvertTest, ConvertsTheShorterLength) {
  std::vector<f16> h(10);
  // The values 0.5 to 9.5 are exact in f16, so the comparisons below need no tolerance.
  for (size_t i = 0; i < h.size(); ++i) h[i] = f16::from_f32(static_cast<float>(i) + 0.5f);
  std::vector<float> f(8, -1.0f);
  widen_f16_slice_into(h, f);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(f[i], static_cast<float>(i) + 0.5f);

  // Here the source is the shorter side: its 10 elements end at index 9, and index 10 keeps its
  // fill.
  std::vector<float> big(12, 3.0f);
  widen_f16_slice_into(h, big);
  EXPECT_EQ(big[9], 9.5f);
  EXPECT_EQ(big[10], 3.0f);

  // Narrowing follows the same rule both ways: three outputs take the first three of eight floats,
  // and ten outputs get eight and keep the last two.
  std::vector<f16> back(3, f16::from_bits(0x1234));
  narrow_f16_slice_into(f, back);
  EXPECT_EQ(back[2].bits, f16::from_f32(2.5f).bits);
  std::vector<f16> longer(10, f16::from_bits(0x1234));
  narrow_f16_slice_into(f, longer);
  EXPECT_EQ(longer[7].bits, f16::from_f32(7.5f).bits);
  EXPECT_EQ(longer[8].bits, 0x1234);
}

TEST(DirectWriteTest, Eligibility) {
  alignas(16) float out_buf[8] = {};
  // The view begins 8 bytes into the buffer, so the ranges below must be built from the address
  // after the offset, not from out_buf.
  const uintptr_t start = reinterpret_cast<uintptr_t>(out_buf) + 8;  // byte_offset 8
  const uintptr_t end = start + 4 * 4;
  ViewSpec out({4}, {1}, out_buf, DataType::Float32, 8);
  ViewSpec strided({4}, {2}, out_buf, DataType::Float32);
  ViewSpec f16_out({4}, out_buf, DataType::Float16);
  // The Cuda and Mlx views use the same host buffer, type and shape, so the device tag alone
  // accounts for their different answers.
  ViewSpec cuda({4}, out_buf, DataType::Float32);
  cuda.device = tarnel_ir::DeviceId{tarnel_ir::DeviceType::Cuda, 0};
  ViewSpec mlx({4}, out_buf, DataType::Float32);
  mlx.device = tarnel_ir::DeviceId{tarnel_ir::DeviceType::Mlx, 0};

  struct Case { const ViewSpec* v; uint64_t count; std::vector<AddressRange> inputs; bool want; const char* what; };
  // Ranges are half-open. An input ending at start shares no byte with the output, while one
  // ending at start + 1 shares the first. The case with two inputs puts a harmless range first, so
  // a check that stopped after one input would fail it.
  const Case cases[] = {
      {&out, 4, {}, true, "no inputs"},
      {&out, 4, {{start - 16, start}}, true, "input ends at the first byte"},
      {&out, 4, {{end, end + 16}}, true, "input starts at the end"},
      {&out, 4, {{start - 16, start + 1}}, false, "input touches the first byte"},
      {&out, 4, {{end - 1, end + 4}}, false, "input touches the last byte"},
      {&out, 4, {{0, 1}, {start + 4, start + 8}}, false, "input inside"},
      {&out, 3, {}, false, "count differs"},
      {&strided, 4, {}, false, "not contiguous"},
      {&f16_out, 4, {}, false, "not Float32"},
      {&cuda, 4, {}, false, "device memory"},
      {&mlx, 4, {}, true, "Mlx memory is host-accessible"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_direct_write_eligible(c.v->out(), c.count, c.inputs), c.want) << c.what;

  // The end of the output saturates instead of wrapping at the top of the
  // address space.
  ViewSpec top({1}, reinterpret_cast<void*>(UINTPTR_MAX - 1), DataType::Float32);
  // Four bytes from UINTPTR_MAX - 1 would wrap to an end of 2. The output would then seem to end
  // before it starts, and the overlap with the high range would be missed.
  const AddressRange low[] = {{0, 16}};
  const AddressRange high[] = {{UINTPTR_MAX - 1, UINTPTR_MAX}};
  EXPECT_TRUE(output_direct_write_eligible(top.out(), 1, low));
  EXPECT_FALSE(output_direct_write_eligible(top.out(), 1, high));
}

TEST(NumericElemTest, Conversions) {
  // Integer targets truncate toward zero and clamp to their range, with NaN giving 0. So 300.7
  // becomes 127 and -1.9 becomes -1, not -2.
  EXPECT_EQ(NumericElem<int8_t>::from_f32_scalar(300.7f), 127);
  EXPECT_EQ(NumericElem<int8_t>::from_f32_scalar(-1.9f), -1);
  EXPECT_EQ(NumericElem<int8_t>::from_f32_scalar(-300.0f), -128);
  EXPECT_EQ(NumericElem<int8_t>::from_f32_scalar(NAN), 0);
  EXPECT_EQ(NumericElem<uint8_t>::from_f32_scalar(-5.0f), 0);
  EXPECT_EQ(NumericElem<int32_t>::from_f32_scalar(3e9f), INT32_MAX);
  EXPECT_EQ(NumericElem<int32_t>::from_f32_scalar(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(NumericElem<int64_t>::from_f32_scalar(INFINITY), INT64_MAX);
  // 2e19 is above the uint64_t maximum of about 1.84e19, so it clamps; a plain cast of such a
  // value would be undefined behaviour.
  EXPECT_EQ(NumericElem<uint64_t>::from_f32_scalar(2e19f), UINT64_MAX);
  EXPECT_EQ(NumericElem<uint64_t>::from_f32_scalar(4096.75f), 4096u);
  EXPECT_EQ(NumericElem<uint16_t>::from_f32_scalar(65535.9f), 65535);

  // The half types round to nearest even instead of truncating, and overflow goes to infinity, not
  // to the largest finite value.
  EXPECT_EQ(NumericElem<f16>::from_f32_scalar(65520.0f).bits, 0x7C00);
  EXPECT_EQ(NumericElem<bf16>::from_acc(from_bits(0x3F818000u)).bits, 0x3F82);
  EXPECT_EQ(bits(NumericElem<f16>::to_acc(f16::from_bits(0x7C01))), 0x7FC02000u);
  EXPECT_EQ(bits(NumericElem<bf16>::to_acc(bf16::from_bits(0x7F81))), 0x7FC10000u);
  // Both half types accumulate in float, so a reduction rounds to 16 bits only when it converts
  // back through from_acc.
  static_assert(std::is_same_v<NumericElem<f16>::Acc, float>);
  static_assert(std::is_same_v<NumericElem<bf16>::Acc, float>);
}

}  // namespace
}  // namespace tarnel_ep_cpu::dtype
