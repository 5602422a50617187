"""Independent nodes in one graph, for comparing providers over a table of
cases with one model (and one session) instead of one per case."""

import numpy as np
import onnx
from onnx import TensorProto, helper

from .core import Case, Params, make_model, model, np_dtype, random_array, tensor_info

_SPECIALS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-40, -1e-40, 88.0, -88.0, 1.0, -1.0, 0.5]


def _bf16_bits(x: np.ndarray) -> np.ndarray:
    """float32 -> bfloat16 bits, nearest even; NaNs kept quiet."""
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    rounded = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) & 0xFFFF
    return np.where(nan, ((u >> 16) | 0x0040) & 0xFFFF, rounded).astype(np.uint16)


def _value(rng, name, spec):
    dtype, shape = spec["dtype"], list(spec["shape"])
    compute = "float32" if dtype == "bfloat16" else dtype
    if "values" in spec:
        v = np.array(spec["values"], dtype=np_dtype(compute)).reshape(shape)
    else:
        v = random_array(rng, compute, shape, spec.get("low"), spec.get("high"))
        if spec.get("specials") and v.size:
            flat = v.reshape(-1)
            k = min(len(_SPECIALS), flat.size)
            flat[:k] = np.array(_SPECIALS[:k], dtype=flat.dtype)
    if dtype == "bfloat16":
        bits = _bf16_bits(v)
        return helper.make_tensor(name, TensorProto.BFLOAT16, shape, bits.tobytes(), raw=True)
    return onnx.numpy_helper.from_array(v, name)


@model("nodes")
def nodes(p: Params) -> Case:
    """Independent one-node computations, no reference outputs.

    Params: nodes, a list of dicts with op, domain (default ""), attrs {},
    inputs (a list of [dtype, shape] or dicts with dtype, shape and optionally
    values, low, high, init (a constant initializer), specials (NaN, the
    infinities, signed zeros, denormals and large values first)); None leaves
    an optional input empty), outputs (a count, or a list of [dtype, shape] or
    None for an output left empty; default 1 of the first input's dtype);
    opset 21; domains {"com.microsoft": 1}. Node k reads x{k}_{i} and writes
    y{k}_{j}; bfloat16 inputs are fed as raw bits.
    """
    specs = p.require("nodes")
    opsets = {"": p.get("opset", 21)}
    opsets.update(p.get("domains", {"com.microsoft": 1}))
    rng = p.rng
    graph_nodes, graph_inputs, graph_outputs, inits, feeds = [], [], [], [], {}
    for k, spec in enumerate(specs):
        ins = []
        first_dtype = None
        for i, s in enumerate(spec.get("inputs", [])):
            if s is None:
                ins.append("")
                continue
            s = {"dtype": s[0], "shape": s[1]} if isinstance(s, (list, tuple)) else dict(s)
            first_dtype = first_dtype or s["dtype"]
            name = f"x{k}_{i}"
            value = _value(rng, name, s)
            ins.append(name)
            if s.get("init"):
                inits.append(value)
            else:
                graph_inputs.append(tensor_info(name, s["dtype"], list(s["shape"])))
                feeds[name] = value
        outs = spec.get("outputs", 1)
        if isinstance(outs, int):
            outs = [[first_dtype or "float32", None]] * outs
        names = []
        for j, o in enumerate(outs):
            if o is None:
                names.append("")
                continue
            names.append(f"y{k}_{j}")
            graph_outputs.append(tensor_info(names[-1], o[0], None if o[1] is None else list(o[1])))
        graph_nodes.append(helper.make_node(spec["op"], ins, names, name=f"n{k}", domain=spec.get("domain", ""),
                                            **spec.get("attrs", {})))
    graph = helper.make_graph(graph_nodes, "nodes", graph_inputs, graph_outputs, initializer=inits)
    return Case(make_model(graph, opsets), feeds)
