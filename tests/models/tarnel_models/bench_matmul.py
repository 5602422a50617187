"""MatMul models of the shapes real models run, for the benchmarks: no
reference outputs, the providers are compared."""

import numpy as np
from onnx import helper, numpy_helper

from .bench import _bf16_tensor
from .core import Case, Params, make_model, model, tensor_info


def _values(rng, shape, scale):
    return (rng.standard_normal(tuple(shape), dtype=np.float32) * np.float32(scale)).astype(np.float32)


def _tensor(name, values, dtype):
    if dtype == "bfloat16":
        return _bf16_tensor(name, values)
    return numpy_helper.from_array(values.astype(dtype), name)


@model("matmul_product")
def matmul_product(p: Params) -> Case:
    """y = a @ b for one pair of shapes; `const_b` makes b a constant initializer
    (a weight), else both are inputs (as in attention). Values are normal,
    b's scaled by 1/sqrt(K) so the products stay near 1.

    Params: a [1, 768], b [768, 768], const_b True, dtype float32 (float16,
    bfloat16), seed 7."""
    a_shape, b_shape = list(p.get("a", [1, 768])), list(p.get("b", [768, 768]))
    const_b, dtype = bool(p.get("const_b", True)), p.get("dtype", "float32")
    rng = np.random.default_rng(p.get("seed", 7))
    k = a_shape[-1]
    a = _values(rng, a_shape, 1.0)
    b = _values(rng, b_shape, 1.0 / np.sqrt(max(k, 1)))
    out_rank = max(len(a_shape), len(b_shape))
    inputs = [tensor_info("a", dtype, a_shape)]
    feeds = {"a": _tensor("a", a, dtype)}
    inits = []
    if const_b:
        inits.append(_tensor("b", b, dtype))
    else:
        inputs.append(tensor_info("b", dtype, b_shape))
        feeds["b"] = _tensor("b", b, dtype)
    graph = helper.make_graph([helper.make_node("MatMul", ["a", "b"], ["y"], name="mm")], "matmul_product", inputs,
                              [tensor_info("y", dtype, [None] * out_rank)], inits)
    return Case(make_model(graph, {"": 13}), feeds)


@model("decoder_matmuls")
def decoder_matmuls(p: Params) -> Case:
    """The seven weight products of a decoder layer at M rows: q, k, v and the
    output projection (hidden x hidden), gate and up (hidden x intermediate) and
    down (intermediate x hidden), joined by elementwise products so that every
    product feeds the output (an Add after a MatMul would be fused into a Gemm
    by the host): o = (x Wq * x Wk * x Wv) Wo, y = (o Wg * o Wu) Wd.

    Params: m 1, hidden 1024, intermediate 2816, dtype float32, seed 7."""
    m, hidden, inter = p.get("m", 1), p.get("hidden", 1024), p.get("intermediate", 2816)
    dtype = p.get("dtype", "float32")
    rng = np.random.default_rng(p.get("seed", 7))
    shapes = {"wq": (hidden, hidden), "wk": (hidden, hidden), "wv": (hidden, hidden), "wo": (hidden, hidden),
              "wg": (hidden, inter), "wu": (hidden, inter), "wd": (inter, hidden)}
    inits = [_tensor(n, _values(rng, s, 1.0 / np.sqrt(s[0])), dtype) for n, s in shapes.items()]
    mm = lambda a, w, out: helper.make_node("MatMul", [a, w], [out], name=out)  # noqa: E731
    nodes = [mm("x", "wq", "q"), mm("x", "wk", "k"), mm("x", "wv", "v"),
             helper.make_node("Mul", ["q", "k"], ["qk"], name="qk"),
             helper.make_node("Mul", ["qk", "v"], ["qkv"], name="qkv"),
             mm("qkv", "wo", "o"), mm("o", "wg", "g"), mm("o", "wu", "u"),
             helper.make_node("Mul", ["g", "u"], ["gu"], name="gu"), mm("gu", "wd", "y")]
    graph = helper.make_graph(nodes, "decoder_matmuls", [tensor_info("x", dtype, [m, hidden])],
                              [tensor_info("y", dtype, [m, hidden])], inits)
    x = _values(rng, (m, hidden), 1.0)
    return Case(make_model(graph, {"": 13}), {"x": _tensor("x", x, dtype)})
