"""Models for the benchmarks: no reference outputs, the providers are compared."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, random_array, tensor_info


def _bf16_tensor(name: str, values: np.ndarray) -> onnx.TensorProto:
    bits = (np.ascontiguousarray(values, dtype=np.float32).view(np.uint32) >> 16).astype(np.uint16)
    return helper.make_tensor(name, onnx.TensorProto.BFLOAT16, list(values.shape), bits.tobytes(), raw=True)


@model("matmul_layers")
def matmul_layers(p: Params) -> Case:
    """y = x @ w0 @ w1 ... with `layers` distinct constant [dim, dim] weights, scaled
    so the values stay finite along the chain; x [m, dim] holds `x_value`.

    Params: m 1, dim 4096, layers 1, dtype float32 (float16, bfloat16), x_value 0.01."""
    m, dim, layers = p.get("m", 1), p.get("dim", 4096), p.get("layers", 1)
    dtype = p.get("dtype", "float32")
    rng = np.random.default_rng(p.get("seed", 7))
    inits, nodes, prev = [], [], "x"
    for i in range(layers):
        w = (rng.standard_normal((dim, dim), dtype=np.float32) / np.sqrt(dim)).astype(np.float32)
        inits.append(_bf16_tensor(f"w{i}", w) if dtype == "bfloat16"
                     else numpy_helper.from_array(w.astype(dtype), f"w{i}"))
        out = "y" if i == layers - 1 else f"h{i}"
        nodes.append(helper.make_node("MatMul", [prev, f"w{i}"], [out], name=f"mm{i}"))
        prev = out
    graph = helper.make_graph(nodes, "matmul_layers", [tensor_info("x", dtype, [m, dim])],
                              [tensor_info("y", dtype, [m, dim])], inits)
    x = np.full((m, dim), p.get("x_value", 0.01), dtype=np.float32)
    feed = _bf16_tensor("x", x) if dtype == "bfloat16" else x.astype(dtype)
    return Case(make_model(graph, {"": 13}), {"x": feed})


@model("add_chain")
def add_chain(p: Params) -> Case:
    """y = ((x + c0) + c1) ... : `nodes` Adds of a small tensor and constants, to
    weigh what one node costs beyond its arithmetic. Params: nodes 100, shape [8]."""
    n, shape = p.get("nodes", 100), list(p.get("shape", [8]))
    rng = p.rng
    inits, nodes, prev = [], [], "x"
    for i in range(n):
        inits.append(numpy_helper.from_array(random_array(rng, "float32", shape), f"c{i}"))
        out = "y" if i == n - 1 else f"v{i}"
        nodes.append(helper.make_node("Add", [prev, f"c{i}"], [out], name=f"add{i}"))
        prev = out
    graph = helper.make_graph(nodes, "add_chain", [tensor_info("x", "float32", shape)],
                              [tensor_info("y", "float32", shape)], inits)
    return Case(make_model(graph, {"": 14}), {"x": random_array(rng, "float32", shape)})
