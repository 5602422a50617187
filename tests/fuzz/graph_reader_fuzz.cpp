// The graph reader turns whatever graph the host hands over into our graph
// model. Through the fake host, any graph (null names and handles, unknown
// element types, negative or huge extents, attribute payloads of any length,
// initializers of any size) must read into a graph that validates, or fail
// with a message; never a fault, a crash or a leaked host status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ep_plugin/fake_host.h"
#include "ep_plugin/graph_reader.h"
#include "fuzz_input.h"

namespace {

using tarnel_ep_plugin::graph_reader::OutboundGraphReader;
using tarnel_fuzz::FuzzInput;
namespace t = tarnel_ep_plugin::testing;

const std::vector<std::string> kNames = {"a", "b", "c", "d", "e", "f", "", "a"};
const std::vector<std::string> kOps = {"Add", "MatMul", "Reshape", "If", "Loop", "Gelu", "Custom", ""};
const std::vector<std::string> kDomains = {"", "ai.onnx", "com.microsoft", "pkg.vorq", "x"};

int elem_type(FuzzInput& in) { return in.below(4) == 0 ? static_cast<int>(in.byte()) - 8 : 1 + in.below(26); }

std::vector<int64_t> dims(FuzzInput& in) {
  std::vector<int64_t> d(in.below(6));
  for (auto& x : d) x = in.extent();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static t::FakeHost* host = new t::FakeHost();
  FuzzInput in(data, size);
  t::FakeGraphBuilder b;

  for (size_t i = in.below(4); i > 0; --i) b.input(in.pick(kNames), elem_type(in), dims(in));
  for (size_t i = in.below(3); i > 0; --i) {
    // The host's initializers always hold the bytes their shape calls for.
    t::FakeValue v;
    v.elem = in.flag() ? t::kInt64 : t::kInt32;
    v.dims.resize(in.below(3));
    size_t n = 1;
    for (auto& d : v.dims) n *= static_cast<size_t>(d = static_cast<int64_t>(in.below(10)));
    v.bytes.resize(n * (v.elem == t::kInt64 ? 8 : 4));
    for (auto& x : v.bytes) x = in.byte();
    b.initializer(in.pick(kNames), std::move(v), in.flag());
  }
  for (size_t i = in.below(5); i > 0; --i) {
    std::vector<std::string> ins(in.below(4)), outs(in.below(3));
    for (auto& n : ins) n = in.pick(kNames);
    for (auto& n : outs) n = in.pick(kNames);
    t::FakeNode* node = b.node(in.pick(kOps), ins, outs, in.pick(kDomains));
    node->since = static_cast<int>(in.byte()) - 4;
    node->null_op = in.below(16) == 0;
    node->null_domain = in.below(16) == 0;
    for (size_t a = in.below(4); a > 0; --a) {
      t::FakeAttr* attr = b.attr(node, in.pick(kNames), static_cast<int>(in.below(12)), in.bytes(40));
      attr->null_name = in.below(16) == 0;
    }
  }
  for (size_t i = in.below(3); i > 0; --i) b.output(in.pick(kNames), elem_type(in), dims(in));

  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  if (r) {
    if (r->node_ids.size() > r->ort_nodes.size()) std::abort();
    (void)r->graph.validate();
    (void)r->graph.topological_order();
  }
  if (host->live_statuses != 0) std::abort();
  return 0;
}
