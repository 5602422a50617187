// Runs the nodes of a model in the ONNX backend test layout (model.onnx plus
// test_data_set_N/*.pb) straight on the kernels the CPU kernel table builds
// for them, without the host: for operators the host binding does not claim,
// and for checking kernels against a test's expected outputs or against the
// host's results. Every node must read only graph inputs and initializers
// (a node test, or a table of independent cases).
//
//   EXPECT_EQ(tarnel_test::check_node_test_on_kernel(onnx_node_test_dir("test_top_k")), "");
//
// Outputs are allocated dense with the element types and dims of the
// expected tensors; kernels that size their own outputs run through
// execute_kernel_sized. An omitted node input reaches the kernel as a view
// with a null data pointer, an omitted output as the absent slot.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_cpu/test_views.h"
#include "host_harness/models.h"
#include "host_harness/node_model.h"
#include "host_harness/tensor.h"
#include "ir/text.h"

namespace tarnel_test {

using tarnel_host_harness::HostError;
using tarnel_host_harness::HostResult;
using tarnel_host_harness::ModelNode;
using tarnel_host_harness::ModelNodes;
// Named apart from the elementwise fixtures' typed Tensor, which shares this
// namespace.
using HarnessTensor = tarnel_host_harness::Tensor;

namespace node_runner_detail {

inline std::vector<uint64_t> udims(const std::vector<int64_t>& d) { return {d.begin(), d.end()}; }

// A view needs a non-null pointer even for a tensor without elements.
inline void* storage(std::vector<uint8_t>& bytes) {
  static uint8_t empty_tensor_byte = 0;
  return bytes.empty() ? &empty_tensor_byte : bytes.data();
}

inline std::unexpected<HostError> failed(std::string message) {
  return std::unexpected(HostError::harness("run_node_on_kernel", std::move(message)));
}

}  // namespace node_runner_detail

// Builds the kernel of node `j` from the CPU kernel table and runs it on
// `inputs` (in graph-input order, as a data set holds them). `expected` gives
// the element type and dims of each graph output, in graph-output order. The
// produced outputs carry the node's output names.
inline HostResult<std::vector<HarnessTensor>> run_node_on_kernel(const ModelNodes& g, size_t j,
                                                                 std::span<const HarnessTensor> inputs,
                                                                 std::span<const HarnessTensor> expected) {
  using namespace node_runner_detail;
  const ModelNode& m = g.nodes.at(j);
  static const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  const tarnel_ir::Node& node = m.node;
  const tarnel_ep_api::KernelFactory* factory =
      registry.lookup(node.op_type, node.domain, node.opset_version.value_or(0));
  if (factory == nullptr) {
    return failed(tarnel_ir::cat("no kernel for ", node.op_type, " at opset ", node.opset_version.value_or(0)));
  }

  // The node's inputs, from the data set or the initializers.
  std::vector<HarnessTensor> in(m.inputs.size());
  std::vector<bool> present(m.inputs.size(), false);
  for (size_t i = 0; i < m.inputs.size(); ++i) {
    if (m.inputs[i].empty()) continue;
    bool found = false;
    for (size_t k = 0; k < g.graph_inputs.size() && k < inputs.size() && !found; ++k) {
      if (g.graph_inputs[k] == m.inputs[i]) in[i] = inputs[k], found = true;
    }
    for (size_t k = 0; k < g.initializers.size() && !found; ++k) {
      if (g.initializers[k].name == m.inputs[i]) in[i] = g.initializers[k], found = true;
    }
    if (!found) return failed("node input " + m.inputs[i] + " has no data");
    present[i] = true;
  }
  std::vector<std::vector<int64_t>> shapes;
  for (const HarnessTensor& t : in) shapes.push_back(t.dims);
  auto kernel = factory->create(node, shapes);
  if (!kernel) return failed("create: " + kernel.error().message());

  std::vector<ViewSpec> in_specs;
  for (size_t i = 0; i < in.size(); ++i) {
    in_specs.emplace_back(udims(in[i].dims), present[i] ? storage(in[i].bytes) : nullptr, in[i].dtype);
  }
  std::vector<tarnel_ep_api::TensorView> views;
  for (const ViewSpec& s : in_specs) views.push_back(s.in());

  std::vector<HarnessTensor> out(m.outputs.size());
  for (size_t o = 0; o < m.outputs.size(); ++o) {
    out[o].name = m.outputs[o];
    for (size_t k = 0; k < g.graph_outputs.size() && k < expected.size(); ++k) {
      if (g.graph_outputs[k] == m.outputs[o]) {
        out[o].dtype = expected[k].dtype;
        out[o].dims = expected[k].dims;
      }
    }
  }

  if ((*kernel)->has_kernel_sized_outputs()) {
    std::vector<bool> requested;
    for (const std::string& name : m.outputs) requested.push_back(!name.empty());
    auto produced = (*kernel)->execute_kernel_sized(views, requested);
    if (!produced) return failed(produced.error().message());
    for (size_t o = 0; o < out.size() && o < produced->size(); ++o) {
      if (!(*produced)[o]) continue;
      out[o].dtype = (*produced)[o]->dtype;
      out[o].dims.assign((*produced)[o]->dims.begin(), (*produced)[o]->dims.end());
      out[o].bytes = std::move((*produced)[o]->bytes);
    }
  } else {
    std::vector<ViewSpec> out_specs;
    for (HarnessTensor& t : out) {
      t.bytes.assign(t.expected_byte_count(), 0);
      out_specs.emplace_back(udims(t.dims), storage(t.bytes), t.dtype);
    }
    std::vector<tarnel_ep_api::TensorMut> muts;
    for (size_t o = 0; o < out.size(); ++o) {
      muts.push_back(m.outputs[o].empty() ? tarnel_ep_api::TensorMut::absent_slot() : out_specs[o].out());
    }
    auto r = (*kernel)->execute(views, muts);
    if (!r) return failed(r.error().message());
  }
  std::erase_if(out, [](const HarnessTensor& t) { return t.name.empty(); });
  return out;
}

// Every node on its kernel, their outputs together (named).
inline HostResult<std::vector<HarnessTensor>> run_nodes_on_kernels(const ModelNodes& g,
                                                                   std::span<const HarnessTensor> inputs,
                                                                   std::span<const HarnessTensor> expected) {
  std::vector<HarnessTensor> all;
  for (size_t j = 0; j < g.nodes.size(); ++j) {
    auto got = run_node_on_kernel(g, j, inputs, expected);
    if (!got) {
      got.error().message = tarnel_ir::cat("node ", j, " (", g.nodes[j].node.op_type, "): ", got.error().message);
      return std::unexpected(got.error());
    }
    for (HarnessTensor& t : *got) all.push_back(std::move(t));
  }
  return all;
}

// Every data set of a model case on the kernels, against its expected
// outputs: empty when all agree (and there are at least `min_data_sets`),
// else what differed, by data set.
inline std::string check_case_on_kernels(const tarnel_host_harness::ModelCase& c, tarnel_host_harness::Tolerance tol,
                                         size_t min_data_sets = 1) {
  if (c.data_sets.size() < min_data_sets)
    return tarnel_ir::cat(c.data_sets.size(), " data sets, expected at least ", min_data_sets);
  auto g = tarnel_host_harness::read_model_nodes(c.model);
  if (!g) return tarnel_host_harness::to_string(g.error());
  std::string report;
  for (size_t i = 0; i < c.data_sets.size(); ++i) {
    const auto& d = c.data_sets[i];
    auto got = run_nodes_on_kernels(*g, d.inputs, d.outputs);
    const std::string diff = got ? tarnel_host_harness::compare_outputs(*got, d.outputs, tol)
                                 : tarnel_host_harness::to_string(got.error());
    if (!diff.empty()) report += tarnel_ir::cat("data set ", i, ": ", diff, "\n");
  }
  return report;
}

// The ONNX node test in `dir`, run as above.
inline std::string check_node_test_on_kernel(const std::filesystem::path& dir,
                                             tarnel_host_harness::Tolerance tol = {1e-5, 1e-5}) {
  auto c = tarnel_host_harness::load_test_case(dir);
  if (!c) return tarnel_host_harness::to_string(c.error());
  return check_case_on_kernels(*c, tol);
}

// A model the tests' Python builder makes (with its numpy reference outputs
// as the data sets), run as above.
inline std::string check_built_model_on_kernels(const std::string& name, const tarnel_host_harness::ModelParams& params,
                                                tarnel_host_harness::Tolerance tol, size_t min_data_sets = 1) {
  auto c = tarnel_host_harness::build_model(name, params);
  if (!c) return tarnel_host_harness::to_string(c.error());
  return check_case_on_kernels(*c, tol, min_data_sets);
}

}  // namespace tarnel_test
