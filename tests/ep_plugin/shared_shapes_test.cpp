// The operators whose shapes come from the shared shape-inference registry
// first: what the registry is shown of each input, what its answer
// becomes, and when the binding's own rule takes over.
#include "ep_plugin/output_shape_rules.h"
#include "ep_plugin/shared_shapes.h"
#include "ir/text.h"
#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

namespace si = tarnel_shape_inference;
using R = SharedShapeResult;

constexpr uint64_t kBig = uint64_t{1} << 63;

// A float vector with real bytes behind it: small vectors are read for
// their values whichever input they are.
In F(size_t n) { return values(std::vector<float>(n, 0.0f), std::nullopt, DataType::Float32); }

// Scalar (rank-0) Int64.
In scalar(int64_t v) { return I64({v}, std::vector<uint64_t>{}); }

// A node with every input slot wired and `outputs` output values.
Node node(N n, size_t inputs, size_t outputs = 1) {
  n.inputs(std::vector<bool>(inputs, true));
  for (size_t i = 0; i < outputs; ++i) n.node.outputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(100 + i)));
  return n.node;
}

R resolved(Shapes s) { return {R::Resolved{std::move(s)}}; }
R unresolved() { return {R::Unresolved{}}; }
R failed(std::string m) { return {R::Failed{std::move(m)}}; }

std::string show(const R& r) {
  if (const auto* ok = r.get_if<R::Resolved>()) {
    std::string s = "Resolved";
    for (const auto& shape : ok->shapes) s += tarnel_ir::list_text(std::span<const uint64_t>(shape));
    return s;
  }
  if (const auto* f = r.get_if<R::Failed>()) return "Failed: " + f->message;
  return "Unresolved";
}

R run(const Node& n, std::vector<In> in) {
  Inputs inputs(std::move(in));
  return infer_shared_node(n, inputs.views());
}

In on_cuda(In in) {
  in.device = DeviceId{DeviceType::Cuda, 0};
  return in;
}

TEST(SharedShapes, RegistryAnswers) {
  const Node expand = node(N("Expand").opset(13), 2);
  const Node tile = node(N("Tile").opset(13), 2);
  const Node cos = node(N("ConstantOfShape").opset(9), 1);
  const Node einsum = node(N("Einsum").opset(12).attr("equation", Attribute::String("ij,jk->ik")), 2);
  const Node ellipsis = node(N("Einsum").opset(12).attr("equation", Attribute::String("...i,...i->...i")), 2);
  const Node dft = node(N("DFT").opset(20).attr("onesided", Attribute::Int(1)), 2);
  const Node stft = node(N("STFT").opset(17), 3);
  std::vector<int64_t> long_shape(2000, 1);

  struct Case {
    const char* name;
    Node node;
    std::vector<In> inputs;
    R want;
  };
  const std::vector<Case> cases = {
      {"expand by values", expand, {T({3, 1}), I64({2, 1, 4})}, resolved({{2, 3, 4}})},
      {"expand by int32 values", expand, {T({3, 1}), I32({2, 1, 4})}, resolved({{2, 3, 4}})},
      {"expand by strided values", expand, {F(3), [] { In s = I64({2, 7, 3}); s.dims = {2}; s.strides = {2}; return s; }()},
       resolved({{2, 3}})},
      {"tile", tile, {T({2, 3}), I64({2, 0})}, resolved({{4, 0}})},
      {"constant of shape", cos, {I64({2, 0, 3})}, resolved({{2, 0, 3}})},
      {"constant of shape scalar", cos, {I64({})}, resolved({{}})},
      {"einsum", einsum, {T({2, 3}), T({3, 4})}, resolved({{2, 4}})},
      {"dft length and onesided", dft, {T({2, 8, 1}), scalar(16)}, resolved({{2, 9, 2}})},
      {"stft", stft, {T({1, 16, 1}), scalar(4), F(8)}, resolved({{1, 3, 5, 2}})},

      // Extents left symbolic, or nothing set at all.
      {"expand shape too long for values", expand, {F(1), I64(long_shape)}, unresolved()},
      {"expand shape on a device", expand, {T({3, 1}), on_cuda(I64({2, 1, 4}))}, unresolved()},
      {"expand shape absent", expand, {T({3, 1}), absent()}, unresolved()},
      {"tile negative repeat", tile, {T({2, 3}), I64({2, -1})}, unresolved()},
      {"einsum without an input's type", einsum, {T({2, 3}), absent()}, unresolved()},
      {"dft length as a vector", dft, {T({2, 8, 1}), I64({16})}, unresolved()},
      {"no outputs", node(N("Expand").opset(13), 2, 0), {T({3, 1}), I64({2, 1, 4})}, unresolved()},
      {"no own opset", node(N("Expand"), 2), {T({3, 1}), I64({2, 1, 4})}, unresolved()},
      {"own opset 0", node(N("Expand").opset(0), 2), {T({3, 1}), I64({2, 1, 4})}, unresolved()},
      {"own opset above 1000", node(N("Expand").opset(1001), 2), {T({3, 1}), I64({2, 1, 4})}, unresolved()},
      {"own opset 1000", node(N("Expand").opset(1000), 2), {T({3, 1}), I64({2, 1, 4})}, resolved({{2, 3, 4}})},

      // The rule refuses the node, or an input cannot be described.
      {"tile repeats count", tile, {T({2, 3}), I64({2})}, failed("op `Tile`: repeats has 1 values but input rank is 2")},
      {"expand shape of rank 2", expand, {F(3), I64({2, 3}, std::vector<uint64_t>{1, 2})},
       failed("op `Expand`: input #1 has invalid rank 2 (input must be a 1-D tensor)")},
      {"einsum conflicting broadcast", ellipsis, {T({2, 3}), T({4, 3})},
       failed("op `Einsum`: Einsum equation `...i,...i->...i`: ellipsis axis #0 cannot broadcast input #0 axis 0 (2) "
              "with input #1 axis 0 (4)")},
      {"extent past i64", expand, {T({kBig}), I64({1})}, failed("input extent 9223372036854775808 exceeds i64::MAX")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(run(c.node, c.inputs)), show(c.want)) << c.name;
  }
}

