"""Attention models: GroupQueryAttention with its key/value cache,
RotaryEmbedding in both domains, and a Llama-style 4-bit decoder layer. The
tests compare providers, so no reference outputs are written."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info


def _rotary_cache(rows: int, half: int):
    inv = 10000.0 ** (-np.arange(half, dtype=np.float64) / half)
    angles = np.arange(rows, dtype=np.float64)[:, None] * inv[None, :]
    return np.cos(angles).astype(np.float32), np.sin(angles).astype(np.float32)


def _normal(rng, shape, dtype, scale=1.0):
    return (rng.standard_normal(tuple(shape)) * scale).astype(np_dtype(dtype))


class _Graph:
    """Nodes, graph inputs and outputs, initializers and feeds collected for
    one model of several independent cases."""

    def __init__(self):
        self.nodes, self.inputs, self.outputs, self.inits, self.feeds = [], [], [], [], {}

    def feed(self, name, value, elem):
        self.feeds[name] = value
        self.inputs.append(tensor_info(name, elem, list(value.shape)))
        return name

    def const(self, name, value):
        self.inits.append(numpy_helper.from_array(value, name))
        return name


def _gqa(g: _Graph, c: dict, rng, sfx: str) -> None:
    """One GroupQueryAttention node with its past and present caches; its
    names end in `sfx`. Keys of `c` as in gqa_case."""
    b, n, nk, d = c.get("batch", 1), c.get("heads", 4), c.get("kv_heads", 2), c.get("head", 16)
    s = c.get("q_len", 1)
    kv = c.get("kv_len", s)
    past = c.get("past", 0)
    seqlens = np.array(c.get("seqlens", [past + kv - 1] * b), dtype=np.int32)
    total = int(seqlens.max()) + 1
    packed, rotary = bool(c.get("packed", False)), bool(c.get("rotary", False))
    dtype = c.get("dtype", "float32")
    share = bool(c.get("share", False))
    hidden = (n + 2 * nk) * d if packed else n * d
    # host_around: the query arrives through, and the output leaves through,
    # a node only the host runs (Shrink with lambd 0 passes values through),
    # then an Add of ours doubles it.
    around = bool(c.get("host_around", False))
    ins = [g.feed("query" + sfx, _normal(rng, [b, s, hidden], dtype), dtype)]
    if around:
        g.nodes.append(helper.make_node("Shrink", ins, ["query_shrunk" + sfx], name="shrink_in" + sfx, lambd=0.0))
        ins = ["query_shrunk" + sfx]
    if packed:
        ins += ["", ""]
    else:
        ins += [g.feed(name + sfx, _normal(rng, [b, kv, nk * d], dtype), dtype) for name in ("key", "value")]
    if past:
        ins += [g.feed(name + sfx, _normal(rng, [b, nk, past, d], dtype), dtype) for name in ("past_key", "past_value")]
    else:
        ins += ["", ""]
    ins.append(g.feed("seqlens_k" + sfx, seqlens, "int32"))
    ins.append(g.feed("total_sequence_length" + sfx, np.array(total, dtype=np.int32), "int32"))
    if rotary:
        cos, sin = _rotary_cache(c.get("cache_rows", 256), d // 2)
        ins += [g.const("cos_cache" + sfx, cos.astype(np_dtype(dtype))),
                g.const("sin_cache" + sfx, sin.astype(np_dtype(dtype)))]
    else:
        ins += ["", ""]
    if c.get("position_ids", False):
        ids = np.stack([np.arange(l + 1 - s, l + 1) for l in seqlens]).astype(np.int64)
        ins.append(g.feed("position_ids" + sfx, ids, "int64"))
    else:
        ins.append("")
    ins.append("")  # attention_bias
    ins.append(g.const("head_sink" + sfx, _normal(rng, [n], dtype)) if c.get("sink", False) else "")
    while ins[-1] == "":
        ins.pop()
    attrs = {"num_heads": n, "kv_num_heads": nk}
    if rotary:
        attrs["do_rotary"] = 1
        attrs["rotary_interleaved"] = int(bool(c.get("interleaved", False)))
    if c.get("window", -1) != -1:
        attrs["local_window_size"] = c["window"]
    if c.get("softcap", 0.0):
        attrs["softcap"] = float(c["softcap"])
    if c.get("scale", 0.0):
        attrs["scale"] = float(c["scale"])
    rows = past if share else (max(past, total) if past else total)
    outs = ["attn" + sfx if around else "output" + sfx, "present_key" + sfx, "present_value" + sfx]
    g.nodes.append(helper.make_node("GroupQueryAttention", ins, outs, name="gqa" + sfx, domain="com.microsoft",
                                    **attrs))
    if around:
        g.nodes.append(helper.make_node("Shrink", [outs[0]], ["shrunk" + sfx], name="shrink_out" + sfx, lambd=0.0))
        g.nodes.append(helper.make_node("Add", ["shrunk" + sfx, "shrunk" + sfx], ["output" + sfx], name="add" + sfx))
    g.outputs += [tensor_info(outs[0], dtype, [b, s, n * d]), tensor_info(outs[1], dtype, [b, nk, rows, d]),
                  tensor_info(outs[2], dtype, [b, nk, rows, d])]


@model("gqa_case")
def gqa_case(p: Params) -> Case:
    """GroupQueryAttention nodes with their past and present caches: one per
    entry of `cases` (names suffixed _0, _1, ...), or one from the other
    parameters (names without suffix).

    Keys: batch 1, heads 4, kv_heads 2, head 16, q_len 1, kv_len (q_len),
    past 0 (cache capacity; 0: no past inputs), seqlens (per batch; default
    past + kv_len - 1), packed False, rotary False, interleaved False,
    position_ids False, cache_rows 256, window -1, softcap 0.0, scale 0.0,
    sink False, dtype float32, share False (the present has the past's
    capacity, for a buffer bound as both), host_around False (the query in
    and the output out through nodes only the host runs, then twice the
    output through an Add)."""
    g = _Graph()
    keys = ("batch", "heads", "kv_heads", "head", "q_len", "kv_len", "past", "seqlens", "packed", "rotary",
            "interleaved", "position_ids", "cache_rows", "window", "softcap", "scale", "sink", "dtype", "share",
            "host_around")
    cases = p.get("cases")
    if cases is None:
        _gqa(g, {k: p.get(k) for k in keys if p.get(k) is not None}, p.rng, "")
    else:
        for i, c in enumerate(cases):
            _gqa(g, c, p.rng, f"_{i}")
    graph = helper.make_graph(g.nodes, "gqa_case", g.inputs, g.outputs, initializer=g.inits)
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), g.feeds)


def _rotary(g: _Graph, c: dict, rng, sfx: str) -> None:
    x_shape = list(c.get("x", [1, 4, 64]))
    heads = c.get("num_heads", 4)
    contrib, with_ids = bool(c.get("contrib", False)), bool(c.get("position_ids", True))
    dtype = c.get("dtype", "float32")
    four_d = len(x_shape) == 4
    b, s = x_shape[0], x_shape[2] if four_d else x_shape[1]
    d = x_shape[3] if four_d else x_shape[2] // heads
    r = c.get("rotary_dim", 0) or d
    max_pos = c.get("max_pos", 64)
    x = g.feed("x" + sfx, _normal(rng, x_shape, dtype), dtype)
    ids = None
    if with_ids or contrib:
        ids = g.feed("position_ids" + sfx, rng.integers(0, max_pos, size=(b, s)).astype(np.int64), "int64")
        cos, sin = _rotary_cache(max_pos, r // 2)
    else:
        cos = rng.uniform(-1, 1, size=(b, s, r // 2)).astype(np.float32)
        sin = rng.uniform(-1, 1, size=(b, s, r // 2)).astype(np.float32)
    cos = g.const("cos" + sfx, cos.astype(np_dtype(dtype)))
    sin = g.const("sin" + sfx, sin.astype(np_dtype(dtype)))
    attrs = {"interleaved": int(bool(c.get("interleaved", False)))}
    if c.get("rotary_dim", 0):
        attrs["rotary_embedding_dim"] = r
    if not four_d or contrib:
        attrs["num_heads"] = heads
    if contrib:
        node = helper.make_node("RotaryEmbedding", [x, ids, cos, sin], ["y" + sfx], name="rotary" + sfx,
                                domain="com.microsoft", **attrs)
    else:
        node = helper.make_node("RotaryEmbedding", [x, cos, sin] + ([ids] if ids else []), ["y" + sfx],
                                name="rotary" + sfx, **attrs)
    g.nodes.append(node)
    g.outputs.append(tensor_info("y" + sfx, dtype, x_shape))


@model("rotary_case")
def rotary_case(p: Params) -> Case:
    """RotaryEmbedding nodes, ONNX (since 23) or com.microsoft, one per entry
    of `cases` (names suffixed _0, _1, ...).

    Keys: x [1, 4, 64] (3-D [B, S, hidden] or 4-D [B, H, S, D]), num_heads 4,
    rotary_dim 0, interleaved False, contrib False, position_ids True (the
    ONNX form may leave them out: the caches are then [B, S, half]),
    max_pos 64, dtype float32."""
    g = _Graph()
    for i, c in enumerate(p.get("cases", [{}])):
        _rotary(g, c, p.rng, f"_{i}")
    graph = helper.make_graph(g.nodes, "rotary_case", g.inputs, g.outputs, initializer=g.inits)
    return Case(make_model(graph, {"": 23, "com.microsoft": 1}), g.feeds)


def _nbits_weight(rng, k: int, n: int, block: int, name: str, zero_points: bool):
    """A MatMulNBits weight of 4 bits: packed codes [n, k / block, block / 2],
    scales [n * k / block] and optionally packed zero points."""
    blocks = k // block
    codes = rng.integers(0, 16, size=(n, blocks, block)).astype(np.uint8)
    packed = (codes[..., 0::2] | (codes[..., 1::2] << 4)).astype(np.uint8)
    scales = (rng.uniform(0.5, 1.5, size=(n * blocks,)) / np.sqrt(k) / 4).astype(np.float32)
    inits = [numpy_helper.from_array(packed, f"{name}_q"), numpy_helper.from_array(scales, f"{name}_s")]
    node_inputs = [f"{name}_q", f"{name}_s"]
    if zero_points:
        zp = rng.integers(0, 16, size=(n, blocks)).astype(np.uint8)
        if blocks % 2:
            zp = np.concatenate([zp, np.zeros((n, 1), np.uint8)], axis=1)
        inits.append(numpy_helper.from_array((zp[:, 0::2] | (zp[:, 1::2] << 4)).astype(np.uint8), f"{name}_z"))
        node_inputs.append(f"{name}_z")
    return inits, node_inputs


@model("llama_layer")
def llama_layer(p: Params) -> Case:
    """A Llama-style decoder layer with 4-bit projections: RMS norm,
    MatMulNBits q/k/v, GroupQueryAttention with its own rotary, MatMulNBits o,
    SkipSimplifiedLayerNormalization, SiLU as Sigmoid x Mul on the gate, up,
    down, and the residual.

    Params: batch 1, q_len 1, past 127 (0: prefill without a cache), heads 8,
    kv_heads 2, head 32, inter 512, block 32."""
    b, s, past = p.get("batch", 1), p.get("q_len", 1), p.get("past", 127)
    n, nk, d = p.get("heads", 8), p.get("kv_heads", 2), p.get("head", 32)
    inter, block = p.get("inter", 512), p.get("block", 32)
    hidden = n * d
    rng = p.rng
    total = past + s
    inits, nodes = [], []
    inits.append(numpy_helper.from_array(rng.uniform(0.8, 1.2, size=(hidden,)).astype(np.float32), "ln1"))
    inits.append(numpy_helper.from_array(rng.uniform(0.8, 1.2, size=(hidden,)).astype(np.float32), "ln2"))
    cos, sin = _rotary_cache(max(total, 256), d // 2)
    inits += [numpy_helper.from_array(cos, "cos_cache"), numpy_helper.from_array(sin, "sin_cache")]

    def proj(src, dst, k, nout, name, zp=False):
        w, ins = _nbits_weight(rng, k, nout, block, name, zp)
        inits.extend(w)
        nodes.append(helper.make_node("MatMulNBits", [src] + ins, [dst], name=name, domain="com.microsoft",
                                      K=k, N=nout, bits=4, block_size=block))

    nodes.append(helper.make_node("SimplifiedLayerNormalization", ["x", "ln1"], ["h1"], name="ln1",
                                  axis=-1, epsilon=1e-5))
    proj("h1", "q", hidden, n * d, "q_proj")
    proj("h1", "k", hidden, nk * d, "k_proj", zp=True)
    proj("h1", "v", hidden, nk * d, "v_proj")
    gqa_inputs = ["q", "k", "v", "past_key" if past else "", "past_value" if past else "", "seqlens_k",
                  "total_sequence_length", "cos_cache", "sin_cache"]
    nodes.append(helper.make_node("GroupQueryAttention", gqa_inputs, ["attn", "present_key", "present_value"],
                                  name="gqa", domain="com.microsoft", num_heads=n, kv_num_heads=nk, do_rotary=1))
    proj("attn", "o", n * d, hidden, "o_proj")
    nodes.append(helper.make_node("SkipSimplifiedLayerNormalization", ["o", "x", "ln2"], ["h2", "", "", "resid"],
                                  name="ln2", domain="com.microsoft", epsilon=1e-5))
    proj("h2", "gate", hidden, inter, "gate_proj")
    proj("h2", "up", hidden, inter, "up_proj")
    nodes.append(helper.make_node("Sigmoid", ["gate"], ["gate_sig"], name="sigmoid"))
    nodes.append(helper.make_node("Mul", ["gate", "gate_sig"], ["silu"], name="silu"))
    nodes.append(helper.make_node("Mul", ["silu", "up"], ["mlp"], name="mlp"))
    proj("mlp", "down", inter, hidden, "down_proj")
    nodes.append(helper.make_node("Add", ["down", "resid"], ["y"], name="residual"))

    feeds = {"x": _normal(rng, [b, s, hidden], "float32")}
    inputs = [tensor_info("x", "float32", [b, s, hidden])]
    if past:
        for name in ("past_key", "past_value"):
            feeds[name] = _normal(rng, [b, nk, past, d], "float32")
            inputs.append(tensor_info(name, "float32", [b, nk, past, d]))
    feeds["seqlens_k"] = np.full((b,), total - 1, dtype=np.int32)
    feeds["total_sequence_length"] = np.array(total, dtype=np.int32)
    inputs += [tensor_info("seqlens_k", "int32", [b]), tensor_info("total_sequence_length", "int32", [])]
    outputs = [tensor_info("y", "float32", [b, s, hidden]),
               tensor_info("present_key", "float32", [b, nk, total, d]),
               tensor_info("present_value", "float32", [b, nk, total, d])]
    graph = helper.make_graph(nodes, "llama_layer", inputs, outputs, initializer=inits)
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), feeds)
