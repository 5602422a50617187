// The fifteen block-quantized weight formats of the GGML/GGUF family that
// BlockQuantizedMatMul and the block-quantized mixture-of-experts kernel read,
// with their names and sizes, and the error builder every message of the
// block-quantized matrix multiplication module goes through
// ("pkg.vorq::BlockQuantizedMatMul: {message}", whoever the caller).
//
// A K x N weight is packed column by column along K: column n holds
// nb = ceil(K / V) blocks of B bytes, block row r of column n at byte
// (n * nb + r) * B, so the packed tensor is uint8 [N, nb, B].
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "ep_api/error.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;

// "pkg.vorq::BlockQuantizedMatMul: {message}" (Execution).
EpError error(std::string_view message);

struct BlockFormat {
  // The code is the position; stored as one byte.
  enum Code : uint8_t {
    Mxfp4,
    Iq4Nl,
    Iq4Xs,
    Iq3S,
    Iq3Xxs,
    Iq2S,
    Iq2Xs,
    Iq2Xxs,
    Iq1S,
    Iq1M,
    Q2K,
    Q3K,
    Q5K,
    Q6K,
    Q8_0,
  };
  static constexpr size_t kCount = 15;

  Code code = Mxfp4;

  constexpr BlockFormat() = default;
  constexpr BlockFormat(Code c) : code(c) {}  // NOLINT: lets BlockFormat::Q8_0 stand for a BlockFormat
  constexpr bool operator==(const BlockFormat&) const = default;

  // Exact, case-sensitive match of "mxfp4", "iq4_nl", ..., "q8_0"; anything
  // else fails with "unsupported format '{name}'; supported formats are ...".
  static Result<BlockFormat> parse(std::string_view name);

  // B: bytes of one block (17, 18, 136, 110, 98, 82, 74, 66, 50, 56, 84, 110,
  // 176, 210, 34 in code order).
  uint64_t block_bytes() const;
  // V: values of one block, 32 for mxfp4, iq4_nl and q8_0, 256 otherwise.
  uint64_t values_per_block() const { return code == Mxfp4 || code == Iq4Nl || code == Q8_0 ? 32 : 256; }
  // The name parse accepts ("iq4_nl") and the display name ("Iq4Nl"), which
  // other kernels quote in their messages.
  std::string_view name() const;
  std::string_view display_name() const;
};

inline std::ostream& operator<<(std::ostream& os, BlockFormat f) { return os << f.display_name(); }

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