// The binding's reduction rule and the registry's answer alike on one table:
// axes given, given empty or not given at all, with and without keepdims and
// noop_with_empty_axes (no axes at all keep the shape under the flag).
TEST(SharedShapes, ReductionRulesAgree) {
  struct Case {
    const char* name;
    std::optional<std::vector<int64_t>> axes;  // none: no axes input
    bool keepdims, noop;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"one axis", std::vector<int64_t>{1}, true, false, {2, 1, 4}},
      {"two axes dropped", std::vector<int64_t>{-1, 0}, false, false, {3}},
      {"empty axes, noop", std::vector<int64_t>{}, true, true, {2, 3, 4}},
      {"empty axes", std::vector<int64_t>{}, true, false, {1, 1, 1}},
      {"empty axes dropped", std::vector<int64_t>{}, false, false, {}},
      {"no axes, noop", std::nullopt, true, true, {2, 3, 4}},
      {"no axes, noop, keepdims 0", std::nullopt, false, true, {2, 3, 4}},
      {"no axes", std::nullopt, true, false, {1, 1, 1}},
      {"axes with noop", std::vector<int64_t>{2}, false, true, {2, 3}},
  };
  const std::vector<uint64_t> dims = {2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto binding = reduce_shape(dims, c.axes, c.keepdims, c.noop);
    ASSERT_TRUE(binding.has_value()) << binding.error();
    EXPECT_EQ(std::vector<uint64_t>(binding->begin(), binding->end()), c.want);
    const Node n = node(N("ReduceSum")
                            .opset(18)
                            .attr("keepdims", Attribute::Int(c.keepdims))
                            .attr("noop_with_empty_axes", Attribute::Int(c.noop)),
                        c.axes ? 2 : 1);
    std::vector<In> in = {T(dims)};
    if (c.axes) in.push_back(I64(*c.axes));
    EXPECT_EQ(show(run(n, in)), show(resolved({c.want})));
  }
}

