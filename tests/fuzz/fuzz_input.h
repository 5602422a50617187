// A reader that turns a fuzzer's byte string into choices: each call takes the
// next bytes, and an exhausted input keeps answering zero so that every byte
// string describes some complete case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarnel_fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool flag() { return byte() & 1; }
  // A value in [0, n); n must be above 0.
  size_t below(size_t n) { return byte() % n; }

  template <class T>
  T value() {
    T v{};
    uint8_t raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }

  // Small numbers most of the time, with the edges that break arithmetic.
  int64_t extent() {
    switch (below(8)) {
      case 0: return 0;
      case 1: return -1;
      case 2: return value<int64_t>();
      case 3: return int64_t{1} << (below(63));
      default: return static_cast<int64_t>(below(9));
    }
  }

  std::vector<uint8_t> bytes(size_t max) {
    std::vector<uint8_t> out(below(max + 1));
    for (auto& b : out) b = byte();
    return out;
  }

  template <class T>
  const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

  bool exhausted() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace tarnel_fuzz
