"""Multi-node graphs for the end-to-end tests and the run tool's demo."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, np_dtype, random_array, tensor_info

_BINARY = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide}


def _concrete(shape, sizes):
    """A shape whose symbolic entries (names) take their value from `sizes`."""
    return [sizes[d] if isinstance(d, str) else d for d in shape]


@model("demo")
def demo(p: Params) -> Case:
    """A residual MLP block: y = x + relu(x @ w1) @ w2, x [batch, seq, d].

    Params: batch 2, seq 16, d 64, hidden 256."""
    batch, seq, d, hidden = p.get("batch", 2), p.get("seq", 16), p.get("d", 64), p.get("hidden", 256)
    rng = p.rng
    x = random_array(rng, "float32", [batch, seq, d])
    w1 = (random_array(rng, "float32", [d, hidden]) / np.sqrt(d)).astype(np.float32)
    w2 = (random_array(rng, "float32", [hidden, d]) / np.sqrt(hidden)).astype(np.float32)
    h = np.maximum(x.astype(np.float64) @ w1, 0)
    y = (x + h @ w2).astype(np.float32)
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["h1"], name="up"),
        helper.make_node("Relu", ["h1"], ["h2"], name="relu"),
        helper.make_node("MatMul", ["h2", "w2"], ["h3"], name="down"),
        helper.make_node("Add", ["x", "h3"], ["y"], name="residual"),
    ]
    inits = [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2")]
    graph = helper.make_graph(nodes, "demo", [tensor_info("x", "float32", ["batch", "seq", d])],
                              [tensor_info("y", "float32", ["batch", "seq", d])], initializer=inits)
    return Case(make_model(graph, {"": 17}), {"x": x}, {"y": y})


@model("chain")
def chain(p: Params) -> Case:
    """v0 = x, v(i+1) = op_i(v(i), c_i) for ops in `ops` (Add, Sub, Mul, Div); y is the last.

    Params: ops ["Add", "Mul", "Add"], shape [2, 3] (names are symbolic
    dimensions), sizes {} (their values, default 3), dtype float32, opset 14,
    also_output (index of an intermediate that is a graph output too),
    more [list of sizes dicts: further data sets]."""
    ops = list(p.get("ops", ["Add", "Mul", "Add"]))
    shape = list(p.get("shape", [2, 3]))
    dtype = p.get("dtype", "float32")
    also = p.get("also_output")
    rng = p.rng
    nodes, inputs = [], [tensor_info("x", dtype, shape)]
    for i, op in enumerate(ops):
        out = "y" if i + 1 == len(ops) else f"v{i + 1}"
        nodes.append(helper.make_node(op, ["x" if i == 0 else f"v{i}", f"c{i}"], [out], name=f"{op.lower()}{i}"))
        inputs.append(tensor_info(f"c{i}", dtype, shape))
    outputs = [tensor_info("y", dtype, shape)]
    if also is not None:
        outputs.append(tensor_info(f"v{also + 1}", dtype, shape))

    def data(sizes):
        concrete = _concrete(shape, {k: sizes.get(k, 3) for k in set(d for d in shape if isinstance(d, str))})
        feeds = {"x": random_array(rng, dtype, concrete)}
        for i, op in enumerate(ops):
            c = random_array(rng, dtype, concrete)
            if op == "Div":
                c = (np.abs(c) + 1).astype(c.dtype)
            feeds[f"c{i}"] = c
        values = [feeds["x"]]
        for i, op in enumerate(ops):
            values.append(_BINARY[op](values[-1], feeds[f"c{i}"]).astype(np_dtype(dtype)))
        expected = {"y": values[-1]}
        if also is not None:
            expected[f"v{also + 1}"] = values[also + 1]
        return feeds, expected

    feeds, expected = data(dict(p.get("sizes", {})))
    more = [data(dict(s)) for s in p.get("more", [])]
    graph = helper.make_graph(nodes, "chain", inputs, outputs)
    return Case(make_model(graph, {"": p.get("opset", 14)}), feeds, expected, more)


@model("erf_gelu")
def erf_gelu(p: Params) -> Case:
    """The erf form of GELU as exporters write it: y = (x * (erf(x / sqrt 2) + 1)) * 0.5,
    five nodes over constant scalars; x [rows, cols] standard normal, with
    NaN, infinities, -0 and the largest finite value among the first elements.

    Params: rows 4, cols 40, expose_erf (the Erf's value is a graph output too)."""
    rows, cols = p.get("rows", 4), p.get("cols", 40)
    x = random_array(p.rng, "float32", [rows, cols])
    special = np.array([np.nan, np.inf, -np.inf, -0.0, 3.4e38, -3.4e38, 1e-40, 6.0], np.float32)
    x.reshape(-1)[:min(x.size, special.size)] = special[:x.size]
    consts = {"sqrt2": np.sqrt(2.0), "one": 1.0, "half": 0.5}
    nodes = [
        helper.make_node("Div", ["x", "sqrt2"], ["t"], name="div"),
        helper.make_node("Erf", ["t"], ["e"], name="erf"),
        helper.make_node("Add", ["e", "one"], ["s"], name="add"),
        helper.make_node("Mul", ["x", "s"], ["m"], name="mul"),
        helper.make_node("Mul", ["m", "half"], ["y"], name="half"),
    ]
    inits = [numpy_helper.from_array(np.array(v, np.float32), k) for k, v in consts.items()]
    outputs = [tensor_info("y", "float32", [rows, cols])]
    if p.get("expose_erf", False):
        outputs.append(tensor_info("e", "float32", [rows, cols]))
    graph = helper.make_graph(nodes, "erf_gelu", [tensor_info("x", "float32", [rows, cols])], outputs,
                              initializer=inits)
    return Case(make_model(graph, {"": 17}), {"x": x}, {})


@model("scaled_softmax")
def scaled_softmax(p: Params) -> Case:
    """Attention scores as exporters scale and mask them: p = Softmax(s / c + mask)
    over the last axis, s [1, heads, rows, cols] uniform on [-40, 40) with NaN
    and infinities among the first elements, mask [1, 1, 1, cols] of 0 and
    -10000 (its last eighth), c a constant scalar.

    Params: heads 3, rows 5, cols 37, divisor 8.0, expose_quotient (s / c is
    a graph output too)."""
    heads, rows, cols = p.get("heads", 3), p.get("rows", 5), p.get("cols", 37)
    shape = [1, heads, rows, cols]
    s = p.rng.uniform(-40, 40, size=shape).astype(np.float32)
    s.reshape(-1)[:3] = [np.nan, np.inf, -np.inf]
    mask = np.zeros([1, 1, 1, cols], np.float32)
    mask[..., cols - cols // 8:] = -10000.0
    nodes = [
        helper.make_node("Div", ["s", "c"], ["t"], name="scale"),
        helper.make_node("Add", ["t", "mask"], ["u"], name="mask_add"),
        helper.make_node("Softmax", ["u"], ["p"], name="softmax", axis=-1),
    ]
    outputs = [tensor_info("p", "float32", shape)]
    if p.get("expose_quotient", False):
        outputs.append(tensor_info("t", "float32", shape))
    divisor = numpy_helper.from_array(np.array(p.get("divisor", 8.0), np.float32), "c")
    graph = helper.make_graph(nodes, "scaled_softmax",
                              [tensor_info("s", "float32", shape), tensor_info("mask", "float32", [1, 1, 1, cols])],
                              outputs, initializer=[divisor])
    return Case(make_model(graph, {"": 17}), {"s": s, "mask": mask}, {})


@model("partial")
def partial(p: Params) -> Case:
    """y = op(Shrink(op(x, a)), b) with op Add or MatMul: the middle operator is one the
    provider does not have. Params: op "Add", shape [4, 4] (square for MatMul), lambd 0.5."""
    op = p.get("op", "Add")
    shape = list(p.get("shape", [4, 4]))
    lambd = float(p.get("lambd", 0.5))
    rng = p.rng
    x, a, b = (random_array(rng, "float32", shape) for _ in range(3))
    apply = {"Add": np.add, "MatMul": np.matmul}[op]
    s = apply(x.astype(np.float64), a)
    shrunk = np.where(s < -lambd, s + lambd, np.where(s > lambd, s - lambd, 0))
    y = apply(shrunk.astype(np.float32).astype(np.float64), b).astype(np.float32)
    nodes = [
        helper.make_node(op, ["x", "a"], ["s"], name="first"),
        helper.make_node("Shrink", ["s"], ["t"], name="shrink", lambd=lambd, bias=lambd),
        helper.make_node(op, ["t", "b"], ["y"], name="last"),
    ]
    graph = helper.make_graph(nodes, "partial", [tensor_info(n, "float32", shape) for n in ("x", "a", "b")],
                              [tensor_info("y", "float32", shape)])
    return Case(make_model(graph, {"": 17}), {"x": x, "a": a, "b": b}, {"y": y})


@model("matmul_chain")
def matmul_chain(p: Params) -> Case:
    """y = ((x @ w0) @ w1) ... with weights as initializers; the row count is the symbolic m.

    Params: m 3, dims [8, 16, 4]."""
    m = p.get("m", 3)
    dims = list(p.get("dims", [8, 16, 4]))
    rng = p.rng
    x = random_array(rng, "float32", [m, dims[0]])
    inits, nodes, value, ref = [], [], "x", x.astype(np.float64)
    for i in range(len(dims) - 1):
        w = random_array(rng, "float32", [dims[i], dims[i + 1]])
        inits.append(numpy_helper.from_array(w, f"w{i}"))
        out = "y" if i + 2 == len(dims) else f"h{i}"
        nodes.append(helper.make_node("MatMul", [value, f"w{i}"], [out], name=f"mm{i}"))
        value, ref = out, ref @ w
    graph = helper.make_graph(nodes, "matmul_chain", [tensor_info("x", "float32", ["m", dims[0]])],
                              [tensor_info("y", "float32", ["m", dims[-1]])], initializer=inits)
    return Case(make_model(graph, {"": 13}), {"x": x}, {"y": ref.astype(np.float32)})


@model("matmul_dynamic")
def matmul_dynamic(p: Params) -> Case:
    """y = a @ b where every extent of a and b is its own symbolic dimension, so the
    inputs given at run time decide all shapes. Params: rank_a 2, rank_b 2; the data set
    holds a [2, 3] and b [3, 4] (or batched by 2 for higher ranks)."""
    ra, rb = p.get("rank_a", 2), p.get("rank_b", 2)
    rng = p.rng
    a = random_array(rng, "float32", [2] * (ra - 2) + [2, 3])
    b = random_array(rng, "float32", [2] * (rb - 2) + [3, 4])
    y = np.matmul(a.astype(np.float64), b).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["a", "b"], ["y"], name="matmul")], "matmul_dynamic",
        [tensor_info("a", "float32", [f"a{i}" for i in range(ra)]),
         tensor_info("b", "float32", [f"b{i}" for i in range(rb)])],
        [tensor_info("y", "float32", None)])
    return Case(make_model(graph, {"": 13}), {"a": a, "b": b}, {"y": y})


