#include "ir/layout.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarnel_ir {

IrResult<std::vector<uint64_t>> broadcast_shapes(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  const size_t n = std::max(a.size(), b.size());
  std::vector<uint64_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const uint64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    uint64_t r;
    if (x == y || y == 1) {
      r = x;
    } else if (x == 1) {
      r = y;
    } else {
      return std::unexpected(IrError::BroadcastIncompatible{{a.begin(), a.end()}, {b.begin(), b.end()}});
    }
    out[n - 1 - i] = r;
  }
  return out;
}

std::vector<uint64_t> compute_contiguous_strides(std::span<const uint64_t> shape) {
  std::vector<uint64_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i > 1; --i) strides[i - 2] = shape[i - 1] * strides[i - 1];
  return strides;
}

namespace {

// (|stride|, extent) of one axis whose extent is 2 or more.
struct AxisPair {
  uint64_t stride;
  uint64_t extent;
};

bool chain_is_dense(std::span<AxisPair> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const AxisPair& x, const AxisPair& y) { return x.stride < y.stride; });
  uint64_t expected = 1;
  for (const AxisPair& p : pairs) {
    if (p.stride != expected) return false;
    expected *= p.extent;
  }
  return true;
}

}  // namespace

bool is_dense(std::span<const uint64_t> shape, std::span<const int64_t> strides) {
  if (shape.size() != strides.size()) return false;
  if (shape.empty()) return true;

  // Common case: row-major, answered in one backward pass.
  bool row_major = true;
  uint64_t expected = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] == 0 || strides[i] != static_cast<int64_t>(expected)) {
      row_major = false;
      break;
    }
    expected *= shape[i];
  }
  if (row_major) return true;

  // General test on (|stride|, extent) of the axes that move. The most
  // negative stride has no 64-bit absolute value and so can never fit the
  // chain: the answer is false as soon as a moving axis has it.
  auto gather = [&](auto& pairs, size_t& count) -> bool {
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] < 2) continue;
      if (strides[i] == INT64_MIN) return false;
      const uint64_t mag = static_cast<uint64_t>(strides[i] < 0 ? -strides[i] : strides[i]);
      pairs[count++] = AxisPair{mag, shape[i]};
    }
    return true;
  };
  size_t count = 0;
  if (shape.size() <= 8) {
    std::array<AxisPair, 8> pairs{};
    if (!gather(pairs, count)) return false;
    return chain_is_dense(std::span<AxisPair>(pairs.data(), count));
  }
  std::vector<AxisPair> pairs(shape.size());
  if (!gather(pairs, count)) return false;
  return chain_is_dense(std::span<AxisPair>(pairs.data(), count));
}

}  // namespace tarnel_ir
