"""Layout and generator operators: one model per operator holding one node per
(element type, case), each with a numpy reference (these operators move or
generate values exactly, so the reference is the whole truth).

Half-precision data is kept as its storage bits, so bfloat16 moves through
numpy as uint16.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .core import Case, Params, make_model, model, np_dtype, onnx_dtype, random_array, tensor_info

ALL_TYPES = ["float32", "float64", "float16", "bfloat16", "int8", "uint8", "int16", "uint16", "int32",
             "uint32", "int64", "uint64", "bool"]
FLOAT_TYPES = ["float32", "float64", "float16", "bfloat16"]
SCAN_TYPES = ["float32", "float64", "float16", "bfloat16", "int32", "int64", "uint32", "uint64"]


def _bf16_bits(x):
    # At least 1-D while computing: numpy turns rank-0 uint64 arithmetic with
    # Python integers into floats.
    x = np.array(x, dtype=np.float32)
    u = np.atleast_1d(x).view(np.uint32).astype(np.uint64)
    c = np.uint64
    return (((u + c(0x7FFF) + ((u >> c(16)) & c(1))) >> c(16)) & c(0xFFFF)).astype(np.uint16).reshape(x.shape)


def _bf16_float(bits):
    bits = np.asarray(bits)
    return (np.atleast_1d(bits).astype(np.uint32) << np.uint32(16)).view(np.float32).reshape(bits.shape)


def _data(rng, dtype, shape):
    if dtype == "bfloat16":
        return _bf16_bits(rng.standard_normal(tuple(shape)).astype(np.float32))
    if dtype in ("float32", "float64", "float16"):
        return rng.standard_normal(tuple(shape)).astype(np_dtype(dtype))
    return random_array(rng, dtype, shape, -100 if np.issubdtype(np_dtype(dtype), np.signedinteger) else None, 100)


def _proto(name, dtype, array):
    array = np.asarray(array)
    if dtype == "bfloat16":
        return helper.make_tensor(name, TensorProto.BFLOAT16, list(array.shape),
                                  np.array(array, np.uint16).tobytes(), raw=True)
    # np.array, not ascontiguousarray: that one turns a rank-0 array into rank 1.
    return numpy_helper.from_array(np.array(array, np_dtype(dtype)), name)


def _int64(name, values):
    return numpy_helper.from_array(np.asarray(values, np.int64), name)


def _reshape_target(shape, target):
    return [shape[i] if t == 0 else t for i, t in enumerate(target)]


def _slice(x, starts, ends, axes, steps):
    index = [slice(None)] * x.ndim
    for s, e, a, st in zip(starts, ends, axes, steps):
        index[a] = slice(s, e, st)
    return x[tuple(index)]


def _scan(x, dtype, axis, exclusive, reverse, product):
    compute = _bf16_float(x) if dtype == "bfloat16" else x.astype(np.float32) if dtype == "float16" else x
    if reverse:
        compute = np.flip(compute, axis)
    with np.errstate(over="ignore"):
        out = (np.cumprod if product else np.cumsum)(compute, axis=axis, dtype=compute.dtype)
    if exclusive:
        ident = np.ones_like(np.take(out, [0], axis)) if product else np.zeros_like(np.take(out, [0], axis))
        out = np.concatenate([ident, np.take(out, range(out.shape[axis] - 1), axis)], axis)
    if reverse:
        out = np.flip(out, axis)
    if dtype == "bfloat16":
        return _bf16_bits(out)
    return out.astype(np.float16) if dtype == "float16" else out


# Each case: (inputs, attrs, reference) where inputs are ("x", shape) for data
# of the node's element type or ("i", values) for an int64 constant.
def _cases(op):
    if op == "Transpose":
        shapes = [([2, 3, 4], [2, 0, 1]), ([3, 70, 65], [0, 2, 1]), ([130, 129], [1, 0]), ([2, 1, 3], None),
                  ([], None), ([2, 0, 3], [1, 0, 2]), ([4, 5, 6], [2, 1, 0]), ([8, 16, 4, 8], [0, 2, 1, 3]),
                  ([300, 301], [1, 0])]
        return [([("x", s)], {} if p is None else {"perm": p},
                 lambda x, p=p: np.transpose(x, p)) for s, p in shapes]
    if op == "Slice":
        specs = [([5, 6], [1, -1], [-1, -7], [0, 1], [1, -2]), ([4, 256], [1], [3], [0], [1]),
                 ([3, 4], [10], [20], [1], [1]), ([2, 3, 4], [-1], [-2 ** 63], [-1], [-1])]
        return [([("x", s), ("i", st), ("i", e), ("i", a), ("i", sp)], {},
                 lambda x, st=st, e=e, a=a, sp=sp: _slice(x, st, e, a, sp)) for s, st, e, a, sp in specs]
    if op == "Reshape":
        specs = [([2, 3, 4], [0, -1]), ([6], [3, 2]), ([2, 3], [-1]), ([1, 1], [])]
        return [([("x", s), ("i", t)], {}, lambda x, t=t: x.reshape(_reshape_target(list(x.shape), t)))
                for s, t in specs]
    if op == "Squeeze":
        specs = [([1, 3, 1, 2], [0, 2]), ([3, 1], [-1])]
        return [([("x", s), ("i", a)], {}, lambda x, a=a: np.squeeze(x, tuple(a))) for s, a in specs]
    if op == "Unsqueeze":
        specs = [([3, 2], [0]), ([3], [-1, 0])]
        return [([("x", s)], {"axes": a},
                 lambda x, a=a: x.reshape(_fill_dims(x.shape, [v % (x.ndim + len(a)) for v in a])))
                for s, a in specs]
    if op == "Concat":
        specs = [([[2, 3], [2, 1], [2, 0]], 1), ([[1, 4], [3, 4]], -2), ([[2, 2, 2]], 2)]
        return [([("x", s) for s in shapes], {"axis": ax},
                 lambda *xs, ax=ax: np.concatenate(xs, ax)) for shapes, ax in specs]
    if op == "Expand":
        specs = [([3, 1], [2, 3, 4]), ([1], [5]), ([2, 1, 3], [1, 4, 1]), ([3], [0, 3])]
        return [([("x", s), ("i", t)], {},
                 lambda x, t=t: np.broadcast_to(x, np.broadcast_shapes(x.shape, tuple(t))).copy()) for s, t in specs]
    if op == "Tile":
        specs = [([2, 3], [2, 2]), ([3], [0]), ([2, 1, 2], [1, 3, 2])]
        return [([("x", s), ("i", r)], {}, lambda x, r=r: np.tile(x, r)) for s, r in specs]
    if op == "Shape":
        specs = [([2, 3, 4], {}), ([2, 3, 4], {"start": -2, "end": -1}), ([2, 3], {"start": 1, "end": 5})]
        return [([("x", s)], a, lambda x, a=a: np.asarray(x.shape[a.get("start", 0):a.get("end", None)], np.int64))
                for s, a in specs]
    if op == "Identity":
        return [([("x", s)], {}, lambda x: x) for s in ([2, 3], [], [0, 4])]
    if op == "Trilu":
        specs = [([3, 4], 1, 1), ([2, 3, 3], -1, 0), ([4, 2], 0, 1)]
        return [([("x", s), ("k", k)], {"upper": u},
                 lambda x, k=k, u=u: (np.triu if u else np.tril)(x, k)) for s, k, u in specs]
    if op in ("CumSum", "CumProd"):
        specs = [([5], 0, 0, 0), ([2, 3], 1, 1, 0), ([2, 3], -2, 0, 1), ([3, 2], 0, 1, 1)]
        return [([("x", s), ("i", ax)], {"exclusive": ex, "reverse": rv}, ("scan", ax, ex, rv, op == "CumProd"))
                for s, ax, ex, rv in specs]
    if op == "EyeLike":
        specs = [([3, 4], 1), ([4, 3], -2), ([2, 2], 0)]
        return [([("x", s)], {"k": k}, lambda x, k=k: np.eye(x.shape[0], x.shape[1], k).astype(x.dtype))
                for s, k in specs]
    if op == "Dropout":
        return [([("x", s)], {}, lambda x: x) for s in ([2, 3], [4])]
    raise ValueError(f"no cases for {op}")


def _fill_dims(shape, axes):
    dims = list(shape)
    for a in sorted(axes):
        dims.insert(a, 1)
    return dims


def _types(op):
    """The element types the operator's schema admits at the model's opset."""
    if op in ("CumSum", "CumProd"):
        return SCAN_TYPES
    if op == "EyeLike":
        return ["float32", "float64", "float16"]  # what its registration lists, less bfloat16
    if op == "Dropout":
        return FLOAT_TYPES
    if op == "Unsqueeze":
        return [t for t in ALL_TYPES if t != "bfloat16"]
    return ALL_TYPES


@model("layout")
def layout(p: Params) -> Case:
    """One node per (operator, element type, case) of layout and generator
    operators, with numpy references.

    Params: ops (required, a list of: Transpose, Slice, Reshape, Squeeze,
    Unsqueeze, Concat, Expand, Tile, Shape, Identity, Trilu, CumSum, CumProd,
    EyeLike, Dropout), opset 26 (Unsqueeze needs 11 or 12 for its attribute
    form).
    """
    ops = p.require("ops")
    opset = p.get("opset", 26)
    rng = p.rng
    nodes, graph_inputs, graph_outputs, inits, feeds, refs = [], [], [], [], {}, {}
    for op, dtype in [(op, dtype) for op in ops for dtype in _types(op)]:
        for c, (inputs, attrs, ref) in enumerate(_cases(op)):
            tag = f"{op}_{dtype}_{c}"
            names, arrays = [], []
            for i, (kind, value) in enumerate(inputs):
                name = f"{kind}{i}_{tag}"
                names.append(name)
                if kind == "x":
                    arr = _data(rng, dtype, value)
                    arrays.append(arr)
                    feeds[name] = _proto(name, dtype, arr)
                    # Shape of a statically shaped input is folded by the host
                    # before any provider sees it.
                    dims = [f"d{i}_{k}_{tag}" for k in range(len(value))] if op == "Shape" else list(value)
                    graph_inputs.append(tensor_info(name, dtype, dims))
                elif kind == "k":
                    inits.append(numpy_helper.from_array(np.asarray(value, np.int64), name))
                else:
                    inits.append(_int64(name, value))
            if isinstance(ref, tuple):
                _, ax, ex, rv, prod = ref
                out = _scan(arrays[0], dtype, ax, ex, rv, prod)
            else:
                out = np.asarray(ref(*arrays))
            out_name = f"y_{tag}"
            out_type = "int64" if op == "Shape" else dtype
            outputs = [out_name]
            refs[out_name] = _proto(out_name, out_type, out)
            graph_outputs.append(tensor_info(out_name, out_type, list(out.shape)))
            if op == "Dropout":
                mask = f"mask_{tag}"
                outputs.append(mask)
                refs[mask] = numpy_helper.from_array(np.ones(out.shape, np.bool_), mask)
                graph_outputs.append(tensor_info(mask, "bool", list(out.shape)))
            nodes.append(helper.make_node(op, names, outputs, name=f"{op.lower()}_{tag}", **attrs))
    graph = helper.make_graph(nodes, op.lower(), graph_inputs, graph_outputs, initializer=inits)
    return Case(make_model(graph, {"": opset}), feeds, refs)


CAST_TYPES = ["float32", "float16", "bfloat16", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16",
              "uint32", "uint64", "bool"]


@model("cast_pairs")
def cast_pairs(p: Params) -> Case:
    """A Cast node for every pair of the thirteen lane types, fed with values
    every conversion defines the same way everywhere (no NaN, no overflow, no
    negative float into an unsigned type): compared with the host.

    Params: n 64 (values per input), opset 21.
    """
    n = p.get("n", 64)
    rng = p.rng
    nodes, graph_inputs, graph_outputs, feeds = [], [], [], {}
    for src in CAST_TYPES:
        name = f"x_{src}"
        if src in ("float32", "float16", "bfloat16", "float64"):
            v = np.round(rng.uniform(0.0, 120.0, size=n) * 4) / 4  # quarters: exact in every float type
            arr = _bf16_bits(v.astype(np.float32)) if src == "bfloat16" else v.astype(np_dtype(src))
        elif src == "bool":
            arr = rng.integers(0, 2, size=n).astype(np.bool_)
        else:
            signed = np.issubdtype(np_dtype(src), np.signedinteger)
            arr = rng.integers(-100 if signed else 0, 120, size=n).astype(np_dtype(src))
        feeds[name] = _proto(name, src, arr)
        graph_inputs.append(tensor_info(name, src, [n]))
        for dst in CAST_TYPES:
            out = f"y_{src}_{dst}"
            nodes.append(helper.make_node("Cast", [name], [out], name=f"cast_{src}_{dst}", to=onnx_dtype(dst)))
            graph_outputs.append(tensor_info(out, dst, [n]))
    graph = helper.make_graph(nodes, "cast_pairs", graph_inputs, graph_outputs)
    return Case(make_model(graph, {"": p.get("opset", 21)}), feeds, {})
