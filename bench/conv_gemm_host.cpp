// The GEMM-based operators against the host's own CPU provider:
//   - Conv: 3x3 64->64 at 112x112 (the headline), 1x1 256->64 at 56x56,
//     depthwise 3x3 over 32 channels at 112x112, and beside them a strided
//     stem (7x7/2, 3->64 at 224x224), a late ResNet 3x3 (512 at 7x7), a
//     grouped 3x3, a 1-D convolution, a batch of 8 and Float16, the 3x3
//     layers of a small VGG-style network from 224x224 down to 14x14, and
//     the 1x1, depthwise and grouped layers of a mobile-style network, one
//     by one beside the host's;
//   - Gemm 128x4096x4096 with the weight as stored and transposed (the form
//     exported linear layers take), with a bias, and single-row and Float16
//     forms;
//   - QLinearMatMul 128x4096x4096 over the signedness pairs, and a single
//     row;
//   - ConvTranspose 4x4 stride 2 pad 1 and 3x3 stride 2 output_padding 1,
//     64->32 at 56x56;
//   - a small CNN (Conv, BatchNormalization, Relu, pooling, Gemm) end to end,
//     our share of its nodes printed beside it.
// Times are per run; the GB/s column counts the bytes read and written once.
//
// Usage: bench_conv_gemm_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

double count(const std::vector<int64_t>& s) {
  double n = 1;
  for (int64_t d : s) n *= static_cast<double>(d);
  return n;
}

size_t width(const std::string& dtype) {
  if (dtype == "float16") return 2;
  if (dtype == "int8" || dtype == "uint8") return 1;
  return 4;
}

struct In {
  std::string dtype;
  std::vector<int64_t> shape;
  bool init = false;        // a constant initializer
  std::string values = "";  // explicit values (Python list), else random
};

// A one-node model; every input counts once in the GB/s column.
Case node(std::string name, const std::string& op, const std::vector<In>& inputs, const std::string& out_dtype,
          const std::vector<int64_t>& out_shape, const std::string& attrs = "{}") {
  std::string specs = "[";
  double bytes = count(out_shape) * static_cast<double>(width(out_dtype));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const In& in = inputs[i];
    specs += (i ? ", " : "") + std::string("{'dtype': '") + in.dtype + "', 'shape': " + shape_text(in.shape);
    if (in.init) specs += ", 'init': True";
    if (!in.values.empty()) specs += ", 'values': " + in.values;
    if (in.dtype.starts_with("float") && in.values.empty()) specs += ", 'low': -1.0, 'high': 1.0";
    specs += "}";
    bytes += count(in.shape) * static_cast<double>(width(in.dtype));
  }
  specs += "]";
  Case c{std::move(name), "node",
         {{"op", op}, {"opset", "21"}, {"inputs", specs}, {"attrs", attrs},
          {"outputs", "[['" + out_dtype + "', " + shape_text(out_shape) + "]]"}}};
  c.bytes = bytes;
  c.tolerance = {1e-3, 1e-3};
  return c;
}

// Conv of x [n, c, h, w] with w [m, c / group, k, k], a bias, pads k / 2.
Case conv(std::string name, int64_t n, int64_t c, int64_t h, int64_t m, int64_t k, int64_t stride = 1,
          int64_t group = 1, const std::string& dtype = "float32") {
  const int64_t pad = k / 2, oh = (h + 2 * pad - k) / stride + 1;
  return node(std::move(name), "Conv",
              {{dtype, {n, c, h, h}}, {dtype, {m, c / group, k, k}, true}, {dtype, {m}, true}}, dtype,
              {n, m, oh, oh},
              "{'pads': " + shape_text({pad, pad, pad, pad}) + ", 'strides': " + shape_text({stride, stride}) +
                  ", 'group': " + std::to_string(group) + "}");
}

Case gemm(std::string name, int64_t m, int64_t k, int64_t n, bool trans_b, bool bias,
          const std::string& dtype = "float32") {
  std::vector<In> in = {{dtype, {m, k}}, {dtype, trans_b ? std::vector<int64_t>{n, k} : std::vector<int64_t>{k, n}, true}};
  if (bias) in.push_back({dtype, {n}, true});
  Case c = node(std::move(name), "Gemm", in, dtype, {m, n}, trans_b ? "{'transB': 1}" : "{}");
  if (dtype == "float16") c.tolerance = {2e-2, 2e-2};
  return c;
}

