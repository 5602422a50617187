"""Variable-length attention over packed sequences (pkg.vorq VarlenAttention
and PackedVarlenAttention) with float64 numpy reference outputs: the host
has no kernel of its own for them."""

import numpy as np
from onnx import helper

from .core import Case, Params, make_model, model, tensor_info


def _reference(q, k, v, cu_q, cu_kv, nonpad, scale, causal, softcap):
    """q [Tq, Hq, D], k [Tk, Hkv, D], v [Tk, Hkv, Dv] -> [Tq, Hq, Dv]."""
    hq, hkv = q.shape[1], k.shape[1]
    out = np.zeros((q.shape[0], hq, v.shape[2]))
    for i in range(len(cu_q) - 1):
        qs = q[cu_q[i]:cu_q[i + 1]].astype(np.float64)
        length = cu_kv[i + 1] - cu_kv[i] if nonpad is None else nonpad[i]
        ks = k[cu_kv[i]:cu_kv[i] + length].astype(np.float64)
        vs = v[cu_kv[i]:cu_kv[i] + length].astype(np.float64)
        sq = qs.shape[0]
        for h in range(hq):
            g = h // (hq // hkv)
            s = qs[:, h] @ ks[:, g].T * scale
            if softcap:
                s = softcap * np.tanh(s / softcap)
            if causal:
                rows = np.arange(sq)[:, None]
                s = np.where(np.arange(length)[None, :] > rows + length - sq, -np.inf, s)
            m = s.max(axis=1, keepdims=True) if length else np.zeros((sq, 1))
            m = np.where(np.isfinite(m), m, 0.0)
            e = np.exp(s - m)
            total = e.sum(axis=1, keepdims=True)
            w = np.divide(e, total, out=np.zeros_like(e), where=total > 0)
            out[cu_q[i]:cu_q[i + 1], h] = w @ vs[:, g]
    return out.astype(np.float32)


@model("varlen_reference")
def varlen_reference(p: Params) -> Case:
    """One VarlenAttention node (or PackedVarlenAttention with `packed`, Q/K/V
    then [T, H * d]) with its reference.

    Params: cu_q [0, 3, 3, 8], cu_kv [0, 4, 6, 12], heads 4, kv_heads 2,
    head 16, v_head 8, nonpad None (list), causal False, softcap 0.0,
    scale None, packed False."""
    cu_q = np.array(p.get("cu_q", [0, 3, 3, 8]), np.int64)
    cu_kv = np.array(p.get("cu_kv", [0, 4, 6, 12]), np.int64)
    hq, hkv, d, dv = p.get("heads", 4), p.get("kv_heads", 2), p.get("head", 16), p.get("v_head", 8)
    nonpad, causal, softcap = p.get("nonpad"), p.get("causal", False), p.get("softcap", 0.0)
    scale, packed = p.get("scale"), p.get("packed", False)
    rng = p.rng
    q = rng.standard_normal((int(cu_q[-1]), hq, d)).astype(np.float32)
    k = rng.standard_normal((int(cu_kv[-1]), hkv, d)).astype(np.float32)
    v = rng.standard_normal((int(cu_kv[-1]), hkv, dv)).astype(np.float32)
    y = _reference(q, k, v, cu_q, cu_kv, nonpad, 1.0 / np.sqrt(d) if scale is None else scale, causal, softcap)
    attrs = {"is_causal": int(causal)}
    if softcap:
        attrs["softcap"] = float(softcap)
    if scale is not None:
        attrs["scale"] = float(scale)
    if packed:
        q, k, v, y = (x.reshape(x.shape[0], -1) for x in (q, k, v, y))
        cu_q, cu_kv = cu_q.astype(np.int32), cu_kv.astype(np.int32)
        attrs.update(num_heads=hq, kv_num_heads=hkv)
    feeds = {"q": q, "k": k, "v": v, "cu_seqlens_q": cu_q, "cu_seqlens_kv": cu_kv}
    if nonpad is not None:
        feeds["nonpad_kv_seqlen"] = np.array(nonpad, np.int64)
    op = "PackedVarlenAttention" if packed else "VarlenAttention"
    node = helper.make_node(op, list(feeds), ["y"], name="varlen", domain="pkg.vorq", **attrs)
    elem = {np.dtype(np.float32): "float32", np.dtype(np.int64): "int64", np.dtype(np.int32): "int32"}
    graph = helper.make_graph([node], "varlen_reference",
                              [tensor_info(n, elem[x.dtype], list(x.shape)) for n, x in feeds.items()],
                              [tensor_info("y", "float32", list(y.shape))])
    return Case(make_model(graph, {"": 21, "pkg.vorq": 1}), feeds, {"y": y})
