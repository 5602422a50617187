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
