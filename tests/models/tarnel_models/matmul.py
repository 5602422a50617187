"""MatMul models over every float element type, with reference outputs.

BFloat16 has no numpy type: its values travel as float32 rounded to the
nearest bfloat16 (ties to even) and are written as raw BFLOAT16 tensors."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info


def _bf16_bits(values: np.ndarray) -> np.ndarray:
    u = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def _bf16_round(values: np.ndarray) -> np.ndarray:
    return (_bf16_bits(values).astype(np.uint32) << 16).view(np.float32)


def _values(rng, dtype, shape, low, high) -> np.ndarray:
    """Random values exactly representable in `dtype`, as a numpy array of the
    type (float32 for bfloat16)."""
    v = rng.uniform(low, high, size=tuple(shape)).astype(np.float32)
    if dtype == "bfloat16":
        return _bf16_round(v)
    return v.astype(np_dtype(dtype))


def _narrow(values: np.ndarray, dtype) -> np.ndarray:
    """A float64 result rounded once to `dtype`."""
    if dtype == "bfloat16":
        return _bf16_round(values.astype(np.float32))
    return values.astype(np_dtype(dtype))


def _tensor(name: str, values: np.ndarray, dtype):
    if dtype == "bfloat16":
        return helper.make_tensor(name, onnx.TensorProto.BFLOAT16, list(values.shape),
                                  _bf16_bits(values).tobytes(), raw=True)
    return numpy_helper.from_array(values, name)


def _concrete(shape, sizes):
    return [sizes.get(d, 3) if isinstance(d, str) else d for d in shape]


@model("matmul_case")
def matmul_case(p: Params) -> Case:
    """y = a @ b with NumPy matrix-product semantics (1-D promotion, batch
    broadcasting); the reference accumulates in double and rounds once.

    Params: a [3, 4], b [4, 5] (shapes; names are symbolic dimensions),
    dtype float32 (float16, bfloat16, float64), const_b False (b becomes an
    initializer; its shape must then be concrete), sizes {} (values of the
    symbolic dimensions, default 3), more [] (further sizes dicts, one data set
    each), low -1.0, high 1.0, opset 13."""
    a_shape, b_shape = list(p.get("a", [3, 4])), list(p.get("b", [4, 5]))
    dtype = p.get("dtype", "float32")
    const_b = bool(p.get("const_b", False))
    low, high = float(p.get("low", -1.0)), float(p.get("high", 1.0))
    rng = p.rng
    if const_b and any(isinstance(d, str) for d in b_shape):
        raise ValueError("a constant b needs a concrete shape")
    w = _values(rng, dtype, b_shape, low, high) if const_b else None

    def data(sizes):
        a = _values(rng, dtype, _concrete(a_shape, sizes), low, high)
        b = w if const_b else _values(rng, dtype, _concrete(b_shape, sizes), low, high)
        y = _narrow(np.matmul(a.astype(np.float64), b.astype(np.float64)), dtype)
        feeds = {"a": _tensor("a", a, dtype)}
        if not const_b:
            feeds["b"] = _tensor("b", b, dtype)
        return feeds, {"y": _tensor("y", np.asarray(y), dtype)}

    feeds, expected = data(dict(p.get("sizes", {})))
    more = [data(dict(s)) for s in p.get("more", [])]
    inputs = [tensor_info("a", dtype, a_shape)]
    inits = [_tensor("b", w, dtype)] if const_b else []
    if not const_b:
        inputs.append(tensor_info("b", dtype, b_shape))
    graph = helper.make_graph([helper.make_node("MatMul", ["a", "b"], ["y"], name="matmul")], "matmul_case",
                              inputs, [tensor_info("y", dtype, None)], initializer=inits)
    return Case(make_model(graph, {"": p.get("opset", 13)}), feeds, expected, more)


@model("matmul_shared_weight")
def matmul_shared_weight(p: Params) -> Case:
    """y_i = x_i @ w for i < count: `count` MatMul nodes reading one constant
    weight w [k, n] (an initializer), each x_i [m, k].

    Params: count 2, m 1, k 64, n 96, dtype float16 (any float type)."""
    count, m, k, n = p.get("count", 2), p.get("m", 1), p.get("k", 64), p.get("n", 96)
    dtype = p.get("dtype", "float16")
    rng = p.rng
    w = _values(rng, dtype, [k, n], -1.0, 1.0)
    nodes, inputs, feeds, expected = [], [], {}, {}
    for i in range(count):
        x = _values(rng, dtype, [m, k], -1.0, 1.0)
        nodes.append(helper.make_node("MatMul", [f"x{i}", "w"], [f"y{i}"], name=f"matmul{i}"))
        inputs.append(tensor_info(f"x{i}", dtype, [m, k]))
        feeds[f"x{i}"] = _tensor(f"x{i}", x, dtype)
        expected[f"y{i}"] = _tensor(f"y{i}", _narrow(x.astype(np.float64) @ w.astype(np.float64), dtype), dtype)
    graph = helper.make_graph(nodes, "matmul_shared_weight", inputs,
                              [tensor_info(f"y{i}", dtype, [m, n]) for i in range(count)],
                              initializer=[_tensor("w", w, dtype)])
    return Case(make_model(graph, {"": 13}), feeds, expected)


@model("matmul_siblings")
def matmul_siblings(p: Params) -> Case:
    """Products that read one value x = -a (a [m, k], 'm' symbolic), as a
    layer's q, k and v read its normed input: y0 = x @ w0 and y2 = x @ w2 are
    outputs, y1 = Relu(x @ w1) reads a product held between nodes, and y3 =
    x @ -w3 reads a weight fed at run time and computed after the first
    product. w0 [k, 64], w1 [k, 32] and w2 [k, 48] are initializers, w3
    [k, 16] an input.

    Params: k 40, rows [1, 3] (one data set per value of m)."""
    k = p.get("k", 40)
    rng = p.rng
    w = {name: _values(rng, "float32", [k, n], -1.0, 1.0) for name, n in (("w0", 64), ("w1", 32), ("w2", 48))}
    nodes = [
        helper.make_node("Neg", ["a"], ["x"], name="norm"),
        helper.make_node("MatMul", ["x", "w0"], ["y0"], name="q"),
        helper.make_node("Neg", ["w3"], ["w3n"], name="neg"),
        helper.make_node("MatMul", ["x", "w1"], ["t1"], name="k"),
        helper.make_node("Relu", ["t1"], ["y1"], name="relu"),
        helper.make_node("MatMul", ["x", "w2"], ["y2"], name="v"),
        helper.make_node("MatMul", ["x", "w3n"], ["y3"], name="late"),
    ]

    def data(m):
        a = _values(rng, "float32", [m, k], -1.0, 1.0)
        w3 = _values(rng, "float32", [k, 16], -1.0, 1.0)
        x64 = -a.astype(np.float64)
        ys = [x64 @ w["w0"], np.maximum(x64 @ w["w1"], 0.0), x64 @ w["w2"], x64 @ -w3.astype(np.float64)]
        feeds = {"a": _tensor("a", a, "float32"), "w3": _tensor("w3", w3, "float32")}
        return feeds, {f"y{i}": _tensor(f"y{i}", y.astype(np.float32), "float32") for i, y in enumerate(ys)}

    rows = list(p.get("rows", [1, 3]))
    feeds, expected = data(rows[0])
    graph = helper.make_graph(nodes, "matmul_siblings",
                              [tensor_info("a", "float32", ["m", k]), tensor_info("w3", "float32", [k, 16])],
                              [tensor_info(f"y{i}", "float32", ["m", n]) for i, n in enumerate((64, 32, 48, 16))],
                              initializer=[_tensor(name, v, "float32") for name, v in w.items()])
    return Case(make_model(graph, {"": 13}), feeds, expected, [data(m) for m in rows[1:]])


@model("linears_of_one_input")
def linears_of_one_input(p: Params) -> Case:
    """y_i = x @ w_i + b_i, as exporters write a layer's q, k and v
    projections (MatMul, then Add of the bias), all reading x [1, m, k]; the
    host turns each into Reshape, Gemm and Reshape, every Reshape of x its
    own. The reference accumulates in double.

    Params: m 64, k 256, widths [128, 96, 64]."""
    m, k, widths = p.get("m", 64), p.get("k", 256), list(p.get("widths", [128, 96, 64]))
    rng = p.rng
    x = _values(rng, "float32", [1, m, k], -1.0, 1.0)
    nodes, inits, outputs, expected = [], [], [], {}
    for i, n in enumerate(widths):
        w = _values(rng, "float32", [k, n], -1.0, 1.0)
        b = _values(rng, "float32", [n], -1.0, 1.0)
        inits += [_tensor(f"w{i}", w, "float32"), _tensor(f"b{i}", b, "float32")]
        nodes.append(helper.make_node("MatMul", ["x", f"w{i}"], [f"p{i}"], name=f"matmul{i}"))
        nodes.append(helper.make_node("Add", [f"p{i}", f"b{i}"], [f"y{i}"], name=f"bias{i}"))
        outputs.append(tensor_info(f"y{i}", "float32", [1, m, n]))
        y = x.astype(np.float64) @ w.astype(np.float64) + b.astype(np.float64)
        expected[f"y{i}"] = _tensor(f"y{i}", y.astype(np.float32), "float32")
    graph = helper.make_graph(nodes, "linears_of_one_input", [tensor_info("x", "float32", [1, m, k])], outputs,
                              initializer=inits)
    return Case(make_model(graph, {"": 13}), {"x": _tensor("x", x, "float32")}, expected)
