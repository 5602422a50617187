"""Convolution and GEMM-family models: convolutions with symbolic extents fed
at several sizes, fused matrix products beside their unfused form, and a
small CNN."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, tensor_info


def _concrete(shape, sizes):
    return [sizes.get(d, 2) if isinstance(d, str) else d for d in shape]


@model("conv_dynamic")
def conv_dynamic(p: Params) -> Case:
    """Independent Conv nodes whose X shapes may name symbolic extents; one
    data set per entry of `sizes` (values of the symbols). No reference
    outputs: the providers are compared.

    Params: convs, a list of dicts with x (shape, str entries symbolic),
    w (shape, a constant), bias True, attrs {}; sizes [{}]; dtype float32;
    opset 11."""
    dtype = p.get("dtype", "float32")
    rng = p.rng
    convs = p.require("convs")
    sizes = p.get("sizes", [{}])
    nodes, inputs, outputs, inits, shapes = [], [], [], [], []
    for k, c in enumerate(convs):
        x = list(c["x"])
        ins = [f"x{k}", f"w{k}"]
        inputs.append(tensor_info(f"x{k}", dtype, x))
        shapes.append(x)
        inits.append(numpy_helper.from_array((rng.standard_normal(c["w"]) * 0.5).astype(dtype), f"w{k}"))
        if c.get("bias", True):
            inits.append(numpy_helper.from_array(rng.standard_normal([c["w"][0]]).astype(dtype), f"b{k}"))
            ins.append(f"b{k}")
        nodes.append(helper.make_node("Conv", ins, [f"y{k}"], name=f"conv{k}", **c.get("attrs", {})))
        outputs.append(tensor_info(f"y{k}", dtype, None))
    graph = helper.make_graph(nodes, "conv_dynamic", inputs, outputs, inits)

    def feeds(s):
        return {f"x{k}": rng.standard_normal(_concrete(x, s)).astype(dtype) for k, x in enumerate(shapes)}

    return Case(make_model(graph, {"": p.get("opset", 11)}), feeds(sizes[0]), {},
                [(feeds(s), {}) for s in sizes[1:]])


@model("fused_product")
def fused_product(p: Params) -> Case:
    """Y = [Relu](A @ B + bias) per case, as com.microsoft FusedGemm /
    FusedMatMulBias nodes, or (unfused True) as MatMul, Add and Relu; the
    same seed gives both forms the same inputs.

    Params: cases, a list of dicts with op (FusedGemm or FusedMatMulBias),
    a, b, bias (shapes), const_b False; dtype float32; unfused False."""
    dtype = p.get("dtype", "float32")
    unfused = bool(p.get("unfused", False))
    rng = p.rng
    nodes, inputs, outputs, inits, feeds = [], [], [], [], {}
    for k, c in enumerate(p.require("cases")):
        a = rng.uniform(-1, 1, c["a"]).astype(dtype)
        b = rng.uniform(-1, 1, c["b"]).astype(dtype)
        bias = rng.uniform(-1, 1, c["bias"]).astype(dtype)
        inputs.append(tensor_info(f"a{k}", dtype, list(a.shape)))
        feeds[f"a{k}"] = a
        if c.get("const_b"):
            inits.append(numpy_helper.from_array(b, f"b{k}"))
        else:
            inputs.append(tensor_info(f"b{k}", dtype, list(b.shape)))
            feeds[f"b{k}"] = b
        inputs.append(tensor_info(f"c{k}", dtype, list(bias.shape)))
        feeds[f"c{k}"] = bias
        relu = c["op"] == "FusedGemm"
        if unfused:
            nodes.append(helper.make_node("MatMul", [f"a{k}", f"b{k}"], [f"p{k}"]))
            nodes.append(helper.make_node("Add", [f"p{k}", f"c{k}"], [f"s{k}" if relu else f"y{k}"]))
            if relu:
                nodes.append(helper.make_node("Relu", [f"s{k}"], [f"y{k}"]))
        else:
            nodes.append(helper.make_node(c["op"], [f"a{k}", f"b{k}", f"c{k}"], [f"y{k}"], domain="com.microsoft"))
        outputs.append(tensor_info(f"y{k}", dtype, None))
    graph = helper.make_graph(nodes, "fused_product", inputs, outputs, inits)
    return Case(make_model(graph, {"": 13, "com.microsoft": 1}), feeds)


@model("small_cnn")
def small_cnn(p: Params) -> Case:
    """A small image classifier: three Conv-BatchNormalization-Relu stages
    (the last two strided), MaxPool after the first, global average pooling,
    Flatten and a Gemm classifier over `classes`. x [batch, 3, size, size].

    Params: batch 1, size 64, width 32, classes 10, opset 13."""
    batch, size, width, classes = p.get("batch", 1), p.get("size", 64), p.get("width", 32), p.get("classes", 10)
    rng = p.rng
    inits, nodes = [], []

    def const(name, values):
        inits.append(numpy_helper.from_array(values.astype(np.float32), name))
        return name

    prev, channels = "x", 3
    for i, (out, stride) in enumerate([(width, 1), (2 * width, 2), (4 * width, 2)]):
        w = const(f"w{i}", rng.standard_normal((out, channels, 3, 3)) * np.sqrt(2.0 / (channels * 9)))
        nodes.append(helper.make_node("Conv", [prev, w], [f"c{i}"], pads=[1, 1, 1, 1], strides=[stride, stride]))
        bn = [const(f"{n}{i}", v) for n, v in (("g", rng.uniform(0.5, 1.5, out)), ("be", rng.uniform(-0.2, 0.2, out)),
                                               ("mu", rng.uniform(-0.1, 0.1, out)), ("var", rng.uniform(0.5, 1.5, out)))]
        nodes.append(helper.make_node("BatchNormalization", [f"c{i}"] + bn, [f"n{i}"]))
        nodes.append(helper.make_node("Relu", [f"n{i}"], [f"r{i}"]))
        prev = f"r{i}"
        if i == 0:
            nodes.append(helper.make_node("MaxPool", [prev], ["pool0"], kernel_shape=[2, 2], strides=[2, 2]))
            prev = "pool0"
        channels = out
    nodes.append(helper.make_node("GlobalAveragePool", [prev], ["gap"]))
    nodes.append(helper.make_node("Flatten", ["gap"], ["flat"]))
    fc = const("fc", rng.standard_normal((classes, channels)) / np.sqrt(channels))
    fcb = const("fcb", rng.standard_normal(classes) * 0.1)
    nodes.append(helper.make_node("Gemm", ["flat", fc, fcb], ["y"], transB=1))
    graph = helper.make_graph(nodes, "small_cnn", [tensor_info("x", "float32", [batch, 3, size, size])],
                              [tensor_info("y", "float32", [batch, classes])], inits)
    x = rng.standard_normal((batch, 3, size, size)).astype(np.float32)
    return Case(make_model(graph, {"": p.get("opset", 13)}), {"x": x})


# Per element type: the tiny positive inputs and negative weights whose
# products, summed in f32, are too small for the output type, so the sums of
# plane 0 come out -0.
_UNDERFLOW = {"float32": (1e-30, -1e-20), "float16": (1e-5, -1e-6)}


@model("conv_relu")
def conv_relu(p: Params) -> Case:
    """Relu nodes reading Conv outputs. Case k: x{k} -> Conv (constants w{k},
    b{k}) -> c{k} -> Relu -> y{k}; with `then`, y{k} -> 1 x 1 Conv -> Relu
    -> z{k} as well; with `also`, a Neg reads c{k} too (-> n{k}); with
    `residual` "after" (or "before"), the Relu reads Add(c{k}, x{k}) (or
    Add(x{k}, c{k})) instead, x{k} shaped as c{k}; with "branch" (or
    "branch before"), Add(c{k}, c{k}r) (or Add(c{k}r, c{k})), c{k}r from a
    second Conv of x{k} listed after the first. `expose`
    True lists every Conv output among the graph outputs, so no Relu is the
    only reader of its input. Inputs are standard normal with a NaN and an
    infinity; a `tiny` case has tiny positive inputs against negative weights
    on plane 0, whose products underflow (the bias there is -0).

    Params: cases, a list of dicts with x, w (shapes), attrs {}, tiny False,
    then False, also False, residual None; dtype float32; expose False;
    opset 13."""
    dtype = p.get("dtype", "float32")
    expose = bool(p.get("expose", False))
    rng = p.rng
    nodes, inputs, outputs, inits, feeds = [], [], [], [], {}

    def conv(k, src, w_shape, attrs, tiny, suffix):
        w = (rng.standard_normal(w_shape) * 0.5).astype(dtype)
        b = rng.standard_normal([w_shape[0]]).astype(dtype)
        if tiny:
            w[0] = (np.abs(w[0]) + 0.5) * np.asarray(_UNDERFLOW[dtype][1], dtype)
            b[0] = -0.0
        inits.append(numpy_helper.from_array(w, f"w{k}{suffix}"))
        inits.append(numpy_helper.from_array(b, f"b{k}{suffix}"))
        nodes.append(helper.make_node("Conv", [src, f"w{k}{suffix}", f"b{k}{suffix}"], [f"c{k}{suffix}"], **attrs))
        if expose:
            outputs.append(tensor_info(f"c{k}{suffix}", dtype, None))

    for k, c in enumerate(p.require("cases")):
        tiny = bool(c.get("tiny", False))
        x = rng.standard_normal(c["x"]).astype(dtype)
        if tiny:
            x = (np.abs(x) + 0.5).astype(dtype) * np.asarray(_UNDERFLOW[dtype][0], dtype)
        else:
            flat = x.reshape(-1)
            flat[flat.size // 2] = np.nan
            flat[1] = np.inf
        inputs.append(tensor_info(f"x{k}", dtype, list(x.shape)))
        feeds[f"x{k}"] = x
        attrs = c.get("attrs", {})
        conv(k, f"x{k}", c["w"], attrs, tiny, "")
        relu_in = f"c{k}"
        if c.get("residual") in ("branch", "branch before"):
            # The Add's other operand is written by a second Conv.
            conv(k, f"x{k}", c["w"], attrs, False, "r")
            pair = [f"c{k}", f"c{k}r"] if c["residual"] == "branch" else [f"c{k}r", f"c{k}"]
            nodes.append(helper.make_node("Add", pair, [f"s{k}"]))
            relu_in = f"s{k}"
        elif c.get("residual"):
            pair = [f"c{k}", f"x{k}"] if c["residual"] == "after" else [f"x{k}", f"c{k}"]
            nodes.append(helper.make_node("Add", pair, [f"s{k}"]))
            relu_in = f"s{k}"
        nodes.append(helper.make_node("Relu", [relu_in], [f"y{k}"]))
        outputs.append(tensor_info(f"y{k}", dtype, None))
        if c.get("also"):
            nodes.append(helper.make_node("Neg", [f"c{k}"], [f"n{k}"]))
            outputs.append(tensor_info(f"n{k}", dtype, None))
        if c.get("then"):
            m = c["w"][0]
            conv(k, f"y{k}", [m, m] + [1] * (len(c["w"]) - 2), {}, False, "b")
            nodes.append(helper.make_node("Relu", [f"c{k}b"], [f"z{k}"]))
            outputs.append(tensor_info(f"z{k}", dtype, None))
    graph = helper.make_graph(nodes, "conv_relu", inputs, outputs, inits)
    return Case(make_model(graph, {"": p.get("opset", 13)}), feeds)
