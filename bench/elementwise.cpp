// Elementwise arithmetic against the host's own CPU provider: Add, Mul and Div
// of 2^20 and 2^24 f32 elements (same shape, a scalar operand, a row
// broadcast over [N / 1024, 1024]), Tanh, Erf and Sqrt, the large flat Add
// and the [4096, 4096] x [4096] row broadcast. The GB/s column counts the bytes
// read and written once. The flat Add also runs as a direct call of our
// kernel into a buffer made once, which separates the kernel from what the
// host boundary and the output allocation add.
//
// Then every path a model lands on beyond those: the broadcast patterns of
// convolutional and attention models (per-channel, column, both sides,
// spatial, scalar, row, a bias over [1, 128, 768], an attention mask), Add,
// Sub, Mul, Div, Max, Min and Pow over [2^22] elements in f32, f16, int32
// and int64, the per-channel pattern in the other types, and the unary
// operators in their other element types.
//
// Usage: bench_elementwise [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/test_views.h"
#include "host_bench.h"

namespace {

using tarnel_bench::Case;
namespace hh = tarnel_host_harness;

constexpr int64_t kRow = 1024;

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

// One input of a one-node model: its shape and, optionally, its value range.
struct In {
  std::vector<int64_t> shape;
  double low = 0.5, high = 2.0;
};

size_t elem_bytes(const std::string& dtype) {
  if (dtype == "bool" || dtype == "int8" || dtype == "uint8") return 1;
  if (dtype == "float16" || dtype == "bfloat16") return 2;
  if (dtype == "float64" || dtype == "int64") return 8;
  return 4;
}

// A one-node model of the given element type; positive inputs keep Sqrt,
// Div and the others on ordinary values.
Case node_of(std::string name, const std::string& op, const std::string& dtype, const std::vector<In>& inputs,
             const std::vector<int64_t>& out, bool bound_output = false) {
  std::string specs = "[";
  const double eb = static_cast<double>(elem_bytes(dtype));
  double bytes = count(out) * eb;
  for (size_t i = 0; i < inputs.size(); ++i) {
    specs += (i ? ", " : "") + std::string("{'dtype': '") + dtype + "', 'shape': " + shape_text(inputs[i].shape) +
             ", 'low': " + std::to_string(inputs[i].low) + ", 'high': " + std::to_string(inputs[i].high) + "}";
    bytes += count(inputs[i].shape) * eb;
  }
  specs += "]";
  Case c{std::move(name), "node", {{"op", op}, {"opset", "17"}, {"inputs", specs}}};
  c.bytes = bytes;
  c.bound_output = bound_output;
  // The activation kernels may differ from the host's in the last bits, and
  // half results by one rounding.
  c.tolerance = dtype == "float16" ? hh::Tolerance{2e-3, 2e-3} : hh::Tolerance{1e-5, 1e-5};
  return c;
}

Case node(std::string name, const std::string& op, const std::vector<std::vector<int64_t>>& inputs,
          const std::vector<int64_t>& out, bool bound_output = false) {
  std::vector<In> ins;
  for (const auto& s : inputs) ins.push_back({s});
  return node_of(std::move(name), op, "float32", ins, out, bound_output);
}

// The operands of one binary operator that keep it on ordinary values:
// divisors away from zero, small integer powers.
std::vector<In> operands(const std::string& op, const std::string& dtype, const std::vector<int64_t>& a,
                         const std::vector<int64_t>& b) {
  const bool integer = dtype.starts_with("int");
  if (op == "Pow") return integer ? std::vector<In>{{a, -6, 7}, {b, 0, 4}} : std::vector<In>{{a, 0.5, 2}, {b, -2, 2}};
  if (integer) return {{a, -1000, 1000}, {b, 1, 100}};
  return {{a}, {b}};
}

// The broadcast patterns of the issue tables, each with its operator.
struct Pattern {
  const char* name;
  const char* op;
  std::vector<int64_t> a, b, out;
};
std::vector<Pattern> patterns() {
  return {
      {"[1,64,160,160] x [64,1,1] per-channel", "Mul", {1, 64, 160, 160}, {64, 1, 1}, {1, 64, 160, 160}},
      {"[4096,4096] x [4096,1] column", "Mul", {4096, 4096}, {4096, 1}, {4096, 4096}},
      {"[64,1,160,160] + [1,64,1,1] both sides", "Add", {64, 1, 160, 160}, {1, 64, 1, 1}, {64, 64, 160, 160}},
      {"[1,64,160,160] x [1,1,160,160] spatial", "Mul", {1, 64, 160, 160}, {1, 1, 160, 160}, {1, 64, 160, 160}},
      {"[1,64,160,160] x [1] scalar", "Mul", {1, 64, 160, 160}, {1}, {1, 64, 160, 160}},
      {"[1,64,160,160] x [160] row", "Mul", {1, 64, 160, 160}, {160}, {1, 64, 160, 160}},
      {"[1,128,768] + [768] bias", "Add", {1, 128, 768}, {768}, {1, 128, 768}},
      {"[1,12,128,128] + [1,1,1,128] mask", "Add", {1, 12, 128, 128}, {1, 1, 1, 128}, {1, 12, 128, 128}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_elementwise");
  if (!bench) return 0;
  std::vector<Case> cases;
  for (int lg : {20, 24}) {
    const int64_t n = int64_t{1} << lg;
    const std::vector<int64_t> full = {n / kRow, kRow};
    const std::string size = "2^" + std::to_string(lg);
    for (const char* op : {"Add", "Mul", "Div"}) {
      // The pre-bound output once per size, as an extra line.
      const bool bound = std::string(op) == "Add";
      cases.push_back(node(std::string(op) + " " + size + " same", op, {full, full}, full, bound));
      cases.push_back(node(std::string(op) + " " + size + " scalar", op, {full, {}}, full));
      cases.push_back(node(std::string(op) + " " + size + " row", op, {full, {kRow}}, full));
    }
    for (const char* op : {"Tanh", "Erf", "Sqrt"}) cases.push_back(node(std::string(op) + " " + size, op, {full}, full));
  }
  const int64_t flat = int64_t{1} << 24;
  const size_t flat_index = cases.size();
  cases.push_back(node("Add f32 [2^24] flat", "Add", {{flat}, {flat}}, {flat}, true));
  cases.push_back(node("Mul [4096, 4096] x [4096]", "Mul", {{4096, 4096}, {4096}}, {4096, 4096}));
  const std::vector<Pattern> broadcasts = patterns();
  for (const Pattern& p : broadcasts) {
    cases.push_back(node_of(std::string(p.op) + " f32 " + p.name, p.op, "float32", {{p.a}, {p.b}}, p.out));
  }
  const std::vector<int64_t> n22 = {int64_t{1} << 22};
  for (const char* dtype : {"float32", "float16", "int32", "int64"}) {
    for (const char* op : {"Add", "Sub", "Mul", "Div", "Max", "Min", "Pow"}) {
      cases.push_back(node_of(std::string(op) + " " + dtype + " [2^22]", op, dtype, operands(op, dtype, n22, n22), n22));
    }
  }
  const Pattern& channel = broadcasts[0];
  for (const char* dtype : {"float16", "int32", "int64"}) {
    cases.push_back(node_of(std::string("Mul ") + dtype + " " + channel.name, "Mul", dtype,
                            operands("Mul", dtype, channel.a, channel.b), channel.out));
  }
  cases.push_back(node_of("Add float64 [2^22]", "Add", "float64", {{n22}, {n22}}, n22));
  for (const char* dtype : {"float16", "float64"}) {
    for (const char* op : {"Tanh", "Erf", "Sqrt"}) {
      cases.push_back(node_of(std::string(op) + " " + dtype + " [2^22]", op, dtype, {{n22}}, n22));
    }
  }
  cases.push_back(node_of("Erf float32 [2^22]", "Erf", "float32", {{n22}}, n22));
  // The unary routes of the other element types, which have loops of their own.
  const std::pair<const char*, const char*> typed_unary[] = {
      {"Relu", "float64"},    {"LeakyRelu", "float64"}, {"Exp", "float64"},     {"Neg", "int32"},
      {"Neg", "int64"},       {"IsNaN", "float32"},     {"IsInf", "float64"},   {"Not", "bool"},
      {"BitwiseNot", "int32"}, {"LeakyRelu", "float16"},
  };
  for (const auto& [op, dtype] : typed_unary) {
    Case c = node_of(std::string(op) + " " + dtype + " [2^22]", op, dtype, {{n22, -4, 4}}, n22);
    for (auto& [key, value] : c.params) {
      if (key == "opset") value = "18";  // BitwiseNot came in 18
    }
    if (std::string(op).starts_with("Is")) c.params.push_back({"outputs", "[['bool', None]]"});
    cases.push_back(std::move(c));
  }
  bench->run(cases);

  const Case& flat_add = cases[flat_index];
  if (bench->selected(flat_add.name)) {
    const uint64_t n = static_cast<uint64_t>(flat);
    std::vector<float> a(n, 1.5f), b(n, 0.75f), y(n);
    const tarnel_test::ViewSpec va({n}, a.data(), tarnel_ir::DataType::Float32);
    const tarnel_test::ViewSpec vb({n}, b.data(), tarnel_ir::DataType::Float32);
    const tarnel_test::ViewSpec vy({n}, y.data(), tarnel_ir::DataType::Float32);
    const tarnel_ep_api::TensorView in[] = {va.in(), vb.in()};
    const tarnel_ep_api::TensorMut out[] = {vy.out()};
    const tarnel_ep_cpu::kernels::add::AddKernel kernel;
    bench->run_direct(flat_add, [&] { return kernel.execute(in, out).has_value(); });
  }
  return 0;
}
