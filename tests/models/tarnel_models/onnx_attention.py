"""ONNX Attention models (opsets 23 and 24): one node per case, with the
layouts, caches, masks, valid key lengths and score outputs the case names.
The tests compare providers, so no reference outputs are written."""

import numpy as np
from onnx import helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info


def _normal(rng, shape, dtype):
    return rng.standard_normal(tuple(shape)).astype(np_dtype(dtype))


def _attention(nodes, inputs, outputs, feeds, c: dict, rng, sfx: str) -> None:
    b, hq, hk = c.get("batch", 1), c.get("q_heads", 4), c.get("kv_heads", 4)
    s, l, d = c.get("q_len", 4), c.get("kv_len", c.get("q_len", 4)), c.get("head", 16)
    dv, past = c.get("v_head", d), c.get("past", 0)
    q3d, kv3d = bool(c.get("q3d", False)), bool(c.get("kv3d", False))
    dtype = c.get("dtype", "float32")
    total = past + l

    def feed(name, value, elem):
        feeds[name + sfx] = value
        inputs.append(tensor_info(name + sfx, elem, list(value.shape)))
        return name + sfx

    ins = [feed("q", _normal(rng, [b, s, hq * d] if q3d else [b, hq, s, d], dtype), dtype),
           feed("k", _normal(rng, [b, l, hk * d] if kv3d else [b, hk, l, d], dtype), dtype),
           feed("v", _normal(rng, [b, l, hk * dv] if kv3d else [b, hk, l, dv], dtype), dtype)]
    mask = c.get("mask")
    if mask == "bool":
        ins.append(feed("mask", rng.random(tuple(c["mask_dims"])) < 0.7, "bool"))
    elif mask == "float":
        ins.append(feed("mask", (rng.uniform(-3, 1, size=tuple(c["mask_dims"]))).astype(np_dtype(dtype)), dtype))
    else:
        ins.append("")
    if past:
        ins.append(feed("past_key", _normal(rng, [b, hk, past, d], dtype), dtype))
        ins.append(feed("past_value", _normal(rng, [b, hk, past, dv], dtype), dtype))
    else:
        ins += ["", ""]
    if c.get("nonpad") is not None:
        ins.append(feed("nonpad", np.array(c["nonpad"], dtype=np.int64), "int64"))
    while ins[-1] == "":
        ins.pop()
    attrs = {}
    # The schema asks for both head counts as soon as one input is 3-D.
    if q3d or kv3d:
        attrs["q_num_heads"], attrs["kv_num_heads"] = hq, hk
    for key in ("is_causal", "qk_matmul_output_mode"):
        if c.get(key) is not None:
            attrs[key] = int(c[key])
    for key in ("softcap", "scale"):
        if c.get(key) is not None:
            attrs[key] = float(c[key])
    outs = ["y" + sfx, "present_key" + sfx, "present_value" + sfx]
    shapes = [[b, s, hq * dv] if q3d else [b, hq, s, dv], [b, hk, total, d], [b, hk, total, dv]]
    if c.get("qk_output", False):
        outs.append("qk" + sfx)
        shapes.append([b, hq, s, total])
    nodes.append(helper.make_node("Attention", ins, outs, name="attention" + sfx, **attrs))
    outputs += [tensor_info(o, dtype, sh) for o, sh in zip(outs, shapes)]


@model("onnx_attention_case")
def onnx_attention_case(p: Params) -> Case:
    """ONNX Attention nodes, one per entry of `cases` (names suffixed _0,
    _1, ...), in a model of opset `opset` (default 24).

    Keys: batch 1, q_heads 4, kv_heads 4, q_len 4, kv_len (q_len), head 16,
    v_head (head), past 0, q3d False, kv3d False (3-D inputs with the head
    attributes, both given when either is), mask None / "bool" / "float" with mask_dims, nonpad (list,
    opset 24), is_causal, softcap, scale, qk_matmul_output_mode, qk_output
    False (the fourth output), dtype float32."""
    nodes, inputs, outputs, feeds = [], [], [], {}
    for i, c in enumerate(p.get("cases", [{}])):
        _attention(nodes, inputs, outputs, feeds, c, p.rng, f"_{i}")
    graph = helper.make_graph(nodes, "onnx_attention_case", inputs, outputs)
    return Case(make_model(graph, {"": p.get("opset", 24)}), feeds)