TEST(SharedShapes, InputDescriptions) {
  const auto io = [](In in) {
    auto r = node_io(in.view());
    EXPECT_TRUE(r.has_value()) << r.error();
    return *r;
  };
  const auto consts = [](const si::TypeInfo& t) {
    std::vector<int64_t> out;
    for (const auto& d : t.shape) out.push_back(*d.as_const());
    return out;
  };
  const auto ints = [](const si::ShapeData& d) {
    std::vector<int64_t> out;
    for (const auto& v : d.ints) out.push_back(*v.as_const());
    return out;
  };

  // An absent input is nothing known.
  const si::NodeIo none = io(absent());
  EXPECT_FALSE(none.type_info || none.shape_data || none.value_type);

  const si::NodeIo vec = io(I64({5, -2, 7}));
  ASSERT_TRUE(vec.type_info && vec.shape_data);
  EXPECT_EQ(consts(*vec.type_info), (std::vector<int64_t>{3}));
  EXPECT_EQ(vec.type_info->dtype, DataType::Int64);
  EXPECT_EQ(ints(*vec.shape_data), (std::vector<int64_t>{5, -2, 7}));
  EXPECT_EQ(vec.shape_data->dims, (std::vector<uint64_t>{3}));

  const si::NodeIo sc = io(I32({-4}, std::vector<uint64_t>{}));
  ASSERT_TRUE(sc.shape_data);
  EXPECT_TRUE(sc.shape_data->is_scalar());
  EXPECT_EQ(ints(*sc.shape_data), (std::vector<int64_t>{-4}));

  // A strided vector is read element by element, not as packed bytes.
  In strided = I64({1, 99, 2, 99, 3});
  strided.dims = {3};
  strided.strides = {2};
  EXPECT_EQ(ints(*io(strided).shape_data), (std::vector<int64_t>{1, 2, 3}));

  // Float vectors carry their values as floats.
  const si::NodeIo fl = io(values(std::vector<float>{0.5f, 2.0f}, std::nullopt, DataType::Float32));
  ASSERT_TRUE(fl.shape_data && fl.shape_data->floats);
  EXPECT_EQ(*fl.shape_data->floats, (std::vector<double>{0.5, 2.0}));

  // The 1024-element limit, inclusive.
  EXPECT_TRUE(io(I64(std::vector<int64_t>(1024, 1))).shape_data);
  EXPECT_FALSE(io(I64(std::vector<int64_t>(1025, 1))).shape_data);

  // Typed but without values: higher rank, sub-byte types, device memory,
  // and strides whose byte distance leaves the signed 64-bit range.
  In huge_stride = I64({1, 2});
  huge_stride.strides = {uint64_t{1} << 61};
  const struct {
    const char* name;
    In in;
  } typed_only[] = {
      {"rank 2", I64({1, 2, 3, 4}, std::vector<uint64_t>{2, 2})},
      {"int4", T({4}, DataType::Int4)},
      {"uint2", T({4}, DataType::Uint2)},
      {"cuda", on_cuda(I64({1, 2}))},
      {"stride overflow", huge_stride},
  };
  for (const auto& c : typed_only) {
    const si::NodeIo got = io(c.in);
    EXPECT_TRUE(got.type_info) << c.name;
    EXPECT_FALSE(got.shape_data) << c.name;
    EXPECT_EQ(got.type_info->dtype, c.in.dtype) << c.name;
  }

  // Mlx memory is host-readable.
  In mlx = I64({6});
  mlx.device = DeviceId{DeviceType::Mlx, 0};
  EXPECT_TRUE(io(mlx).shape_data);

  EXPECT_EQ(node_io(T({2, kBig}).view()).error().message(), "input extent 9223372036854775808 exceeds i64::MAX");
}

