// The nodes of an ONNX model file whose nodes read only graph inputs and
// initializers (the ONNX backend node tests, tables of independent cases),
// each read into the graph model's Node: op type, domain, the opset its
// domain imports, and its attributes. Lets a test drive a kernel with a
// model's own node and data, without the host.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host_harness/host.h"
#include "host_harness/tensor.h"
#include "ir/node.h"

namespace tarnel_host_harness {

struct ModelNode {
  // Attributes of the kinds Int, Float, String, Tensor, Ints, Floats and
  // Strings; opset_version is the version the model imports for the node's
  // domain.
  // node.inputs holds one entry per node input, none for an omitted one.
  tarnel_ir::Node node;
  std::vector<std::string> inputs;   // node input names, "" when omitted
  std::vector<std::string> outputs;  // node output names, "" when omitted
};

struct ModelNodes {
  std::vector<ModelNode> nodes;            // in graph order
  std::vector<std::string> graph_inputs;   // in the order of input_K.pb
  std::vector<std::string> graph_outputs;  // in the order of output_K.pb
  std::vector<Tensor> initializers;        // named
};

// Fails on a malformed file, an attribute of another kind (graph, sparse ...)
// or a domain the model does not import.
HostResult<ModelNodes> read_model_nodes(const std::filesystem::path& model);

}  // namespace tarnel_host_harness
