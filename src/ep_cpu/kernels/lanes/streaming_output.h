// When a one-input loop writes its output with streaming stores. Past a
// footprint of twice what this machine's last-level cache holds for one
// process, every output line is evicted before anything reads it again, and
// a cached store first reads the line it is about to overwrite (Clip f32 of
// 2^23 elements on one core, 64 MiB touched: 3.1 ms cached, 2.6 ms streamed;
// 2^22 elements: no difference).
#pragma once

#include <cstdint>

namespace tarnel_ep_cpu::kernels {

inline constexpr uint64_t kStreamFootprintBytes = uint64_t{64} << 20;

// in_bytes and out_bytes: the whole loop's, not one task's range, so that
// every range of one call stores the same way.
constexpr bool stream_output(uint64_t in_bytes, uint64_t out_bytes) {
  return in_bytes + out_bytes >= kStreamFootprintBytes;
}

}  // namespace tarnel_ep_cpu::kernels
