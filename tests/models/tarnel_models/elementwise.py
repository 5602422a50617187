"""One elementwise arithmetic node over any numeric element type, bfloat16
included, with a numpy reference computed by the provider's rules.

The reference serves element types the host's own CPU provider has no kernel
for; where it has one, tests compare with the host instead. Integer operands
of Div and Mod get divisors away from zero (the host refuses a zero integer
divisor) and Mod dividends that f64 holds exactly (the host computes there);
Pow gets small exponents so integer powers stay in range.
"""

import math

import numpy as np
import onnx
from onnx import TensorProto, helper

from .core import Case, Params, make_model, model, np_dtype, tensor_info

_UNARY = {"Sqrt", "Erf", "Tanh"}
_VARIADIC = {"Min", "Max", "Sum", "Mean"}


def _bf16_round(x: np.ndarray) -> np.ndarray:
    """float32 -> bfloat16 bits (uint16), nearest even; NaNs kept quiet."""
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    rounded = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) & 0xFFFF
    quiet = ((u >> 16) | 0x0040) & 0xFFFF
    return np.where(nan, quiet, rounded).astype(np.uint16)


def _bf16_widen(bits: np.ndarray) -> np.ndarray:
    return (bits.astype(np.uint32) << 16).view(np.float32)


class _Values:
    """A tensor's values: `compute` is what arithmetic sees (float32 for the
    half types), `proto` what the model is fed."""

    def __init__(self, name, dtype, compute):
        self.name, self.dtype = name, dtype
        if dtype == "bfloat16":
            self.bits = _bf16_round(compute)
            self.compute = _bf16_widen(self.bits)
        elif dtype == "float16":
            self.stored = np.asarray(compute, np.float16)
            self.compute = self.stored.astype(np.float32)
        else:
            self.stored = np.asarray(compute, np_dtype(dtype))
            self.compute = self.stored

    def proto(self):
        if self.dtype == "bfloat16":
            return helper.make_tensor(self.name, TensorProto.BFLOAT16, list(self.bits.shape),
                                      self.bits.tobytes(), raw=True)
        return onnx.numpy_helper.from_array(self.stored, self.name)


def _operand(rng, dtype, shape, role, op):
    """Values for input `role` (0, 1, ...) of `op`."""
    shape = tuple(shape)
    if dtype in ("float32", "float64", "float16", "bfloat16"):
        if op == "Sqrt":
            v = rng.uniform(0.0, 50.0, size=shape)
        elif op == "Pow" and role == 0:
            v = rng.uniform(0.25, 3.0, size=shape)
        elif op == "Pow":
            v = rng.uniform(-3.0, 3.0, size=shape)
        elif op in ("Div", "Mod") and role == 1:
            v = rng.uniform(0.5, 4.0, size=shape) * rng.choice([-1.0, 1.0], size=shape)
        else:
            v = rng.uniform(-6.0, 6.0, size=shape)
        return v.astype(np.float64 if dtype == "float64" else np.float32)
    dt = np_dtype(dtype)
    info = np.iinfo(dt)
    signed = info.min < 0
    if op == "Pow":
        lo, hi = (0, 6) if role == 1 else ((-4, 5) if signed else (0, 5))
        return rng.integers(lo, hi, size=shape).astype(dt)
    if op in ("Div", "Mod") and role == 1:
        v = rng.integers(1, 12, size=shape)
        if signed:
            v = v * rng.choice([-1, 1], size=shape)
        return v.astype(dt)
    if op == "Mod":
        # Dividends exact in f64: the host computes integer remainders there.
        lim = 1 << 52
        return rng.integers(max(int(info.min), -lim), min(int(info.max), lim), size=shape, endpoint=True, dtype=dt)
    # The whole range, so that sums and products wrap.
    return rng.integers(int(info.min), int(info.max), size=shape, endpoint=True, dtype=dt)


def _int_div(a, b):
    q = np.abs(a.astype(object)) // np.abs(b.astype(object))
    q = np.where((a < 0) != (b < 0), -q, q)
    return q