// The registry's answer is taken when it resolves; otherwise the fallback
// decides, and the registry's own message never shows.
TEST(SharedShapes, StrategyAsksTheRegistryFirst) {
  const Node expand = node(N("Expand").opset(13), 2);
  const SI always_fails =
      SI::SharedNative{tarnel_ir::Box<Node>(expand), tarnel_ir::Box<SI>(SI::Unsupported{"Expand", "", "fallback"})};
  const std::string fallback_message =
      "Op 'Expand' (domain '') is modelled, but this node cannot be shaped: fallback. The claim was dropped "
      "deliberately; this is the shape table working as intended, not a missing rule.";

  Inputs good({T({3, 1}), I64({2, 1, 4})});
  std::vector<DimVec> out{DimVec{9}, DimVec{9}};
  ASSERT_TRUE(infer_shapes_into(always_fails, good.views(), out).has_value());
  EXPECT_EQ(out, (std::vector<DimVec>{DimVec{2, 3, 4}}));
  const auto direct = infer_shapes(always_fails, good.views());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, (std::vector<DimVec>{DimVec{2, 3, 4}}));

  // Unresolved, then Failed: the fallback's message, and the list untouched.
  Inputs on_device({T({3, 1}), on_cuda(I64({2, 1, 4}))});
  Inputs bad_rank({F(3), I64({2, 3}, std::vector<uint64_t>{1, 2})});
  for (const Inputs* in : {&on_device, &bad_rank}) {
    const auto r = infer_shapes_into(always_fails, in->views(), out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fallback_message);
    EXPECT_EQ(out, (std::vector<DimVec>{DimVec{2, 3, 4}}));
    EXPECT_EQ(infer_shapes(always_fails, in->views()).error().message(), fallback_message);
  }
}

// The strategies chosen for real nodes, evaluated per call.
TEST(SharedShapes, ChosenStrategiesWithTheirFallbacks) {
  const auto strategy = [](const Node& n) {
    return SI::for_node(n, std::vector<StaticShape>(n.inputs.size()), n.outputs.size());
  };
  const SI expand = strategy(node(N("Expand").opset(13), 2));
  const SI tile = strategy(node(N("Tile").opset(13), 2));
  const SI einsum = strategy(node(N("Einsum").opset(12).attr("equation", Attribute::String("...i,...i->...i")), 2));
  ASSERT_TRUE(expand.is<SI::SharedNative>() && tile.is<SI::SharedNative>() && einsum.is<SI::SharedNative>());

  // A shape vector too long for known values: the fallback reads it itself.
  std::vector<int64_t> long_shape(2000, 1);
  long_shape.back() = 3;
  Shapes want(1, std::vector<uint64_t>(2000, 1));
  want[0].back() = 3;
  EXPECT_EQ(eval(expand, {F(1), I64(long_shape)}), want);

  // The registry refuses; the fallback's own message is what the call reports.
  EXPECT_EQ(eval(tile, {T({2, 3}), I64({2})}).error(), "Tile: repeats has 1 entries but the input has rank 2");
  EXPECT_EQ(eval(tile, {T({2, 3}), I64({2, 1})}), (Shapes{{4, 3}}));

  // Einsum has no rule of its own: without concrete extents from the
  // registry, whether left open or refused, the call fails with its reason.
  const std::string einsum_reason =
      "Op 'Einsum' (domain '') is modelled, but this node cannot be shaped: the shared native Einsum rule did not "
      "resolve concrete extents. The claim was dropped deliberately; this is the shape table working as intended, "
      "not a missing rule.";
  EXPECT_EQ(eval(einsum, {T({2, 3}), T({1, 3})}), (Shapes{{2, 3}}));
  EXPECT_EQ(eval(einsum, {T({2, 3}), absent()}).error(), einsum_reason);
  EXPECT_EQ(eval(einsum, {T({2, 3}), T({4, 3})}).error(), einsum_reason);
}

