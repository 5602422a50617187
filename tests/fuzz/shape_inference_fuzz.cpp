// Shape rules run on whatever graphs users load: any node of any registered
// operator, with any inputs, attributes and opset, must give output types or a
// ShapeInferError, never a fault, a crash or an endless loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "ir/node.h"
#include "shape_inference/context.h"
#include "shape_inference/registry.h"

namespace {

using tarnel_fuzz::FuzzInput;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using namespace tarnel_shape_inference;

// The attribute names the rules read, and a few they never ask for.
const std::vector<std::string> kAttrNames = {
    "N", "allowzero", "auto_pad", "axes", "axis", "batch_dims", "bits", "block_size", "blocksize",
    "cache_format", "ceil_mode", "compression_ratio", "coordinate_transformation_mode", "default_float",
    "default_int64", "default_string", "default_tensor", "direction", "dtype", "end", "ends", "equation",
    "gather_axis", "group", "head_dim", "hidden_size", "index_head_dim", "index_num_heads", "index_topk", "k",
    "k_transposed", "keep_aspect_ratio_policy", "keepdims", "kernel_shape", "kv_num_heads", "layout", "mode",
    "new_axis", "ngram_indexes", "noop_with_empty_axes", "num_heads", "num_outputs", "onesided",
    "output_datatype", "output_dtype", "output_shape", "pads", "past_present_share_buffer", "perm",
    "q_num_heads", "qk_rope_head_dim", "qkv_hidden_sizes", "reduction", "sample_size", "shape", "split",
    "start", "starts", "steps", "to", "value", "value_float", "value_floats", "value_int", "value_ints",
    "values_floats", "values_int64s", "values_strings", "values_tensor", "strides", "dilations",
    "output_padding", "transA", "transB", "alpha", "beta", "epsilon", "scale", "unknown"};

// Well-formed equations sit beside awkward ones: a repeated index ("ii->i"), ellipses with no
// explicit output ("...ij,...jk"), an empty output ("ij->") and strings with no index letters at
// all ("->", ",").
const std::vector<std::string> kEquations = {"ij,jk->ik", "...ij,...jk", "ii->i", "ij->", "i,i", "bhqd,bhkd->bhqk",
                                             "a...b", "->", ",", "ij,jk,kl->il", "AbC,c->bA"};

// The draw runs from 0 to kDataTypeCount + 1, so two values at or above kDataTypeCount also reach
// the rules.
DataType data_type(FuzzInput& in) { return static_cast<DataType>(in.below(tarnel_ir::kDataTypeCount + 2)); }

// Half the cases give a constant, which through extent() may be zero, negative or huge. Symbol ids
// are kept to 0..3 so that separate dims often share one and the rules meet equal symbols as well
// as unrelated ones.
DimExpr dim(FuzzInput& in) {
  switch (in.below(6)) {
    case 0: return DimExpr::symbol(tarnel_ir::SymbolId(static_cast<uint32_t>(in.below(4))));
    case 1: return DimExpr::opaque_value();
    case 2: return DimExpr::add(DimExpr::symbol(tarnel_ir::SymbolId(1)), DimExpr::constant(in.extent()));
    default: return DimExpr::constant(in.extent());
  }
}

// Zero to six values, so a list may be empty or disagree in length with the rank of the input it
// describes.
std::vector<int64_t> ints(FuzzInput& in) {
  std::vector<int64_t> v(in.below(7));
  for (auto& x : v) x = in.extent();
  return v;
}

// The kind is drawn without regard to the attribute's name, so a rule may find a string or a
// tensor where it wants an integer. Draws 6, 7 and 8 fall to the default, which makes Int the
// commonest kind.
Attribute attribute(FuzzInput& in) {
  switch (in.below(9)) {
    case 0: return Attribute::Float(in.value<float>());
    // The other choice is a string of exactly one arbitrary byte, which may be NUL or lie outside
    // ASCII.
    case 1: return Attribute::String(in.flag() ? in.pick(kEquations) : std::string(1, static_cast<char>(in.byte())));
    case 2: return Attribute::Ints(ints(in));
    case 3: return Attribute::Floats(std::vector<float>(in.below(5), in.value<float>()));
    case 4: return Attribute::Strings(std::vector<std::string>(in.below(4), "s"));
    // Type, dims and payload are drawn independently. Dims of {3} may come with 0 to 64 raw bytes,
    // so a rule that reads the tensor cannot take its length from the dims.
    case 5: {
      tarnel_ir::TensorData t;
      t.data_type = data_type(in);
      t.dims = ints(in);
      t.raw_data = in.bytes(64);
      return Attribute::Tensor(std::move(t));
    }
    default: return Attribute::Int(in.extent());
  }
}

// About one input in eight carries no type information, and known shape data is drawn separately,
// so an input can have either, both or neither. Ranks run from 0 to 6.
NodeIo input(FuzzInput& in) {
  NodeIo io;
  if (in.below(8) != 0) {
    TypeInfo t;
    t.dtype = data_type(in);
    t.shape.resize(in.below(7));
    for (auto& d : t.shape) d = dim(in);
    io.type_info = std::move(t);
  }
  if (in.below(3) == 0) {
    std::vector<DimExpr> vals(in.below(6));
    for (auto& v : vals) v = dim(in);
    // A scalar needs exactly one value, and the size test comes before vals[0] is read. With any
    // other count the values form a vector, possibly an empty one.
    io.shape_data = in.flag() && vals.size() == 1 ? ShapeData::scalar(DataType::Int64, vals[0])
                                                  : ShapeData::vector(DataType::Int64, std::move(vals));
  }
  return io;
}

}  // namespace

