/*
 * Runs a single-node ONNX model directly on the kernel that the CPU kernel registry builds for it
 * and compares the result with the test's stored data. A small cursor over protocol buffer bytes
 * walks the model file, opening a new cursor for each nested message it decodes here, and yields
 * the node, its names, its initializers and its opset. The runner then looks up a kernel factory
 * once and, for each data set, matches tensors to the node's slots by name, creates a kernel,
 * executes it and compares the outputs. An empty string means agreement; other strings describe a
 * failure or a mismatch.
 */
#include "node_test_runner.h"

#include <cstring>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/kernel_table.h"
#include "host_harness/tensor_files.h"
#include "ir/text.h"

namespace tarnel_test {

namespace {

using tarnel_host_harness::Tensor;
using tarnel_ir::Attribute;
using tarnel_ir::cat;

// Just enough of the protocol buffer wire format for ModelProto, GraphProto,
// NodeProto, AttributeProto and ValueInfoProto.
class Wire {
 public:
  // Holds only pointers into b, so the underlying buffer must outlive this object and the spans
  // that bytes() hands out.
  explicit Wire(std::span<const uint8_t> b) : p_(b.data()), end_(b.data() + b.size()) {}
  bool done() const { return p_ == end_; }
  bool varint(uint64_t& v) {
    v = 0;
    // Seven payload bits per byte, lowest group first, until a byte has its top bit clear. Bytes
    // 0x96 0x01 give 22 + (1 << 7) = 150. The shift bound stops after ten bytes; input that ends
    // or runs on before a final byte returns false.
    for (unsigned shift = 0; shift < 64 && p_ != end_; shift += 7) {
      const uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool bytes(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    // The length is compared with the bytes left before the pointer moves, so a huge length fails
    // here instead of carrying p_ past end_.
    if (!varint(n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    // A view into the buffer, not a copy.
    out = {p_, static_cast<size_t>(n)};
    p_ += n;
    return true;
  }
  bool fixed32(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    // memcpy because p_ may be unaligned. The bytes are taken in host order, which matches the
    // little-endian wire format on a little-endian host.
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return true;
  }
  // Moves past a value by wire type, discarding what it read. Types without a case, such as the
  // group markers 3 and 4, return false, which ends the enclosing walk as malformed.
  bool skip(uint32_t wire) {
    uint64_t v;
    uint32_t f;
    std::span<const uint8_t> s;
    switch (wire) {
      case 0: return varint(v);
      case 1:
        if (end_ - p_ < 8) return false;
        p_ += 8;
        return true;
      case 2: return bytes(s);
      case 5: return fixed32(f);
      default: return false;
    }
  }
  // Calls on(field, wire) for every field; `on` reads or skips its value.
  template <class F>
  bool fields(F&& on) {
    // The callback must consume exactly the value of the field it is given, because the next key
    // is read from wherever it leaves the cursor. A key byte of 0x3A (58) means field 58 >> 3 = 7
    // with wire type 58 & 7 = 2.
    while (!done()) {
      uint64_t key = 0;
      if (!varint(key)) return false;
      if (!on(static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7))) return false;
    }
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

std::string text_of(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

tarnel_ir::TensorData tensor_data(const Tensor& t) {
  tarnel_ir::TensorData d;
  d.name = t.name;
  d.data_type = t.dtype;
  d.dims = t.dims;
  d.raw_data = t.bytes;
  d.string_data = t.strings;
  return d;
}

// Collects each value field as it comes and picks one only after the walk, since the type field
// may follow the value in the message. Returns the attribute's name with it, ready for the node's
// attribute map.
std::expected<std::pair<std::string, Attribute>, std::string> read_attribute(std::span<const uint8_t> b) {
  std::string name;
  int64_t type = 0;
  std::optional<int64_t> i;
  std::optional<float> f;
  std::optional<std::string> s;
  std::optional<Tensor> t;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  std::string error;
  Wire w(b);
  // The callback reads through the same w whose fields() is calling it; that shared cursor is how
  // consuming a value advances the walk.
  const bool ok = w.fields([&](uint32_t field, uint32_t wire) {
    uint64_t v = 0;
    uint32_t f32 = 0;
    std::span<const uint8_t> sub;
    switch (field) {
      case 1: if (!w.bytes(sub)) return false; name = text_of(sub); return true;
      case 20: if (!w.varint(v)) return false; type = static_cast<int64_t>(v); return true;
      case 2: if (!w.fixed32(f32)) return false; f = std::bit_cast<float>(f32); return true;
      // Negative integers travel as their 64-bit two's complement pattern, so ten bytes encoding
      // all ones become -1 through this cast.
      case 3: if (!w.varint(v)) return false; i = static_cast<int64_t>(v); return true;
      case 4: if (!w.bytes(sub)) return false; s = text_of(sub); return true;
      case 5: {
        if (!w.bytes(sub)) return false;
        auto parsed = tarnel_host_harness::parse_tensor_proto(sub);
        if (!parsed) {
          // Kept outside the callback, which can only return false, so the final message can say
          // why the tensor failed to parse.
          error = tarnel_host_harness::to_string(parsed.error());
          return false;
        }
        t = std::move(*parsed);
        return true;
      }
      case 7:
        // Repeated floats come either one per key (wire type 5) or packed into one
        // length-delimited block. Both forms append, so a list split over several keys keeps its
        // order.
        if (wire == 5) {
          if (!w.fixed32(f32)) return false;
          floats.push_back(std::bit_cast<float>(f32));
          return true;
        }
        if (!w.bytes(sub)) return false;
        for (size_t k = 0; k + 4 <= sub.size(); k += 4) {
          std::memcpy(&f32, sub.data() + k, 4);
          floats.push_back(std::bit_cast<float>(f32));
        }
        return true;
      case 8:
        if (wire == 0) {
          if (!w.varint(v)) return false;
          ints.push_back(static_cast<int64_t>(v));
          return true;
        } else {
          if (!w.bytes(sub)) return false;
          // The packed block gets a cursor of its own, so a varint cannot run beyond the block
          // into the next field.
          Wire packed(sub);
          while (!packed.done()) {
            if (!packed.varint(v)) return false;
            ints.push_back(static_cast<int64_t>(v));
          }
          return true;
        }
      case 9: if (!w.bytes(sub)) return false; strings.push_back(text_of(sub)); return true;
      default: return w.skip(wire);
    }
  });
  // The name is empty in this message if the walk failed before reaching field 1.
  if (!ok) return std::unexpected(cat("malformed attribute ", name, error.empty() ? "" : ": ", error));
  // AttributeProto.AttributeType numbering.
  switch (type) {
    // A scalar whose value field is absent takes its zero or empty default, whereas a tensor
    // attribute without a tensor is an error. A missing type leaves 0 and ends in the default
    // case.
    case 1: return std::pair{name, Attribute::Float(f.value_or(0.0f))};
    case 2: return std::pair{name, Attribute::Int(i.value_or(0))};
    case 3: return std::pair{name, Attribute::String(s.value_or(""))};
    case 4:
      if (!t) return std::unexpected(cat("attribute ", name, " has no tensor"));
      return std::pair{name, Attribute::Tensor(tensor_data(*t))};
    case 6: return std::pair{name, Attribute::Floats(floats)};
    case 7: return std::pair{name, Attribute::Ints(ints)};
    case 8: return std::pair{name, Attribute::Strings(strings)};
    default: return std::unexpected(cat("attribute ", name, " has an unsupported kind ", type));
  }
}

// Only the name is wanted; the declared type and shape are skipped, as the runner takes element
// types and dims from the data set's tensors.
std::string value_info_name(std::span<const uint8_t> b) {
  std::string name;
  Wire w(b);
  w.fields([&](uint32_t field, uint32_t wire) {
    std::span<const uint8_t> sub;
    if (field != 1) return w.skip(wire);
    if (!w.bytes(sub)) return false;
    name = text_of(sub);
    return true;
  });
  return name;
}

Tensor as_tensor(const HostTensor& t) {
  Tensor out;
  out.dtype = t.spec.dtype;
  for (uint64_t d : t.spec.dims) out.dims.push_back(static_cast<int64_t>(d));
  out.bytes = t.bytes;
  return out;
}

HostTensor host_tensor(const Tensor& t) {
  std::vector<uint64_t> dims(t.dims.begin(), t.dims.end());
  return HostTensor(t.dtype, std::move(dims), t.bytes);
}

}  // namespace

// Reads the file in two stages: the model and graph first, then the one node. Everything stored in
// the result is copied or moved out of the file buffer, so nothing in it refers to that buffer
// after return.
std::expected<NodeModel, std::string> read_node_model(const std::filesystem::path& model) {
  auto bytes = tarnel_host_harness::read_file_bytes(model);
  if (!bytes) return std::unexpected(tarnel_host_harness::to_string(bytes.error()));
  NodeModel m;
  std::vector<std::pair<std::string, uint64_t>> opsets;
  // Spans into `bytes`, which stays alive until the function returns. Nodes are decoded only after
  // the graph walk, once their count is known to be one.
  std::vector<std::span<const uint8_t>> nodes;
  std::string error;
  Wire model_wire(*bytes);
  bool ok = model_wire.fields([&](uint32_t field, uint32_t wire) {
    std::span<const uint8_t> sub;
    if (field == 8) {  // opset_import
      if (!model_wire.bytes(sub)) return false;
      std::pair<std::string, uint64_t> o;
      Wire w(sub);
      return w.fields([&](uint32_t f, uint32_t wt) {
        std::span<const uint8_t> d;
        if (f == 1) {
          if (!w.bytes(d)) return false;
          o.first = text_of(d);
          return true;
        }
        if (f == 2) {
          bool r = w.varint(o.second);
          // The entry is stored when its version is read, with the domain seen so far; an entry
          // that leaves the domain out is stored with an empty one.
          opsets.push_back(o);
          return r;
        }
        return w.skip(wt);
      });
    }
    if (field != 7) return model_wire.skip(wire);
    if (!model_wire.bytes(sub)) return false;
    Wire g(sub);
    return g.fields([&](uint32_t f, uint32_t wt) {
      std::span<const uint8_t> d;
      switch (f) {
        case 1: if (!g.bytes(d)) return false; nodes.push_back(d); return true;
        case 11: if (!g.bytes(d)) return false; m.graph_inputs.push_back(value_info_name(d)); return true;
        case 12: if (!g.bytes(d)) return false; m.graph_outputs.push_back(value_info_name(d)); return true;
        case 5: {
          if (!g.bytes(d)) return false;
          auto t = tarnel_host_harness::parse_tensor_proto(d);
          if (!t) {
            error = tarnel_host_harness::to_string(t.error());
            return false;
          }
          m.initializers.push_back(std::move(*t));
          return true;
        }
        default: return g.skip(wt);
      }
    });
  });
  if (!ok) return std::unexpected(cat("malformed model ", model.string(), error.empty() ? "" : ": ", error));
  if (nodes.size() != 1) return std::unexpected(cat(model.string(), " has ", nodes.size(), " nodes, not one"));

  tarnel_ir::Node& node = m.node;
  std::vector<std::string> outputs;
  Wire w(nodes[0]);
  ok = w.fields([&](uint32_t field, uint32_t wire) {
    std::span<const uint8_t> d;
    switch (field) {
      case 1: if (!w.bytes(d)) return false; m.node_inputs.push_back(text_of(d)); return true;
      case 2: if (!w.bytes(d)) return false; outputs.push_back(text_of(d)); return true;
      case 3: if (!w.bytes(d)) return false; node.name = text_of(d); return true;
      case 4: if (!w.bytes(d)) return false; node.op_type = text_of(d); return true;
      case 7: if (!w.bytes(d)) return false; node.domain = text_of(d); return true;
      case 5: {
        if (!w.bytes(d)) return false;
        auto a = read_attribute(d);
        if (!a) {
          error = a.error();
          return false;
        }
        // A repeated attribute name replaces the earlier value.
        node.attributes.insert_or_assign(std::move(a->first), std::move(a->second));
        return true;
      }
      default: return w.skip(wire);
    }
  });
  if (!ok) return std::unexpected(cat("malformed node in ", model.string(), error.empty() ? "" : ": ", error));
  // The default domain has two spellings; the empty one is used from here on, for the opset match
  // below and the registry lookup.
  if (node.domain == "ai.onnx") node.domain.clear();
  for (size_t i = 0; i < m.node_inputs.size(); ++i) {
    // An empty name marks an omitted optional input. Ids follow position, so names "x", "", "z"
    // become ids 0, none, 2.
    node.inputs.push_back(m.node_inputs[i].empty() ? std::nullopt
                                                   : std::optional(tarnel_ir::ValueId(static_cast<uint32_t>(i))));
  }
  // Output ids start at 100 to stay apart from the input ids, which holds for up to 100 inputs.
  for (size_t i = 0; i < outputs.size(); ++i) node.outputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(100 + i)));
  m.node_outputs = std::move(outputs);
  for (const auto& [domain, version] : opsets) {
    // Both spellings of the default domain match. If several entries match, the last one wins; if
    // none does, m.opset keeps its initial value.
    if (domain == node.domain || (node.domain.empty() && domain == "ai.onnx")) m.opset = version;
  }
  return m;
}

// Problems with the files, the lookup, kernel creation or execution return at once, while output
// mismatches are gathered over the data sets.
std::string run_node_test_dir(const std::filesystem::path& dir, tarnel_host_harness::Tolerance tol) {
  if (!std::filesystem::exists(dir)) return cat("missing: ", dir.string());
  auto model = read_node_model(dir / "model.onnx");
  if (!model) return model.error();
  auto c = tarnel_host_harness::load_test_case(dir);
  if (!c) return tarnel_host_harness::to_string(c.error());
  if (c->data_sets.empty()) return cat(dir.string(), " has no data set");
  const tarnel_ir::Node& node = model->node;
  // Built on the first call and reused by later ones; being static, it also outlives the factory
  // pointer taken from it.
  static const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  const tarnel_ep_api::KernelFactory* factory = registry.lookup(node.op_type, node.domain, model->opset);
  if (!factory) return cat("no kernel for ", node.op_type, " at opset ", model->opset);

  const std::vector<std::string>& graph_outs = model->graph_outputs;
  const std::vector<std::string>& node_outs = model->node_outputs;
  std::string report;
  for (size_t set = 0; set < c->data_sets.size(); ++set) {
    const auto& ds = c->data_sets[set];
    std::vector<HostTensor> inputs;
    std::vector<bool> present;
    for (const std::string& name : model->node_inputs) {
      const Tensor* found = nullptr;
      // Data set tensors carry over by position: the k-th input belongs to the k-th graph input,
      // whose name is then matched with the node's. The double bound copes with fewer tensors than
      // graph inputs, as when some are initializers.
      for (size_t k = 0; k < model->graph_inputs.size() && k < ds.inputs.size(); ++k) {
        if (model->graph_inputs[k] == name) found = &ds.inputs[k];
      }
      // Searched second, so an initializer takes precedence over a data set input of the same
      // name.
      for (const Tensor& t : model->initializers) {
        if (!name.empty() && t.name == name) found = &t;
      }
      present.push_back(found != nullptr);
      // The placeholder keeps `inputs` aligned with the node's input positions; `present` tells
      // the two kinds apart later.
      inputs.push_back(found ? host_tensor(*found) : HostTensor(tarnel_ir::DataType::Undefined, {}, {}));
    }
    std::vector<std::vector<int64_t>> shapes;
    for (const HostTensor& t : inputs) shapes.emplace_back(t.spec.dims.begin(), t.spec.dims.end());
    // A new kernel for each data set, because creation takes the input shapes and these can differ
    // between sets.
    auto kernel = factory->create(node, shapes);
    if (!kernel) return cat("create: ", kernel.error().message());

    std::vector<HostTensor> outputs;
    std::vector<const Tensor*> expected;
    for (const std::string& name : node_outs) {
      const Tensor* want = nullptr;
      for (size_t k = 0; k < graph_outs.size() && k < ds.outputs.size(); ++k) {
        if (!name.empty() && graph_outs[k] == name) want = &ds.outputs[k];
      }
      expected.push_back(want);
      // The output buffer takes its element type and dims from the expected tensor. An output that
      // is omitted, or has no expected tensor, gets a placeholder and is passed as an absent slot.
      outputs.push_back(want ? HostTensor::filled(want->dtype, {want->dims.begin(), want->dims.end()})
                             : HostTensor(tarnel_ir::DataType::Undefined, {}, {}));
    }
    std::vector<tarnel_ep_api::TensorView> in;
    // Views are taken only after `inputs` and `outputs` are complete, since push_back can move
    // their elements.
    for (size_t i = 0; i < inputs.size(); ++i) in.push_back(present[i] ? inputs[i].in() : tarnel_ep_api::TensorView{});
    std::vector<tarnel_ep_api::TensorMut> out;
    for (size_t i = 0; i < outputs.size(); ++i) {
      out.push_back(expected[i] ? outputs[i].out() : tarnel_ep_api::TensorMut::absent_slot());
    }
    auto r = (*kernel)->execute(in, out);
    if (!r) return cat("data set ", set, ": ", r.error().message());
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (!expected[i]) continue;
      const std::string diff = tarnel_host_harness::compare_tensors(as_tensor(outputs[i]), *expected[i], tol);
      if (!diff.empty()) report += cat("data set ", set, " output ", i, ": ", diff, "\n");
    }
  }
  return report;
}

std::string run_node_test(std::string_view name, tarnel_host_harness::Tolerance tol) {
  return run_node_test_dir(tarnel_host_harness::onnx_node_test_dir(name), tol);
}

bool node_tests_installed() { return std::filesystem::exists(tarnel_host_harness::onnx_node_test_dir("")); }

}  // namespace tarnel_test