def _reference(op, dtype, vals, attrs):
    """The provider's result in the computing type (float32 for halves), or
    None when it has none worth checking."""
    xs = [v.compute for v in vals]
    is_float = dtype in ("float32", "float64", "float16", "bfloat16")
    with np.errstate(all="ignore"):
        if op in _UNARY:
            x = xs[0]
            if op == "Sqrt":
                return np.sqrt(x)
            if op == "Tanh":
                return np.tanh(x)
            return np.vectorize(lambda t: math.erf(float(t)), otypes=[np.float64])(x).astype(x.dtype)
        if op in ("Add", "Sub", "Mul", "Sum", "Mean"):
            acc = xs[0]
            for x in xs[1:]:
                acc = {"Sub": np.subtract, "Mul": np.multiply}.get(op, np.add)(acc, x)
            acc = np.broadcast_to(acc, np.broadcast_shapes(*[x.shape for x in xs]))
            if op == "Mean":
                acc = acc / acc.dtype.type(len(xs))
            return acc
        if op in ("Min", "Max"):
            acc = xs[0]
            for x in xs[1:]:
                acc = (np.minimum if op == "Min" else np.maximum)(acc, x)
            return np.broadcast_to(acc, np.broadcast_shapes(*[x.shape for x in xs]))
        a, b = np.broadcast_arrays(xs[0], xs[1])
        if op == "Div":
            if is_float:
                return a / b
            return _int_div(a, b).astype(a.dtype)
        if op == "Mod":
            if is_float:
                return np.fmod(a, b)
            return (np.fmod(a, b) if attrs.get("fmod", 0) else np.mod(a, b)).astype(a.dtype)
        if op == "Pow":
            if is_float:
                return np.power(a, b.astype(a.dtype))
            # NaN gives 0; results truncate toward zero and saturate.
            r = np.trunc(np.power(a.astype(np.float64), b.astype(np.float64)))
            info = np.iinfo(a.dtype)
            # Bounds as powers of two, exact in f64 (the maxima are not).
            hi = r >= 2.0 ** (info.bits - (1 if info.min < 0 else 0))
            lo = r <= float(info.min)
            bad = np.isnan(r) | hi | lo
            out = np.where(bad, 0.0, r).astype(a.dtype)
            out = np.where(hi, info.max, out).astype(a.dtype)
            return np.where(lo, info.min, out).astype(a.dtype)
    raise ValueError(f"no reference for {op}")


@model("elementwise")
def elementwise(p: Params) -> Case:
    """Independent nodes of one operator and element type, one per broadcast
    pattern, each with a reference output by the provider's rules.

    Params: op (required), dtype float32 (any numeric type or bfloat16),
    patterns (a list of input-shape lists, one node each; default
    [[[2, 3], [2, 3]]], [[[2, 3]]] for unary operators), exp_dtype (Pow's
    exponent type, default dtype), attrs {}, opset 17. Node k reads x{k}_{i}
    and writes y{k}.
    """
    op = p.require("op")
    dtype = p.get("dtype", "float32")
    default = [[[2, 3]]] if op in _UNARY else [[[2, 3], [2, 3]]]
    patterns = [[list(s) for s in shapes] for shapes in p.get("patterns", default)]
    attrs = dict(p.get("attrs", {}))
    exp_dtype = p.get("exp_dtype", dtype)
    rng = p.rng
    nodes, graph_inputs, graph_outputs, feeds, refs = [], [], [], {}, {}
    for k, shapes in enumerate(patterns):
        vals = []
        for i, s in enumerate(shapes):
            t = exp_dtype if (op == "Pow" and i == 1) else dtype
            vals.append(_Values(f"x{k}_{i}", t, _operand(rng, t, s, i, op)))
        out_shape = list(np.broadcast_shapes(*[tuple(s) for s in shapes]))
        out = _Values(f"y{k}", dtype, np.asarray(_reference(op, dtype, vals, attrs)).reshape(out_shape))
        nodes.append(helper.make_node(op, [v.name for v in vals], [out.name], name=f"{op.lower()}{k}", **attrs))
        graph_inputs += [tensor_info(v.name, v.dtype, list(v.compute.shape)) for v in vals]
        graph_outputs.append(tensor_info(out.name, dtype, out_shape))
        feeds.update({v.name: v.proto() for v in vals})
        refs[out.name] = out.proto()
    graph = helper.make_graph(nodes, op.lower(), graph_inputs, graph_outputs)
    return Case(make_model(graph, {"": p.get("opset", 17)}), feeds, refs)
