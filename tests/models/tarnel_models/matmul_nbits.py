"""MatMulNBits (com.microsoft) models: one graph holding one independent node
per case, so a table of cases costs one session per provider.

Weights are random codes with random scales (and zero points, g_idx, bias
when asked); the reference dequantizes them in double, multiplies in double
and rounds once to the activation's type. Tests compare with the host's own
MatMulNBits where it has one, the reference otherwise.

BFloat16 has no numpy type: its values travel as float32 rounded to the
nearest bfloat16 and are written as raw BFLOAT16 tensors."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info
from .matmul import _bf16_bits, _bf16_round


def _float_values(rng, dtype, shape, low, high):
    v = rng.uniform(low, high, size=tuple(shape)).astype(np.float32)
    if dtype == "bfloat16":
        return _bf16_round(v)
    return v.astype(np_dtype(dtype))


def _float_tensor(name, values, dtype):
    if dtype == "bfloat16":
        return helper.make_tensor(name, onnx.TensorProto.BFLOAT16, list(values.shape),
                                  _bf16_bits(values).tobytes(), raw=True)
    return numpy_helper.from_array(values, name)


def _narrow(values, dtype):
    if dtype == "bfloat16":
        return _bf16_round(values.astype(np.float32))
    return values.astype(np_dtype(dtype))


def _pack(codes, bits):
    """Codes (..., count) into bytes, lowest bits first."""
    per = 8 // bits
    count = codes.shape[-1]
    padded = np.zeros(codes.shape[:-1] + ((count + per - 1) // per * per,), dtype=np.uint8)
    padded[..., :count] = codes
    grouped = padded.reshape(codes.shape[:-1] + (-1, per)).astype(np.uint32)
    out = np.zeros(grouped.shape[:-1], dtype=np.uint32)
    for t in range(per):
        out |= grouped[..., t] << (bits * t)
    return out.astype(np.uint8)


class _Node:
    """One MatMulNBits node's weights, attributes and reference."""

    def __init__(self, rng, i, c):
        self.i = i
        self.k, self.n = int(c["k"]), int(c["n"])
        self.bits = int(c.get("bits", 4))
        self.block = int(c.get("block", 32))
        self.acc = c.get("acc", 0)
        self.dtype = c.get("dtype", "float32")
        self.const = bool(c.get("const", True))
        self.rank = int(c.get("rank", 2))
        kb = (self.k + self.block - 1) // self.block
        self.kb = kb
        top = 1 << self.bits
        codes = rng.integers(0, top, size=(self.n, kb, self.block), dtype=np.int64)
        self.b = _pack(codes.astype(np.uint8), self.bits)  # [n, kb, blob]
        self.scales = _float_values(rng, self.dtype, (self.n, kb), 0.005, 0.08)
        self.zp_codes = None
        self.zp = None
        if c.get("zp"):
            self.zp_codes = rng.integers(0, top, size=(self.n, kb), dtype=np.int64)
            self.zp = _pack(self.zp_codes.astype(np.uint8), self.bits)  # [n, zp row bytes]
        self.g_idx = None
        if c.get("g_idx"):
            # Act-order style: every column names some group, not its own.
            length = kb * self.block if c.get("g_idx_padded") else self.k
            self.g_idx = rng.integers(0, kb, size=(length,), dtype=np.int32)
        self.bias = _float_values(rng, self.dtype, (self.n,), -1.0, 1.0) if c.get("bias") else None
        zero = self.zp_codes if self.zp_codes is not None else np.full((self.n, kb), top // 2)
        flat = codes.reshape(self.n, kb * self.block)[:, :self.k].astype(np.float64)
        group = self.g_idx[:self.k].astype(np.int64) if self.g_idx is not None else np.arange(self.k) // self.block
        s64 = self.scales.astype(np.float64)
        self.w = (flat - zero[:, group]) * s64[:, group]  # [n, k]

    def inputs_and_initializers(self):
        i = self.i
        a_shape = {1: [self.k], 2: ["m", self.k], 3: [2, "m", self.k]}[self.rank]
        graph_inputs = [tensor_info(f"a{i}", self.dtype, a_shape)]
        inits = []
        names = [f"a{i}", f"b{i}", f"scales{i}", "", "", ""]
        weights = [(f"b{i}", self.b, None), (f"scales{i}", self.scales, self.dtype)]
        if self.zp is not None:
            names[3] = f"zp{i}"
            weights.append((f"zp{i}", self.zp, None))
        if self.g_idx is not None:
            names[4] = f"g_idx{i}"
            weights.append((f"g_idx{i}", self.g_idx, None))
        if self.bias is not None:
            names[5] = f"bias{i}"
            weights.append((f"bias{i}", self.bias, self.dtype))
        fed = {}
        for name, value, dtype in weights:
            proto = _float_tensor(name, value, dtype) if dtype else numpy_helper.from_array(value, name)
            if self.const:
                inits.append(proto)
            else:
                graph_inputs.append(tensor_info(name, proto.data_type, list(value.shape)))
                fed[name] = proto
        while names and names[-1] == "":
            names.pop()
        return graph_inputs, inits, names, fed

    def node(self, names):
        attrs = {"K": self.k, "N": self.n, "bits": self.bits, "block_size": self.block}
        if self.acc is not None:
            attrs["accuracy_level"] = self.acc
        return helper.make_node("MatMulNBits", names, [f"y{self.i}"], domain="com.microsoft",
                                name=f"nbits{self.i}", **attrs)

    def output(self):
        shape = {1: [self.n], 2: ["m", self.n], 3: [2, "m", self.n]}[self.rank]
        return tensor_info(f"y{self.i}", self.dtype, shape)

    def data(self, rng, m, fed):
        shape = {1: [self.k], 2: [m, self.k], 3: [2, m, self.k]}[self.rank]
        a = _float_values(rng, self.dtype, shape, -1.0, 1.0)
        y = a.astype(np.float64) @ self.w.T
        if self.bias is not None:
            y = y + self.bias.astype(np.float64)
        inputs = {f"a{self.i}": _float_tensor(f"a{self.i}", a, self.dtype)}
        inputs.update(fed)
        return inputs, {f"y{self.i}": _float_tensor(f"y{self.i}", _narrow(y, self.dtype), self.dtype)}


@model("matmul_nbits_table")
def matmul_nbits_table(p: Params) -> Case:
    """One MatMulNBits node per case, independent of each other.

    Params: cases (list of dicts: k, n, bits 4, block 32, acc 0 (None leaves
    the attribute out), zp False, g_idx False, g_idx_padded False, bias False,
    dtype float32 (float16, bfloat16), const True (weights as initializers,
    else graph inputs fed with every data set), rank 2 (1: A is [K]; 3: A is
    [2, m, K])), m [1] (one data set per activation row count)."""
    rng = p.rng
    nodes = [_Node(rng, i, c) for i, c in enumerate(p.require("cases"))]
    graph_inputs, inits, graph_nodes, fed = [], [], [], []
    for nd in nodes:
        gi, init, names, f = nd.inputs_and_initializers()
        graph_inputs += gi
        inits += init
        graph_nodes.append(nd.node(names))
        fed.append(f)
    graph = helper.make_graph(graph_nodes, "matmul_nbits_table", graph_inputs, [nd.output() for nd in nodes], inits)
    m = make_model(graph, opsets={"": 21, "com.microsoft": 1})
    sets = []
    for rows in p.get("m", [1]):
        inputs, outputs = {}, {}
        for nd, f in zip(nodes, fed):
            i, o = nd.data(rng, rows, f)
            # Graph-input order: a, then the node's fed weights.
            inputs.update(i)
            outputs.update(o)
        sets.append((inputs, outputs))
    first_in, first_out = sets[0]
    return Case(m, first_in, first_out, sets[1:])


@model("matmul_nbits_siblings")
def matmul_nbits_siblings(p: Params) -> Case:
    """MatMulNBits nodes of `cases` (one k, float32, constant weights) that all
    read one value x = -a, as a layer's q, k and v read its normed input.

    Params: cases (as matmul_nbits_table's), m [1] (one data set per
    activation row count)."""
    rng = p.rng
    nodes = [_Node(rng, i, c) for i, c in enumerate(p.require("cases"))]
    k = nodes[0].k
    inits, graph_nodes = [], [helper.make_node("Neg", ["a"], ["x"], name="norm")]
    for nd in nodes:
        _, init, names, fed = nd.inputs_and_initializers()
        if nd.k != k or nd.dtype != "float32" or nd.rank != 2 or fed:
            raise ValueError("matmul_nbits_siblings: every case one k, float32, rank 2, constant weights")
        inits += init
        names[0] = "x"
        graph_nodes.append(nd.node(names))
    graph = helper.make_graph(graph_nodes, "matmul_nbits_siblings", [tensor_info("a", "float32", ["m", k])],
                              [nd.output() for nd in nodes], inits)
    sets = []
    for rows in p.get("m", [1]):
        a = _float_values(rng, "float32", [rows, k], -1.0, 1.0)
        outputs = {}
        for nd in nodes:
            y = -a.astype(np.float64) @ nd.w.T
            if nd.bias is not None:
                y = y + nd.bias.astype(np.float64)
            outputs[f"y{nd.i}"] = _float_tensor(f"y{nd.i}", _narrow(y, "float32"), "float32")
        sets.append(({"a": _float_tensor("a", a, "float32")}, outputs))
    first_in, first_out = sets[0]
    return Case(make_model(graph, opsets={"": 21, "com.microsoft": 1}), first_in, first_out, sets[1:])


@model("matmul_nbits_layers")
def matmul_nbits_layers(p: Params) -> Case:
    """For the benchmarks: y = a chain of `layers` MatMulNBits nodes of distinct
    constant [dim, dim] weights (no reference; the providers are compared).
    Scales keep the values finite along the chain.

    Params: m 1, dim 4096, layers 1, bits 4, block 32, acc 0, zp False,
    dtype float32 (float16)."""
    m, dim, layers = p.get("m", 1), p.get("dim", 4096), p.get("layers", 1)
    bits, block, acc = p.get("bits", 4), p.get("block", 32), p.get("acc", 0)
    dtype = p.get("dtype", "float32")
    rng = np.random.default_rng(p.get("seed", 7))
    kb = (dim + block - 1) // block
    top = 1 << bits
    inits, nodes, prev = [], [], "x"
    blob = block * bits // 8
    for i in range(layers):
        # Random bytes are random codes, every one equally likely, and cost
        # far less to make than codes packed one by one.
        packed = np.frombuffer(rng.bytes(dim * kb * blob), dtype=np.uint8).reshape(dim, kb, blob)
        inits.append(numpy_helper.from_array(packed, f"b{i}"))
        scale = 1.0 / (top * np.sqrt(dim))
        inits.append(numpy_helper.from_array(
            rng.uniform(0.5 * scale, 1.5 * scale, size=(dim, kb)).astype(np_dtype(dtype)), f"s{i}"))
        names = [prev, f"b{i}", f"s{i}"]
        if p.get("zp", False):
            zp = rng.integers(top // 2 - 1, top // 2 + 2, size=(dim, kb), dtype=np.uint8)
            inits.append(numpy_helper.from_array(_pack(zp, bits), f"z{i}"))
            names.append(f"z{i}")
        out = "y" if i == layers - 1 else f"h{i}"
        nodes.append(helper.make_node("MatMulNBits", names, [out], domain="com.microsoft", name=f"nbits{i}",
                                      K=dim, N=dim, bits=bits, block_size=block, accuracy_level=acc))
        prev = out
    graph = helper.make_graph(nodes, "matmul_nbits_layers", [tensor_info("x", dtype, [m, dim])],
                              [tensor_info("y", dtype, [m, dim])], inits)
    x = rng.uniform(-1.0, 1.0, size=(m, dim)).astype(np_dtype(dtype))
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), {"x": x})
