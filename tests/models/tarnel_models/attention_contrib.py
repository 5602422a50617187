"""The com.microsoft attention operators over separate or projected Q, K and
V: MultiHeadAttention, Attention with its fused input projection and
PackedMultiHeadAttention. The tests compare providers, so no reference
outputs are written."""

import numpy as np
from onnx import helper

from .attention import _Graph, _normal
from .core import Case, Params, make_model, model, tensor_info


def _mask(g: _Graph, kind: str, b: int, s: int, t: int, rng, name: str, int_type: str = "int32"):
    """A key padding mask / mask_index of the named form: 'b' valid lengths,
    'bt' key flags, 'bst' query-key flags, '2b' ends then starts, '3b2' ends,
    starts, query starts and the two lengths, '3b2_left' the same with every
    row padded at its start, 'b1' [B, 1]. Each batch keeps at least one
    visible key."""
    np_int = np.int32 if int_type == "int32" else np.int64
    if kind == "b":
        v = rng.integers(1, t + 1, size=(b,))
    elif kind in ("bt", "b1"):
        v = rng.integers(0, 2, size=(b, t if kind == "bt" else 1))
        v[:, 0] = 1
    elif kind == "bst":
        v = rng.integers(0, 2, size=(b, s, t))
        v[:, :, 0] = 1
    elif kind in ("2b", "3b2", "3b2_left"):
        # Ends and starts that leave keys [start, end) visible; left padding
        # ends every row at the last key and starts it after its padding.
        if kind == "3b2_left":
            ends = np.full((b,), t)
            starts = rng.integers(1, max(2, t // 2) + 1, size=(b,))
        else:
            ends = rng.integers(max(2, t // 2), t + 1, size=(b,))
            starts = np.minimum(rng.integers(1, 3, size=(b,)), ends - 1)
        # (3B + 2) goes on with B query starts and the two lengths.
        tail = [np.zeros(b, dtype=np.int64), np.array([s, t])] if kind != "2b" else []
        v = np.concatenate([ends, starts] + tail)
    else:
        raise ValueError(f"unknown mask form {kind}")
    return g.feed(name, v.astype(np_int), int_type)


def _mha(g: _Graph, c: dict, rng, sfx: str) -> None:
    b, n, s = c.get("batch", 1), c.get("heads", 2), c.get("q_len", 3)
    h = c.get("head", 8)
    dv = c.get("v_head", h)
    past = c.get("past", 0)
    kv = c.get("kv_len", s)
    t = past + kv
    kv_rank = c.get("kv_rank", 3)
    dtype = c.get("dtype", "float32")
    ins = [g.feed("query" + sfx, _normal(rng, [b, s, n * h], dtype), dtype)]
    if kv_rank == 4:
        ins.append(g.feed("key" + sfx, _normal(rng, [b, n, kv, h], dtype), dtype))
        ins.append(g.feed("value" + sfx, _normal(rng, [b, n, kv, dv], dtype), dtype))
    else:
        ins.append(g.feed("key" + sfx, _normal(rng, [b, kv, n * h], dtype), dtype))
        ins.append(g.feed("value" + sfx, _normal(rng, [b, kv, n * dv], dtype), dtype))
    ins.append(g.const("bias" + sfx, _normal(rng, [2 * n * h + n * dv], dtype)) if c.get("bias") else "")
    mask = c.get("mask")
    ins.append(_mask(g, mask, b, s, t, rng, "key_padding_mask" + sfx) if mask else "")
    ab = c.get("attn_bias")
    if ab:
        shape = [b if ab[0] == "b" else 1, n if ab[1] == "n" else 1, s, t]
        ins.append(g.feed("attention_bias" + sfx, _normal(rng, shape, dtype), dtype))
    else:
        ins.append("")
    if past:
        ins.append(g.feed("past_key" + sfx, _normal(rng, [b, n, past, h], dtype), dtype))
        ins.append(g.feed("past_value" + sfx, _normal(rng, [b, n, past, dv], dtype), dtype))
    while ins[-1] == "":
        ins.pop()
    attrs = {"num_heads": n}
    if c.get("unidirectional"):
        attrs["unidirectional"] = 1
    if c.get("scale"):
        attrs["scale"] = float(c["scale"])
    if c.get("mask_filter_value") is not None:
        attrs["mask_filter_value"] = float(c["mask_filter_value"])
    outs = ["output" + sfx]
    infos = [tensor_info(outs[0], dtype, [b, s, n * dv])]
    if past or c.get("present"):
        outs += ["present_key" + sfx, "present_value" + sfx]
        infos += [tensor_info(outs[1], dtype, [b, n, t, h]), tensor_info(outs[2], dtype, [b, n, t, dv])]
    g.nodes.append(helper.make_node("MultiHeadAttention", ins, outs, name="mha" + sfx, domain="com.microsoft",
                                    **attrs))
    g.outputs += infos


@model("mha_case")
def mha_case(p: Params) -> Case:
    """MultiHeadAttention nodes, one per entry of `cases` (names suffixed _0,
    _1, ...).

    Keys: batch 1, heads 2, q_len 3, kv_len (q_len), head 8, v_head (head),
    past 0 (rows of past_key/past_value, BNSH), kv_rank 3 (4: key and value
    [B, N, L, H]), bias False, mask None ('b', 'bt', 'bst', '3b2'), attn_bias
    None ('bn', '1n', 'b1', '11'), unidirectional False, scale 0.0,
    mask_filter_value None, present False (present outputs without a past),
    dtype float32."""
    g = _Graph()
    for i, c in enumerate(p.get("cases", [{}])):
        _mha(g, c, p.rng, f"_{i}")
    graph = helper.make_graph(g.nodes, "mha_case", g.inputs, g.outputs, initializer=g.inits)
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), g.feeds)


def _contrib_attention(g: _Graph, c: dict, rng, sfx: str) -> None:
    b, n, s = c.get("batch", 1), c.get("heads", 2), c.get("q_len", 4)
    d_in = c.get("input_hidden", 16)
    qh = c.get("q_hidden", 16)
    vh = c.get("v_hidden", qh)
    past = c.get("past", 0)
    t = past + s
    dtype = c.get("dtype", "float32")
    hd = qh // n
    ins = [g.feed("input" + sfx, _normal(rng, [b, s, d_in], dtype), dtype),
           g.const("weights" + sfx, _normal(rng, [d_in, 2 * qh + vh], dtype, 1.0 / np.sqrt(d_in))),
           g.const("bias" + sfx, _normal(rng, [2 * qh + vh], dtype, 0.1))]
    mask = c.get("mask")
    ins.append(_mask(g, mask, b, s, t, rng, "mask_index" + sfx) if mask else "")
    ins.append(g.feed("past" + sfx, _normal(rng, [2, b, n, past, hd], dtype), dtype) if past else "")
    ab = c.get("attn_bias")
    if ab:
        shape = [b if ab[0] == "b" else 1, n if ab[1] == "n" else 1, s, t]
        ins.append(g.feed("attention_bias" + sfx, _normal(rng, shape, dtype), dtype))
    while ins[-1] == "":
        ins.pop()
    attrs = {"num_heads": n}
    if vh != qh:
        attrs["qkv_hidden_sizes"] = [qh, qh, vh]
    if c.get("unidirectional"):
        attrs["unidirectional"] = 1
    if c.get("scale"):
        attrs["scale"] = float(c["scale"])
    outs = ["output" + sfx]
    infos = [tensor_info(outs[0], dtype, [b, s, vh])]
    if past or c.get("present"):
        outs.append("present" + sfx)
        infos.append(tensor_info(outs[1], dtype, [2, b, n, t, hd]))
    g.nodes.append(helper.make_node("Attention", ins, outs, name="attention" + sfx, domain="com.microsoft", **attrs))
    g.outputs += infos


@model("contrib_attention_case")
def contrib_attention_case(p: Params) -> Case:
    """com.microsoft Attention nodes with their projection weights as
    initializers, one per entry of `cases` (names suffixed _0, _1, ...).

    Keys: batch 1, heads 2, q_len 4, input_hidden 16, q_hidden 16, v_hidden
    (q_hidden; another value sets qkv_hidden_sizes), past 0 (past [2, B, N,
    P, H] rows), mask None ('b', 'bt', 'bst', '2b', '3b2', 'b1'), attn_bias
    None ('bn', '1n', 'b1', '11'), unidirectional False, scale 0.0, present
    False (a present output without a past), dtype float32."""
    g = _Graph()
    for i, c in enumerate(p.get("cases", [{}])):
        _contrib_attention(g, c, p.rng, f"_{i}")
    graph = helper.make_graph(g.nodes, "contrib_attention_case", g.inputs, g.outputs, initializer=g.inits)
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), g.feeds)


