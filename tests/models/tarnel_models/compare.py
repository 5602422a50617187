"""Comparison, logical, bitwise and selection operators: one model holding a
node per (operator, element type, broadcast pattern), each with a numpy
reference (the results are exact). Equal runs over the numeric types its
registration lists (its kernel also takes Bool, which the host keeps).

Operands are drawn from small pools so that equal values occur; floats add
NaN and both zeros. Half-precision operands are kept as their storage bits
and compared by their float values.
"""

import numpy as np
from onnx import helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info
from .layout import ALL_TYPES, _bf16_bits, _bf16_float, _proto

NUMERIC = [t for t in ALL_TYPES if t != "bool"]
INTEGERS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
PATTERNS = [([2, 3, 4], [2, 3, 4]), ([2, 3, 4], []), ([3, 1], [1, 4]), ([4], [2, 3, 4]), ([0, 3], [3]),
            ([70, 1000], [1000])]
COMPARE = {"Equal": np.equal, "Greater": np.greater, "GreaterOrEqual": np.greater_equal, "Less": np.less,
           "LessOrEqual": np.less_equal}
LOGICAL = {"And": np.logical_and, "Or": np.logical_or, "Xor": np.logical_xor}
BITWISE = {"BitwiseAnd": np.bitwise_and, "BitwiseOr": np.bitwise_or, "BitwiseXor": np.bitwise_xor}


def _values(rng, dtype, shape):
    """Storage array and the values arithmetic sees."""
    shape = tuple(shape)
    if dtype in ("float32", "float64", "float16", "bfloat16"):
        pool = np.array([-2.5, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0, np.nan, np.inf], np.float32)
        v = rng.choice(pool, size=shape)
        if dtype == "bfloat16":
            bits = _bf16_bits(v)
            return bits, _bf16_float(bits)
        stored = v.astype(np_dtype(dtype))
        return stored, stored
    if dtype == "bool":
        stored = rng.integers(0, 2, size=shape).astype(np.bool_)
        return stored, stored
    info = np.iinfo(np_dtype(dtype))
    pool = np.array([info.min, info.max, 0, 1, 2, 7], dtype=np_dtype(dtype))
    stored = rng.choice(pool, size=shape)
    return stored, stored


def _types(op):
    if op in LOGICAL or op == "Not":
        return ["bool"]
    if op in BITWISE or op == "BitwiseNot":
        return INTEGERS
    if op == "BitShift":
        return ["uint8", "uint16", "uint32", "uint64"]
    if op == "Where":
        return ALL_TYPES
    return NUMERIC


@model("compare_ops")
def compare_ops(p: Params) -> Case:
    """One node per (operator, element type, broadcast pattern) of the
    comparison, logical, bitwise and Where operators, with numpy references.

    Params: ops (required, a list), opset 21.
    """
    rng = p.rng
    nodes, graph_inputs, graph_outputs, feeds, refs = [], [], [], {}, {}
    for op in p.require("ops"):
        for dtype in _types(op):
            for k, (sa, sb) in enumerate(PATTERNS):
                tag = f"{op}_{dtype}_{k}"
                if op in ("Not", "BitwiseNot"):
                    shapes = [sa]
                elif op == "Where":
                    shapes = [sa, sb, sa[-1:] if sa else []]
                else:
                    shapes = [sa, sb]
                stored, seen, names = [], [], []
                for i, s in enumerate(shapes):
                    t = "bool" if op == "Where" and i == 0 else dtype
                    st, v = _values(rng, t, s)
                    if op == "BitShift" and i == 1:
                        st = (rng.integers(0, np.iinfo(np_dtype(dtype)).bits, size=tuple(s))).astype(np_dtype(dtype))
                        v = st
                    name = f"x{i}_{tag}"
                    names.append(name)
                    feeds[name] = _proto(name, t, st)
                    graph_inputs.append(tensor_info(name, t, list(s)))
                    stored.append(st)
                    seen.append(v)
                out_type = "bool" if op in COMPARE or op in LOGICAL or op == "Not" else dtype
                with np.errstate(invalid="ignore"):
                    if op in COMPARE:
                        out = COMPARE[op](seen[0], seen[1])
                    elif op in LOGICAL:
                        out = LOGICAL[op](seen[0], seen[1])
                    elif op == "Not":
                        out = np.logical_not(seen[0])
                    elif op in BITWISE:
                        out = BITWISE[op](stored[0], stored[1])
                    elif op == "BitwiseNot":
                        out = np.invert(stored[0])
                    elif op == "BitShift":
                        a, b = np.broadcast_arrays(stored[0], stored[1])
                        out = (np.left_shift(a, b) if k % 2 == 0 else np.right_shift(a, b)).astype(a.dtype)
                    else:
                        out = np.where(stored[0], stored[1], stored[2])
                out = np.asarray(out)
                out_name = f"y_{tag}"
                refs[out_name] = _proto(out_name, out_type, out)
                graph_outputs.append(tensor_info(out_name, out_type, list(out.shape)))
                attrs = {"direction": "LEFT" if k % 2 == 0 else "RIGHT"} if op == "BitShift" else {}
                nodes.append(helper.make_node(op, names, [out_name], name=tag, **attrs))
    graph = helper.make_graph(nodes, "compare_ops", graph_inputs, graph_outputs)
    return Case(make_model(graph, {"": p.get("opset", 21)}), feeds, refs)
