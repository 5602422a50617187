/*
 * Turns serialized ONNX tensors and NumPy arrays into `Tensor` values. Each format has a
 * path-based reader that loads the whole file through `read_file_bytes` and hands the bytes to an
 * in-memory parser, which can also be called directly. Both parsers first decode the description
 * (element type, dims), then check the element count, and only then fill `strings` for string
 * tensors or `bytes` for the rest. A parser returns a tensor only when the stored data matches its
 * shape; otherwise it returns a `HostError` describing the mismatch.
 */
#include "host_harness/tensor_files.h"

#include "host_harness/proto_wire.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_host_harness {

using tarnel_ir::cat;

HostResult<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(HostError::harness("read_file_bytes", cat("cannot open ", path.string())));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(HostError::harness("read_file_bytes", cat("cannot read ", path.string())));
  return bytes;
}

namespace {

using namespace proto_wire;

// Appends the sizeof(T) bytes of `v` as they lie in memory, so the argument's type selects the
// element width: a float adds four bytes, and a value cast to uint16_t adds two.
template <class T>
void append_le(std::vector<uint8_t>& bytes, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  bytes.insert(bytes.end(), b, b + sizeof(T));
}

}  // namespace

// Works in two passes. The loop only collects fields, because a protobuf message may carry them in
// any order: raw_data can arrive before the data_type that tells how to read it. Everything that
// relates one field to another is checked after the loop.
HostResult<Tensor> parse_tensor_proto(std::span<const uint8_t> bytes) {
  auto fail = [](std::string msg) {
    return std::unexpected(HostError::harness("parse_tensor_proto", std::move(msg)));
  };
  Tensor t;
  int64_t data_type = 0;
  int64_t data_location = 0;
  // A view into `bytes`, copied only at the end. The optional tells an absent raw_data from one
  // that is present but empty.
  std::optional<std::span<const uint8_t>> raw;
  std::vector<float> float_data;
  std::vector<int32_t> int32_data;
  std::vector<int64_t> int64_data;
  std::vector<double> double_data;
  std::vector<uint64_t> uint64_data;
  bool has_segment = false;

  WireReader r(bytes);
  while (!r.done()) {
    uint64_t key = 0;
    if (!r.varint(key)) return fail("truncated field key");
    // The low three bits of a key are the wire type and the rest is the field number. Key 0x4A is
    // 74, so the field is 74 >> 3 = 9 and the wire type is 74 & 7 = 2, a length-delimited
    // raw_data.
    const uint32_t field = static_cast<uint32_t>(key >> 3);
    const uint32_t wire = static_cast<uint32_t>(key & 7);
    bool ok = true;
    // A scalar field's value, read by the case that wants it.
    uint64_t v = 0;
    std::span<const uint8_t> s;
    // The wire type is tested first, so a field with the wrong encoding reads nothing and turns
    // `ok` false instead of being decoded as something else.
    auto varint = [&] { return wire == kVarint && r.varint(v); };
    auto delimited = [&] { return wire == kLengthDelimited && r.length_delimited(s); };
    switch (field) {
      case 1: ok = read_repeated<int64_t>(r, wire, kVarint, t.dims); break;
      case 2:
        ok = varint();
        data_type = static_cast<int32_t>(v);
        break;
      // The segment still has to be skipped so that the reader lands on the next key. It is
      // refused after the loop, so a malformed field later in the message is reported first.
      case 3:
        has_segment = true;
        ok = r.skip(wire);
        break;
      case 4: ok = read_repeated<float>(r, wire, kFixed32, float_data); break;
      case 5: ok = read_repeated<int32_t>(r, wire, kVarint, int32_data); break;
      // string_data is a repeated field with one string per occurrence, hence the append. For
      // `name` and raw_data a later occurrence replaces the earlier one.
      case 6:
        ok = delimited();
        t.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
        break;
      case 7: ok = read_repeated<int64_t>(r, wire, kVarint, int64_data); break;
      case 8:
        ok = delimited();
        t.name.assign(reinterpret_cast<const char*>(s.data()), s.size());
        break;
      case 9:
        ok = delimited();
        raw = s;
        break;
      case 10: ok = read_repeated<double>(r, wire, kFixed64, double_data); break;
      case 11: ok = read_repeated<uint64_t>(r, wire, kVarint, uint64_data); break;
      case 14:
        ok = varint();
        data_location = static_cast<int64_t>(v);
        break;
      default: ok = r.skip(wire); break;  // doc_string, external_data, metadata, unknown
    }
    // One check serves all cases. After a failed read a case may already have stored an empty
    // value in `t`, which does no harm because `t` is dropped here.
    if (!ok) return fail(cat("malformed field ", field, " (wire type ", wire, ")"));
  }

  // These refusals wait for the end of the loop so that the message can use `t.name`, whichever
  // position the name had.
  if (has_segment) return fail("segmented tensors are not supported");
  if (data_location == 1) return fail(cat("tensor ", t.name, " keeps its data in an external file"));
  auto dtype = tarnel_ir::dtype_from_onnx(data_type);
  if (!dtype || *dtype == DataType::Undefined) return fail(cat("unsupported data_type ", data_type));
  t.dtype = *dtype;
  // Negative extents are refused before the element count is taken, so the count is formed from
  // nonnegative numbers only.
  for (int64_t d : t.dims)
    if (d < 0) return fail(cat("negative dimension in ", describe(t)));
  const auto counted = t.checked_element_count();
  if (!counted) return fail(cat(describe(t), " has more elements than memory can hold"));
  const uint64_t n = *counted;

  // Strings have no fixed width, so they are checked by count and return early, past the byte-size
  // check below. Dims {2, 3} need exactly six strings.
  if (t.dtype == DataType::String) {
    if (raw) return fail("a string tensor cannot use raw_data");
    if (t.strings.size() != n) return fail(cat(describe(t), " holds ", t.strings.size(), " strings"));
    return t;
  }
  if (!t.strings.empty()) return fail(cat(describe(t), " carries string_data"));

  // raw_data takes precedence: when it is present, even empty, the typed number fields are
  // ignored.
  if (raw) {
    t.bytes.assign(raw->begin(), raw->end());
  } else {
    // ONNX stores several element types in one typed field, so the element type decides which list
    // is read. Values left in a list that does not belong to the type are not used, and the size
    // check below then reports the shortfall.
    switch (t.dtype) {
      // A complex element is two consecutive entries, real then imaginary, so copying the entries
      // in order already gives the right layout.
      case DataType::Float32:
      case DataType::Complex64:
        for (float v : float_data) append_le(t.bytes, v);
        break;
      case DataType::Float64:
      case DataType::Complex128:
        for (double v : double_data) append_le(t.bytes, v);
        break;
      case DataType::Int32:
        for (int32_t v : int32_data) append_le(t.bytes, v);
        break;
      // Each int32 carries one 16-bit pattern in its low half. The cast keeps just that half and
      // suits signed values as well: an int16 of -2 arrives as 0xFFFFFFFE and is stored as 0xFFFE.
      case DataType::Int16:
      case DataType::Uint16:
      case DataType::Float16:
      case DataType::BFloat16:
        for (int32_t v : int32_data) append_le(t.bytes, static_cast<uint16_t>(v));
        break;
      case DataType::Int64:
        for (int64_t v : int64_data) append_le(t.bytes, v);
        break;
      case DataType::Uint32:
        for (uint64_t v : uint64_data) append_le(t.bytes, static_cast<uint32_t>(v));
        break;
      case DataType::Uint64:
        for (uint64_t v : uint64_data) append_le(t.bytes, v);
        break;
      default:
        // Byte-sized types (int8, uint8, bool, the float8 family) take one
        // int32 per element; the packed sub-byte types one int32 per byte of
        // packed storage.
        for (int32_t v : int32_data) t.bytes.push_back(static_cast<uint8_t>(v));
        break;
    }
  }
  // Covers raw and typed data alike. A Float32 tensor with dims {2, 3} needs 24 bytes, so five
  // entries in float_data (20 bytes) end here.
  if (t.bytes.size() != t.expected_byte_count())
    return fail(
        cat(describe(t), " holds ", t.bytes.size(), " bytes of data, expected ", t.expected_byte_count()));
  return t;
}

