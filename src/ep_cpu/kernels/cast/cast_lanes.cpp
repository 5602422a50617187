// The thirteen lanes: decoding into Num and encoding from it, one tight loop
// per lane chosen once per run, and the rounding that takes every value to a
// floating target in one step.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/cast/cast.h"
#include "ep_cpu/kernels/cast/cast_isa.h"
#include "ir/fault.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::cast {

namespace {

constexpr uint64_t kFloat = 0, kSigned = 1, kUnsigned = 2;

Num from_f64(double d) { return {kFloat, std::bit_cast<uint64_t>(d)}; }
Num from_i64(int64_t s) { return {kSigned, static_cast<uint64_t>(s)}; }
Num from_u64(uint64_t u) { return {kUnsigned, u}; }
double f64_of(const Num& n) { return std::bit_cast<double>(n.word); }
int64_t i64_of(const Num& n) { return static_cast<int64_t>(n.word); }

// The f32 nearest to d in the direction of zero, with its last bit set when
// d is not exact there (rounding to odd). Rounding that f32 once more to a
// format at least two bits narrower gives the same result as rounding d to
// that format directly, so f64 reaches Float16 and BFloat16 in one rounding.
float f32_round_to_odd(double d) {
  const float f = static_cast<float>(d);
  if (std::isnan(d) || static_cast<double>(f) == d) return f;
  uint32_t b = std::bit_cast<uint32_t>(f);
  if (std::fabs(static_cast<double>(f)) > std::fabs(d)) --b;  // sign-magnitude: one step toward zero
  return std::bit_cast<float>(b | 1u);
}

// |v| rounded to `bits` significant bits, nearest with ties to even, as an
// exact double (bits <= 53).
double round_magnitude(uint64_t m, int bits) {
  if (m == 0) return 0.0;
  const int width = 64 - std::countl_zero(m);
  if (width <= bits) return static_cast<double>(m);
  const int shift = width - bits;
  uint64_t keep = m >> shift;
  const uint64_t rest = m & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (keep & 1))) ++keep;
  return std::ldexp(static_cast<double>(keep), shift);
}

// A Num as a double that the half formats (`bits` significant bits) hold
// after one rounding: floats rounded to odd in f32, integers rounded here.
float half_ready(const Num& n, int bits) {
  switch (n.tag) {
    case kFloat: return f32_round_to_odd(f64_of(n));
    case kSigned: {
      const int64_t s = i64_of(n);
      const uint64_t m = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
      const double r = round_magnitude(m, bits);
      return static_cast<float>(s < 0 ? -r : r);
    }
    default: return static_cast<float>(round_magnitude(n.word, bits));
  }
}

