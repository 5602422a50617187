"""A tiny decoder graph in the form exporters of language models write it:
Float16 weights and key/value caches, symbolic batch and sequence
dimensions, and a GroupQueryAttention whose seqlens_k and
total_sequence_length are computed in the graph from the attention mask.
The tests compare providers, so no reference outputs are written."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info


@model("exported_decoder")
def exported_decoder(p: Params) -> Case:
    """Embedded tokens x [batch, seq, hidden], attention_mask [batch, total]
    (int64), per layer past_key/past_value [batch, kv_heads, past, head];
    outputs the last hidden state and every layer's present caches.

    The mask feeds seqlens_k = ReduceSum(Cast(mask)) - 1 and
    total_sequence_length = Cast(Gather(Shape(mask), 1)); each layer is
    LayerNormalization, three MatMul projections, GroupQueryAttention (nine
    inputs, cos_cache and sin_cache given as empty names), the output
    projection, SkipLayerNormalization and a Relu MLP; a LayerNormalization
    ends the graph.

    Params: layers 2, batch 1, seq 4, past 3, heads 4, kv_heads 2, head 8,
    inter 64, dtype float16, cut (keep only the first `cut` nodes, their
    last outputs becoming the graph outputs), host_node False (a node only
    the host runs between the first two layers), more (list of {seq, past}
    for further data sets)."""
    layers, b, s, past = p.get("layers", 2), p.get("batch", 1), p.get("seq", 4), p.get("past", 3)
    n, nk, d, inter = p.get("heads", 4), p.get("kv_heads", 2), p.get("head", 8), p.get("inter", 64)
    dtype = p.get("dtype", "float16")
    elem = np_dtype(dtype)
    cut = p.get("cut")
    host_node = bool(p.get("host_node", False))
    hidden = n * d
    rng = p.rng
    inits, nodes = [], []

    def const(name, value):
        inits.append(numpy_helper.from_array(value, name))
        return name

    def weight(name, rows, cols):
        return const(name, (rng.standard_normal((rows, cols)) / np.sqrt(rows)).astype(elem))

    def norm_params(name):
        return (const(name + "_gamma", rng.uniform(0.8, 1.2, size=(hidden,)).astype(elem)),
                const(name + "_beta", (rng.standard_normal((hidden,)) * 0.1).astype(elem)))

    nodes.append(helper.make_node("Cast", ["attention_mask"], ["mask_i32"], name="mask_cast", to=TensorProto.INT32))
    nodes.append(helper.make_node("ReduceSum", ["mask_i32", const("sum_axes", np.array([1], np.int64))],
                                  ["mask_len"], name="mask_sum", keepdims=0))
    nodes.append(helper.make_node("Sub", ["mask_len", const("one_i32", np.array(1, np.int32))], ["seqlens_k"],
                                  name="seqlens_k"))
    nodes.append(helper.make_node("Shape", ["attention_mask"], ["mask_shape"], name="mask_shape"))
    nodes.append(helper.make_node("Gather", ["mask_shape", const("axis_one", np.array(1, np.int64))],
                                  ["total_i64"], name="total_gather", axis=0))
    nodes.append(helper.make_node("Cast", ["total_i64"], ["total_sequence_length"], name="total_cast",
                                  to=TensorProto.INT32))
    x = "x"
    present_names = []
    for layer in range(layers):
        t = f"l{layer}_"
        g1, b1 = norm_params(t + "ln1")
        nodes.append(helper.make_node("LayerNormalization", [x, g1, b1], [t + "h"], name=t + "ln1", axis=-1,
                                      epsilon=1e-5))
        for proj, width in (("q", n * d), ("k", nk * d), ("v", nk * d)):
            nodes.append(helper.make_node("MatMul", [t + "h", weight(t + proj + "_w", hidden, width)],
                                          [t + proj], name=t + proj + "_proj"))
        present = [t + "present_key", t + "present_value"]
        present_names += present
        nodes.append(helper.make_node(
            "GroupQueryAttention",
            [t + "q", t + "k", t + "v", t + "past_key", t + "past_value", "seqlens_k", "total_sequence_length", "",
             ""],
            [t + "attn"] + present, name=t + "gqa", domain="com.microsoft", num_heads=n, kv_num_heads=nk))
        nodes.append(helper.make_node("MatMul", [t + "attn", weight(t + "o_w", n * d, hidden)], [t + "o"],
                                      name=t + "o_proj"))
        g2, b2 = norm_params(t + "ln2")
        nodes.append(helper.make_node("SkipLayerNormalization", [t + "o", x, g2, b2], [t + "h2", "", "", t + "res"],
                                      name=t + "ln2", domain="com.microsoft", epsilon=1e-5))
        nodes.append(helper.make_node("MatMul", [t + "h2", weight(t + "up_w", hidden, inter)], [t + "up"],
                                      name=t + "up_proj"))
        nodes.append(helper.make_node("Relu", [t + "up"], [t + "act"], name=t + "relu"))
        nodes.append(helper.make_node("MatMul", [t + "act", weight(t + "down_w", inter, hidden)], [t + "down"],
                                      name=t + "down_proj"))
        nodes.append(helper.make_node("Add", [t + "down", t + "res"], [t + "out"], name=t + "residual"))
        x = t + "out"
        if host_node and layer == 0:
            # Shrink with lambd 0 passes values through; only the host runs it.
            nodes.append(helper.make_node("Shrink", [x], [t + "shrunk"], name=t + "host_node", lambd=0.0))
            x = t + "shrunk"
    gf, bf = norm_params("final_ln")
    nodes.append(helper.make_node("LayerNormalization", [x, gf, bf], ["y"], name="final_ln", axis=-1, epsilon=1e-5))

    if cut is not None:
        nodes = nodes[:cut]
    consumed = {i for node in nodes for i in node.input if i}
    used_inits = [t for t in inits if t.name in consumed]

    def feeds_for(seq, past_len):
        total = past_len + seq
        f = {"x": (rng.standard_normal((b, seq, hidden))).astype(elem),
             "attention_mask": np.ones((b, total), np.int64)}
        for layer in range(layers):
            for name in ("past_key", "past_value"):
                f[f"l{layer}_{name}"] = rng.standard_normal((b, nk, past_len, d)).astype(elem)
        return {k: v for k, v in f.items() if k in consumed}

    feeds = feeds_for(s, past)
    sym = {"x": ["batch", "sequence_length", hidden], "attention_mask": ["batch", "total_sequence_length"]}
    inputs = []
    for name, value in feeds.items():
        shape = sym.get(name, ["batch", nk, "past_sequence_length", d])
        inputs.append(tensor_info(name, value.dtype, shape))
    # The graph outputs: what the kept nodes produce and no kept node reads,
    # with the present caches and y named as exporters name them.
    out_types = {"y": dtype, "seqlens_k": "int32", "mask_i32": "int32", "mask_len": "int32",
                 "mask_shape": "int64", "total_i64": "int64", "total_sequence_length": "int32"}
    outputs = []
    for node in nodes:
        for o in node.output:
            if o and (o not in consumed or o in present_names or o == "y"):
                shape = None
                if o in present_names:
                    shape = ["batch", nk, "total_sequence_length", d]
                outputs.append(tensor_info(o, out_types.get(o, dtype), shape))
    graph = helper.make_graph(nodes, "exported_decoder", inputs, outputs, initializer=used_inits)
    more = [(feeds_for(c.get("seq", s), c.get("past", past)), {}) for c in p.get("more", [])]
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), feeds, {}, more)
