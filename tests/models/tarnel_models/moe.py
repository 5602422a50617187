"""Mixture-of-experts models (com.microsoft MoE and QMoE): one graph holding
one independent node per case, with double-precision reference outputs for
the forms the host's kernels do not run, and the single-layer benchmark
models (no reference).

Weights are stored [experts, out, in] (fc1 [E, F, H], fc2 [E, H, I], fc3
[E, I, H]); QMoE packs their codes along the input axis, lowest bits first,
with one float32 scale per block and optional packed zero points."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info
from .matmul import _bf16_bits, _bf16_round
from .matmul_nbits import _pack


def _floats(rng, dtype, shape, low, high):
    v = rng.uniform(low, high, size=tuple(shape)).astype(np.float32)
    if dtype == "bfloat16":
        return _bf16_round(v)
    return v.astype(np_dtype(dtype))


def _tensor(name, values, dtype):
    if dtype == "bfloat16":
        return helper.make_tensor(name, onnx.TensorProto.BFLOAT16, list(values.shape),
                                  _bf16_bits(values).tobytes(), raw=True)
    return numpy_helper.from_array(values, name)


class _Moe:
    """One node's sizes, attributes and weights."""

    def __init__(self, rng, i, c, quantized, reference=True):
        self.i, self.quantized = i, quantized
        self.want_reference = reference
        self.e, self.h, self.inter = int(c["experts"]), int(c["hidden"]), int(c["inter"])
        self.k = int(c.get("k", 2))
        self.act = c.get("act", "relu")
        self.fusion = int(c.get("fusion", 0))
        self.fc3 = bool(c.get("fc3", self.act == "swiglu" and self.fusion == 0))
        self.bias = bool(c.get("bias", False))
        self.dtype = c.get("dtype", "float32")
        self.const = bool(c.get("const", True))
        self.rank = int(c.get("rank", 2))
        self.attrs = {"k": self.k, "activation_type": self.act,
                      "normalize_routing_weights": int(c.get("normalize", 0))}
        if self.fusion:
            self.attrs["swiglu_fusion"] = self.fusion
        for key in ("activation_alpha", "activation_beta", "swiglu_limit"):
            if key in c:
                self.attrs[key] = float(c[key])
        self.bits, self.block = int(c.get("bits", 4)), int(c.get("block", 32))
        self.zp = bool(c.get("zp", False))
        self.router_weights = bool(c.get("router_weights", False))
        if quantized:
            self.attrs["expert_weight_bits"] = self.bits
            self.attrs["block_size"] = self.block
        fused = self.act == "swiglu" and self.fusion != 0
        f = 2 * self.inter if fused else self.inter
        self.weights = []  # (name, proto) in input order, "" for absent
        self.f = f
        self.dense = {}  # projection name -> float64 [E, rows, cols], as the kernels see it
        self.dense_bias = {}
        scale = 1.0 / np.sqrt(self.h)
        self._projection(rng, "fc1", f, self.h, scale)
        self._bias(rng, "fc1", f)
        self._projection(rng, "fc2", self.h, self.inter, 1.0 / np.sqrt(self.inter))
        self._bias(rng, "fc2", self.h)
        if self.fc3:
            self._projection(rng, "fc3", self.inter, self.h, scale)
            self._bias(rng, "fc3", self.inter)

    def _projection(self, rng, name, rows, cols, scale):
        i = self.i
        if not self.quantized and not self.want_reference:
            # Benchmark sizes: float32 draws straight away, no double copy.
            w = (rng.random((self.e, rows, cols), dtype=np.float32) * np.float32(2 * scale) - np.float32(scale))
            self.weights.append((f"{name}_w{i}", _tensor(f"{name}_w{i}", w.astype(np_dtype(self.dtype)), self.dtype)))
            return
        if not self.quantized:
            w = _floats(rng, self.dtype, (self.e, rows, cols), -scale, scale)
            self.weights.append((f"{name}_w{i}", _tensor(f"{name}_w{i}", w, self.dtype)))
            self.dense[name] = w.astype(np.float64)
            return
        top = 1 << self.bits
        blocks = cols // self.block
        codes = rng.integers(0, top, size=(self.e, rows, cols), dtype=np.uint8)
        self.weights.append((f"{name}_w{i}", numpy_helper.from_array(_pack(codes, self.bits), f"{name}_w{i}")))
        s = rng.uniform(0.5, 1.5, size=(self.e, rows, blocks)).astype(np.float32) * np.float32(2 * scale / top)
        if self.dtype == "float16":  # scales follow the activations
            s = s.astype(np.float16).astype(np.float32)
        self.weights.append((f"{name}_s{i}", _tensor(f"{name}_s{i}", s.astype(np_dtype(self.dtype)), self.dtype)))
        zero = np.full((self.e, rows, blocks), top // 2, dtype=np.float64)
        if self.zp:
            z = rng.integers(0, top, size=(self.e, rows, blocks), dtype=np.uint8)
            self.weights.append((f"{name}_z{i}", numpy_helper.from_array(_pack(z, self.bits), f"{name}_z{i}")))
            zero = z.astype(np.float64)
        if not self.want_reference:
            return
        # Dequantized in f32, as (code - zero) * scale rounds there.
        q = codes.astype(np.float32).reshape(self.e, rows, blocks, self.block)
        deq = (q - zero.astype(np.float32)[..., None]) * s[..., None]
        self.dense[name] = deq.reshape(self.e, rows, cols).astype(np.float64)

    def _bias(self, rng, name, width):
        if self.bias:
            b = _floats(rng, self.dtype, (self.e, width), -0.5, 0.5)
            self.dense_bias[name] = b.astype(np.float64)
            self.weights.append((f"{name}_b{self.i}", _tensor(f"{name}_b{self.i}", b, self.dtype)))

    def names(self):
        i, have = self.i, {n for n, _ in self.weights}
        pick = lambda n: n if n in have else ""  # noqa: E731
        if not self.quantized:
            names = [f"x{i}", f"r{i}", pick(f"fc1_w{i}"), pick(f"fc1_b{i}"), pick(f"fc2_w{i}"), pick(f"fc2_b{i}"),
                     pick(f"fc3_w{i}"), pick(f"fc3_b{i}")]
        else:
            names = [f"x{i}", f"r{i}", pick(f"fc1_w{i}"), pick(f"fc1_s{i}"), pick(f"fc1_b{i}"), pick(f"fc2_w{i}"),
                     pick(f"fc2_s{i}"), pick(f"fc2_b{i}"), pick(f"fc3_w{i}"), pick(f"fc3_s{i}"), pick(f"fc3_b{i}"),
                     pick(f"fc1_z{i}"), pick(f"fc2_z{i}"), pick(f"fc3_z{i}"),
                     f"rw{i}" if self.router_weights else ""]
        while names[-1] == "":
            names.pop()
        return names

    def x_shape(self, m):
        return [m, self.h] if self.rank == 2 else [2, m, self.h]

    def graph_parts(self):
        i = self.i
        rows = "m" if self.rank == 2 else "2m"
        inputs = [tensor_info(f"x{i}", self.dtype, self.x_shape("m")), tensor_info(f"r{i}", self.dtype, [rows, self.e])]
        if self.router_weights:
            inputs.append(tensor_info(f"rw{i}", self.dtype, [rows, self.e]))
        inits, fed = [], {}
        for name, proto in self.weights:
            if self.const:
                inits.append(proto)
            else:
                inputs.append(tensor_info(name, proto.data_type, list(proto.dims)))
                fed[name] = proto
        op = "QMoE" if self.quantized else "MoE"
        node = helper.make_node(op, self.names(), [f"y{i}"], domain="com.microsoft", name=f"{op.lower()}{i}",
                                **self.attrs)
        return inputs, inits, node, tensor_info(f"y{i}", self.dtype, self.x_shape("m")), fed

    def _gated(self, gate, lin):
        alpha = self.attrs.get("activation_alpha", 1.0)
        beta = self.attrs.get("activation_beta", 0.0)
        limit = self.attrs.get("swiglu_limit", float(np.finfo(np.float32).max))
        g = np.minimum(gate, limit)
        lin = np.clip(lin, -limit, limit)
        return (lin + beta) * (g / (1.0 + np.exp(-g * alpha)))

    def _expert(self, e, x):
        def proj(name, v):
            y = v @ self.dense[name][e].T
            return y + self.dense_bias[name][e] if name in self.dense_bias else y
        h = proj("fc1", x)
        if self.fc3:
            h = self._gated(h, proj("fc3", x))
        elif self.act == "swiglu":
            gate, lin = (h[..., 0::2], h[..., 1::2]) if self.fusion == 1 else (h[..., :self.inter], h[..., self.inter:])
            h = self._gated(gate, lin)
        elif self.act == "relu":
            h = np.maximum(h, 0.0)
        elif self.act == "gelu":
            h = 0.5 * h * (1.0 + np.tanh(0.7978845608028654 * (h + 0.044715 * h ** 3)))
        elif self.act == "silu":
            h = h / (1.0 + np.exp(-h))
        return proj("fc2", h)

    def reference(self, x, r, rw):
        """Double-precision layer output: top-k by logit (ties to the lower
        expert), softmax or router weights, optionally renormalized."""
        x = x.astype(np.float64).reshape(-1, self.h)
        r = r.astype(np.float64)
        out = np.zeros_like(x)
        normalize = self.attrs["normalize_routing_weights"]
        for row in range(x.shape[0]):
            chosen = np.argsort(-r[row], kind="stable")[:self.k]
            if rw is not None:
                w = rw[row].astype(np.float64)[chosen]
            else:
                p = np.exp(r[row] - r[row].max())
                w = p[chosen] / p.sum()
            if normalize:
                w = w / w.sum()
            for e, we in zip(chosen, w):
                out[row] += we * self._expert(e, x[row])
        return out

    def data(self, rng, m, fed):
        i = self.i
        rows = m if self.rank == 2 else 2 * m
        x = _floats(rng, self.dtype, self.x_shape(m), -1.0, 1.0)
        r = _floats(rng, self.dtype, (rows, self.e), -2.0, 2.0)
        inputs = {f"x{i}": _tensor(f"x{i}", x, self.dtype), f"r{i}": _tensor(f"r{i}", r, self.dtype)}
        rw = None
        if self.router_weights:
            rw = _floats(rng, self.dtype, (rows, self.e), 0.0, 1.0)
            inputs[f"rw{i}"] = _tensor(f"rw{i}", rw, self.dtype)
        inputs.update(fed)
        if not self.want_reference:
            return inputs, {}
        y = self.reference(x, r, rw).reshape(x.shape)
        y = _bf16_round(y.astype(np.float32)) if self.dtype == "bfloat16" else y.astype(np_dtype(self.dtype))
        return inputs, {f"y{i}": _tensor(f"y{i}", y, self.dtype)}


def _table(p: Params, quantized: bool, name: str) -> Case:
    rng = p.rng
    nodes = [_Moe(rng, i, c, quantized) for i, c in enumerate(p.require("cases"))]
    graph_inputs, inits, graph_nodes, outputs, fed = [], [], [], [], []
    for nd in nodes:
        gi, init, node, out, f = nd.graph_parts()
        graph_inputs += gi
        inits += init
        graph_nodes.append(node)
        outputs.append(out)
        fed.append(f)
    graph = helper.make_graph(graph_nodes, name, graph_inputs, outputs, inits)
    m = make_model(graph, opsets={"": 21, "com.microsoft": 1})
    sets = []
    for rows in p.get("m", [1]):
        inputs, outputs = {}, {}
        for nd, f in zip(nodes, fed):
            i, o = nd.data(rng, rows, f)
            inputs.update(i)
            outputs.update(o)
        sets.append((inputs, outputs))
    return Case(m, sets[0][0], sets[0][1], sets[1:])


@model("moe_table")
def moe_table(p: Params) -> Case:
    """One MoE node per case, independent of each other.

    Params: cases (list of dicts: experts, hidden, inter, k 2, act relu (gelu,
    silu, swiglu, identity), fusion 0, fc3 (default: swiglu with fusion 0),
    normalize 0, bias False, dtype float32 (float16, bfloat16), const True,
    rank 2 (3: x is [2, m, hidden]), activation_alpha, activation_beta,
    swiglu_limit), m [1] (one data set per row count)."""
    return _table(p, False, "moe_table")


@model("qmoe_table")
def qmoe_table(p: Params) -> Case:
    """One QMoE node per case: the moe_table keys plus bits 4, block 32, zp
    False and router_weights False; with dtype float16 the scales are
    Float16 too."""
    return _table(p, True, "qmoe_table")


@model("moe_bench")
def moe_bench(p: Params) -> Case:
    """For the benchmarks: one MoE (or QMoE with quantized=True) layer of
    constant weights, SwiGLU with a separate gate by default.

    Params: m 1, experts 8, k 2, hidden 2048, inter 5632, act swiglu, fusion 1
    (the only SwiGLU form the host's MoE runs), quantized False, bits 4,
    block 32, dtype float32. Routing weights are renormalized over the top k."""
    c = {"experts": p.get("experts", 8), "k": p.get("k", 2), "hidden": p.get("hidden", 2048),
         "inter": p.get("inter", 5632), "act": p.get("act", "swiglu"), "fusion": p.get("fusion", 1),
         "bits": p.get("bits", 4), "block": p.get("block", 32), "normalize": 1,
         "dtype": p.get("dtype", "float32")}
    rng = np.random.default_rng(p.get("seed", 7))
    nd = _Moe(rng, 0, c, bool(p.get("quantized", False)), reference=False)
    gi, init, node, out, _ = nd.graph_parts()
    graph = helper.make_graph([node], "moe_bench", gi, [out], init)
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), nd.data(rng, p.get("m", 1), {})[0])
