"""Several independent one-node cases in one graph, so that a table of cases
costs one model build and one session.
"""

import numpy as np
import onnx
from onnx import helper

from .core import Case, Params, make_model, model, np_dtype, random_array, tensor_info


def _value(rng, spec):
    dtype, shape = spec["dtype"], list(spec["shape"])
    if "values" in spec:
        # Strings such as 'nan', '-nan', 'inf' and '-0.0' are parsed by numpy.
        return np.array(spec["values"], dtype=np_dtype(dtype)).reshape(shape)
    return random_array(rng, dtype, shape, spec.get("low"), spec.get("high"))


@model("node_table")
def node_table(p: Params) -> Case:
    """One graph of independent nodes, no reference outputs (for comparing
    providers).

    Params: opset 21; nodes, a list of dicts with op, inputs (a list of
    {dtype, shape, values?, low?, high?, init?}, None for an omitted optional
    input), outputs (a list of [dtype, shape or None]) and attrs. Node j reads
    n{j}_x{i} and writes n{j}_y{i}; an input with init True is a constant.
    """
    rng = p.rng
    nodes, graph_inputs, graph_outputs, initializers, feeds = [], [], [], [], {}
    for j, spec in enumerate(p.require("nodes")):
        names = []
        for i, s in enumerate(spec.get("inputs", [])):
            if s is None:
                names.append("")
                continue
            name = f"n{j}_x{i}"
            value = _value(rng, s)
            names.append(name)
            if s.get("init"):
                initializers.append(onnx.numpy_helper.from_array(value, name))
            else:
                graph_inputs.append(tensor_info(name, s["dtype"], list(value.shape)))
                feeds[name] = value
        outs = [f"n{j}_y{i}" for i in range(len(spec["outputs"]))]
        for name, (dtype, shape) in zip(outs, spec["outputs"]):
            graph_outputs.append(tensor_info(name, dtype, None if shape is None else list(shape)))
        nodes.append(helper.make_node(spec["op"], names, outs, name=f"n{j}", **spec.get("attrs", {})))
    graph = helper.make_graph(nodes, "node_table", graph_inputs, graph_outputs, initializer=initializers)
    return Case(make_model(graph, {"": p.get("opset", 21)}), feeds)


@model("gather_table")
def gather_table(p: Params) -> Case:
    """y = Gather(table, ids) with a constant table [rows, dim] (an embedding),
    ids fed. Params: rows 32000, dim 4096, dtype float32 (float16), ids 1 (a
    count, or a list of row numbers), index_dtype int64, opset 13. The table is
    filled cheaply (no reference outputs: providers are compared)."""
    rows, dim = p.get("rows", 32000), p.get("dim", 4096)
    dtype = p.get("dtype", "float32")
    ids = p.get("ids", 1)
    index_dtype = p.get("index_dtype", "int64")
    rng = np.random.default_rng(p.get("seed", 5))
    table = rng.random((rows, dim), dtype=np.float32).astype(np_dtype(dtype), copy=False)
    idx = (rng.integers(0, rows, size=ids) if isinstance(ids, int) else np.array(ids)).astype(np_dtype(index_dtype))
    node = helper.make_node("Gather", ["table", "ids"], ["y"], name="gather", axis=0)
    graph = helper.make_graph([node], "gather_table", [tensor_info("ids", index_dtype, list(idx.shape))],
                              [tensor_info("y", dtype, list(idx.shape) + [dim])],
                              [onnx.numpy_helper.from_array(table, "table")])
    return Case(make_model(graph, {"": p.get("opset", 13)}), {"ids": idx})