@model("packed_mha_case")
def packed_mha_case(p: Params) -> Case:
    """One PackedMultiHeadAttention node over sequences of the given lengths
    packed without filler, with its numpy reference output (computed in f64
    from the stored inputs).

    Keys: lengths [4, 2], heads 2, head 8, v_head (head), scale 0.0, dtype
    float32."""
    lengths = list(p.get("lengths", [4, 2]))
    n, h = p.get("heads", 2), p.get("head", 8)
    dv = p.get("v_head", h)
    dtype = p.get("dtype", "float32")
    rng = p.rng
    tokens = sum(lengths)
    g = _Graph()
    ins = [g.feed("query", _normal(rng, [tokens, n * h], dtype), dtype),
           g.feed("key", _normal(rng, [tokens, n * h], dtype), dtype),
           g.feed("value", _normal(rng, [tokens, n * dv], dtype), dtype), ""]
    longest = max(lengths)
    offsets = np.zeros((len(lengths), longest), dtype=np.int32)
    start = 0
    for i, length in enumerate(lengths):
        offsets[i, :length] = np.arange(start, start + length)
        start += length
    ins.append(g.feed("token_offset", offsets, "int32"))
    ins.append(g.feed("cumulative_sequence_length", np.cumsum([0] + lengths).astype(np.int32), "int32"))
    attrs = {"num_heads": n}
    if p.get("scale", 0.0):
        attrs["scale"] = float(p.get("scale"))
    g.nodes.append(helper.make_node("PackedMultiHeadAttention", ins, ["output"], name="packed_mha",
                                    domain="com.microsoft", **attrs))
    g.outputs.append(tensor_info("output", dtype, [tokens, n * dv]))
    graph = helper.make_graph(g.nodes, "packed_mha_case", g.inputs, g.outputs, initializer=g.inits)
    q, k, v = (g.feeds[name].astype(np.float64) for name in ("query", "key", "value"))
    scale = float(p.get("scale", 0.0)) or 1.0 / np.sqrt(h)
    out = np.zeros((tokens, n * dv))
    start = 0
    for length in lengths:
        rows = slice(start, start + length)
        for head in range(n if length else 0):
            qs, ks = q[rows, head * h:(head + 1) * h], k[rows, head * h:(head + 1) * h]
            scores = qs @ ks.T * scale
            w = np.exp(scores - scores.max(axis=1, keepdims=True))
            w /= w.sum(axis=1, keepdims=True)
            out[rows, head * dv:(head + 1) * dv] = w @ v[rows, head * dv:(head + 1) * dv]
        start += length
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), g.feeds,
                {"output": out.astype(g.feeds["query"].dtype)})


