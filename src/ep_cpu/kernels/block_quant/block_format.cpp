/*
 * Holds the names and block sizes of the formats in one table and answers the BlockFormat queries
 * from it. A format's code is its row number: parse turns a matching row into a code, and the
 * other methods index the table with that code. Failed lookups go through error, which adds the
 * module prefix.
 */
#include "ep_cpu/kernels/block_quant/block_format.h"

#include <array>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

namespace {

struct FormatRow {
  std::string_view name, display;
  uint64_t block_bytes;
};

// Rows must stay in the order of BlockFormat::Code, or a name would parse to another format's code
// and size.
constexpr std::array<FormatRow, BlockFormat::kCount> kFormats = {{
    {"mxfp4", "Mxfp4", 17},
    {"iq4_nl", "Iq4Nl", 18},
    {"iq4_xs", "Iq4Xs", 136},
    {"iq3_s", "Iq3S", 110},
    {"iq3_xxs", "Iq3Xxs", 98},
    {"iq2_s", "Iq2S", 82},
    {"iq2_xs", "Iq2Xs", 74},
    {"iq2_xxs", "Iq2Xxs", 66},
    {"iq1_s", "Iq1S", 50},
    {"iq1_m", "Iq1M", 56},
    {"q2_k", "Q2K", 84},
    {"q3_k", "Q3K", 110},
    {"q5_k", "Q5K", 176},
    {"q6_k", "Q6K", 210},
    {"q8_0", "Q8_0", 34},
}};

}  // namespace

EpError error(std::string_view message) {
  return EpError::execution(tarnel_ir::cat("pkg.vorq::BlockQuantizedMatMul: ", message));
}

Result<BlockFormat> BlockFormat::parse(std::string_view name) {
  for (size_t i = 0; i < kFormats.size(); ++i) {
    if (kFormats[i].name == name) return BlockFormat(static_cast<Code>(i));
  }
  // The list of names is written out by hand, so a change to the table must be repeated here.
  return std::unexpected(error(tarnel_ir::cat(
      "unsupported format '", name,
      "'; supported formats are mxfp4, iq4_nl, iq4_xs, iq3_s, iq3_xxs, iq2_s, iq2_xs, iq2_xxs, iq1_s, iq1_m, q2_k, "
      "q3_k, q5_k, q6_k, and q8_0")));
}

uint64_t BlockFormat::block_bytes() const { return kFormats[code].block_bytes; }
std::string_view BlockFormat::name() const { return kFormats[code].name; }
std::string_view BlockFormat::display_name() const { return kFormats[code].display; }

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