// The pools, and Conv with automatic padding, are shaped from extents and
// attributes alone, every call anew; MaxPool's Indices take the shape of its
// values.
TEST(SharedShapes, PoolsAndPaddedConvFromExtentsAndAttributes) {
  using A = Attribute;
  const auto pool = [](const char* op, size_t outputs, auto&&... attrs) {
    N n(op);
    n.opset(op == std::string_view("LpPool") ? 18 : 12);
    (n.attr(attrs.first, attrs.second), ...);
    const Node built = node(std::move(n), 1, outputs);
    return std::pair{built, SI::for_node(built, std::vector<StaticShape>(1), outputs)};
  };
  const auto k = [](std::vector<int64_t> v) { return std::pair{std::string("kernel_shape"), A::Ints(std::move(v))}; };
  const auto strides = std::pair{std::string("strides"), A::Ints({2, 2})};
  const auto [max, max_s] = pool("MaxPool", 1, k({3, 3}), strides, std::pair{std::string("pads"), A::Ints({1, 1, 1, 1})});
  const auto [ceil, ceil_s] = pool("MaxPool", 2, k({3, 3}), strides, std::pair{std::string("ceil_mode"), A::Int(1)});
  const auto [same, same_s] =
      pool("AveragePool", 1, k({3, 3}), strides, std::pair{std::string("auto_pad"), A::String("SAME_UPPER")});
  const auto [lp, lp_s] = pool("LpPool", 1, k({2}));
  const auto [global, global_s] = pool("GlobalAveragePool", 1);
  const auto [no_kernel, no_kernel_s] = pool("MaxPool", 1, strides);
  for (const auto* s : {&max_s, &ceil_s, &same_s, &lp_s, &global_s}) {
    ASSERT_TRUE(s->is<SI::SharedNative>());
    EXPECT_FALSE(shape_inference_reads_runtime_values(*s, max));
  }
  EXPECT_EQ(eval(max_s, {T({1, 8, 64, 63})}), (Shapes{{1, 8, 32, 32}}));
  EXPECT_EQ(eval(max_s, {T({2, 3, 5, 5})}), (Shapes{{2, 3, 3, 3}}));
  EXPECT_EQ(eval(ceil_s, {T({1, 8, 8, 8})}), (Shapes{{1, 8, 4, 4}, {1, 8, 4, 4}}));
  EXPECT_EQ(eval(same_s, {T({1, 4, 7, 8})}), (Shapes{{1, 4, 4, 4}}));
  EXPECT_EQ(eval(lp_s, {T({2, 3, 10})}), (Shapes{{2, 3, 9}}));
  EXPECT_EQ(eval(global_s, {T({2, 16, 7, 9})}), (Shapes{{2, 16, 1, 1}}));
  // Conv with automatic padding: the output channels from W, each call.
  N same_conv("Conv");
  same_conv.opset(11).attr("auto_pad", A::String("SAME_LOWER")).attr("strides", A::Ints({2, 3}));
  const Node conv_node = node(std::move(same_conv), 2);
  const SI conv = SI::for_node(conv_node, std::vector<StaticShape>(2), 1);
  ASSERT_TRUE(conv.is<SI::SharedNative>());
  EXPECT_EQ(eval(conv, {T({2, 3, 9, 10}), T({8, 3, 3, 3})}), (Shapes{{2, 8, 5, 4}}));
  EXPECT_EQ(eval(conv, {T({1, 3, 4, 4}), T({5, 3, 3, 3})}), (Shapes{{1, 5, 2, 2}}));
  // A window longer than the input leaves no position.
  EXPECT_EQ(eval(lp_s, {T({2, 3, 1})}), (Shapes{{2, 3, 0}}));
  // In ceil mode a last window that starts inside the input counts.
  EXPECT_EQ(eval(ceil_s, {T({1, 2, 2, 2})}), (Shapes{{1, 2, 1, 1}, {1, 2, 1, 1}}));
  // Without kernel_shape the registry refuses and the fallback names the pools.
  EXPECT_EQ(eval(no_kernel_s, {T({1, 8, 8, 8})}).error(),
            "Op 'MaxPool' (domain '') is modelled, but this node cannot be shaped: the shared native pooling rule did "
            "not resolve concrete extents. The claim was dropped deliberately; this is the shape table working as "
            "intended, not a missing rule.");
}

