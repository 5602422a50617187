// TensorScatter (ONNX 24) through the real host: on our provider alone
// against the host's own kernel, over element types, both modes, write
// indices and axes (libonnx-testdata has no node tests of it). The private
// KV-cache operators have no schema the host knows, so their kernels are
// tested directly.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class KvCacheE2e : public PluginHost {};

std::string scatter(const std::string& dtype, const std::string& past, const std::string& update,
                    const std::string& writes, const std::string& attrs) {
  std::string inputs = "[['" + dtype + "', " + past + "], ['" + dtype + "', " + update + "]";
  if (!writes.empty()) inputs += ", {'dtype': 'int64', 'shape': [2], 'values': " + writes + "}";
  return "{'op': 'TensorScatter', 'attrs': " + attrs + ", 'inputs': " + inputs + "]}";
}

TEST_F(KvCacheE2e, TensorScatterLikeTheHost) {
  TARNEL_NEED_KERNELS(24, "TensorScatter");
  std::vector<std::string> nodes;
  for (const char* t : {"float32", "float16", "bfloat16", "float64", "int64", "int32", "uint8", "int8"}) {
    nodes.push_back(scatter(t, "[2, 3, 8, 4]", "[2, 3, 2, 4]", "[1, 6]", "{}"));
    nodes.push_back(scatter(t, "[2, 8, 4]", "[2, 3, 4]", "[6, 21]", "{'mode': 'circular', 'axis': 1}"));
  }
  nodes.push_back(scatter("float32", "[2, 5, 3]", "[2, 5, 3]", "", "{'axis': -2}"));
  nodes.push_back(scatter("float32", "[2, 2, 6, 3]", "[2, 2, 0, 3]", "[5, 0]", "{'mode': 'linear'}"));
  nodes.push_back(scatter("float16", "[2, 4, 2, 3]", "[2, 1, 2, 3]", "[3, 0]", "{'axis': 1, 'mode': 'circular'}"));
  std::string list;
  for (const std::string& n : nodes) list += (list.empty() ? "" : ", ") + n;
  EXPECT_EQ(expect_nodes_like_host("[" + list + "]", nodes.size(), kExact, 1, {{"opset", "24"}}), "");
}

}  // namespace
}  // namespace tarnel_e2e
