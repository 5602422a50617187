// Builders for output-shape tests: input tensors that own their extents and
// bytes, nodes with attributes, and a strategy comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ep_plugin/output_shape.h"

namespace tarnel_ep_plugin::testing {

using tarnel_ep_api::TensorView;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_ir::DeviceId;
using tarnel_ir::DeviceType;
using tarnel_ir::Node;
using SI = ShapeInference;

// An extent past every real one: where a product overflows.
inline constexpr uint64_t kMax = UINT64_MAX;

// One input slot. Present inputs point at real bytes (a dummy byte when only
// the extents matter); absent ones have no dims, null data and Undefined.
struct In {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> strides;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
  DataType dtype = DataType::Float32;
  bool null_data = false;
  DeviceId device = DeviceId::cpu();

  TensorView view() const {
    TensorView v;
    v.dims = dims;
    v.strides = strides;
    v.data = null_data ? nullptr : bytes.data();
    v.dtype = dtype;
    v.device = device;
    return v;
  }
};

// Extents only. The view still points at zeroed data as long as the tensor
// could be read for its values (one axis of a few elements), so a rule that
// reads a small input's values reads inside the buffer.
inline In T(std::vector<uint64_t> dims, DataType dt = DataType::Float32) {
  In in;
  in.dims = std::move(dims);
  in.dtype = dt;
  if (in.dims.size() == 1 && in.dims[0] <= 1024)
    in.bytes.resize(std::max<uint64_t>(in.bytes.size(), in.dims[0] * tarnel_ir::element_width(dt)));
  return in;
}

// The same bytes seen with other extents and strides.
inline In strided(In in, std::vector<uint64_t> dims, std::vector<uint64_t> strides) {
  in.dims = std::move(dims);
  in.strides = std::move(strides);
  return in;
}

inline const DeviceId kCuda{DeviceType::Cuda, 0};

// The same input on another device.
inline In on(In in, DeviceId device) {
  in.device = device;
  return in;
}

inline In absent() {
  In in;
  in.dtype = DataType::Undefined;
  in.null_data = true;
  return in;
}

template <class E>
In values(const std::vector<E>& vals, std::optional<std::vector<uint64_t>> dims, DataType dt) {
  In in;
  in.dims = dims ? *dims : std::vector<uint64_t>{vals.size()};
  in.dtype = dt;
  in.bytes.assign(vals.size() * sizeof(E) + 8, 0);
  if (!vals.empty()) std::memcpy(in.bytes.data(), vals.data(), vals.size() * sizeof(E));
  return in;
}

// 1-D by default; `dims` gives another shape for the same values.
inline In I64(std::vector<int64_t> v, std::optional<std::vector<uint64_t>> dims = std::nullopt) {
  return values(v, dims, DataType::Int64);
}
inline In I32(std::vector<int32_t> v, std::optional<std::vector<uint64_t>> dims = std::nullopt) {
  return values(v, dims, DataType::Int32);
}
inline In Bools(std::vector<uint8_t> v) { return values(v, std::nullopt, DataType::Bool); }

// Owns the inputs and the views into them.
class Inputs {
 public:
  explicit Inputs(std::vector<In> in) : in_(std::move(in)) {
    for (const auto& i : in_) views_.push_back(i.view());
  }
  Inputs(const Inputs&) = delete;
  std::span<const TensorView> views() const { return views_; }

 private:
  std::vector<In> in_;
  std::vector<TensorView> views_;
};

using Shapes = std::vector<std::vector<uint64_t>>;

// Output shapes as plain lists, or the message.
inline std::expected<Shapes, std::string> eval(const SI& s, std::vector<In> in) {
  Inputs inputs(std::move(in));
  std::vector<DimVec> out;
  auto r = infer_shapes_into(s, inputs.views(), out);
  if (!r) return std::unexpected(r.error().message());
  Shapes shapes;
  for (const auto& d : out) shapes.emplace_back(d.begin(), d.end());
  return shapes;
}

struct ShapeCase {
  const char* name;
  SI strategy;
  std::vector<In> inputs;
  Shapes shapes;      // expected on success
  std::string error;  // expected message; empty for success
};

// Each case through eval, and through infer_shapes, which must agree with it.
inline void check_shapes(const std::vector<ShapeCase>& cases) {
  for (const auto& c : cases) {
    const auto got = eval(c.strategy, c.inputs);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.shapes) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
    Inputs in(c.inputs);
    const auto direct = infer_shapes(c.strategy, in.views());
    ASSERT_EQ(direct.has_value(), got.has_value()) << c.name;
    if (!direct) {
      EXPECT_EQ(direct.error().message(), got.error()) << c.name;
    }
  }
}

// Node builder: N("Gemm").attr("transA", Attribute::Int(1)).
struct N {
  Node node;
  explicit N(std::string op, std::string domain = "") : node(op, {}, {}) { node.domain = std::move(domain); }
  N& opset(uint64_t v) {
    node.opset_version = v;
    return *this;
  }
  // One slot per flag; false leaves the slot empty (an absent input).
  N& inputs(std::vector<bool> present) {
    node.inputs.clear();
    for (size_t i = 0; i < present.size(); ++i) {
      node.inputs.push_back(present[i] ? std::optional(tarnel_ir::ValueId(static_cast<uint32_t>(i))) : std::nullopt);
    }
    return *this;
  }
  N& attr(const std::string& name, Attribute a) {
    node.attributes.insert_or_assign(name, std::move(a));
    return *this;
  }
  operator const Node&() const { return node; }  // NOLINT
};

// Static extents; -1 stands for an open one.
inline StaticShape S(std::vector<int64_t> dims) {
  StaticShape s;
  for (int64_t d : dims) s.push_back(d < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(d)));
  return s;
}

// Structural equality; SharedNative compares the copied op type and the fallback.
inline bool same(const SI& a, const SI& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        const X& y = *b.get_if<X>();
        if constexpr (std::is_same_v<X, SI::SharedNative>) {
          return x.node->op_type == y.node->op_type && same(*x.fallback, *y.fallback);
        } else {
          return x == y;
        }
      },
      a.variant());
}

inline SI shared(const std::string& op, SI fallback) {
  return SI::SharedNative{tarnel_ir::Box<Node>(Node(op, {}, {})), tarnel_ir::Box<SI>(std::move(fallback))};
}

}  // namespace tarnel_ep_plugin::testing
