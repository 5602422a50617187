"""Whole OCR-style models for the benchmarks, with random weights: a DB-style
text detector on a 640x640 image and a CRNN-style text recognizer on a 48x320
line. No reference outputs: the benchmarks compare the providers.

Both backbones are MobileNetV3-style at half width, with batch normalization
folded into the convolutions as exporters leave it (the detector's head keeps
its BatchNormalization nodes, as an export of ConvTranspose + BN does)."""

import numpy as np

from .bench_models import _case, _Graph
from .core import Case, Params, model, tensor_info


def _divisible(v: float, by: int = 8) -> int:
    """Channel counts rounded as MobileNetV3 rounds them."""
    r = max(by, int(v + by / 2) // by * by)
    return r + by if r < 0.9 * v else r


class _Net(_Graph):
    """The pieces of a MobileNetV3-style network."""

    def conv(self, x, cin, cout, kernel, stride=1, group=1, act=None, bias=True):
        """Conv with BN folded into its weights and bias; `stride` an int or a
        (height, width) pair; `act` None, 'relu' or 'hswish'."""
        sh, sw = (stride, stride) if isinstance(stride, int) else stride
        kh, kw = (kernel, kernel) if isinstance(kernel, int) else kernel
        fan_in = cin // group * kh * kw
        ins = [x, self.const("conv_w", self.normal([cout, cin // group, kh, kw], np.sqrt(2.0 / fan_in)))]
        if bias:
            ins.append(self.const("conv_b", self.normal([cout], 0.1)))
        y = self.op("Conv", ins, kernel_shape=[kh, kw], strides=[sh, sw], pads=[kh // 2, kw // 2] * 2, group=group)
        return self.activation(y, act)

    def activation(self, y, act):
        if act == "relu":
            return self.op("Relu", [y])
        if act == "hswish":
            return self.op("HardSwish", [y])
        return y

    def bn(self, x, c):
        return self.op("BatchNormalization", [x, self.const("bn_scale", self.uniform([c], 0.5, 1.5)),
                                              self.const("bn_bias", self.normal([c], 0.1)),
                                              self.const("bn_mean", self.normal([c], 0.1)),
                                              self.const("bn_var", self.uniform([c], 0.5, 1.5))], epsilon=1e-5)

    def squeeze_excite(self, x, c):
        mid = _divisible(c / 4)
        s = self.op("GlobalAveragePool", [x])
        s = self.conv(s, c, mid, 1, act="relu")
        s = self.conv(s, mid, c, 1)
        return self.op("Mul", [x, self.op("HardSigmoid", [s], alpha=0.2, beta=0.5)])

    def inverted_residual(self, x, cin, exp, cout, kernel, se, act, stride):
        """1x1 expand, depthwise k x k, squeeze-excite, 1x1 project, and the
        residual Add where the shape stays."""
        h = self.conv(x, cin, exp, 1, act=act) if exp != cin else x
        h = self.conv(h, exp, exp, kernel, stride=stride, group=exp, act=act)
        if se:
            h = self.squeeze_excite(h, exp)
        h = self.conv(h, exp, cout, 1)
        return self.op("Add", [x, h]) if cin == cout and stride in (1, (1, 1)) else h

    def backbone(self, x, cfg, scale, stem_stride):
        """Stem 3x3 + HardSwish and the blocks of `cfg`; answers the output
        and the outputs before every block of stride 2 after the first."""
        cin = _divisible(16 * scale)
        x = self.conv(x, 3, cin, 3, stride=stem_stride, act="hswish")
        taps = []
        for i, (k, exp, c, se, act, s) in enumerate(cfg):
            if s == 2 and i > 2:
                taps.append((x, cin))
            exp, c = _divisible(exp * scale), _divisible(c * scale)
            x = self.inverted_residual(x, cin, exp, c, k, se, act, s)
            cin = c
        return x, cin, taps

    def resize(self, x, factor):
        scales = self.const("scales", np.array([1, 1, factor, factor], np.float32))
        return self.op("Resize", [x, "", scales], mode="nearest", coordinate_transformation_mode="asymmetric",
                       nearest_mode="floor")

    def conv_transpose(self, x, cin, cout):
        w = self.const("convt_w", self.normal([cin, cout, 2, 2], np.sqrt(2.0 / cin)))
        return self.op("ConvTranspose", [x, w, self.const("convt_b", self.normal([cout], 0.1))],
                       kernel_shape=[2, 2], strides=[2, 2])


# MobileNetV3-large: kernel, expansion, output channels, squeeze-excite, activation, stride.
_LARGE = [(3, 16, 16, False, "relu", 1), (3, 64, 24, False, "relu", 2), (3, 72, 24, False, "relu", 1),
          (5, 72, 40, True, "relu", 2), (5, 120, 40, True, "relu", 1), (5, 120, 40, True, "relu", 1),
          (3, 240, 80, False, "hswish", 2), (3, 200, 80, False, "hswish", 1), (3, 184, 80, False, "hswish", 1),
          (3, 184, 80, False, "hswish", 1), (3, 480, 112, True, "hswish", 1), (3, 672, 112, True, "hswish", 1),
          (5, 672, 160, True, "hswish", 2), (5, 960, 160, True, "hswish", 1), (5, 960, 160, True, "hswish", 1)]

# MobileNetV3-small with the height-only strides of a text-line recognizer.
_SMALL_LINE = [(3, 16, 16, True, "relu", (2, 1)), (3, 72, 24, False, "relu", (2, 1)),
               (3, 88, 24, False, "relu", 1), (5, 96, 40, True, "hswish", (2, 1)),
               (5, 240, 40, True, "hswish", 1), (5, 240, 40, True, "hswish", 1), (5, 120, 48, True, "hswish", 1),
               (5, 144, 48, True, "hswish", 1), (5, 288, 96, True, "hswish", (2, 1)),
               (5, 576, 96, True, "hswish", 1), (5, 576, 96, True, "hswish", 1)]


@model("ocr_detector")
def ocr_detector(p: Params) -> Case:
    """A DB-style text detector: a MobileNetV3-large backbone at half width
    (HardSwish stem, inverted residual blocks with depthwise 3x3 and 5x5 and
    squeeze-excite of GlobalAveragePool, 1x1 Convs, Relu, HardSigmoid and
    Mul), an FPN neck (1x1 Convs to a common width, nearest Resize x2 and Add
    top-down, 3x3 Convs, nearest Resize of every level to 1/4 and Concat),
    and the DB head (3x3 Conv + BN + Relu, ConvTranspose 2x2/2 + BN + Relu,
    ConvTranspose 2x2/2, Sigmoid).

    Params: size 640, scale 0.5, neck 96."""
    size, scale, neck = p.get("size", 640), p.get("scale", 0.5), p.get("neck", 96)
    g = _Net(p.rng)
    x, c, taps = g.backbone("image", _LARGE, scale, 2)
    last = _divisible(960 * scale)
    levels = taps + [(g.conv(x, c, last, 1, act="hswish"), last)]   # 1/4, 1/8, 1/16, 1/32
    lateral = [g.conv(t, tc, neck, 1, bias=False) for t, tc in levels]
    for i in range(len(lateral) - 2, -1, -1):
        lateral[i] = g.op("Add", [lateral[i], g.resize(lateral[i + 1], 2.0)])
    maps = [g.conv(t, neck, neck // 4, 3, bias=False) for t in lateral]
    maps = [maps[0]] + [g.resize(m, float(2 ** i)) for i, m in enumerate(maps) if i > 0]
    h = g.op("Concat", maps[::-1], axis=1)
    quarter = neck // 4
    h = g.op("Relu", [g.bn(g.conv(h, neck, quarter, 3, bias=False), quarter)])
    h = g.op("Relu", [g.bn(g.conv_transpose(h, quarter, quarter), quarter)])
    g.op("Sigmoid", [g.conv_transpose(h, quarter, 1)], outputs=["maps"])
    return _case(g, "ocr_detector", [tensor_info("image", "float32", [1, 3, size, size])],
                 [tensor_info("maps", "float32", [1, 1, size, size])],
                 {"image": g.normal([1, 3, size, size])}, {"": 17})


@model("ocr_recognizer")
def ocr_recognizer(p: Params) -> Case:
    """A CRNN-style text recognizer: a MobileNetV3-small backbone at half
    width whose strides halve the height only, so that a 48x320 line ends
    [1, C, 1, 80] after a 1x1 Conv + HardSwish and a MaxPool 2x2/2; Squeeze
    and Transpose to a sequence, two bidirectional LSTM layers, a MatMul + Add
    to the classes and Softmax.

    Params: height 48, width 320, scale 0.5, hidden 48, classes 6625."""
    height, width, scale = p.get("height", 48), p.get("width", 320), p.get("scale", 0.5)
    hidden, classes = p.get("hidden", 48), p.get("classes", 6625)
    g = _Net(p.rng)
    x, c, _ = g.backbone("image", _SMALL_LINE, scale, 2)
    last = _divisible(576 * scale)
    x = g.op("MaxPool", [g.conv(x, c, last, 1, act="hswish")], kernel_shape=[2, 2], strides=[2, 2])
    seq = width // 4
    x = g.op("Transpose", [g.op("Squeeze", [x, g.const("axes", np.array([2], np.int64))])], perm=[2, 0, 1])
    cin = last
    for _ in range(2):
        bound = 1.0 / np.sqrt(hidden)
        w = g.const("lstm_w", g.uniform([2, 4 * hidden, cin], -bound, bound))
        r = g.const("lstm_r", g.uniform([2, 4 * hidden, hidden], -bound, bound))
        b = g.const("lstm_b", g.uniform([2, 8 * hidden], -bound, bound))
        y = g.op("LSTM", [x, w, r, b], outputs=3, direction="bidirectional", hidden_size=hidden)[0]
        y = g.op("Transpose", [y], perm=[0, 2, 1, 3])                       # [seq, 1, 2, hidden]
        x = g.op("Reshape", [y, g.const("shape", np.array([seq, 1, 2 * hidden], np.int64))])
        cin = 2 * hidden
    x = g.op("Transpose", [x], perm=[1, 0, 2])
    g.op("Softmax", [g.linear(x, cin, classes)], outputs=["probs"], axis=-1)
    return _case(g, "ocr_recognizer", [tensor_info("image", "float32", [1, 3, height, width])],
                 [tensor_info("probs", "float32", [1, seq, classes])],
                 {"image": g.normal([1, 3, height, width])}, {"": 17})
