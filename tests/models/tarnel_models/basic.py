"""Elementwise Add, MatMul, and a generic one-node model."""

import numpy as np
import onnx
from onnx import helper

from .core import Case, Params, make_model, model, np_dtype, random_array, tensor_info, zeros_proto


@model("add")
def add(p: Params) -> Case:
    """y = a + b. Params: shape [2, 3], shape_b (default shape; broadcasts), dtype float32, opset 14."""
    shape = list(p.get("shape", [2, 3]))
    shape_b = list(p.get("shape_b", shape))
    dtype = p.get("dtype", "float32")
    rng = p.rng
    a = random_array(rng, dtype, shape)
    b = random_array(rng, dtype, shape_b)
    y = (a + b).astype(np_dtype(dtype))
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["y"], name="add")], "add",
        [tensor_info("a", dtype, shape), tensor_info("b", dtype, shape_b)],
        [tensor_info("y", dtype, list(y.shape))])
    return Case(make_model(graph, {"": p.get("opset", 14)}), {"a": a, "b": b}, {"y": y})


@model("matmul")
def matmul(p: Params) -> Case:
    """y = a @ b with a [*batch, m, k], b [k, n]. Params: m 2, k 3, n 4, batch [], dtype float32, opset 13."""
    m, k, n = p.get("m", 2), p.get("k", 3), p.get("n", 4)
    batch = list(p.get("batch", []))
    dtype = p.get("dtype", "float32")
    rng = p.rng
    a = random_array(rng, dtype, batch + [m, k])
    b = random_array(rng, dtype, [k, n])
    # The reference accumulates in double and rounds once.
    y = np.matmul(a.astype(np.float64), b.astype(np.float64)).astype(np_dtype(dtype))
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["a", "b"], ["y"], name="matmul")], "matmul",
        [tensor_info("a", dtype, list(a.shape)), tensor_info("b", dtype, list(b.shape))],
        [tensor_info("y", dtype, list(y.shape))])
    return Case(make_model(graph, {"": p.get("opset", 13)}), {"a": a, "b": b}, {"y": y})


@model("shape")
def shape_of(p: Params) -> Case:
    """y = Shape(x) for x of any element type. Params: dtype (a name or an ONNX
    number, float32), shape [2, 3], opset 21. x holds zero bytes."""
    dtype = p.get("dtype", "float32")
    shape = list(p.get("shape", [2, 3]))
    graph = helper.make_graph(
        [helper.make_node("Shape", ["x"], ["y"], name="shape")], "shape",
        [tensor_info("x", dtype, shape)], [tensor_info("y", "int64", [len(shape)])])
    return Case(make_model(graph, {"": p.get("opset", 21)}, ir_version=p.get("ir_version", 10)),
                {"x": zeros_proto("x", dtype, shape)}, {"y": np.array(shape, np.int64)})


def _input_spec(spec):
    """[dtype, shape] or {"dtype", "shape", "name", "values", "init", "low", "high"}; None
    leaves an optional input out."""
    if spec is None:
        return None
    if isinstance(spec, (list, tuple)):
        return {"dtype": spec[0], "shape": list(spec[1])}
    return dict(spec)


@model("node")
def node(p: Params) -> Case:
    """One node, random inputs, no reference outputs (for comparing providers).

    Params: op (required); domain "" (a non-empty domain is imported at
    domain_opset, default 1); opset 21; inputs, a list of [dtype, shape] or dicts
    with dtype, shape and optionally name, values, init (True makes it a
    constant initializer), low, high; None leaves an optional input empty;
    outputs, a count or a list of [dtype, shape] (default: one output with the
    first input's dtype and unknown shape); attrs, a dict of node attributes.
    """
    op = p.require("op")
    domain = p.get("domain", "")
    opsets = {"": p.get("opset", 21)}
    if domain:
        opsets[domain] = p.get("domain_opset", 1)
    rng = p.rng
    specs = [_input_spec(s) for s in p.get("inputs", [])]
    graph_inputs, initializers, feeds, node_inputs = [], [], {}, []
    for i, spec in enumerate(specs):
        if spec is None:
            node_inputs.append("")
            continue
        name = spec.get("name", f"x{i}")
        dtype = spec["dtype"]
        if "values" in spec:
            value = np.array(spec["values"], dtype=np_dtype(dtype)).reshape(spec["shape"])
        else:
            value = random_array(rng, dtype, spec["shape"], spec.get("low"), spec.get("high"))
        node_inputs.append(name)
        if spec.get("init"):
            initializers.append(onnx.numpy_helper.from_array(value, name))
        else:
            graph_inputs.append(tensor_info(name, dtype, list(value.shape)))
            feeds[name] = value
    outs = p.get("outputs", 1)
    first_dtype = next((s["dtype"] for s in specs if s is not None), "float32")
    if isinstance(outs, int):
        outs = [[first_dtype, None] for _ in range(outs)]
    graph_outputs = [tensor_info(f"y{i}", o[0], None if o[1] is None else list(o[1]))
                     for i, o in enumerate(outs)]
    n = helper.make_node(op, node_inputs, [f"y{i}" for i in range(len(outs))], name=op.lower(),
                         domain=domain, **p.get("attrs", {}))
    graph = helper.make_graph([n], op.lower(), graph_inputs, graph_outputs, initializer=initializers)
    return Case(make_model(graph, opsets), feeds)
