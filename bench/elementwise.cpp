// Elementwise arithmetic against the host's own CPU provider: Add, Mul and Div
// of 2^20 and 2^24 f32 elements (same shape, a scalar operand, a row
// broadcast over [N / 1024, 1024]), Tanh, Erf and Sqrt, the large flat Add
// and the [4096, 4096] x [4096] row broadcast. The GB/s column counts the bytes
// read and written once. The flat Add also runs as a direct call of our
// kernel into a buffer made once, which separates the kernel from what the
// host boundary and the output allocation add.
//
// Usage: bench_elementwise [filter] [--threads N] [--rounds N] [--block-ms N]
#include <string>
#include <vector>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/test_views.h"
#include "host_bench.h"

namespace {

using tarnel_bench::Case;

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

// A one-node f32 model; positive inputs keep Sqrt, Div and the others on
// ordinary values.
Case node(std::string name, const std::string& op, const std::vector<std::vector<int64_t>>& inputs,
          const std::vector<int64_t>& out, bool bound_output = false) {
  std::string specs = "[";
  double bytes = count(out) * 4;
  for (size_t i = 0; i < inputs.size(); ++i) {
    specs += (i ? ", " : "") + std::string("{'dtype': 'float32', 'shape': ") + shape_text(inputs[i]) +
             ", 'low': 0.5, 'high': 2.0}";
    bytes += count(inputs[i]) * 4;
  }
  specs += "]";
  Case c{std::move(name), "node", {{"op", op}, {"opset", "17"}, {"inputs", specs}}};
  c.bytes = bytes;
  c.bound_output = bound_output;
  // The activation kernels may differ from the host's in the last bits.
  c.tolerance = {1e-5, 1e-5};
  return c;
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
