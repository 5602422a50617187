// Runs a whole tarnel_ir::Graph on the kernels of the CPU kernel table,
// without the host: nodes in topological order, every value dense with the
// element type and static shape the graph declares for it, initializers from
// their inline payloads. For checking that a graph rewrite leaves the graph's
// outputs as they were.
//
//   auto before = tarnel_test::run_graph(g, {x});
//   pass.run(g, ctx);
//   auto after = tarnel_test::run_graph(g, {x});
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ir/graph.h"
#include "ir/text.h"

namespace tarnel_test {

// The graph outputs in graph-output order, or the first failure's text.
inline std::expected<std::vector<HostTensor>, std::string> run_graph(const tarnel_ir::Graph& g,
                                                                     const std::vector<HostTensor>& inputs) {
  using tarnel_ir::cat;
  // Built on the first call and kept for the life of the process, so later runs reuse the same
  // kernel table.
  static const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
  std::map<tarnel_ir::ValueId, HostTensor> values;
  if (inputs.size() != g.inputs.size()) return fail("graph input count differs");
  // Inputs are matched to the graph by position. They go in before the initializers, so a caller's
  // tensor wins when an id appears in both.
  for (size_t i = 0; i < inputs.size(); ++i) values.insert_or_assign(g.inputs[i], inputs[i]);
  for (const auto& [id, weight] : g.initializers) {
    // An initializer without an inline payload is passed over here without an error; a node that
    // reads it later fails with "has no data".
    const tarnel_ir::TensorData* t = weight.as_inline();
    if (t == nullptr || values.contains(id)) continue;
    values.insert_or_assign(id, HostTensor(t->data_type, std::vector<uint64_t>(t->dims.begin(), t->dims.end()),
                                           t->raw_data));
  }
  auto order = g.topological_order();
  if (!order) return fail("graph has a cycle");
  for (tarnel_ir::NodeId id : *order) {
    // A copy, so that filling in the effective opset for the kernel leaves the caller's graph
    // untouched.
    tarnel_ir::Node node = g.node(id);
    const auto opset = g.effective_opset(node);
    if (!node.opset_version && opset) node.opset_version = *opset;
    const tarnel_ep_api::KernelFactory* factory = registry.lookup(node.op_type, node.domain, opset.value_or(0));
    if (factory == nullptr) return fail(cat("no kernel for ", node.domain, "::", node.op_type));
    std::vector<std::vector<int64_t>> shapes;
    std::vector<tarnel_ep_api::TensorView> views;
    for (const auto& in : node.inputs) {
      // An omitted optional input still takes a slot, with an empty view and an empty shape, so
      // the inputs after it keep their positions.
      if (!in) {
        views.push_back(tarnel_ep_api::TensorView{});
        shapes.emplace_back();
        continue;
      }
      auto it = values.find(*in);
      if (it == values.end()) return fail(cat(node.op_type, ": input ", tarnel_ir::to_string(*in), " has no data"));
      views.push_back(it->second.spec.in());
      shapes.emplace_back(it->second.spec.dims.begin(), it->second.spec.dims.end());
    }
    auto kernel = factory->create(node, shapes);
    if (!kernel) return fail(cat(node.op_type, ": create: ", kernel.error().message()));
    // These kernels learn their output sizes only by running, so they return their own tensors and
    // the shapes declared in the graph are not consulted.
    if ((*kernel)->has_kernel_sized_outputs()) {
      auto produced = (*kernel)->execute_kernel_sized(views, std::vector<bool>(node.outputs.size(), true));
      if (!produced) return fail(cat(node.op_type, ": ", produced.error().message()));
      for (size_t o = 0; o < node.outputs.size() && o < produced->size(); ++o) {
        auto& p = (*produced)[o];
        // An output the kernel did not return is left out of the map, and anything that reads it
        // later reports it as missing.
        if (p) values.insert_or_assign(node.outputs[o], HostTensor(p->dtype, p->dims, std::move(p->bytes)));
      }
      continue;
    }
    std::vector<HostTensor> outs;
    for (tarnel_ir::ValueId out : node.outputs) {
      const tarnel_ir::Value& v = g.value(out);
      auto dims = tarnel_ir::as_static_shape(v.shape);
      // Here the outputs are allocated before the kernel runs, so a symbolic dimension cannot be
      // handled.
      if (!dims) return fail(cat(node.op_type, ": output shape is not static"));
      outs.push_back(HostTensor::filled(v.dtype, *dims));
    }
    std::vector<tarnel_ep_api::TensorMut> muts;
    // Taken only once outs has stopped growing, because a push_back can reallocate and move the
    // tensors these views describe.
    for (const HostTensor& t : outs) muts.push_back(t.spec.out());
    auto need = (*kernel)->workspace_requirement_for_execution(views);
    if (!need) return fail(cat(node.op_type, ": workspace: ", need.error().message()));
    // The extra bytes leave room for aligning the start. For 100 bytes at alignment 64 the buffer
    // has 164; at most 63 are skipped, leaving at least 101.
    std::vector<std::byte> scratch(need->bytes + need->alignment);
    std::optional<tarnel_ep_api::WorkspaceRegion> region;
    if (need->bytes > 0) {
      void* p = scratch.data();
      size_t space = scratch.size();
      // std::align moves p forward in place. It fails only when the space is too small, which the
      // slack above rules out.
      std::align(need->alignment, need->bytes, p, space);
      region = tarnel_ep_api::WorkspaceRegion(static_cast<std::byte*>(p), need->bytes);
    }
    auto ran = (*kernel)->execute_with_workspace(views, muts, region);
    if (!ran) return fail(cat(node.op_type, ": ", ran.error().message()));
    // The tensors move into the map only after the kernel has finished with the views on them.
    for (size_t o = 0; o < outs.size(); ++o) values.insert_or_assign(node.outputs[o], std::move(outs[o]));
  }
  std::vector<HostTensor> result;
  // Looking outputs up in the map also covers a graph output that is directly an input or an
  // initializer. Each is copied, so an id listed twice works.
  for (tarnel_ir::ValueId out : g.outputs) {
    auto it = values.find(out);
    if (it == values.end()) return fail(cat("graph output ", tarnel_ir::to_string(out), " was not produced"));
    result.push_back(it->second);
  }
  return result;
}

}  // namespace tarnel_test

namespace tarnel_test {

// Empty when both lists hold the same f32 tensors within `tol` (absolute),
// else what differs first.
inline std::string compare_f32(const std::vector<HostTensor>& a, const std::vector<HostTensor>& b, float tol) {
  if (a.size() != b.size()) return "output counts differ";
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal dims are required first, since the loop below indexes y by the length of x.
    if (a[i].spec.dims != b[i].spec.dims) return tarnel_ir::cat("output ", i, ": dims differ");
    const auto x = a[i].values<float>(), y = b[i].values<float>();
    for (size_t j = 0; j < x.size(); ++j) {
      // Written as a negated <= so that a NaN on either side counts as a difference; with a plain
      // > it would pass. Two equal infinities are reported as well, because their difference is
      // NaN.
      if (!(std::fabs(x[j] - y[j]) <= tol)) return tarnel_ir::cat("output ", i, "[", j, "]: ", x[j], " vs ", y[j]);
    }
  }
  return "";
}

}  // namespace tarnel_test