template <class I>
I int_from_float(double f) {
  if (std::isnan(f)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // max + 1 is a power of two and exact; the max itself may not be.
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (f <= lo) return std::numeric_limits<I>::min();
  if (f >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(f);
}

template <class I>
I encode_int(const Num& n) {
  if (n.tag == kFloat) return int_from_float<I>(f64_of(n));
  return static_cast<I>(static_cast<std::make_unsigned_t<I>>(n.word));  // low bits: two's-complement wrap
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// One lane: its storage type and the two halves of every conversion.
template <DataType D>
struct Lane;

template <class Int>
struct IntLane {
  using Storage = Int;
  static Num decode(Int v) {
    if constexpr (std::is_same_v<Int, uint64_t>) {
      return from_u64(v);
    } else {
      return from_i64(static_cast<int64_t>(v));
    }
  }
  static Int encode(const Num& n) { return encode_int<Int>(n); }
};
template <> struct Lane<DataType::Int8> : IntLane<int8_t> {};
template <> struct Lane<DataType::Uint8> : IntLane<uint8_t> {};
template <> struct Lane<DataType::Int16> : IntLane<int16_t> {};
template <> struct Lane<DataType::Uint16> : IntLane<uint16_t> {};
template <> struct Lane<DataType::Int32> : IntLane<int32_t> {};
template <> struct Lane<DataType::Uint32> : IntLane<uint32_t> {};
template <> struct Lane<DataType::Int64> : IntLane<int64_t> {};
template <> struct Lane<DataType::Uint64> : IntLane<uint64_t> {};

template <>
struct Lane<DataType::Bool> {
  using Storage = uint8_t;
  static Num decode(uint8_t v) { return from_i64(v != 0); }
  static uint8_t encode(const Num& n) {
    if (n.tag == kFloat) return f64_of(n) != 0.0;  // NaN gives 1, -0.0 gives 0
    return n.word != 0;
  }
};

template <>
struct Lane<DataType::Float32> {
  using Storage = float;
  // A NaN is quieted here, not left to the widening: once decode and encode
  // are inlined into each other the compiler may drop the f32 -> f64 -> f32
  // round trip, and with it the quieting the hardware conversion does.
  static Num decode(float v) {
    if (v != v) v = std::bit_cast<float>(std::bit_cast<uint32_t>(v) | 0x00400000u);
    return from_f64(v);
  }
  // One rounding from each kind: the conversions of f64, i64 and u64 to f32
  // round to nearest even directly.
  static float encode(const Num& n) {
    if (n.tag == kFloat) return static_cast<float>(f64_of(n));
    if (n.tag == kSigned) return static_cast<float>(i64_of(n));
    return static_cast<float>(n.word);
  }
};

template <>
struct Lane<DataType::Float64> {
  using Storage = uint64_t;  // the bits, so a NaN keeps its pattern
  static Num decode(uint64_t v) { return Num{kFloat, v}; }
  static uint64_t encode(const Num& n) {
    if (n.tag == kFloat) return n.word;
    if (n.tag == kSigned) return std::bit_cast<uint64_t>(static_cast<double>(i64_of(n)));
    return std::bit_cast<uint64_t>(static_cast<double>(n.word));
  }
};

template <>
struct Lane<DataType::Float16> {
  using Storage = uint16_t;
  static Num decode(uint16_t v) { return from_f64(tarnel_ir::f16_bits_to_f32(v)); }
  static uint16_t encode(const Num& n) { return tarnel_ir::f32_to_f16_bits(half_ready(n, 11)); }
};

template <>
struct Lane<DataType::BFloat16> {
  using Storage = uint16_t;
  static Num decode(uint16_t v) { return from_f64(tarnel_ir::bf16_bits_to_f32(v)); }
  static uint16_t encode(const Num& n) { return tarnel_ir::f32_to_bf16_bits(half_ready(n, 8)); }
};

// f.template operator()<D>() for the lane of dt; false for a type without one.
template <class F>
bool with_lane(DataType dt, F&& f) {
  switch (dt) {
    case DataType::Float32: f.template operator()<DataType::Float32>(); return true;
    case DataType::Uint8: f.template operator()<DataType::Uint8>(); return true;
    case DataType::Int8: f.template operator()<DataType::Int8>(); return true;
    case DataType::Uint16: f.template operator()<DataType::Uint16>(); return true;
    case DataType::Int16: f.template operator()<DataType::Int16>(); return true;
    case DataType::Int32: f.template operator()<DataType::Int32>(); return true;
    case DataType::Int64: f.template operator()<DataType::Int64>(); return true;
    case DataType::Bool: f.template operator()<DataType::Bool>(); return true;
    case DataType::Float16: f.template operator()<DataType::Float16>(); return true;
    case DataType::Float64: f.template operator()<DataType::Float64>(); return true;
    case DataType::Uint32: f.template operator()<DataType::Uint32>(); return true;
    case DataType::Uint64: f.template operator()<DataType::Uint64>(); return true;
    case DataType::BFloat16: f.template operator()<DataType::BFloat16>(); return true;
    default: return false;
  }
}

}  // namespace

bool is_lane(DataType dt) {
  return with_lane(dt, []<DataType>() {});
}

void decode_run(DataType dt, const uint8_t* src, Num* out, size_t count) {
  const bool lane = with_lane(dt, [&]<DataType D>() {
    using S = typename Lane<D>::Storage;
    for (size_t i = 0; i < count; ++i) out[i] = Lane<D>::decode(load<S>(src + i * sizeof(S)));
  });
  if (!lane) tarnel_ir::fault("source lane eligibility is checked before the staging loop");
}

void encode_run(DataType dt, const Num* in, uint8_t* dst, size_t count) {
  const bool lane = with_lane(dt, [&]<DataType D>() {
    using S = typename Lane<D>::Storage;
    for (size_t i = 0; i < count; ++i) store<S>(dst + i * sizeof(S), Lane<D>::encode(in[i]));
  });
  if (!lane) tarnel_ir::fault("target lane eligibility is checked before the staging loop");
}

void convert_run(DataType src_type, DataType dst_type, const uint8_t* src, uint8_t* dst, size_t count) {
  const bool lanes = with_lane(src_type, [&]<DataType S>() {
    with_lane(dst_type, [&]<DataType D>() {
      using SS = typename Lane<S>::Storage;
      using DS = typename Lane<D>::Storage;
      for (size_t i = 0; i < count; ++i) {
        store<DS>(dst + i * sizeof(DS), Lane<D>::encode(Lane<S>::decode(load<SS>(src + i * sizeof(SS)))));
      }
    });
  });
  if (!lanes) tarnel_ir::fault("source lane eligibility is checked before the staging loop");
}

namespace {

// The pair's code when a vector loop takes it.
std::optional<VectorPair> vector_pair(DataType from, DataType to) {
  using enum DataType;
  struct Entry {
    DataType from, to;
    VectorPair pair;
  };
  static constexpr Entry kPairs[] = {
      {Float64, Float32, VectorPair::F64ToF32}, {Float32, Float64, VectorPair::F32ToF64},
      {Bool, Float32, VectorPair::BoolToF32},   {Int32, Int64, VectorPair::I32ToI64},
      {Int64, Int32, VectorPair::I64ToI32},     {Int32, Float32, VectorPair::I32ToF32},
      {Float32, Int32, VectorPair::F32ToI32},   {Int64, Float32, VectorPair::I64ToF32},
      {Float32, Int64, VectorPair::F32ToI64},   {Float32, Float16, VectorPair::F32ToF16},
      {Float16, Float32, VectorPair::F16ToF32},
  };
  for (const Entry& e : kPairs) {
    if (e.from == from && e.to == to) return e.pair;
  }
  return std::nullopt;
}

}  // namespace

bool cast_contiguous_simd(DataType src_type, DataType dst_type, const void* src, void* dst, size_t count,
                          bool stream) {
  const std::optional<VectorPair> pair = vector_pair(src_type, dst_type);
  size_t (*convert)(VectorPair, const void*, void*, size_t, bool) = nullptr;
  if (pair && has_isa(IsaTier::Avx512)) {
    convert = avx512::convert;
  } else if (pair && has_isa(IsaTier::Avx2)) {
    convert = avx2::convert;
  }
  if (convert) {
    const size_t sw = tarnel_ir::element_width(src_type), dw = tarnel_ir::element_width(dst_type);
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    // The vector loop stops at a block it does not take and before the tail;
    // the lane loop converts those, a few blocks at a time.
    constexpr size_t kLaneStep = 64;
    for (size_t i = 0; i < count;) {
      i += convert(*pair, s + i * sw, d + i * dw, count - i, stream);
      const size_t k = std::min(kLaneStep, count - i);
      convert_run(src_type, dst_type, s + i * sw, d + i * dw, k);
      i += k;
    }
    return true;
  }
  using tarnel_ir::bf16;
  if (src_type == DataType::BFloat16 && dst_type == DataType::Float32 && has_isa(IsaTier::Avx2)) {
    dtype::bf16x::widen_quieting(static_cast<const bf16*>(src), count, static_cast<float*>(dst));
    return true;
  }
  if (src_type == DataType::Float32 && dst_type == DataType::BFloat16 && has_isa(IsaTier::Avx2)) {
    dtype::bf16x::narrow(static_cast<const float*>(src), count, static_cast<bf16*>(dst));
    return true;
  }
  return false;
}

}  // namespace tarnel_ep_cpu::kernels::cast