// A failed read returns from the TARNEL_TRY line with its own message, which already names the
// path. Parse errors know nothing of the file, so their context is replaced with one that does.
HostResult<Tensor> read_tensor_proto(const std::filesystem::path& path) {
  auto bytes = TARNEL_TRY(read_file_bytes(path));
  auto t = parse_tensor_proto(bytes);
  if (!t) t.error().context = cat("read_tensor_proto(", path.string(), ")");
  return t;
}

// ---------------------------------------------------------------------------
// .npy

namespace {

// The three entries of the header dict. An empty `shape` is what `()` gives, a zero-dimensional
// array.
struct NpyHeader {
  std::string descr;
  bool fortran_order = false;
  std::vector<int64_t> shape;
};

// Moves the caller's cursor in place and may leave it at the end of the text, so callers test `i`
// against the size before reading a character.
void skip_space(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
}

// Parses the Python literal dict of the header:
// {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
std::optional<NpyHeader> parse_npy_header(std::string_view s) {
  NpyHeader h;
  // Only descr and shape are required. A missing fortran_order leaves the default, false.
  bool seen_descr = false, seen_shape = false;
  size_t i = 0;
  skip_space(s, i);
  if (i >= s.size() || s[i++] != '{') return std::nullopt;
  // Reads a quoted string at the cursor, which ends at the next quote of the same kind; escapes
  // are not interpreted. A structured dtype, whose descr is a list, fails here because it does not
  // start with a quote.
  auto quoted = [&](std::string& out) {
    skip_space(s, i);
    if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return false;
    char q = s[i++];
    size_t end = s.find(q, i);
    if (end == std::string_view::npos) return false;
    out.assign(s.substr(i, end - i));
    i = end + 1;
    return true;
  };
  for (;;) {
    skip_space(s, i);
    // The closing brace ends the parse, so the padding after it is not examined. Text that ends
    // without a brace falls through to `quoted`, which fails, so the loop cannot spin at the end.
    if (i < s.size() && s[i] == '}') return seen_descr && seen_shape ? std::optional(h) : std::nullopt;
    std::string key;
    if (!quoted(key)) return std::nullopt;
    skip_space(s, i);
    if (i >= s.size() || s[i++] != ':') return std::nullopt;
    skip_space(s, i);
    if (key == "descr") {
      if (!quoted(h.descr)) return std::nullopt;
      seen_descr = true;
    } else if (key == "fortran_order") {
      if (s.substr(i, 4) == "True")
        h.fortran_order = true, i += 4;
      else if (s.substr(i, 5) == "False")
        h.fortran_order = false, i += 5;
      else
        return std::nullopt;
    } else if (key == "shape") {
      if (i >= s.size() || s[i++] != '(') return std::nullopt;
      // Each round takes one extent and an optional comma. For `(3,)` the first round stores 3 and
      // eats the comma, and the second sees `)` and leaves {3}; `()` leaves at once with no
      // extents.
      for (;;) {
        skip_space(s, i);
        if (i < s.size() && s[i] == ')') {
          ++i;
          break;
        }
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // No digit at the cursor means a sign, a letter or the end of the text, and all of them
        // are refused.
        if (start == i) return std::nullopt;
        // Digits only, so the one failure left is a number past int64.
        int64_t extent = 0;
        auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, extent);
        if (ec != std::errc() || end != s.data() + i) return std::nullopt;
        h.shape.push_back(extent);
        skip_space(s, i);
        if (i < s.size() && s[i] == ',') ++i;
      }
      seen_shape = true;
    } else {
      return std::nullopt;
    }
    // The comma is optional, so the dict may end with or without one before the brace.
    skip_space(s, i);
    if (i < s.size() && s[i] == ',') ++i;
  }
}

