// Block-quantized products and linear dequantization against the host's own
// CPU provider.
//   - BlockQuantizedMatMul (no host kernel; the binding does not claim it) as
//     direct calls of our kernel: a 4096 x 4096 weight in iq4_nl (the 4-bit
//     format with one f16 scale per 32 values, q4_0's layout and size), q8_0
//     and mxfp4, at M = 1 and M = 128, with the dense cache warm (a constant
//     weight expanded once) and cold (the weight expanded on every call),
//     against the host running MatMulNBits of the same size (4 bits for the
//     4-bit formats, 8 bits for q8_0, blocks of 32, zero points).
//   - DequantizeLinear of 2^24 values through both sessions: Int8 to Float32
//     (the headline), Uint8 with a zero point, Int8 per row of [4096, 4096],
//     Int32, and a Float16 scale and output; QuantizeLinear of 2^24 Float32
//     values to Uint8.
//
// Usage: bench_block_quant_host [filter ...] [options of host_bench.h]
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/block_quant/block_quantized_matmul.h"
#include "ep_cpu/test_views.h"
#include "host_bench.h"

namespace {

using tarnel_bench::Case;
using tarnel_ir::DataType;
namespace bq = tarnel_ep_cpu::kernels::block_quantized_matmul;

constexpr uint64_t kDim = 4096;

// Random blocks with small finite scales (f16 near 2^-7; mxfp4 E8M0 near 1).
std::vector<uint8_t> packed_weight(bq::BlockFormat f) {
  std::mt19937 rng(5);
  const uint64_t B = f.block_bytes(), blocks = kDim * (kDim / f.values_per_block());
  std::vector<uint8_t> p(blocks * B);
  for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  for (uint64_t i = 0; i < blocks; ++i) {
    uint8_t* b = &p[i * B];
    if (f == bq::BlockFormat::Mxfp4) {
      b[0] = static_cast<uint8_t>(120 + rng() % 6);
    } else {
      b[1] = 0x20;
    }
  }
  return p;
}

void product(tarnel_bench::HostBench& bench, bq::BlockFormat format, int bits, uint64_t m, bool warm) {
  const std::string name = std::string("BlockQuantizedMatMul ") + std::string(format.name()) + " " +
                           std::to_string(kDim) + "x" + std::to_string(kDim) + " M=" + std::to_string(m) +
                           (warm ? ", cache warm" : ", cache cold") + " vs MatMulNBits " + std::to_string(bits) +
                           "-bit";
  if (!bench.selected(name)) return;
  Case host{name, "matmul_nbits_product", {{"m", std::to_string(m)}, {"bits", std::to_string(bits)}}};
  host.exclusive = false;
  host.bytes = static_cast<double>(kDim * kDim) * bits / 8 + 4.0 * static_cast<double>(m * 2 * kDim);

  const std::vector<uint8_t> weight = packed_weight(format);
  std::vector<float> a(m * kDim), y(m * kDim);
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  for (float& v : a) v = normal(rng);
  const uint64_t nb = kDim / format.values_per_block();
  const tarnel_test::ViewSpec va({m, kDim}, a.data(), DataType::Float32),
      vw({kDim, nb, format.block_bytes()}, weight.data(), DataType::Uint8),
      vy({m, kDim}, y.data(), DataType::Float32);
  const tarnel_ep_api::TensorView ins[] = {va.in(), vw.in()};
  const tarnel_ep_api::TensorMut outs[] = {vy.out()};
  // A private cache, so that no other case's weights evict this one.
  bq::BlockQuantizedMatMulKernel kernel(kDim, kDim, format, std::make_shared<bq::DenseWeightCache>());
  kernel.set_constant_inputs({false, warm});
  if (warm && !kernel.execute(ins, outs)) return;
  bench.run_direct(host, [&] { return kernel.execute(ins, outs).has_value(); });
}

Case dequantize(const char* name, const std::string& x, const std::string& scale, const std::string& zp,
                const char* out, double bytes, const std::string& attrs = "{}") {
  std::string inputs = "[" + x + ", " + scale + (zp.empty() ? "" : ", " + zp) + "]";
  Case c{name, "node",
         {{"op", "DequantizeLinear"},
          {"opset", "21"},
          {"inputs", inputs},
          {"outputs", std::string("[['") + out + "', None]]"},
          {"attrs", attrs}}};
  c.bytes = bytes;
  c.tolerance = {0, 0};
  return c;
}

std::string init(const char* dtype, const char* shape, const char* values) {
  return std::string("{'dtype': '") + dtype + "', 'shape': " + shape + ", 'values': " + values + ", 'init': True}";
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_block_quant_host");
  if (!bench) return 0;
  struct Format {
    bq::BlockFormat format;
    int bits;
  };
  for (const Format& f : {Format{bq::BlockFormat::Iq4Nl, 4}, Format{bq::BlockFormat::Q8_0, 8},
                          Format{bq::BlockFormat::Mxfp4, 4}}) {
    for (uint64_t m : {1u, 128u}) {
      for (bool warm : {true, false}) product(*bench, f.format, f.bits, m, warm);
    }
  }

  const double n = 16777216;
  const std::string x8 = "{'dtype': 'int8', 'shape': [16777216], 'low': -128, 'high': 128}";
  Case headline = dequantize("DequantizeLinear int8 -> f32 [2^24]", x8, init("float32", "[]", "0.05"), "", "float32",
                             5 * n);
  headline.bound_output = true;
  std::string per_row_scales = "[";
  for (int i = 0; i < 4096; ++i) per_row_scales += (i ? ", " : "") + std::to_string(0.01 + i * 1e-5);
  per_row_scales += "]";
  Case quantize{"QuantizeLinear f32 -> uint8 [2^24]", "node",
                {{"op", "QuantizeLinear"},
                 {"opset", "21"},
                 {"inputs", "[{'dtype': 'float32', 'shape': [16777216], 'low': -6, 'high': 6}, " +
                                init("float32", "[]", "0.05") + ", " + init("uint8", "[]", "128") + "]"},
                 {"outputs", "[['uint8', None]]"}}};
  quantize.bytes = 5 * n;
  quantize.tolerance = {0, 0};
  bench->run({
      headline,
      dequantize("DequantizeLinear uint8 + zero point -> f32 [2^24]",
                 "{'dtype': 'uint8', 'shape': [16777216], 'low': 0, 'high': 256}", init("float32", "[]", "0.05"),
                 init("uint8", "[]", "131"), "float32", 5 * n),
      dequantize("DequantizeLinear int8 per row of [4096, 4096] -> f32",
                 "{'dtype': 'int8', 'shape': [4096, 4096], 'low': -128, 'high': 128}",
                 "{'dtype': 'float32', 'shape': [4096], 'values': " + per_row_scales + ", 'init': True}", "",
                 "float32", 5 * n, "{'axis': 0}"),
      dequantize("DequantizeLinear int32 -> f32 [2^24]",
                 "{'dtype': 'int32', 'shape': [16777216], 'low': -100000, 'high': 100000}",
                 init("float32", "[]", "0.001"), "", "float32", 8 * n),
      dequantize("DequantizeLinear int8 -> f16 [2^24]", x8, init("float16", "[]", "0.05"), "", "float16", 3 * n),
      quantize,
  });
  return 0;
}