// Resize is shaped from its scales or sizes values at each call, so a value
// the binding cannot read (on another device) leaves it to the fallback;
// ConvTranspose from X's and W's extents and its attributes alone.
TEST(SharedShapes, ResizeFromValuesAndConvTransposeFromExtents) {
  using A = Attribute;
  N resize_n("Resize");
  resize_n.opset(19).attr("mode", A::String("nearest"));
  const Node resize = node(std::move(resize_n), 3);
  const SI rs = SI::for_node(resize, std::vector<StaticShape>(3), 1);
  const Node by_sizes = node(N("Resize").opset(19), 4);
  const SI rs_sizes = SI::for_node(by_sizes, std::vector<StaticShape>(4), 1);
  ASSERT_TRUE(rs.is<SI::SharedNative>());
  EXPECT_TRUE(shape_inference_reads_runtime_values(rs, resize));
  const In scales = values<float>({1, 1, 2, 2.5f}, std::nullopt, DataType::Float32);
  const In empty = values<float>({}, std::vector<uint64_t>{0}, DataType::Float32);
  EXPECT_EQ(eval(rs, {T({1, 96, 80, 80}), absent(), values<float>({1, 1, 8, 8}, std::nullopt, DataType::Float32)}),
            (Shapes{{1, 96, 640, 640}}));
  EXPECT_EQ(eval(rs, {T({2, 3, 5, 7}), absent(), scales}), (Shapes{{2, 3, 10, 17}}));
  EXPECT_EQ(eval(rs_sizes, {T({2, 3, 5, 7}), absent(), empty, I64({2, 3, 4, 20})}), (Shapes{{2, 3, 4, 20}}));
  EXPECT_EQ(eval(rs, {T({2, 3, 5, 7}), absent(), on(scales, kCuda)}).error(),
            "Op 'Resize' (domain '') is modelled, but this node cannot be shaped: the shared native Resize rule did "
            "not resolve concrete extents. The claim was dropped deliberately; this is the shape table working as "
            "intended, not a missing rule.");

  const auto transpose = [](auto&&... attrs) {
    N n("ConvTranspose");
    n.opset(11);
    (n.attr(attrs.first, attrs.second), ...);
    const Node built = node(std::move(n), 3);
    return std::pair{built, SI::for_node(built, std::vector<StaticShape>(3), 1)};
  };
  const auto attr = [](const char* name, A a) { return std::pair{std::string(name), std::move(a)}; };
  const auto [plain, plain_s] = transpose(attr("strides", A::Ints({2, 2})));
  const auto [padded, padded_s] = transpose(attr("strides", A::Ints({2, 3})), attr("pads", A::Ints({1, 0, 0, 1})),
                                            attr("output_padding", A::Ints({1, 0})), attr("group", A::Int(2)));
  const auto [same, same_s] = transpose(attr("strides", A::Ints({2, 2})), attr("auto_pad", A::String("SAME_LOWER")));
  const auto [shaped, shaped_s] = transpose(attr("strides", A::Ints({2, 2})), attr("output_shape", A::Ints({9, 8})));
  for (const auto* s : {&plain_s, &padded_s, &same_s, &shaped_s}) {
    ASSERT_TRUE(s->is<SI::SharedNative>());
    EXPECT_FALSE(shape_inference_reads_runtime_values(*s, plain));
  }
  const In bias = T({24});
  EXPECT_EQ(eval(plain_s, {T({1, 24, 160, 160}), T({24, 24, 2, 2}), bias}), (Shapes{{1, 24, 320, 320}}));
  EXPECT_EQ(eval(plain_s, {T({1, 24, 320, 320}), T({24, 1, 2, 2}), T({1})}), (Shapes{{1, 1, 640, 640}}));
  // (5 - 1) * 2 + 3 + 1 - 1 = 11 and (7 - 1) * 3 + 3 - 1 = 20; 2 groups of 4.
  EXPECT_EQ(eval(padded_s, {T({2, 6, 5, 7}), T({6, 4, 3, 3}), T({8})}), (Shapes{{2, 8, 11, 20}}));
  EXPECT_EQ(eval(same_s, {T({1, 2, 5, 4}), T({2, 3, 3, 3}), T({3})}), (Shapes{{1, 3, 10, 8}}));
  EXPECT_EQ(eval(shaped_s, {T({1, 3, 4, 4}), T({3, 2, 3, 3}), T({2})}), (Shapes{{1, 2, 9, 8}}));
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