struct NpyType {
  DataType dtype;
  size_t width;          // bytes per element in the file
  char string_kind = 0;  // 'S' or 'U' for string arrays
};

// Splits a descr such as `<f4` into byte order, kind and width. std::stoi throws both when no
// number is found and when it is too large; the catch turns both into an unsupported dtype.
std::optional<NpyType> npy_type(const std::string& descr) {
  if (descr.size() < 3) return std::nullopt;
  char order = descr[0], kind = descr[1];
  int width = 0;
  try {
    width = std::stoi(descr.substr(2));
  } catch (...) {
    return std::nullopt;
  }
  if (width <= 0) return std::nullopt;
  // Multi-byte numbers must be little-endian ('=' is the machine's order).
  bool little = order == '<' || order == '=' || (order == '|' && (width == 1 || kind == 'S'));
  // `|` means byte order does not apply, so it is accepted for one-byte types and byte strings:
  // `|b1` and `|S5` pass, while `>f4` is refused.
  if (!little) return std::nullopt;
  if (kind == 'S') return NpyType{DataType::String, static_cast<size_t>(width), 'S'};
  // A `U` width counts characters, each stored as four bytes: `<U5` has cells of 20 bytes.
  if (kind == 'U') return NpyType{DataType::String, static_cast<size_t>(width) * 4, 'U'};
  struct Row {
    char kind;
    int width;
    DataType dt;
  };
  static constexpr Row rows[] = {
      {'f', 2, DataType::Float16},   {'f', 4, DataType::Float32},     {'f', 8, DataType::Float64},
      {'i', 1, DataType::Int8},      {'i', 2, DataType::Int16},       {'i', 4, DataType::Int32},
      {'i', 8, DataType::Int64},     {'u', 1, DataType::Uint8},       {'u', 2, DataType::Uint16},
      {'u', 4, DataType::Uint32},    {'u', 8, DataType::Uint64},      {'b', 1, DataType::Bool},
      {'c', 8, DataType::Complex64}, {'c', 16, DataType::Complex128},
  };
  // Kind and width must both match a row, so kinds such as datetimes end as unsupported. Complex
  // widths cover both parts.
  for (const Row& r : rows)
    if (r.kind == kind && r.width == width) return NpyType{r.dt, static_cast<size_t>(width)};
  return std::nullopt;
}