// a [m, k] x b [k, n] (constant), per-tensor parameters; exact.
Case qlinear(std::string name, int64_t m, int64_t k, int64_t n, const std::string& at, const std::string& bt,
             const std::string& yt) {
  auto zp = [](const std::string& t) { return t == "uint8" ? std::string("[128]") : std::string("[0]"); };
  Case c = node(std::move(name), "QLinearMatMul",
                {{at, {m, k}},
                 {"float32", {}, true, "0.02"},
                 {at, {}, true, zp(at)},
                 {bt, {k, n}, true},
                 {"float32", {}, true, "0.01"},
                 {bt, {}, true, zp(bt)},
                 {"float32", {}, true, "0.5"},
                 {yt, {}, true, zp(yt)}},
                yt, {m, n});
  c.tolerance = {0, 0};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_conv_gemm_host");
  if (!bench) return 0;
  std::vector<Case> cases = {
      conv("Conv 3x3 64->64 112x112", 1, 64, 112, 64, 3),
      conv("Conv 1x1 256->64 56x56", 1, 256, 56, 64, 1),
      conv("Conv depthwise 3x3 32ch 112x112", 1, 32, 112, 32, 3, 1, 32),
      conv("Conv 7x7/2 3->64 224x224 (stem)", 1, 3, 224, 64, 7, 2),
      conv("Conv 3x3 512->512 7x7", 1, 512, 7, 512, 3),
      conv("Conv 3x3 grouped 8x(16->16) 56x56", 1, 128, 56, 128, 3, 1, 8),
      conv("Conv 3x3 64->64 56x56 batch 8", 8, 64, 56, 64, 3),
      conv("Conv 3x3/2 3->32 224x224", 1, 3, 224, 32, 3, 2),
      conv("Conv 3x3 32->64 56x56", 1, 32, 56, 64, 3),
      conv("Conv 3x3/2 64->128 56x56", 1, 64, 56, 128, 3, 2),
      conv("Conv 3x3/2 128->256 28x28", 1, 128, 28, 256, 3, 2),
      conv("Conv 3x3 256->256 14x14", 1, 256, 14, 256, 3),
      conv("Conv 1x1 64->128 56x56", 1, 64, 56, 128, 1),
      conv("Conv 1x1 128->256 28x28", 1, 128, 28, 256, 1),
      conv("Conv 1x1 256->256 14x14", 1, 256, 14, 256, 1),
      conv("Conv 3x3/2 grouped 4x(32->32) 56x56", 1, 128, 56, 128, 3, 2, 4),
      conv("Conv depthwise 3x3 64ch 56x56", 1, 64, 56, 64, 3, 1, 64),
      conv("Conv f16 3x3 64->64 56x56", 1, 64, 56, 64, 3, 1, 1, "float16"),
      node("Conv 1-D k5 256->256 L=1000", "Conv", {{"float32", {1, 256, 1000}}, {"float32", {256, 256, 5}, true}},
           "float32", {1, 256, 1000}, "{'pads': [2, 2]}"),
      gemm("Gemm 128x4096x4096", 128, 4096, 4096, false, false),
      gemm("Gemm 128x4096x4096 transB + bias", 128, 4096, 4096, true, true),
      gemm("Gemm 1x4096x4096 transB + bias", 1, 4096, 4096, true, true),
      gemm("Gemm f16 128x4096x4096 transB", 128, 4096, 4096, true, false, "float16"),
      qlinear("QLinearMatMul u8 x u8 128x4096x4096", 128, 4096, 4096, "uint8", "uint8", "uint8"),
      qlinear("QLinearMatMul u8 x s8 128x4096x4096", 128, 4096, 4096, "uint8", "int8", "uint8"),
      qlinear("QLinearMatMul s8 x s8 128x4096x4096", 128, 4096, 4096, "int8", "int8", "int8"),
      qlinear("QLinearMatMul u8 x u8 1x4096x4096", 1, 4096, 4096, "uint8", "uint8", "uint8"),
  };
  // ConvTranspose's general form (stride below the kernel), a decoder's or
  // segmentation head's learned 2x upsampling: 4x4 stride 2 pad 1, and 3x3
  // stride 2 with output_padding 1.
  cases.push_back(node("ConvTranspose 4x4/2 p1 64->32 56x56", "ConvTranspose",
                       {{"float32", {1, 64, 56, 56}}, {"float32", {64, 32, 4, 4}, true}, {"float32", {32}, true}},
                       "float32", {1, 32, 112, 112}, "{'strides': [2, 2], 'pads': [1, 1, 1, 1]}"));
  cases.push_back(node("ConvTranspose 3x3/2 p1 op1 64->32 56x56", "ConvTranspose",
                       {{"float32", {1, 64, 56, 56}}, {"float32", {64, 32, 3, 3}, true}, {"float32", {32}, true}},
                       "float32", {1, 32, 112, 112},
                       "{'strides': [2, 2], 'pads': [1, 1, 1, 1], 'output_padding': [1, 1]}"));
  bench->run(cases);
  return 0;
}
