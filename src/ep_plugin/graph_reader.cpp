/*
 * Turns a host graph, reached through the OrtApi function table, into a tarnel_ir graph, with side
 * tables for small int64 initializers, constant initializer names, absent outputs and nodes whose
 * attributes were not fully read. from_ort_graph drives it in two passes: the first enters each
 * named node input and output as a value, the second builds the nodes by looking those names up.
 * check turns a host error into a failed ReadResult; failures in reading the graph's structure go
 * back to the caller, while attribute values and initializer payloads that cannot be read are left
 * out.
 */
#include "ep_plugin/graph_reader.h"

#include <cstring>
#include <optional>
#include <utility>

#include "ep_plugin/status.h"
#include "ep_plugin/text.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::graph_reader {

namespace {

using tarnel_ir::Attribute;
using tarnel_ir::cat;
using tarnel_ir::Dim;
using tarnel_ir::NodeId;
using tarnel_ir::ValueId;

// Each host function is required just before its first use, so a function the
// graph never needs may be missing.
#define TARNEL_REQUIRE(api, fn)                                                  \
  do {                                                                           \
    if (!(api).fn) return std::unexpected(std::string("OrtApi." #fn " is null")); \
  } while (0)

// The host reports element types 24-26 in its header's order; everything else
// in ONNX numbering.
DataType dtype_from_host(ort::ONNXTensorElementDataType reported) {
  // The renumbering has to come before the range test, since the test and the cast work on ONNX
  // codes. Code 0 and codes above 26 become Undefined instead of being cast to a value the enum
  // may not have.
  const int code = static_cast<int>(ort::element_type_from_report(reported));
  if (code >= 1 && code <= 26) return static_cast<DataType>(code);
  return DataType::Undefined;
}

// A list the host hands out as a count and then the handles. The list function
// is required only for a count other than 0, like TARNEL_REQUIRE.
template <class Handle, class Owner, class CountFn, class ListFn>
ReadResult<std::vector<const Handle*>> counted_handles(const Owner* owner, CountFn count_fn,
                                                       const char* count_missing, ListFn list_fn,
                                                       const char* list_missing) {
  if (!count_fn) return failure(count_missing);
  size_t n = 0;
  TARNEL_TRY(check(count_fn(owner, &n)));
  // Slots start out null, so an entry the host leaves unset stays null. Users of these lists test
  // each handle before passing it back to the host.
  std::vector<const Handle*> out(n, nullptr);
  // Returning here keeps an empty list from failing on a missing list function, for example a node
  // with no attributes on a host that lacks Node_GetAttributes.
  if (n == 0) return out;
  if (!list_fn) return failure(list_missing);
  TARNEL_TRY(check(list_fn(owner, out.data(), n)));
  return out;
}

// Names each host function once, for the call and for the text when it is null.
#define TARNEL_COUNTED_HANDLES(Handle, api, owner, count_fn, list_fn)                            \
  counted_handles<Handle>(owner, (api).count_fn, "OrtApi." #count_fn " is null", (api).list_fn, \
                          "OrtApi." #list_fn " is null")

ReadResult<std::vector<const ort::OrtValueInfo*>> graph_inputs(const ort::OrtApi& api, const ort::OrtGraph* g) {
  return TARNEL_COUNTED_HANDLES(ort::OrtValueInfo, api, g, Graph_GetNumInputs, Graph_GetInputs);
}

ReadResult<std::vector<const ort::OrtValueInfo*>> graph_outputs(const ort::OrtApi& api, const ort::OrtGraph* g) {
  return TARNEL_COUNTED_HANDLES(ort::OrtValueInfo, api, g, Graph_GetNumOutputs, Graph_GetOutputs);
}

ReadResult<std::vector<const ort::OrtValueInfo*>> graph_initializers(const ort::OrtApi& api, const ort::OrtGraph* g) {
  return TARNEL_COUNTED_HANDLES(ort::OrtValueInfo, api, g, Graph_GetNumInitializers, Graph_GetInitializers);
}

ReadResult<std::vector<const ort::OrtValueInfo*>> node_inputs(const ort::OrtApi& api, const ort::OrtNode* node) {
  return TARNEL_COUNTED_HANDLES(ort::OrtValueInfo, api, node, Node_GetNumInputs, Node_GetInputs);
}

ReadResult<std::vector<const ort::OrtValueInfo*>> node_outputs(const ort::OrtApi& api, const ort::OrtNode* node) {
  return TARNEL_COUNTED_HANDLES(ort::OrtValueInfo, api, node, Node_GetNumOutputs, Node_GetOutputs);
}

ReadResult<std::string> node_op_type(const ort::OrtApi& api, const ort::OrtNode* node) {
  TARNEL_REQUIRE(api, Node_GetOperatorType);
  const char* s = nullptr;
  TARNEL_TRY(check(api.Node_GetOperatorType(node, &s)));
  // A node without an operator type cannot be rebuilt, so null is an error here, whereas a null
  // domain or node name goes to lossy_c_str and does not fail the read.
  if (!s) return failure("Node_GetOperatorType returned null");
  return lossy_utf8(s);
}

ReadResult<std::string> node_domain(const ort::OrtApi& api, const ort::OrtNode* node) {
  TARNEL_REQUIRE(api, Node_GetDomain);
  const char* s = nullptr;
  TARNEL_TRY(check(api.Node_GetDomain(node, &s)));
  return lossy_c_str(s);
}

ReadResult<std::string> node_name(const ort::OrtApi& api, const ort::OrtNode* node) {
  TARNEL_REQUIRE(api, Node_GetName);
  const char* s = nullptr;
  TARNEL_TRY(check(api.Node_GetName(node, &s)));
  return lossy_c_str(s);
}

ReadResult<int32_t> node_since_version(const ort::OrtApi& api, const ort::OrtNode* node) {
  TARNEL_REQUIRE(api, Node_GetSinceVersion);
  int v = 0;
  TARNEL_TRY(check(api.Node_GetSinceVersion(node, &v)));
  return v;
}

// A size query: a read with no buffer reports the bytes it needs. Its status
// (an error, since the buffer is too small) is not looked at.
size_t attribute_size(const ort::OrtApi& api, const ort::OrtOpAttr* attr, ort::OrtOpAttrType type) {
  size_t size = 0;
  // The status still has to be released although its content is ignored. If the host writes no
  // size, the initial 0 stands and the attribute is treated as empty.
  status::release(api.ReadOpAttr(attr, type, nullptr, 0, &size));
  return size;
}

// A one-value attribute; none when its read fails.
template <class T>
std::optional<T> read_single_value(const ort::OrtApi& api, const ort::OrtOpAttr* attr, ort::OrtOpAttrType type) {
  T v = 0;
  size_t out = 0;
  // The buffer is exactly one element, 8 bytes for an int64_t and 4 for a float. The byte count
  // written to `out` is not used.
  if (!check(api.ReadOpAttr(attr, type, &v, sizeof v, &out))) return std::nullopt;
  return v;
}

// A Tensor attribute's element type, extents and raw bytes; none when a host
// function is missing or a read fails. Kernels such as ConstantOfShape take
// their values from it, so dropping it would change their results.
std::optional<Attribute> read_tensor_attribute(const ort::OrtApi& api, const ort::OrtOpAttr* attr) {
  // These are tested here rather than with TARNEL_REQUIRE, so a host lacking one of them loses
  // only its tensor attributes, and the node is recorded as partly read instead of the whole graph
  // failing.
  if (!api.OpAttr_GetTensorAttributeAsOrtValue || !api.GetTensorTypeAndShape || !api.GetTensorElementType ||
      !api.GetDimensionsCount || !api.GetDimensions || !api.GetTensorData || !api.ReleaseValue) {
    return std::nullopt;
  }
  ort::OrtValue* value = nullptr;
  if (!check(api.OpAttr_GetTensorAttributeAsOrtValue(attr, &value)) || !value) return std::nullopt;
  std::optional<Attribute> out;
  ort::OrtTensorTypeAndShapeInfo* shape = nullptr;
  if (check(api.GetTensorTypeAndShape(value, &shape)) && shape) {
    tarnel_ir::TensorData t;
    ort::ONNXTensorElementDataType elem = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t rank = 0;
    // From here `ok` gathers the result of each step instead of returning early, so that both the
    // shape info and the value are released on the failing paths too.
    bool ok = check(api.GetTensorElementType(shape, &elem)) && check(api.GetDimensionsCount(shape, &rank));
    t.data_type = dtype_from_host(elem);
    t.dims.assign(rank, 0);
    // A scalar has no extents to fetch; its dims stay empty and the product below stays 1, giving
    // one element.
    ok = ok && (rank == 0 || check(api.GetDimensions(shape, t.dims.data(), rank)));
    if (api.ReleaseTensorTypeAndShapeInfo) api.ReleaseTensorTypeAndShapeInfo(shape);
    uint64_t count = 1;
    // Extents are multiplied with an overflow test, because the product decides how many bytes are
    // copied. Dims {2, 3} give 6, a zero extent gives 0, and a negative extent or a product beyond
    // 64 bits rejects the attribute.
    for (int64_t d : t.dims) ok = ok && d >= 0 && !__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count);
    const uint64_t width = tarnel_ir::element_width(t.data_type);
    const void* data = nullptr;
    uint64_t bytes = 0;
    // A type for which element_width gives 0 is rejected, as its payload cannot be sized. With 6
    // elements of width 4, `bytes` becomes 24.
    ok = ok && width > 0 && !__builtin_mul_overflow(count, width, &bytes);
    // An empty tensor skips the data call, so a null pointer is acceptable for it and the
    // attribute is still kept, with its type and dims but no bytes.
    if (ok && bytes > 0) ok = check(api.GetTensorData(value, &data)) && data;
    if (ok) {
      // The bytes are copied because `data` points into the host value, which is released just
      // below.
      t.raw_data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
      out = Attribute::Tensor(std::move(t));
    }
  }
  api.ReleaseValue(value);
  return out;
}

// The attribute's value, or none when it is of a kind the reader leaves out or
// its read fails.
std::optional<Attribute> read_attribute_value(const ort::OrtApi& api, const ort::OrtOpAttr* attr,
                                              ort::OrtOpAttrType type) {
  size_t out = 0;
  switch (type) {
    // transform wraps a value that was read and passes none through unchanged, so a failed read is
    // still seen as missing by the caller.
    case ort::ORT_OP_ATTR_INT: return read_single_value<int64_t>(api, attr, type).transform(Attribute::Int);
    case ort::ORT_OP_ATTR_INTS: {
      const size_t size = attribute_size(api, attr, type);
      // The size query answers in bytes: 24 bytes make three int64 values. A size of 0 yields an
      // empty list rather than none, so the attribute counts as read.
      std::vector<int64_t> v(size / sizeof(int64_t), 0);
      if (v.empty()) return Attribute::Ints({});
      if (!check(api.ReadOpAttr(attr, type, v.data(), v.size() * sizeof(int64_t), &out))) return std::nullopt;
      return Attribute::Ints(std::move(v));
    }
    case ort::ORT_OP_ATTR_FLOAT: return read_single_value<float>(api, attr, type).transform(Attribute::Float);
    case ort::ORT_OP_ATTR_STRING: {
      const size_t size = attribute_size(api, attr, type);
      std::string bytes(size, '\0');
      if (size == 0) return Attribute::String({});
      if (!check(api.ReadOpAttr(attr, type, bytes.data(), bytes.size(), &out))) return std::nullopt;
      // Drops one terminator when the host counts it in the size: the five bytes of "SAME" and its
      // NUL become four characters. Text reported without a terminator is kept whole.
      if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
      return Attribute::String(std::move(bytes));
    }
    case ort::ORT_OP_ATTR_TENSOR: return read_tensor_attribute(api, attr);
    // Other kinds, such as lists of floats or strings, end here, and read_node_attributes then
    // reports the node's attributes as incomplete.
    default:
      return std::nullopt;
  }
}

// Reads an initializer's small int64 payload; none when any test fails. Host
// errors on the way are dropped.
std::optional<std::pair<std::string, std::vector<int64_t>>> small_int64_initializer(const ort::OrtApi& api,
                                                                                     const ort::OrtValueInfo* vi) {
  // The host functions called below are not tested for null here, except the shape release;
  // read_initializers_int64 requires them before its loop, so a new caller must do the same.
  const char* name = nullptr;
  if (!check(api.GetValueInfoName(vi, &name)) || !name || !*name) return std::nullopt;
  const ort::OrtTypeInfo* type_info = nullptr;
  if (!check(api.GetValueInfoTypeInfo(vi, &type_info)) || !type_info) return std::nullopt;
  const ort::OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  if (!check(api.CastTypeInfoToTensorInfo(type_info, &tensor_info)) || !tensor_info) return std::nullopt;
  ort::ONNXTensorElementDataType elem = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (!check(api.GetTensorElementType(tensor_info, &elem)) || dtype_from_host(elem) != DataType::Int64)
    return std::nullopt;
  size_t rank = 0;
  // Only scalars and one-dimensional tensors qualify. A scalar and a one-element vector give the
  // same table entry, since the rank is not kept.
  if (!check(api.GetDimensionsCount(tensor_info, &rank)) || rank > 1) return std::nullopt;
  const ort::OrtValue* value = nullptr;
  if (!check(api.ValueInfo_GetInitializerValue(vi, &value)) || !value) return std::nullopt;
  ort::OrtTensorTypeAndShapeInfo* shape = nullptr;
  if (!check(api.GetTensorTypeAndShape(value, &shape)) || !shape) return std::nullopt;
  // The count and the element type both come from the value itself: its
  // bytes are sized by them, whatever the value info declares.
  size_t count = 0;
  ort::ONNXTensorElementDataType value_elem = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const bool counted = check(api.GetTensorShapeElementCount(shape, &count)).has_value() &&
                       check(api.GetTensorElementType(shape, &value_elem)).has_value();
  // Released before the results are judged, so that a rejected initializer does not keep its shape
  // info.
  if (api.ReleaseTensorTypeAndShapeInfo) api.ReleaseTensorTypeAndShapeInfo(shape);
  // The element type is tested again on the value, because the copy below reads 8 bytes per
  // element. Counts from 1 to 64 pass, so an empty tensor or one of 65 elements gets no entry.
  if (!counted || dtype_from_host(value_elem) != DataType::Int64 || count < 1 || count > 64) return std::nullopt;
  const void* data = nullptr;
  if (!check(api.GetTensorData(value, &data)) || !data) return std::nullopt;
  std::vector<int64_t> values(count);
  // Copies the payload, at most 64 * 8 = 512 bytes, so the table does not depend on the host's
  // buffer. memcpy also makes no demand on that buffer's alignment.
  std::memcpy(values.data(), data, count * sizeof(int64_t));
  return std::pair{lossy_utf8(name), std::move(values)};
}

// What the first pass records of one host node: its output (name, type)
// pairs and its input names. An empty name is an unnamed output or an absent
// input.
struct NodeNames {
  // The type is kept beside the name because an unnamed output gets its placeholder value only in
  // the second pass, which does not read the value infos again.
  std::vector<std::pair<std::string, DataType>> outputs;
  std::vector<std::string> inputs;
};

using ValueMap = std::unordered_map<std::string, ValueId>;

// Enters a named value on its first mention; later mentions keep it as is.
void mention(tarnel_ir::Graph& graph, ValueMap& values, const ValueDescription& d) {
  // from_ort_graph enters the graph inputs first, so a node that reads one reuses its id, and the
  // type and shape declared by the input win over those reported at the node.
  if (d.name.empty() || values.contains(d.name)) return;
  values.emplace(d.name, graph.create_named_value(d.name, d.dtype, d.shape));
}

ReadResult<NodeNames> first_pass_node(const ort::OrtApi& api, const ort::OrtNode* node, tarnel_ir::Graph& graph,
                                      ValueMap& values) {
  NodeNames names;
  for (const ort::OrtValueInfo* vi : TARNEL_TRY(node_outputs(api, node))) {
    if (!vi) {
      // A null handle still takes a slot, so later outputs keep their positions; the second pass
      // fills this one with a placeholder of Undefined type.
      names.outputs.emplace_back(std::string(), DataType::Undefined);
      continue;
    }
    ValueDescription d = TARNEL_TRY(read_value_info(api, vi));
    mention(graph, values, d);
    names.outputs.emplace_back(std::move(d.name), d.dtype);
  }
  for (const ort::OrtValueInfo* vi : TARNEL_TRY(node_inputs(api, node))) {
    if (!vi) {
      // Input positions carry meaning in ONNX: with inputs (x, absent, scales), dropping the gap
      // would move scales from index 2 to index 1.
      names.inputs.emplace_back();
      continue;
    }
    ValueDescription d = TARNEL_TRY(read_value_info(api, vi));
    mention(graph, values, d);
    names.inputs.push_back(std::move(d.name));
  }
  return names;
}

}  // namespace

// Gives a failure carrying the host's message when take_error finds one, and success otherwise.
// Callers choose between passing it on with TARNEL_TRY and testing it to skip a single item.
ReadResult<void> check(ort::OrtStatus* st) {
  if (auto message = status::take_error(st)) return failure(std::move(*message));
  return {};
}

ReadResult<ValueDescription> read_value_info(const ort::OrtApi& api, const ort::OrtValueInfo* vi) {
  ValueDescription d;
  TARNEL_REQUIRE(api, GetValueInfoName);
  const char* name = nullptr;
  TARNEL_TRY(check(api.GetValueInfoName(vi, &name)));
  d.name = lossy_c_str(name);
  TARNEL_REQUIRE(api, GetValueInfoTypeInfo);
  const ort::OrtTypeInfo* type_info = nullptr;
  TARNEL_TRY(check(api.GetValueInfoTypeInfo(vi, &type_info)));
  // A value without type info, or one that is not a tensor, is not an error: the description comes
  // back with its name and the default type and shape.
  if (!type_info) return d;
  TARNEL_REQUIRE(api, CastTypeInfoToTensorInfo);
  const ort::OrtTensorTypeAndShapeInfo* tensor = nullptr;
  TARNEL_TRY(check(api.CastTypeInfoToTensorInfo(type_info, &tensor)));
  if (!tensor) return d;
  TARNEL_REQUIRE(api, GetTensorElementType);
  ort::ONNXTensorElementDataType elem = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  TARNEL_TRY(check(api.GetTensorElementType(tensor, &elem)));
  d.dtype = dtype_from_host(elem);
  TARNEL_REQUIRE(api, GetDimensionsCount);
  size_t rank = 0;
  TARNEL_TRY(check(api.GetDimensionsCount(tensor, &rank)));
  // A scalar keeps the default shape, and GetDimensions is not required for it.
  if (rank == 0) return d;
  TARNEL_REQUIRE(api, GetDimensions);
  std::vector<int64_t> extents(rank, 0);
  TARNEL_TRY(check(api.GetDimensions(tensor, extents.data(), rank)));
  d.shape.reserve(rank);
  // Negative extents mean unknown sizes. Extents {2, -1, 8} become static 2, symbol 0, static 8.
  // Unknown extents all share symbol 0, so two equal symbols here do not show that the sizes are
  // equal.
  for (int64_t e : extents)
    d.shape.push_back(e >= 0 ? Dim::Static(static_cast<uint64_t>(e)) : Dim::Symbolic(tarnel_ir::SymbolId(0)));
  return d;
}

ReadResult<tarnel_ir::AttributeMap> read_node_attributes(const ort::OrtApi& api, const ort::OrtNode* node,
                                                         bool* all_read) {
  // Cleared first, so that each early return on a host error leaves it false; from_ort_graph
  // relies on this when it ignores the error itself.
  if (all_read) *all_read = false;
  tarnel_ir::AttributeMap attrs;
  const auto list =
      TARNEL_TRY(TARNEL_COUNTED_HANDLES(ort::OrtOpAttr, api, node, Node_GetNumAttributes, Node_GetAttributes));
  if (list.empty()) {
    if (all_read) *all_read = true;
    return attrs;
  }
  TARNEL_REQUIRE(api, OpAttr_GetName);
  TARNEL_REQUIRE(api, OpAttr_GetType);
  TARNEL_REQUIRE(api, ReadOpAttr);
  bool complete = true;
  for (const ort::OrtOpAttr* attr : list) {
    if (!attr) continue;
    const char* name = nullptr;
    TARNEL_TRY(check(api.OpAttr_GetName(attr, &name)));
    ort::OrtOpAttrType type = ort::ORT_OP_ATTR_UNDEFINED;
    TARNEL_TRY(check(api.OpAttr_GetType(attr, &type)));
    std::optional<Attribute> value = name ? read_attribute_value(api, attr, type) : std::nullopt;
    // One unreadable attribute does not stop the others from being read; it only turns the
    // completeness flag off. A null handle, skipped above, leaves the flag alone.
    if (!value) {
      complete = false;
      continue;
    }
    attrs.insert_or_assign(lossy_utf8(name), std::move(*value));
  }
  if (all_read) *all_read = complete;
  return attrs;
}

ReadResult<Int64Initializers> read_initializers_int64(const ort::OrtApi& api, const ort::OrtGraph* graph) {
  Int64Initializers table;
  auto list = TARNEL_TRY(graph_initializers(api, graph));
  if (list.empty()) return table;
  // A missing function fails the whole table, whereas an initializer that does not qualify is just
  // skipped in the loop. They are required only now so that a graph without initializers needs
  // none of them.
  TARNEL_REQUIRE(api, ValueInfo_GetInitializerValue);
  TARNEL_REQUIRE(api, GetValueInfoName);
  TARNEL_REQUIRE(api, GetValueInfoTypeInfo);
  TARNEL_REQUIRE(api, CastTypeInfoToTensorInfo);
  TARNEL_REQUIRE(api, GetTensorElementType);
  TARNEL_REQUIRE(api, GetDimensionsCount);
  TARNEL_REQUIRE(api, GetTensorData);
  TARNEL_REQUIRE(api, GetTensorTypeAndShape);
  TARNEL_REQUIRE(api, GetTensorShapeElementCount);
  for (const ort::OrtValueInfo* vi : list) {
    if (!vi) continue;
    if (auto entry = small_int64_initializer(api, vi)) table.insert_or_assign(std::move(entry->first), std::move(entry->second));
  }
  return table;
}

ReadResult<std::unordered_set<std::string>> read_constant_initializer_names(const ort::OrtApi& api,
                                                                            const ort::OrtGraph* graph) {
  std::unordered_set<std::string> names;
  auto list = TARNEL_TRY(graph_initializers(api, graph));
  if (list.empty()) return names;
  TARNEL_REQUIRE(api, GetValueInfoName);
  TARNEL_REQUIRE(api, ValueInfo_IsConstantInitializer);
  for (const ort::OrtValueInfo* vi : list) {
    if (!vi) continue;
    bool constant = false;
    // An initializer whose query fails is treated as not constant. A name missing from the set
    // therefore means only that it was not confirmed constant.
    if (!check(api.ValueInfo_IsConstantInitializer(vi, &constant)) || !constant) continue;
    const char* name = nullptr;
    if (!check(api.GetValueInfoName(vi, &name)) || !name || !*name) continue;
    names.insert(lossy_utf8(name));
  }
  return names;
}

ReadResult<OutboundGraphReader> OutboundGraphReader::from_ort_graph(const ort::OrtGraph* g) {
  const ort::OrtApi* table = status::host_api();
  if (!table) return failure("host ORT API not initialized");
  const ort::OrtApi& api = *table;
  OutboundGraphReader r;

  r.ort_nodes = TARNEL_TRY(TARNEL_COUNTED_HANDLES(ort::OrtNode, api, g, Graph_GetNumNodes, Graph_GetNodes));
  const auto inputs = TARNEL_TRY(graph_inputs(api, g));
  const auto outputs = TARNEL_TRY(graph_outputs(api, g));

  // Maps each value name to its id in the new graph, so producers and consumers of one name share
  // one value. Both passes and the graph outputs work through it.
  ValueMap values;
  for (const ort::OrtValueInfo* vi : inputs) {
    if (!vi) continue;
    ValueDescription d = TARNEL_TRY(read_value_info(api, vi));
    const ValueId id = r.graph.create_named_value(d.name, d.dtype, d.shape);
    r.graph.add_input(id);
    values.insert_or_assign(d.name, id);
  }

  // Runs parallel to ort_nodes. A null node gets an empty record, so that recorded[i] in the
  // second pass still belongs to ort_nodes[i].
  std::vector<NodeNames> recorded;
  recorded.reserve(r.ort_nodes.size());
  for (const ort::OrtNode* node : r.ort_nodes) {
    if (!node) {
      recorded.emplace_back();
      continue;
    }
    recorded.push_back(TARNEL_TRY(first_pass_node(api, node, r.graph, values)));
  }

  // Both tables are optional: if either read fails, the error is dropped, that table stays as it
  // was constructed, and the graph is still built.
  if (auto t = read_initializers_int64(api, g)) r.int64_initializers = std::move(*t);
  if (auto t = read_constant_initializer_names(api, g)) r.constant_initializers = std::move(*t);

  for (size_t i = 0; i < r.ort_nodes.size(); ++i) {
    const ort::OrtNode* host_node = r.ort_nodes[i];
    if (!host_node) continue;
    std::string op_type = TARNEL_TRY(node_op_type(api, host_node));
    std::string domain = TARNEL_TRY(node_domain(api, host_node));
    const int32_t since = TARNEL_TRY(node_since_version(api, host_node));
    // Unlike the operator type, domain and version, a name that cannot be read is replaced by an
    // empty one rather than ending the read.
    std::string name = node_name(api, host_node).value_or(std::string());

    const NodeNames& names = recorded[i];
    std::vector<std::optional<ValueId>> node_in;
    node_in.reserve(names.inputs.size());
    for (const std::string& n : names.inputs) {
      if (n.empty()) {
        node_in.emplace_back();
      } else {
        // The lookup cannot miss, because the first pass entered each non-empty name it recorded.
        // Any change to how names are recorded must keep that, or at() throws.
        node_in.emplace_back(values.at(n));
      }
    }
    std::vector<ValueId> node_out;
    node_out.reserve(names.outputs.size());
    for (size_t j = 0; j < names.outputs.size(); ++j) {
      const auto& [out_name, dtype] = names.outputs[j];
      if (!out_name.empty()) {
        node_out.push_back(values.at(out_name));
        continue;
      }
      const ValueId placeholder = r.graph.create_value(dtype, {});
      // Node index and output index make the name unique among placeholders: output 1 of node 3
      // becomes "_absent_3_1". The value is not added to `values`, so no name lookup leads to it.
      r.graph.value_mut(placeholder).name = cat("_absent_", i, "_", j);
      r.absent_outputs.insert(placeholder);
      node_out.push_back(placeholder);
    }

    tarnel_ir::Node node(op_type, std::move(node_in), std::move(node_out));
    node.name = std::move(name);
    node.domain = std::move(domain);
    // A version below 1 leaves the node's default in place; casting a negative one to unsigned
    // would turn it into a huge version.
    if (since >= 1) node.opset_version = static_cast<uint64_t>(since);
    bool all_read = false;
    // A failure leaves the attributes empty and all_read false, so the node is still inserted but
    // listed in partly_read_attributes.
    if (auto attrs = read_node_attributes(api, host_node, &all_read)) node.attributes = std::move(*attrs);

    // From opset 13 these operators take their axes as a second input instead of an attribute.
    // When that input is in the small int64 table, its values are also stored as an attribute: an
    // Unsqueeze whose axes initializer holds {0, 2} gains axes = [0, 2]. The input itself stays on
    // the node, and an axes attribute already present is not replaced.
    if ((node.op_type == "Squeeze" || node.op_type == "Unsqueeze") && since >= 13 && !node.attr("axes") &&
        names.inputs.size() >= 2) {
      auto it = r.int64_initializers.find(names.inputs[1]);
      if (it != r.int64_initializers.end()) node.attributes.insert_or_assign("axes", Attribute::Ints(it->second));
    }
    r.node_ids.push_back(r.graph.insert_node(std::move(node)));
    // The id exists only after insert_node, so the mark is set here and not where the attributes
    // are read.
    if (!all_read) r.partly_read_attributes.insert(r.node_ids.back());
  }

  for (const ort::OrtValueInfo* vi : outputs) {
    if (!vi) continue;
    ValueDescription d = TARNEL_TRY(read_value_info(api, vi));
    auto it = values.find(d.name);
    // Outputs are matched by name to values already entered. A name that no graph input or node
    // mentioned creates no value and is left out of the graph's outputs.
    if (it != values.end()) r.graph.add_output(it->second);
  }

  // This import is a fixed number and is not read from the host; the version that applies to a
  // single node is the one stored in its opset_version.
  r.graph.opset_imports.insert_or_assign(std::string(), uint64_t{29});
  return r;
}

}  // namespace tarnel_ep_plugin::graph_reader
