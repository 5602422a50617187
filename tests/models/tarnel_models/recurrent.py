"""Recurrent layers with carried state: CausalConvWithState, with numpy
reference outputs for hosts that have no kernel of their own."""

import numpy as np
from onnx import helper

from .core import Case, Params, make_model, model, tensor_info


def _silu(x):
    return x / (1.0 + np.exp(-x))


@model("causal_conv_case")
def causal_conv_case(p: Params) -> Case:
    """One CausalConvWithState node (com.microsoft) with its reference.

    Params: batch 2, channels 8, length 5, kernel 4, past True, bias True,
    activation None ("silu", "swish", "none")."""
    b, c, l, k = p.get("batch", 2), p.get("channels", 8), p.get("length", 5), p.get("kernel", 4)
    past, bias, act = p.get("past", True), p.get("bias", True), p.get("activation")
    rng = p.rng
    x = rng.standard_normal((b, c, l)).astype(np.float32)
    w = rng.standard_normal((c, 1, k)).astype(np.float32)
    feeds = {"x": x, "w": w}
    ins = ["x", "w"]
    if bias:
        feeds["bias"] = rng.standard_normal((c,)).astype(np.float32)
        ins.append("bias")
    state = np.zeros((b, c, k - 1), np.float32)
    if past:
        state = rng.standard_normal((b, c, k - 1)).astype(np.float32)
        if not bias:
            ins.append("")
        feeds["past_state"] = state
        ins.append("past_state")
    xpad = np.concatenate([state, x], axis=2).astype(np.float64)
    y = np.zeros((b, c, l), np.float64)
    for j in range(k):
        y += w[None, :, 0, j, None].astype(np.float64) * xpad[:, :, j:j + l]
    if bias:
        y += feeds["bias"][None, :, None]
    if act in ("silu", "swish"):
        y = _silu(y)
    present = xpad[:, :, l:].astype(np.float32)
    attrs = {"activation": act} if act else {}
    node = helper.make_node("CausalConvWithState", ins, ["y", "present_state"], name="conv", domain="com.microsoft",
                            **attrs)
    graph = helper.make_graph([node], "causal_conv_case", [tensor_info(n, "float32", list(v.shape))
                                                          for n, v in feeds.items()],
                              [tensor_info("y", "float32", [b, c, l]), tensor_info("present_state", "float32",
                                                                                  [b, c, k - 1])])
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), feeds,
                {"y": y.astype(np.float32), "present_state": present})


def _linear_attention_ref(q, k, v, decay, beta, state, hq, hkv, rule, scale):
    """The recurrence in float64: output [B, T, max(hq, hkv) * dv], state."""
    b, t_len, _ = q.shape
    dk = q.shape[2] // hq
    hk = k.shape[2] // dk
    dv = v.shape[2] // hkv
    gated, delta = rule in ("gated", "gated_delta"), rule in ("delta", "gated_delta")
    qh = q.reshape(b, t_len, hq, dk).astype(np.float64)
    kh = k.reshape(b, t_len, hk, dk).astype(np.float64)
    vh = v.reshape(b, t_len, hkv, dv).astype(np.float64)
    s = state.astype(np.float64).copy()
    heads_out = max(hq, hkv)
    out = np.zeros((b, t_len, heads_out, dv))
    for bi in range(b):
        for h in range(hkv):
            kc = h // (hkv // hk)
            for t in range(t_len):
                if gated:
                    g = decay[bi, t].astype(np.float64)
                    s[bi, h] *= np.exp(g[h * dk:(h + 1) * dk])[:, None] if g.shape[0] == hkv * dk else np.exp(g[h])
                kv = kh[bi, t, kc]
                if delta:
                    bt = beta[bi, t, h] if beta.shape[2] == hkv else beta[bi, t, 0]
                    upd = (vh[bi, t, h] - kv @ s[bi, h]) * bt
                else:
                    upd = vh[bi, t, h]
                s[bi, h] += np.outer(kv, upd)
                if hq >= hkv:
                    g_count = hq // hkv
                    for qi in range(h * g_count, (h + 1) * g_count):
                        out[bi, t, qi] = (qh[bi, t, qi] @ s[bi, h]) * scale
                else:
                    out[bi, t, h] = (qh[bi, t, h * hq // hkv] @ s[bi, h]) * scale
    return out.reshape(b, t_len, heads_out * dv).astype(np.float32), s.astype(np.float32)


@model("linear_attention_reference")
def linear_attention_reference(p: Params) -> Case:
    """One LinearAttention node (com.microsoft) and two data sets: a call of
    `calls[0]` tokens from a random past state, then one of `calls[1]` tokens
    from the first call's present state, each with its float64 reference.

    Params: batch 2, q_heads 4, kv_heads 2, key_heads 1, dk 8, dv 6,
    update_rule "gated_delta", per_key_decay False, per_head_beta True,
    calls [5, 3]."""
    b, hq, hkv, hk = p.get("batch", 2), p.get("q_heads", 4), p.get("kv_heads", 2), p.get("key_heads", 1)
    dk, dv, rule = p.get("dk", 8), p.get("dv", 6), p.get("update_rule", "gated_delta")
    per_key, per_head = p.get("per_key_decay", False), p.get("per_head_beta", True)
    rng = p.rng
    scale = 1.0 / np.sqrt(dk)
    names = ["query", "key", "value", "past_state", "decay", "beta"]
    state = rng.standard_normal((b, hkv, dk, dv)).astype(np.float32) * 0.5
    sets = []
    for t_len in p.get("calls", [5, 3]):
        q = rng.standard_normal((b, t_len, hq * dk)).astype(np.float32)
        k = (rng.standard_normal((b, t_len, hk * dk)) / np.sqrt(dk)).astype(np.float32)
        v = rng.standard_normal((b, t_len, hkv * dv)).astype(np.float32)
        decay = rng.uniform(-0.5, 0, size=(b, t_len, hkv * dk if per_key else hkv)).astype(np.float32)
        beta = rng.uniform(0, 1, size=(b, t_len, hkv if per_head else 1)).astype(np.float32)
        y, present = _linear_attention_ref(q, k, v, decay, beta, state, hq, hkv, rule, scale)
        sets.append((dict(zip(names, [q, k, v, state, decay, beta])), {"output": y, "present_state": present}))
        state = present
    first = sets[0][0]
    node = helper.make_node("LinearAttention", names, ["output", "present_state"], name="linear_attention",
                            domain="com.microsoft", q_num_heads=hq, kv_num_heads=hkv, update_rule=rule)
    graph = helper.make_graph(
        [node], "linear_attention_reference",
        [tensor_info(n, "float32", [b, "T", first[n].shape[2]]) if n != "past_state"
         else tensor_info(n, "float32", list(first[n].shape)) for n in names],
        [tensor_info("output", "float32", [b, "T", max(hq, hkv) * dv]),
         tensor_info("present_state", "float32", [b, hkv, dk, dv])])
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), sets[0][0], sets[0][1], more_data_sets=sets[1:])
