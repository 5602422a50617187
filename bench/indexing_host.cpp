// Indexing and selection against the host's own CPU provider. Through
// sessions: Gather of 1, 128 and 512 rows from a [32000, 4096] constant embedding
// table (f32, also f16 and Int32 ids), Clip of 2^24 elements (f32 and f16 on
// the dense route, Int32 on the typed one). TopK and ArgMax, which the binding
// does not claim, as direct calls of our kernels against the host running the
// one-node model: TopK k=50 over [1, 32000], ArgMax over [128, 32000], plus
// the other axis and k=1.
//
// Usage: bench_indexing_host [filter ...] [options of host_bench.h]
#include <cstring>
#include <string>
#include <vector>

#include "ep_cpu/kernels/selection/arg_reduce.h"
#include "ep_cpu/kernels/selection/topk.h"
#include "ep_cpu/test_views.h"
#include "host_bench.h"

namespace {

using tarnel_bench::Case;
using tarnel_bench::hh::Tensor;
using tarnel_ir::DataType;

constexpr uint64_t kVocab = 32000;

Case gather(const char* name, const char* dtype, int ids, const char* index_dtype = "int64") {
  Case c{name, "gather_table",
         {{"rows", std::to_string(kVocab)}, {"dim", "4096"}, {"dtype", dtype}, {"ids", std::to_string(ids)},
          {"index_dtype", index_dtype}}};
  c.bytes = 2.0 * ids * 4096 * (std::string(dtype) == "float32" ? 4 : 2);
  c.tolerance = {0, 0};
  return c;
}

Case clip(const char* name, const char* dtype, const char* lo, const char* hi) {
  const std::string n = "16777216";
  Case c{name, "node",
         {{"op", "Clip"},
          {"opset", "13"},
          {"inputs", std::string("[['") + dtype + "', [" + n + "]], {'dtype': '" + dtype + "', 'shape': [], 'values': " +
                         lo + ", 'init': True}, {'dtype': '" + dtype + "', 'shape': [], 'values': " + hi +
                         ", 'init': True}]"}}};
  c.bytes = 2.0 * 16777216 * (std::string(dtype) == "float16" ? 2 : 4);
  c.tolerance = {0, 0};
  return c;
}

// The f32 input the host case's builder feeds, kept in the case so that both
// sides read the same values.
struct Direct {
  std::vector<uint64_t> dims;
  std::vector<float> x;
};

Direct fed_input(Case& c) {
  auto built = tarnel_bench::hh::build_model(c.model, c.params);
  Direct d;
  if (!built || built->data_sets.empty()) return d;
  c.inputs = built->data_sets[0].inputs;
  const Tensor& t = c.inputs[0];
  d.dims.assign(t.dims.begin(), t.dims.end());
  d.x = t.values<float>();
  return d;
}

// TopK of the last (or first) axis as a one-node model and as a direct call.
void top_k(tarnel_bench::HostBench& bench, const char* name, std::vector<uint64_t> dims, int64_t k, int64_t axis) {
  if (!bench.selected(name)) return;
  std::string shape = "[";
  for (uint64_t d : dims) shape += (shape.size() > 1 ? ", " : "") + std::to_string(d);
  shape += "]";
  Case c{name, "node",
         {{"op", "TopK"},
          {"opset", "13"},
          {"inputs", "[['float32', " + shape + "], {'dtype': 'int64', 'shape': [1], 'values': [" + std::to_string(k) +
                         "], 'init': True}]"},
          {"outputs", "[['float32', None], ['int64', None]]"},
          {"attrs", "{'axis': " + std::to_string(axis) + "}"}}};
  c.exclusive = false;
  const Direct in = fed_input(c);
  const size_t a = static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(dims.size()) : axis);
  std::vector<uint64_t> od = dims;
  od[a] = static_cast<uint64_t>(k);
  uint64_t n = 1;
  for (uint64_t d : od) n *= d;
  std::vector<float> values(n);
  std::vector<int64_t> indices(n), kv = {k};
  const tarnel_test::ViewSpec vx(in.dims, in.x.data(), DataType::Float32), vk({1}, kv.data(), DataType::Int64),
      vv(od, values.data(), DataType::Float32), vi(od, indices.data(), DataType::Int64);
  const tarnel_ep_api::TensorView ins[] = {vx.in(), vk.in()};
  const tarnel_ep_api::TensorMut outs[] = {vv.out(), vi.out()};
  const tarnel_ep_cpu::kernels::selection::TopKKernel kernel(axis, true);
  bench.run_direct(c, [&] { return kernel.execute(ins, outs).has_value(); });
}

void arg_max(tarnel_bench::HostBench& bench, const char* name, std::vector<uint64_t> dims, int64_t axis) {
  if (!bench.selected(name)) return;
  const std::string shape = "[" + std::to_string(dims[0]) + ", " + std::to_string(dims[1]) + "]";
  Case c{name, "node",
         {{"op", "ArgMax"},
          {"opset", "13"},
          {"inputs", "[['float32', " + shape + "]]"},
          {"outputs", "[['int64', None]]"},
          {"attrs", "{'axis': " + std::to_string(axis) + ", 'keepdims': 1}"}}};
  c.exclusive = false;
  c.bytes = 4.0 * static_cast<double>(dims[0] * dims[1]);
  const Direct in = fed_input(c);
  std::vector<uint64_t> od = dims;
  od[static_cast<size_t>(axis < 0 ? axis + 2 : axis)] = 1;
  std::vector<int64_t> best(od[0] * od[1]);
  const tarnel_test::ViewSpec vx(in.dims, in.x.data(), DataType::Float32), vo(od, best.data(), DataType::Int64);
  const tarnel_ep_api::TensorView ins[] = {vx.in()};
  const tarnel_ep_api::TensorMut outs[] = {vo.out()};
  const tarnel_ep_cpu::kernels::selection::ArgKernel kernel(axis, tarnel_ep_cpu::kernels::selection::ArgOp::Max,
                                                             true, false);
  bench.run_direct(c, [&] { return kernel.execute(ins, outs).has_value(); });
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_indexing_host");
  if (!bench) return 0;
  Case one = gather("Gather f32 1 row of [32000, 4096]", "float32", 1);
  one.bound_output = true;
  bench->run({
      one,
      gather("Gather f32 128 rows of [32000, 4096]", "float32", 128),
      gather("Gather f32 128 rows, Int32 ids", "float32", 128, "int32"),
      gather("Gather f16 128 rows of [32000, 4096]", "float16", 128),
      gather("Gather f32 512 rows of [32000, 4096]", "float32", 512),
      clip("Clip f32 [2^24]", "float32", "-0.5", "0.5"),
      clip("Clip f16 [2^24]", "float16", "-0.5", "0.5"),
      clip("Clip int32 [2^24] (typed route)", "int32", "-3", "3"),
  });
  top_k(*bench, "TopK f32 k=50 of [1, 32000] (direct)", {1, kVocab}, 50, -1);
  top_k(*bench, "TopK f32 k=1 of [1, 32000] (direct)", {1, kVocab}, 1, -1);
  top_k(*bench, "TopK f32 k=50 of [8, 32000] (direct)", {8, kVocab}, 50, -1);
  arg_max(*bench, "ArgMax f32 [128, 32000] axis -1 (direct)", {128, kVocab}, -1);
  arg_max(*bench, "ArgMax f32 [128, 32000] axis 0 (direct)", {128, kVocab}, 0);
  return 0;
}
