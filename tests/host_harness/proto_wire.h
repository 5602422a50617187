// Protocol buffer wire format, only what the harness's readers of ONNX files
// need: varints, fixed-width scalars, length-delimited records and repeated
// scalar fields in either encoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarnel_host_harness::proto_wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool done() const { return p_ == end_; }

  bool varint(uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;  // more than ten bytes
  }
  template <class T>
  bool fixed(T& out) {
    if (static_cast<size_t>(end_ - p_) < sizeof(T)) return false;
    std::memcpy(&out, p_, sizeof(T));
    p_ += sizeof(T);
    return true;
  }
  bool length_delimited(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    if (!varint(n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    out = {p_, static_cast<size_t>(n)};
    p_ += n;
    return true;
  }
  bool skip(uint32_t wire) {
    uint64_t v;
    std::span<const uint8_t> s;
    uint32_t f32;
    switch (wire) {
      case kVarint: return varint(v);
      case kFixed64: return fixed(v);
      case kLengthDelimited: return length_delimited(s);
      case kFixed32: return fixed(f32);
      default: return false;  // groups are not used by the ONNX messages
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Reads a repeated scalar field in either encoding: one element per tag, or a
// packed run inside a length-delimited record.
template <class T>
bool read_repeated(WireReader& r, uint32_t wire, uint32_t scalar_wire, std::vector<T>& out) {
  auto one = [&](WireReader& from) {
    if (scalar_wire == kVarint) {
      uint64_t v;
      if (!from.varint(v)) return false;
      out.push_back(static_cast<T>(v));
      return true;
    }
    T v;
    if (!from.fixed(v)) return false;
    out.push_back(v);
    return true;
  };
  if (wire == scalar_wire) return one(r);
  if (wire != kLengthDelimited) return false;
  std::span<const uint8_t> packed;
  if (!r.length_delimited(packed)) return false;
  WireReader inner(packed);
  while (!inner.done())
    if (!one(inner)) return false;
  return true;
}

}  // namespace tarnel_host_harness::proto_wire
