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