def _fused_reference(q, k, v, mask, scale, k_transposed):
    """softmax(scale x Q·Kᵀ + mask)·V in float64 with numpy's broadcasting."""
    kt = k if k_transposed else np.swapaxes(k, -1, -2)
    scores = np.matmul(q, kt) * scale
    if mask is not None:
        scores = scores + mask
    w = np.exp(scores - scores.max(axis=-1, keepdims=True))
    return np.matmul(w / w.sum(axis=-1, keepdims=True), v)


@model("fused_attention_table")
def fused_attention_table(p: Params) -> Case:
    """FusedAttention nodes (no host kernel exists) with their float64 numpy
    references: ranks 2 to 4, K given transposed, K and V broadcast over the
    batch, masks of [T], [S, T] and [B, 1, S, T]."""
    rng = p.rng
    rows = [  # q, k as [..., T, D], v, mask, scale, k_transposed
        ([2, 3, 4, 8], [2, 3, 5, 8], [2, 3, 5, 6], None, 0.5, False),
        ([2, 3, 4, 8], [2, 3, 5, 8], [2, 3, 5, 6], None, 0.5, True),
        ([4, 8], [7, 8], [7, 3], [7], 1.0, False),
        ([2, 3, 4, 8], [1, 3, 5, 8], [1, 3, 5, 4], [4, 5], 0.35, True),
        ([2, 2, 3, 4], [2, 2, 6, 4], [2, 2, 6, 4], [2, 1, 3, 6], -0.25, False),
    ]
    g = _Graph()
    outputs = {}
    for i, (qs, ks, vs, ms, scale, kt) in enumerate(rows):
        q, k, v = (rng.standard_normal(s).astype(np.float32) for s in (qs, ks, vs))
        m = rng.uniform(-3, 1, size=ms).astype(np.float32) if ms else None
        k_stored = np.ascontiguousarray(np.swapaxes(k, -1, -2)) if kt else k
        ins = [g.feed(f"q_{i}", q, "float32"), g.feed(f"k_{i}", k_stored, "float32"), g.feed(f"v_{i}", v, "float32")]
        if m is not None:
            ins.append(g.feed(f"mask_{i}", m, "float32"))
        want = _fused_reference(q.astype(np.float64), k.astype(np.float64), v.astype(np.float64),
                                None if m is None else m.astype(np.float64), scale, False)
        attrs = {"scale": float(scale)}
        if kt:
            attrs["k_transposed"] = 1
        g.nodes.append(helper.make_node("FusedAttention", ins, [f"y_{i}"], name=f"fused_{i}", domain="com.microsoft",
                                        **attrs))
        g.outputs.append(tensor_info(f"y_{i}", "float32", list(want.shape)))
        outputs[f"y_{i}"] = want.astype(np.float32)
    graph = helper.make_graph(g.nodes, "fused_attention_table", g.inputs, g.outputs, initializer=g.inits)
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), g.feeds, outputs)
