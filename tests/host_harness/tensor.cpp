/*
 * Sizes tensors and compares them, returning an empty string for agreement and a readable report
 * otherwise. `compare_outputs` pairs the tensors by name or position and hands each pair to
 * `compare_tensors`. That checks type and dims, then the storage sizes, and only then reads
 * elements, in a way chosen by `Kind`. The element readers do no bounds checks of their own, so
 * this order has to be kept.
 */
#include "host_harness/tensor.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_host_harness {

using tarnel_ir::cat;

uint64_t Tensor::element_count() const {
  uint64_t n = 1;
  // A negative dim counts as 0, so [2, -1, 3] holds no elements, while empty dims leave the
  // scalar's 1. The product can wrap; `checked_element_count` is the variant that detects this.
  for (int64_t d : dims) n *= d < 0 ? 0 : static_cast<uint64_t>(d);
  return n;
}

std::optional<uint64_t> Tensor::checked_element_count() const {
  uint64_t n = 1;
  // The running product is tested at each step, so [2^40, 2^40, 0] gives none although its full
  // product is 0.
  for (int64_t d : dims)
    if (d < 0 || __builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) return std::nullopt;
  uint64_t bytes = 0;
  // Undefined and String have no fixed element width; 1 reduces the byte test to the count itself.
  const uint64_t width = dtype == DataType::Undefined || dtype == DataType::String ? 1 : tarnel_ir::element_width(dtype);
  // The byte size is computed only for its overflow: 2^61 Float64 elements fit as a count, but at
  // 8 bytes each they need 2^64.
  if (__builtin_mul_overflow(n, width, &bytes)) return std::nullopt;
  return n;
}

uint64_t Tensor::expected_byte_count() const {
  if (dtype == DataType::Undefined) return 0;
  return tarnel_ir::storage_bytes(dtype, element_count());
}

Tensor Tensor::of_strings(std::string name, std::vector<int64_t> dims, std::vector<std::string> values) {
  Tensor t;
  t.name = std::move(name);
  t.dtype = DataType::String;
  t.dims = std::move(dims);
  t.strings = std::move(values);
  return t;
}

void Tensor::check_value_type(DataType want, size_t width) const {
  if (dtype != want) tarnel_ir::fault(cat("Tensor::values: ", describe(*this), " read as ", want));
  // A trailing partial element would otherwise be dropped silently by the division in `values`.
  if (bytes.size() % width)
    tarnel_ir::fault(cat("Tensor::values: ", describe(*this), " has a partial element"));
}

std::string describe(const Tensor& t) {
  std::ostringstream os;
  if (!t.name.empty()) os << t.name << ": ";
  os << t.dtype << tarnel_ir::list_text(t.dims);
  return os.str();
}