// Builds one node with its inputs, attributes and opset from the fuzzer's bytes and runs inference
// on it. The registry and its list of entries are static, so they are built on the first call and
// reused by later ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InferenceRegistry registry = InferenceRegistry::default_registry();
  static const std::vector<InferenceRegistry::Registration> entries = registry.registrations();
  FuzzInput in(data, size);

  // Two bytes give an index up to 65535 before the remainder; a single byte could not reach past
  // the first 256 entries.
  const auto& entry = entries[(size_t{in.byte()} << 8 | in.byte()) % entries.size()];
  tarnel_ir::Node node;
  node.op_type = entry.op_type;
  node.domain = entry.domain;
  const size_t n_in = in.below(8), n_out = 1 + in.below(4);
  std::vector<NodeIo> inputs;
  // node.inputs and inputs grow together, one element each per pass, so index i means the same
  // input in both. An omitted optional input still takes its place, as nullopt beside an empty
  // NodeIo.
  for (size_t i = 0; i < n_in; ++i) {
    if (in.below(6) == 0) {
      node.inputs.push_back(std::nullopt);
      inputs.emplace_back();
    } else {
      node.inputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
      inputs.push_back(input(in));
    }
  }
  // Input ids are at most 6, so numbering outputs from 100 keeps the two sets apart.
  for (size_t i = 0; i < n_out; ++i) node.outputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(100 + i)));
  // A name drawn twice keeps its last value, so the node may hold fewer attributes than were
  // drawn.
  for (size_t i = in.below(6); i > 0; --i) node.attributes.insert_or_assign(in.pick(kAttrNames), attribute(in));

  // Starting at the entry's own since version and going up to three beyond it keeps the opset from
  // falling below the one that introduced the rule.
  const uint64_t opset = entry.since + in.below(4);
  OpsetImports imports{{"", opset}, {node.domain, opset}};
  // A new interner for each input keeps the symbols of one run from affecting the next, so a saved
  // input replays alone.
  SymbolInterner symbols(kHostSymbolStart);
  (void)registry.infer_node(node, imports, std::move(inputs), in.flag(), symbols);
  // Types and an error are both acceptable outcomes, so nothing is compared; a failure shows as a
  // crash, a sanitizer report or a timeout.
  return 0;
}
