/*
 * Decodes an ONNX model straight from its protobuf bytes, in nested walks that share one loop,
 * `fields`. `read_model_nodes` first scans the model level for the graph and the opset imports,
 * then scans the graph for nodes, initializers and value names. Nodes wait as `RawNode` until both
 * scans are done, and only then does `to_model_node` attach an opset and number the values. The
 * walks report failure as a plain false, so a nested parser's own message travels in a local
 * `error` beside it. The spans handed down point into the file buffer, which has to outlive the
 * parsing.
 */
#include "host_harness/node_model.h"

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "host_harness/proto_wire.h"
#include "host_harness/tensor_files.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_host_harness {

namespace {

using namespace proto_wire;
using tarnel_ir::Attribute;
using tarnel_ir::cat;

std::unexpected<HostError> bad(std::string msg) {
  return std::unexpected(HostError::harness("read_single_node_model", std::move(msg)));
}

std::string text(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// Walks a message: fn(field, wire, reader) consumes the field's value and
// answers whether it could.
template <class Fn>
bool fields(std::span<const uint8_t> bytes, Fn&& fn) {
  WireReader r(bytes);
  while (!r.done()) {
    uint64_t key = 0;
    // A key packs the field number above three bits of wire type: 0x3A is 58, so field 7 (58 >> 3)
    // with wire type 2 (58 & 7). `fn` must consume exactly that field's value, or the next key
    // would be read from the middle of it.
    if (!r.varint(key)) return false;
    if (!fn(static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7), r)) return false;
  }
  return true;
}

bool string_field(uint32_t wire, WireReader& r, std::string& out) {
  std::span<const uint8_t> s;
  if (wire != kLengthDelimited || !r.length_delimited(s)) return false;
  // Assigns rather than appends, so a singular field that occurs twice keeps its last value;
  // callers with a repeated field pass a fresh element instead.
  out = text(s);
  return true;
}

// AttributeProto: name 1, f 2, i 3, s 4, t 5, floats 7, ints 8, strings 9,
// type 20.
HostResult<std::pair<std::string, Attribute>> parse_attribute(std::span<const uint8_t> bytes) {
  std::string name, s;
  // Optional, so that a missing tensor field can be told from one that is present but empty. The
  // span is parsed only if the type turns out to be a tensor.
  std::optional<std::span<const uint8_t>> t;
  float f = 0;
  // `type` stays 0 when field 20 is absent, and the attribute is then rejected as unsupported.
  uint64_t i = 0, type = 0;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
  const bool ok = fields(bytes, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: return string_field(wire, r, name);
      case 2: return wire == kFixed32 && r.fixed(f);
      case 3: return wire == kVarint && r.varint(i);
      case 4: return string_field(wire, r, s);
      case 5: return wire == kLengthDelimited && r.length_delimited(t.emplace());
      // Packed and one-per-tag elements both append, so a list split over several records is
      // joined in file order.
      case 7: return read_repeated<float>(r, wire, kFixed32, floats);
      case 8: return read_repeated<int64_t>(r, wire, kVarint, ints);
      case 9: return string_field(wire, r, strings.emplace_back());
      case 20: return wire == kVarint && r.varint(type);
      default: return r.skip(wire);
    }
  });
  if (!ok) return bad("malformed attribute");
  // Chosen only after the whole message is read, since the type may come after the value. These
  // are type codes, not field numbers: floats arrive in field 7 but have type 6.
  switch (type) {
    case 1: return std::pair{name, Attribute::Float(f)};
    // Negative values arrive as 64-bit two's complement, so -1 is read as 0xFFFFFFFFFFFFFFFF and
    // the cast restores it.
    case 2: return std::pair{name, Attribute::Int(static_cast<int64_t>(i))};
    case 3: return std::pair{name, Attribute::String(s)};
    case 4: {
      if (!t) return bad(cat("attribute ", name, " has no tensor"));
      Tensor v = TARNEL_TRY(parse_tensor_proto(*t));
      tarnel_ir::TensorData d;
      d.name = v.name;
      d.data_type = v.dtype;
      d.dims = v.dims;
      d.raw_data = std::move(v.bytes);
      d.string_data = std::move(v.strings);
      return std::pair{name, Attribute::Tensor(std::move(d))};
    }
    case 6: return std::pair{name, Attribute::Floats(floats)};
    case 7: return std::pair{name, Attribute::Ints(ints)};
    case 8: return std::pair{name, Attribute::Strings(strings)};
    default: return bad(cat("attribute ", name, " is of unsupported type ", type));
  }
}

// A node as the file states it, before its domain has been matched to an opset.
struct RawNode {
  std::vector<std::string> inputs, outputs;
  std::string op_type, domain;
  std::vector<std::pair<std::string, Attribute>> attributes;
};

HostResult<RawNode> parse_node(std::span<const uint8_t> bytes) {
  RawNode n;
  // Carries the attribute's own message out of the walk. It is tested before `ok`, which is also
  // false then and would replace it with the generic text.
  std::optional<HostError> error;
  const bool ok = fields(bytes, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      // Empty names are kept, because an omitted input still holds its position.
      case 1: return string_field(wire, r, n.inputs.emplace_back());
      case 2: return string_field(wire, r, n.outputs.emplace_back());
      case 4: return string_field(wire, r, n.op_type);
      case 7: return string_field(wire, r, n.domain);
      case 5: {
        std::span<const uint8_t> s;
        if (wire != kLengthDelimited || !r.length_delimited(s)) return false;
        auto a = parse_attribute(s);
        if (!a) {
          error = a.error();
          return false;
        }
        n.attributes.push_back(std::move(*a));
        return true;
      }
      default: return r.skip(wire);
    }
  });
  if (error) return std::unexpected(*error);
  if (!ok) return bad("malformed node");
  return n;
}