// Appends one code point as one to four bytes, six payload bits in each continuation byte. U+00E9
// takes the second branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

HostResult<Tensor> parse_npy(std::span<const uint8_t> bytes, std::string name) {
  auto fail = [](std::string msg) {
    return std::unexpected(HostError::harness("parse_npy", std::move(msg)));
  };
  static constexpr uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Ten bytes cover the magic, two version bytes and the shorter, two-byte header length, so the
  // reads up to bytes[9] are in range.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return fail("not a .npy file");
  const uint8_t major = bytes[6];
  size_t header_len = 0, header_at = 0;
  if (major == 1) {
    header_len = bytes[8] | (bytes[9] << 8);
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return fail("truncated header");
    // The top byte is widened before the shift, since shifting a value of 0x80 or more by 24 as an
    // int would reach the sign bit.
    header_len = bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) | (static_cast<size_t>(bytes[11]) << 24);
    header_at = 12;
  } else {
    return fail(cat("unsupported format version ", static_cast<int>(major)));
  }
  // Written as a subtraction because the size is already known to be at least `header_at`; adding
  // an untested length could wrap.
  if (bytes.size() - header_at < header_len) return fail("truncated header");
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + header_at), header_len);
  auto header = parse_npy_header(text);
  if (!header) return fail(cat("unreadable header ", tarnel_ir::debug_quote(text)));
  auto type = npy_type(header->descr);
  if (!type) return fail(cat("unsupported dtype ", header->descr));

  Tensor t;
  t.name = std::move(name);
  t.dtype = type->dtype;
  t.dims = header->shape;
  const auto counted = t.checked_element_count();
  uint64_t file_bytes = 0;
  // Once this product is known to fit, `n * type->width` and the cell offsets below cannot
  // overflow either.
  if (!counted || __builtin_mul_overflow(*counted, uint64_t{type->width}, &file_bytes))
    return fail(cat(describe(t), " has more elements than memory can hold"));
  const uint64_t n = *counted;
  // With one dimension, or at most one element, both orders lay the data out alike, so the flag
  // matters only beyond that.
  if (header->fortran_order && t.dims.size() > 1 && n > 1)
    return fail("Fortran-order arrays are not supported");
  std::span<const uint8_t> data = bytes.subspan(header_at + header_len);
  // The size must match exactly: trailing bytes are refused as well as missing ones.
  if (data.size() != n * type->width)
    return fail(cat(describe(t), " needs ", n * type->width, " bytes of data, the file holds ", data.size()));

  if (type->string_kind == 'S') {
    for (uint64_t i = 0; i < n; ++i) {
      const char* p = reinterpret_cast<const char*>(data.data() + i * type->width);
      // Short values are padded with NUL bytes, but one that fills its cell has no terminator, so
      // the search is bounded by the width. In an `S5` cell, `ab` followed by three NULs gives
      // `ab`.
      t.strings.emplace_back(p, strnlen(p, type->width));
    }
  } else if (type->string_kind == 'U') {
    for (uint64_t i = 0; i < n; ++i) {
      std::string s;
      for (size_t k = 0; k < type->width / 4; ++k) {
        uint32_t cp;
        // Copied with memcpy because the data may start at an address not aligned for uint32_t. A
        // zero code point is padding and ends the string.
        std::memcpy(&cp, data.data() + i * type->width + 4 * k, 4);
        if (cp == 0) break;
        append_utf8(s, cp);
      }
      t.strings.push_back(std::move(s));
    }
  } else {
    t.bytes.assign(data.begin(), data.end());
  }
  return t;
}

// With an empty `name` the tensor takes the file's stem, so `input_0.npy` becomes `input_0`.
HostResult<Tensor> read_npy(const std::filesystem::path& path, std::string name) {
  auto bytes = TARNEL_TRY(read_file_bytes(path));
  auto t = parse_npy(bytes, name.empty() ? path.stem().string() : std::move(name));
  if (!t) t.error().context = cat("read_npy(", path.string(), ")");
  return t;
}

}  // namespace tarnel_host_harness