namespace {

// How elements are compared: Real and Complex within the tolerance, Exact by their bytes, the
// packed kinds after unpacking, String by text.
enum class Kind { Real, Complex, Exact, Packed4, Packed2, String };

Kind kind_of(DataType dt) {
  switch (dt) {
    case DataType::Float32:
    case DataType::Float64:
    case DataType::Float16:
    case DataType::BFloat16: return Kind::Real;
    case DataType::Complex64:
    case DataType::Complex128: return Kind::Complex;
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Float4E2M1: return Kind::Packed4;
    case DataType::Uint2:
    case DataType::Int2: return Kind::Packed2;
    case DataType::String: return Kind::String;
    // A type not listed above lands here and is compared bit for bit, without tolerance.
    default: return Kind::Exact;
  }
}

template <class T>
T load(const uint8_t* p) {
  T v;
  // Copied because the byte storage promises no alignment for T.
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// One real component of element i (complex types have two per element).
double real_at(const Tensor& t, uint64_t i) {
  const uint8_t* b = t.bytes.data();
  switch (t.dtype) {
    case DataType::Float32:
    // For complex types `i` counts components: the imaginary part of element 3 is component 7, at
    // byte 28 of a Complex64 tensor.
    case DataType::Complex64: return load<float>(b + 4 * i);
    case DataType::Float64:
    case DataType::Complex128: return load<double>(b + 8 * i);
    case DataType::Float16: return tarnel_ir::f16_bits_to_f32(load<uint16_t>(b + 2 * i));
    case DataType::BFloat16: return tarnel_ir::bf16_bits_to_f32(load<uint16_t>(b + 2 * i));
    default: return 0;
  }
}

bool close(double a, double e, Tolerance tol) {
  if (std::isnan(a) || std::isnan(e)) return std::isnan(a) && std::isnan(e);
  // Infinities must be settled before the subtraction: an infinite expected value would make the
  // allowance infinite and accept every finite number.
  if (std::isinf(a) || std::isinf(e)) return a == e;
  // With the default tolerance an expected 100 allows 1e-5 + 1e-5 * 100 = 0.00101. The allowance
  // scales with the expected value, so swapping the arguments can change the answer.
  return std::fabs(a - e) <= tol.abs + tol.rel * std::fabs(e);
}

// Integer value of a fixed-width exact element, for messages and comparison.
std::string exact_text(const Tensor& t, uint64_t i) {
  const uint8_t* b = t.bytes.data();
  switch (t.dtype) {
    case DataType::Int8: return std::to_string(static_cast<int8_t>(b[i]));
    case DataType::Uint8: return std::to_string(b[i]);
    case DataType::Int16: return std::to_string(load<int16_t>(b + 2 * i));
    case DataType::Int32: return std::to_string(load<int32_t>(b + 4 * i));
    case DataType::Int64: return std::to_string(load<int64_t>(b + 8 * i));
    case DataType::Uint16: return std::to_string(load<uint16_t>(b + 2 * i));
    case DataType::Uint32: return std::to_string(load<uint32_t>(b + 4 * i));
    case DataType::Uint64: return std::to_string(load<uint64_t>(b + 8 * i));
    case DataType::Bool: return b[i] ? "true" : "false";
    default: {
      uint64_t w = tarnel_ir::element_width(t.dtype);
      std::ostringstream os;
      os << "0x" << std::hex;
      // Goes from the last byte to the first, so little-endian storage reads as a number: bytes 34
      // 12 print as 0x1234. Splitting into nibbles keeps leading zeros.
      for (uint64_t k = w; k-- > 0;) os << (b[i * w + k] >> 4) << (b[i * w + k] & 15);
      return os.str();
    }
  }
}

unsigned packed_at(const Tensor& t, uint64_t i, unsigned bits) {
  unsigned per_byte = 8 / bits;
  // Low bits come first: 4-bit element 3 is the high half of byte 1, and 2-bit element 5 is at
  // shift 2 of byte 1. The result is unsigned, so an Int4 of -1 shows as 15.
  unsigned shift = static_cast<unsigned>(i % per_byte) * bits;
  return (t.bytes[i / per_byte] >> shift) & ((1u << bits) - 1);
}

struct Diffs {
  uint64_t count = 0;
  std::ostringstream first;
  void add(uint64_t index, const std::string& got, const std::string& want) {
    // Only the first five differences are spelled out, but all are counted.
    if (count < 5) first << "\n    [" << index << "] got " << got << ", expected " << want;
    ++count;
  }
};

std::string num_text(double v) {
  std::ostringstream os;
  // Nine significant digits are enough to tell any two different 32-bit floats apart.
  os.precision(9);
  os << v;
  return os.str();
}

}  // namespace

std::string compare_tensors(const Tensor& actual, const Tensor& expected, Tolerance tol) {
  if (actual.dtype != expected.dtype || actual.dims != expected.dims)
    return cat("got ", describe(actual), ", expected ", describe(expected));
  const uint64_t n = expected.element_count();
  Kind kind = kind_of(expected.dtype);
  if (kind == Kind::String) {
    if (actual.strings.size() != n || expected.strings.size() != n)
      return cat("string tensor holds ", actual.strings.size(), " and ", expected.strings.size(),
                 " strings for ", n, " elements");
  } else {
    // Equal dims do not guarantee equal storage, so both buffers are measured before the loops
    // index them.
    uint64_t want = expected.expected_byte_count();
    if (actual.bytes.size() != want || expected.bytes.size() != want)
      return cat("storage of ", actual.bytes.size(), " and ", expected.bytes.size(), " bytes for ",
                 describe(expected), " (", want, " expected)");
  }

  Diffs diffs;
  switch (kind) {
    case Kind::Real:
    case Kind::Complex: {
      uint64_t components = kind == Kind::Complex ? 2 * n : n;
      for (uint64_t i = 0; i < components; ++i) {
        double a = real_at(actual, i), e = real_at(expected, i);
        // Real and imaginary parts are judged separately; halving the index reports components 6
        // and 7 both as element 3.
        if (!close(a, e, tol)) diffs.add(kind == Kind::Complex ? i / 2 : i, num_text(a), num_text(e));
      }
      break;
    }
    case Kind::Exact: {
      uint64_t w = tarnel_ir::element_width(expected.dtype);
      for (uint64_t i = 0; i < n; ++i) {
        if (std::memcmp(actual.bytes.data() + i * w, expected.bytes.data() + i * w, w) != 0)
          diffs.add(i, exact_text(actual, i), exact_text(expected, i));
      }
      break;
    }
    case Kind::Packed4:
    case Kind::Packed2: {
      unsigned bits = kind == Kind::Packed4 ? 4 : 2;
      for (uint64_t i = 0; i < n; ++i) {
        unsigned a = packed_at(actual, i, bits), e = packed_at(expected, i, bits);
        if (a != e) diffs.add(i, std::to_string(a), std::to_string(e));
      }
      break;
    }
    case Kind::String:
      for (uint64_t i = 0; i < n; ++i) {
        if (actual.strings[i] != expected.strings[i])
          diffs.add(i, tarnel_ir::debug_quote(actual.strings[i]),
                    tarnel_ir::debug_quote(expected.strings[i]));
      }
      break;
  }
  if (diffs.count == 0) return {};
  return cat(diffs.count, " of ", n, " elements of ", describe(expected), " differ (abs ", tol.abs, ", rel ",
             tol.rel, "):", diffs.first.str());
}

std::string compare_outputs(std::span<const Tensor> actual, std::span<const Tensor> expected, Tolerance tol) {
  std::ostringstream out;
  // A single unnamed expected tensor switches the whole set to positions. So does an empty
  // expected set, where the count check then reports any outputs received.
  bool by_name = !expected.empty();
  for (const Tensor& e : expected) by_name = by_name && !e.name.empty();
  if (by_name) {
    std::map<std::string, const Tensor*> got;
    // If two actual tensors share a name, the later one is compared.
    for (const Tensor& a : actual) got[a.name] = &a;
    for (const Tensor& e : expected) {
      auto it = got.find(e.name);
      if (it == got.end()) {
        out << "output " << e.name << " is missing\n";
        continue;
      }
      std::string d = compare_tensors(*it->second, e, tol);
      if (!d.empty()) out << "output " << e.name << ": " << d << "\n";
    }
  } else {
    if (actual.size() != expected.size())
      out << "got " << actual.size() << " outputs, expected " << expected.size() << "\n";
    // After a count mismatch the common leading outputs are still compared, so the report shows
    // both problems.
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
      std::string d = compare_tensors(actual[i], expected[i], tol);
      if (!d.empty()) out << "output #" << i << ": " << d << "\n";
    }
  }
  return out.str();
}

}  // namespace tarnel_host_harness
