"""Whole models for the benchmarks, with random weights: a BERT-style encoder
block, two small CNNs, decoder layers in f32 and with 4-bit weights, graphs
of many tiny nodes, and a 1B-class 4-bit decoder model. No reference
outputs: the benchmarks compare the providers.

Weights are scaled so that values stay of order one through the model, and
large 4-bit weights are random bytes (every code equally likely), so that
even the 1B-class model builds in seconds."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, tensor_info


def _rotary_cache(rows: int, half: int):
    inv = 10000.0 ** (-np.arange(half, dtype=np.float64) / half)
    angles = np.arange(rows, dtype=np.float64)[:, None] * inv[None, :]
    return np.cos(angles).astype(np.float32), np.sin(angles).astype(np.float32)


class _Graph:
    """Nodes and initializers of one model, with unique names."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes, self.inits = [], []
        self._count = 0

    def name(self, stem: str) -> str:
        self._count += 1
        return f"{stem}_{self._count}"

    def const(self, stem: str, value) -> str:
        name = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def op(self, op_type: str, inputs, outputs=1, domain: str = "", **attrs):
        """Adds a node; answers its output name (or names when `outputs` > 1
        or is a list)."""
        stem = op_type.lower()
        outs = outputs if isinstance(outputs, list) else [self.name(stem + "_out") for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), outs, name=self.name(stem), domain=domain, **attrs))
        return outs[0] if len(outs) == 1 else outs

    def normal(self, shape, scale=1.0):
        return (self.rng.standard_normal(tuple(shape), dtype=np.float32) * np.float32(scale)).astype(np.float32)

    def uniform(self, shape, low, high):
        return self.rng.uniform(low, high, size=tuple(shape)).astype(np.float32)

    # ---- f32 pieces ------------------------------------------------------------

    def linear(self, x: str, k: int, n: int, bias: bool = True) -> str:
        """x @ W (+ b) as exporters write it: MatMul, then Add of the bias."""
        y = self.op("MatMul", [x, self.const("w", self.normal([k, n], 1.0 / np.sqrt(k)))])
        return self.op("Add", [y, self.const("b", self.normal([n], 0.1))]) if bias else y

    def conv(self, x: str, cin: int, cout: int, kernel: int, stride: int = 1, group: int = 1, bn: bool = True,
             relu: bool = True) -> str:
        fan_in = cin // group * kernel * kernel
        w = self.const("conv_w", self.normal([cout, cin // group, kernel, kernel], np.sqrt(2.0 / fan_in)))
        pad = kernel // 2
        y = self.op("Conv", [x, w] if bn else [x, w, self.const("conv_b", self.normal([cout], 0.1))],
                    kernel_shape=[kernel, kernel], strides=[stride, stride], pads=[pad] * 4, group=group)
        if bn:
            y = self.op("BatchNormalization", [y, self.const("bn_scale", self.uniform([cout], 0.5, 1.5)),
                                               self.const("bn_bias", self.normal([cout], 0.1)),
                                               self.const("bn_mean", self.normal([cout], 0.1)),
                                               self.const("bn_var", self.uniform([cout], 0.5, 1.5))], epsilon=1e-5)
        return self.op("Relu", [y]) if relu else y

    # ---- 4-bit pieces ----------------------------------------------------------

    def nbits(self, x: str, k: int, n: int, block: int = 32, acc: int = 4) -> str:
        """MatMulNBits of 4-bit random codes, one f32 scale per block, so that
        an input of unit variance gives an output of about unit variance."""
        blocks = k // block
        codes = np.frombuffer(self.rng.bytes(n * blocks * block // 2), dtype=np.uint8).reshape(n, blocks, block // 2)
        scale = 1.0 / np.sqrt(21.25 * k)  # codes - 8 have variance 21.25
        scales = self.uniform([n * blocks], 0.5 * scale, 1.5 * scale)
        return self.op("MatMulNBits", [x, self.const("q", codes), self.const("s", scales)], domain="com.microsoft",
                       K=k, N=n, bits=4, block_size=block, accuracy_level=acc)


def _case(g: _Graph, name: str, inputs: list, outputs: list, feeds: dict, opsets: dict, more=()) -> Case:
    graph = helper.make_graph(g.nodes, name, inputs, outputs, initializer=g.inits)
    return Case(make_model(graph, opsets), feeds, {}, list(more))


@model("bert_block")
def bert_block(p: Params) -> Case:
    """A BERT-style encoder block as exporters write it: MatMul + Add bias,
    attention as MatMul/Reshape/Transpose/Div/Add mask/Softmax/MatMul,
    residual Add, LayerNormalization, the erf form of GELU.

    Params: hidden 768, heads 12, seq 128, batch 1, inter (4 x hidden),
    gelu 'erf' ('op': the Gelu operator of opset 20)."""
    hidden, heads, seq, batch = p.get("hidden", 768), p.get("heads", 12), p.get("seq", 128), p.get("batch", 1)
    inter, gelu = p.get("inter", 4 * hidden), p.get("gelu", "erf")
    d = hidden // heads
    g = _Graph(p.rng)

    def split_heads(x, perm):
        r = g.op("Reshape", [x, g.const("shape", np.array([batch, seq, heads, d], np.int64))])
        return g.op("Transpose", [r], perm=perm)

    def layer_norm(x):
        return g.op("LayerNormalization", [x, g.const("ln_scale", g.uniform([hidden], 0.8, 1.2)),
                                           g.const("ln_bias", g.normal([hidden], 0.1))], axis=-1, epsilon=1e-12)

    q = split_heads(g.linear("x", hidden, hidden), [0, 2, 1, 3])
    k = split_heads(g.linear("x", hidden, hidden), [0, 2, 3, 1])
    v = split_heads(g.linear("x", hidden, hidden), [0, 2, 1, 3])
    scores = g.op("Div", [g.op("MatMul", [q, k]), g.const("sqrt_d", np.array(np.sqrt(d), np.float32))])
    probs = g.op("Softmax", [g.op("Add", [scores, "mask"])], axis=-1)
    ctx = g.op("Transpose", [g.op("MatMul", [probs, v])], perm=[0, 2, 1, 3])
    ctx = g.op("Reshape", [ctx, g.const("shape", np.array([batch, seq, hidden], np.int64))])
    h = layer_norm(g.op("Add", [g.linear(ctx, hidden, hidden), "x"]))
    up = g.linear(h, hidden, inter)
    if gelu == "op":
        act = g.op("Gelu", [up])
    else:
        erf = g.op("Erf", [g.op("Div", [up, g.const("sqrt2", np.array(np.sqrt(2.0), np.float32))])])
        act = g.op("Mul", [g.op("Mul", [up, g.op("Add", [erf, g.const("one", np.array(1.0, np.float32))])]),
                           g.const("half", np.array(0.5, np.float32))])
    y = g.op("Add", [g.linear(act, inter, hidden), h])
    g.op("LayerNormalization", [y, g.const("ln_scale", g.uniform([hidden], 0.8, 1.2)),
                                g.const("ln_bias", g.normal([hidden], 0.1))], outputs=["y"], axis=-1, epsilon=1e-12)
    mask = np.zeros((batch, 1, 1, seq), np.float32)
    mask[..., seq - seq // 8:] = -10000.0  # padding at the end, as a batch of shorter texts has
    feeds = {"x": g.normal([batch, seq, hidden]), "mask": mask}
    inputs = [tensor_info("x", "float32", [batch, seq, hidden]), tensor_info("mask", "float32", [batch, 1, 1, seq])]
    return _case(g, "bert_block", inputs, [tensor_info("y", "float32", [batch, seq, hidden])], feeds,
                 {"": 20 if gelu == "op" else 17})


@model("bench_cnn")
def bench_cnn(p: Params) -> Case:
    """Five Conv 3x3 + BatchNormalization + Relu and a MaxPool on a 224x224
    image, 3 -> 32 .. 256 channels: a stride-2 first layer, the MaxPool, then
    64, 128 (stride 2), 256 (stride 2) and 256 channels.

    Params: size 224, batch 1."""
    size, batch = p.get("size", 224), p.get("batch", 1)
    g = _Graph(p.rng)
    x = g.conv("image", 3, 32, 3, stride=2)
    x = g.op("MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2])
    x = g.conv(x, 32, 64, 3)
    x = g.conv(x, 64, 128, 3, stride=2)
    x = g.conv(x, 128, 256, 3, stride=2)
    g.conv(x, 256, 256, 3)
    g.nodes[-1].output[0] = "y"  # the last Relu's, which nothing else reads
    out = size // 16
    return _case(g, "bench_cnn", [tensor_info("image", "float32", [batch, 3, size, size])],
                 [tensor_info("y", "float32", [batch, 256, out, out])],
                 {"image": g.normal([batch, 3, size, size])}, {"": 17})


@model("cnn_forms")
def cnn_forms(p: Params) -> Case:
    """The other convolution forms users land on, in a mobile-style network on
    a 224x224 image: a 7x7 stride-2 stem with BatchNormalization and Relu, a
    3x3 stride-2 MaxPool, depthwise 3x3 convolutions (one of them stride 2),
    1x1 convolutions with bias and fused-style Relu, a grouped 3x3 stride-2
    convolution, a residual Add, and a GlobalAveragePool.

    Params: size 224, batch 1."""
    size, batch = p.get("size", 224), p.get("batch", 1)
    g = _Graph(p.rng)
    x = g.conv("image", 3, 64, 7, stride=2)                             # 112
    x = g.op("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])  # 56
    dw = g.conv(x, 64, 64, 3, group=64)
    x = g.op("Add", [g.conv(dw, 64, 64, 1, bn=False, relu=False), x])
    x = g.conv(x, 64, 128, 1, bn=False)
    x = g.conv(x, 128, 128, 3, stride=2, group=4)                       # 28
    x = g.conv(x, 128, 128, 3, group=128)
    x = g.conv(x, 128, 256, 1, bn=False)
    x = g.conv(x, 256, 256, 3, stride=2, group=256)                     # 14
    x = g.conv(x, 256, 256, 1, bn=False)
    g.op("GlobalAveragePool", [x], outputs=["y"])
    return _case(g, "cnn_forms", [tensor_info("image", "float32", [batch, 3, size, size])],
                 [tensor_info("y", "float32", [batch, 256, 1, 1])],
                 {"image": g.normal([batch, 3, size, size])}, {"": 17})


def _decoder_layer(g: _Graph, x: str, hidden: int, heads: int, kv_heads: int, inter: int, past_in, present_out,
                   residual: str, quantized: bool, first: bool):
    """One Llama-style layer as the generative exporters write it. `residual`
    is what the layer's input norm adds to `x` (none for the first layer).
    Answers (MLP output, residual stream before it)."""
    d = hidden // heads
    proj = (lambda a, k, n: g.nbits(a, k, n)) if quantized else (lambda a, k, n: g.linear(a, k, n, bias=False))
    ln1 = g.const("ln", g.uniform([hidden], 0.8, 1.2))
    if first:
        h, res = g.op("SimplifiedLayerNormalization", [x, ln1], axis=-1, epsilon=1e-5), x
    else:
        h, _, _, res = g.op("SkipSimplifiedLayerNormalization", [x, residual, ln1], outputs=4,
                            domain="com.microsoft", epsilon=1e-5)
    q, k, v = proj(h, hidden, heads * d), proj(h, hidden, kv_heads * d), proj(h, hidden, kv_heads * d)
    attn, _, _ = g.op("GroupQueryAttention", [q, k, v, past_in[0], past_in[1], "seqlens_k", "total_sequence_length",
                                        "cos_cache", "sin_cache"],
                outputs=[g.name("attn"), present_out[0], present_out[1]], domain="com.microsoft",
                num_heads=heads, kv_num_heads=kv_heads, do_rotary=1)
    o = proj(attn, heads * d, hidden)
    h2, _, _, res2 = g.op("SkipSimplifiedLayerNormalization", [o, res, g.const("ln", g.uniform([hidden], 0.8, 1.2))],
                          outputs=4, domain="com.microsoft", epsilon=1e-5)
    gate, up = proj(h2, hidden, inter), proj(h2, hidden, inter)
    silu = g.op("Mul", [gate, g.op("Sigmoid", [gate])])
    return proj(g.op("Mul", [silu, up]), inter, hidden), res2


def _decoder_feeds(g: _Graph, layers: int, kv_heads: int, d: int, q_len: int, past: int, ids=None, hidden=0):
    feeds = {}
    if ids is not None:
        feeds["input_ids"] = ids
    else:
        feeds["x"] = g.normal([1, q_len, hidden])
    for i in range(layers):
        for kind in ("key", "value"):
            # A prefill's cache holds nothing yet: zeros of the prompt's length.
            rows = past if past else q_len
            feeds[f"past_key_values.{i}.{kind}"] = (g.normal([1, kv_heads, rows, d]) if past
                                                     else np.zeros((1, kv_heads, rows, d), np.float32))
    total = past + q_len
    feeds["seqlens_k"] = np.array([total - 1], np.int32)
    feeds["total_sequence_length"] = np.array(total, np.int32)
    return feeds


def _decoder_io(layers: int, kv_heads: int, d: int, first_input):
    inputs = [first_input]
    outputs = []
    for i in range(layers):
        for kind in ("key", "value"):
            inputs.append(tensor_info(f"past_key_values.{i}.{kind}", "float32", [1, kv_heads, "past", d]))
            outputs.append(tensor_info(f"present.{i}.{kind}", "float32", [1, kv_heads, "total", d]))
    inputs += [tensor_info("seqlens_k", "int32", [1]), tensor_info("total_sequence_length", "int32", [])]
    return inputs, outputs


def _past_names(i):
    return ([f"past_key_values.{i}.key", f"past_key_values.{i}.value"],
            [f"present.{i}.key", f"present.{i}.value"])


@model("decoder_layer")
def decoder_layer(p: Params) -> Case:
    """One Llama-style decoder layer: SimplifiedLayerNormalization, q/k/v
    projections, GroupQueryAttention with rotary over the past, o projection,
    SkipSimplifiedLayerNormalization, gate/up with SiLU as Sigmoid x Mul, down,
    and the residual Add. Projections are f32 MatMuls or 4-bit MatMulNBits
    (block 32, accuracy level 4). Data set 0 decodes one token after `past`,
    data set 1 is a prefill of `prefill` tokens.

    Params: hidden 1024, heads 16, kv_heads 4, inter 2816, past 127,
    prefill 128, quantized False."""
    hidden, heads, kv = p.get("hidden", 1024), p.get("heads", 16), p.get("kv_heads", 4)
    inter, past, prefill = p.get("inter", 2816), p.get("past", 127), p.get("prefill", 128)
    quantized = bool(p.get("quantized", False))
    d = hidden // heads
    g = _Graph(p.rng)
    cos, sin = _rotary_cache(max(past + 1, prefill, 256), d // 2)
    g.inits += [numpy_helper.from_array(cos, "cos_cache"), numpy_helper.from_array(sin, "sin_cache")]
    past_in, present_out = _past_names(0)
    mlp, res = _decoder_layer(g, "x", hidden, heads, kv, inter, past_in, present_out, "", quantized, True)
    g.op("Add", [mlp, res], outputs=["y"])
    inputs, outputs = _decoder_io(1, kv, d, tensor_info("x", "float32", [1, "seq", hidden]))
    outputs.insert(0, tensor_info("y", "float32", [1, "seq", hidden]))
    decode = _decoder_feeds(g, 1, kv, d, 1, past, hidden=hidden)
    first = _decoder_feeds(g, 1, kv, d, prefill, 0, hidden=hidden)
    return _case(g, "decoder_layer", inputs, outputs, decode, {"": 21, "com.microsoft": 1}, [(first, {})])


@model("decoder_model_4bit")
def decoder_model_4bit(p: Params) -> Case:
    """A 1B-class 4-bit decoder model as the generative exporters write it:
    Gather embedding, per layer SimplifiedLayerNormalization (the first) or
    SkipSimplifiedLayerNormalization, 4-bit MatMulNBits (block 32, accuracy
    level 4) for q/k/v/o/gate/up/down, GroupQueryAttention with rotary
    (do_rotary with cos/sin caches) and past keys and values in decode form,
    SiLU as Sigmoid x Mul; the last residual Add, the final norm and a 4-bit
    lm_head. Data set 0 decodes one token after `past`, data set 1 is a
    prefill of `prefill` tokens.

    Params: hidden 2048, layers 16, heads 32, kv_heads 8, inter 8192,
    vocab 32000, past 511, prefill 128."""
    hidden, layers, heads, kv = p.get("hidden", 2048), p.get("layers", 16), p.get("heads", 32), p.get("kv_heads", 8)
    inter, vocab = p.get("inter", 8192), p.get("vocab", 32000)
    past, prefill = p.get("past", 511), p.get("prefill", 128)
    d = hidden // heads
    g = _Graph(p.rng)
    cos, sin = _rotary_cache(max(past + 1, prefill, 2048), d // 2)
    g.inits += [numpy_helper.from_array(cos, "cos_cache"), numpy_helper.from_array(sin, "sin_cache")]
    x = g.op("Gather", [g.const("embed_tokens", g.normal([vocab, hidden])), "input_ids"])
    residual = ""
    for i in range(layers):
        past_in, present_out = _past_names(i)
        x, residual = _decoder_layer(g, x, hidden, heads, kv, inter, past_in, present_out, residual, True, i == 0)
    final = g.op("Add", [x, residual])
    normed = g.op("SimplifiedLayerNormalization", [final, g.const("ln", g.uniform([hidden], 0.8, 1.2))], axis=-1,
                  epsilon=1e-5)
    g.nbits(normed, hidden, vocab)
    g.nodes[-1].output[0] = "logits"
    inputs, outputs = _decoder_io(layers, kv, d, tensor_info("input_ids", "int64", [1, "seq"]))
    outputs.insert(0, tensor_info("logits", "float32", [1, "seq", vocab]))
    rng = g.rng
    decode = _decoder_feeds(g, layers, kv, d, 1, past, ids=rng.integers(0, vocab, size=(1, 1)).astype(np.int64))
    first = _decoder_feeds(g, layers, kv, d, prefill, 0,
                           ids=rng.integers(0, vocab, size=(1, prefill)).astype(np.int64))
    return _case(g, "decoder_model_4bit", inputs, outputs, decode, {"": 21, "com.microsoft": 1}, [(first, {})])


@model("kws_head")
def kws_head(p: Params) -> Case:
    """A keyword-spotting head of 25 tiny nodes (a DS-CNN on 49 x 10 MFCC
    features): a 10x4 stride-2 Conv with BatchNormalization and Relu, three
    depthwise-separable blocks (depthwise 3x3 and pointwise 1x1, each with
    BatchNormalization and Relu), GlobalAveragePool, Flatten, Gemm, Softmax.

    Params: channels 16, classes 12."""
    ch, classes = p.get("channels", 16), p.get("classes", 12)
    g = _Graph(p.rng)
    w = g.const("conv_w", g.normal([ch, 1, 10, 4], 0.2))
    x = g.op("Conv", ["mfcc", w], kernel_shape=[10, 4], strides=[2, 2], pads=[5, 1, 4, 2])
    x = g.op("Relu", [g.op("BatchNormalization", [x, g.const("s", g.uniform([ch], 0.5, 1.5)),
                                                  g.const("b", g.normal([ch], 0.1)), g.const("m", g.normal([ch], 0.1)),
                                                  g.const("v", g.uniform([ch], 0.5, 1.5))])])
    for _ in range(3):
        x = g.conv(x, ch, ch, 3, group=ch)
        x = g.conv(x, ch, ch, 1)
    x = g.op("Flatten", [g.op("GlobalAveragePool", [x])])
    x = g.op("Gemm", [x, g.const("fc_w", g.normal([ch, classes], 0.3)), g.const("fc_b", g.normal([classes], 0.1))])
    g.op("Softmax", [x], outputs=["y"], axis=-1)
    return _case(g, "kws_head", [tensor_info("mfcc", "float32", [1, 1, 49, 10])],
                 [tensor_info("y", "float32", [1, classes])], {"mfcc": g.normal([1, 1, 49, 10])}, {"": 17})


@model("glue_graph")
def glue_graph(p: Params) -> Case:
    """The layout glue between a model's kernels on small tensors: Reshape,
    Transpose, Slice, Concat, Unsqueeze, Squeeze and Split (and one Neg, as
    a rotation writes it), 15 nodes on a [1, seq, 256] activation.

    Params: seq 32."""
    seq = p.get("seq", 32)
    g = _Graph(p.rng)

    def i64(*v):
        return g.const("i", np.array(v, np.int64))

    heads = g.op("Transpose", [g.op("Reshape", ["x", i64(1, seq, 4, 64)])], perm=[0, 2, 1, 3])  # [1, 4, seq, 64]
    first = g.op("Slice", [heads, i64(0), i64(seq // 2), i64(2)])                                # [1, 4, seq/2, 64]
    second = g.op("Slice", [heads, i64(seq // 2), i64(seq), i64(2)])
    swapped = g.op("Concat", [second, first], axis=2)                                            # [1, 4, seq, 64]
    a, b = g.op("Split", [swapped, i64(32, 32)], outputs=2, axis=3)                              # 2 x [1, 4, seq, 32]
    rotated = g.op("Concat", [g.op("Neg", [b]), a], axis=3)
    back = g.op("Reshape", [g.op("Transpose", [rotated], perm=[0, 2, 1, 3]), i64(1, seq, 256)])
    lifted = g.op("Unsqueeze", [back, i64(0)])                                                   # [1, 1, seq, 256]
    tail = g.op("Slice", [lifted, i64(-8), i64(seq), i64(2)])                                    # [1, 1, 8, 256]
    flat = g.op("Transpose", [g.op("Squeeze", [tail, i64(0)])], perm=[0, 2, 1])                 # [1, 256, 8]
    g.op("Reshape", [flat, i64(1, 2048)], outputs=["y"])
    return _case(g, "glue_graph", [tensor_info("x", "float32", [1, seq, 256])],
                 [tensor_info("y", "float32", [1, 2048])], {"x": g.normal([1, seq, 256])}, {"": 18})