// ValueInfoProto's name (field 1).
bool value_name(uint32_t wire, WireReader& r, std::vector<std::string>& out) {
  std::span<const uint8_t> s;
  if (wire != kLengthDelimited || !r.length_delimited(s)) return false;
  std::string name;
  const bool ok = fields(s, [&](uint32_t field, uint32_t w, WireReader& in) {
    return field == 1 ? string_field(w, in, name) : in.skip(w);
  });
  // Type and shape are skipped. An entry without a name still adds "", which keeps the list
  // aligned with the graph's order.
  out.push_back(std::move(name));
  return ok;
}

HostResult<ModelNode> to_model_node(const std::filesystem::path& model, RawNode& n,
                                   const std::vector<std::pair<std::string, uint64_t>>& opsets) {
  // "ai.onnx" and "" name the same default domain, so both sides are reduced to "" before
  // comparing. The view refers to `n.domain`, which must stay unmoved until the node has its copy.
  const std::string_view domain = n.domain == "ai.onnx" ? "" : std::string_view(n.domain);
  std::optional<uint64_t> opset;
  for (const auto& [d, v] : opsets) {
    // No early exit: if a domain is imported twice, the last version counts.
    if ((d == "ai.onnx" ? "" : std::string_view(d)) == domain) opset = v;
  }
  if (!opset) return bad(cat(model.string(), " imports no opset for domain \"", n.domain, "\""));
  std::vector<std::optional<tarnel_ir::ValueId>> ins;
  // Value ids are local to the node: inputs take their positions and outputs follow. Inputs "a",
  // "", "c" and output "y" give 0, none, 2 and 3. A name used twice gets two ids.
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    ins.push_back(n.inputs[i].empty() ? std::nullopt : std::optional(tarnel_ir::ValueId(static_cast<uint32_t>(i))));
  }
  std::vector<tarnel_ir::ValueId> outs;
  for (size_t i = 0; i < n.outputs.size(); ++i) outs.emplace_back(static_cast<uint32_t>(n.inputs.size() + i));
  ModelNode out;
  out.node = tarnel_ir::Node(n.op_type, std::move(ins), std::move(outs));
  out.node.domain = std::string(domain);
  out.node.opset_version = *opset;
  for (auto& [name, attr] : n.attributes) out.node.attributes.insert_or_assign(name, std::move(attr));
  // The names move out last, since the output ids above are computed from `n.inputs.size()`.
  out.inputs = std::move(n.inputs);
  out.outputs = std::move(n.outputs);
  return out;
}

}  // namespace

HostResult<ModelNodes> read_model_nodes(const std::filesystem::path& model) {
  const std::vector<uint8_t> bytes = TARNEL_TRY(read_file_bytes(model));
  std::span<const uint8_t> graph;
  std::vector<std::pair<std::string, uint64_t>> opsets;
  bool ok = fields(bytes, [&](uint32_t field, uint32_t wire, WireReader& r) {
    if (field == 7) return wire == kLengthDelimited && r.length_delimited(graph);
    if (field != 8) return r.skip(wire);
    std::span<const uint8_t> s;
    if (wire != kLengthDelimited || !r.length_delimited(s)) return false;
    // The references stay valid because nothing is added to `opsets` during the inner walk. An
    // absent domain remains "" and an absent version 0.
    auto& [domain, version] = opsets.emplace_back();
    return fields(s, [&](uint32_t f, uint32_t w, WireReader& in) {
      if (f == 1) return string_field(w, in, domain);
      if (f == 2) return w == kVarint && in.varint(version);
      return in.skip(w);
    });
  });
  if (!ok) return bad(cat("malformed model ", model.string()));

  ModelNodes out;
  std::vector<RawNode> nodes;
  std::optional<HostError> error;
  ok = fields(graph, [&](uint32_t field, uint32_t wire, WireReader& r) {
    std::span<const uint8_t> s;
    switch (field) {
      case 1:
      case 5: {
        if (wire != kLengthDelimited || !r.length_delimited(s)) return false;
        if (field == 1) {
          auto n = parse_node(s);
          if (n) nodes.push_back(std::move(*n));
          else error = n.error();
          return n.has_value();
        }
        auto t = parse_tensor_proto(s);
        if (t) out.initializers.push_back(std::move(*t));
        else error = t.error();
        return t.has_value();
      }
      case 11: return value_name(wire, r, out.graph_inputs);
      case 12: return value_name(wire, r, out.graph_outputs);
      default: return r.skip(wire);
    }
  });
  if (error) return std::unexpected(*error);
  if (!ok) return bad(cat("malformed graph in ", model.string()));
  // Converted after both walks because the opset imports may follow the graph in the file.
  for (RawNode& n : nodes) out.nodes.push_back(TARNEL_TRY(to_model_node(model, n, opsets)));
  return out;
}

}  // namespace tarnel_host_harness