@model("shape_operands")
def shape_operands(p: Params) -> Case:
    """y = -Slice(Reshape(x + x, shape), starts, [big], [1]) with `shape` and `starts`
    graph inputs, so each run may give the group new output extents without any
    input extent changing. x is [12]; the data sets go through `runs`, a list of
    [shape, start] pairs. Params: runs [[[3, 4], 1], [[4, 3], 0], [[2, -1], 2],
    [[3, 4], 1], [[3, 4], 3]]."""
    runs = list(p.get("runs", [[[3, 4], 1], [[4, 3], 0], [[2, -1], 2], [[3, 4], 1], [[3, 4], 3]]))
    x = random_array(p.rng, "float32", [12])
    nodes = [
        helper.make_node("Add", ["x", "x"], ["twice"], name="twice"),
        helper.make_node("Reshape", ["twice", "shape"], ["grid"], name="reshape"),
        helper.make_node("Slice", ["grid", "starts", "ends", "axes"], ["cut"], name="slice"),
        helper.make_node("Neg", ["cut"], ["y"], name="neg"),
    ]
    inits = [numpy_helper.from_array(np.array([1 << 40], np.int64), "ends"),
             numpy_helper.from_array(np.array([1], np.int64), "axes")]
    graph = helper.make_graph(
        nodes, "shape_operands",
        [tensor_info("x", "float32", [12]), tensor_info("shape", "int64", [2]), tensor_info("starts", "int64", [1])],
        [tensor_info("y", "float32", ["rows", "cols"])], initializer=inits)

    def data(run):
        shape, start = np.array(run[0], np.int64), np.array([run[1]], np.int64)
        y = -(x + x).reshape(shape)[:, run[1]:]
        return {"x": x, "shape": shape, "starts": start}, {"y": y.astype(np.float32)}

    sets = [data(r) for r in runs]
    return Case(make_model(graph, {"": 18}), sets[0][0], sets[0][1], sets[1:])
