"""Resize, GridSample and AffineGrid: tables of independent nodes in one graph
with reference outputs computed here in float64 numpy from the operators'
definitions (for checking the kernels, which the host binding does not
claim, and for comparing them with the host's own)."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from .core import Case, Params, make_model, model, tensor_info

# ---------------------------------------------------------------- Resize


def _coordinate(ctm, x, in_len, out_len, scale, start=0.0, end=0.0):
    x = np.asarray(x, dtype=np.float64)
    if ctm == "half_pixel":
        return (x + 0.5) / scale - 0.5
    if ctm == "pytorch_half_pixel":
        return (x + 0.5) / scale - 0.5 if out_len > 1 else np.zeros_like(x)
    if ctm == "align_corners":
        return x * (in_len - 1) / (out_len - 1) if out_len > 1 else np.zeros_like(x)
    if ctm == "asymmetric":
        return x / scale
    if ctm == "tf_crop_and_resize":
        if out_len > 1:
            return start * (in_len - 1) + x * (end - start) * (in_len - 1) / (out_len - 1)
        return np.full_like(x, 0.5 * (start + end) * (in_len - 1))
    if ctm == "half_pixel_symmetric":
        adjustment = out_len / (scale * in_len)
        center = in_len / 2
        offset = center * (1 - adjustment)
        return offset + (x + 0.5) / scale - 0.5
    raise ValueError(ctm)


def _axis_weights(mode, coords, in_len, nearest_mode, a, exclude_outside):
    """The interpolation matrix [out, in] of one axis (edge taps clamped)."""
    w = np.zeros((len(coords), in_len))
    for o, c in enumerate(coords):
        if mode == "nearest":
            if nearest_mode == "round_prefer_floor":
                i = np.ceil(c - 0.5)
            elif nearest_mode == "round_prefer_ceil":
                i = np.floor(c + 0.5)
            elif nearest_mode == "floor":
                i = np.floor(c)
            else:
                i = np.ceil(c)
            w[o, int(min(max(i, 0), in_len - 1))] = 1.0
        elif mode == "linear":
            i0 = int(np.floor(c))
            r = c - i0
            w[o, min(max(i0, 0), in_len - 1)] += 1.0 - r
            w[o, min(max(i0 + 1, 0), in_len - 1)] += r
        else:
            i0 = int(np.floor(c))
            taps = []
            for m in (-1, 0, 1, 2):
                t = abs(c - (i0 + m))
                if t <= 1:
                    k = (a + 2) * t ** 3 - (a + 3) * t ** 2 + 1
                elif t < 2:
                    k = a * t ** 3 - 5 * a * t ** 2 + 8 * a * t - 4 * a
                else:
                    k = 0.0
                if exclude_outside and not 0 <= i0 + m < in_len:
                    k = 0.0
                taps.append((min(max(i0 + m, 0), in_len - 1), k))
            total = sum(k for _, k in taps)
            for i, k in taps:
                w[o, i] += k / total if exclude_outside and total != 0 else k
    return w


def resize_reference(x, mode="nearest", ctm="half_pixel", nearest_mode="round_prefer_floor", cubic_coeff_a=-0.75,
                     exclude_outside=0, extrapolation_value=0.0, scales=None, sizes=None, roi=None, axes=None,
                     policy="stretch"):
    rank = x.ndim
    axes = list(range(rank)) if not axes else [a % rank for a in axes]
    out_shape = list(x.shape)
    scale = [1.0] * rank
    if scales is not None:
        for a, s in zip(axes, scales):
            out_shape[a] = int(np.floor(x.shape[a] * np.float64(np.float32(s))))
            scale[a] = float(np.float32(s))
    else:
        if policy != "stretch":
            ratios = [sz / x.shape[a] for a, sz in zip(axes, sizes)]
            r = min(ratios) if policy == "not_larger" else max(ratios)
            sizes = [int(np.floor(r * x.shape[a] + 0.5)) for a in axes]
        for a, sz in zip(axes, sizes):
            out_shape[a] = sz
            scale[a] = sz / x.shape[a]
    y = x.astype(np.float64)
    outside = np.zeros(out_shape, dtype=bool)
    for k, a in enumerate(axes):
        start = end = 0.0
        if ctm == "tf_crop_and_resize":
            start, end = float(roi[k]), float(roi[k + len(axes)])
        coords = _coordinate(ctm, np.arange(out_shape[a]), x.shape[a], out_shape[a], scale[a], start, end)
        w = _axis_weights(mode, coords, x.shape[a], nearest_mode, cubic_coeff_a, exclude_outside)
        y = np.moveaxis(np.tensordot(w, np.moveaxis(y, a, 0), axes=1), 0, a)
        if ctm == "tf_crop_and_resize":
            off = (coords < 0) | (coords > x.shape[a] - 1)
            shape = [1] * rank
            shape[a] = out_shape[a]
            outside |= off.reshape(shape)
    y = np.where(outside, extrapolation_value, y)
    return y.astype(np.float32)


@model("resize_table")
def resize_table(p: Params) -> Case:
    """Resize in every mode, coordinate transformation and rounding, by scales
    and by sizes (with axes and the aspect-ratio policies), up and down, with
    float64 references. Scales keep source coordinates clear of rounding ties,
    where f32 and f64 coordinates could pick different neighbours. Params:
    seed; policies (True): include the aspect-ratio policies, whose
    coordinates use each axis's own out / in (the host uses the common
    ratio)."""
    rng = p.rng
    policies = p.get("policies", True)
    nodes, inputs, outputs, inits, feeds, refs = [], [], [], [], {}, {}
    specs = []
    ctms = ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_crop_and_resize",
            "half_pixel_symmetric"]
    for mode in ("nearest", "linear", "cubic"):
        for ctm in ctms:
            for scales in ([1, 1, 1.7, 2.35], [1, 1, 0.62, 0.65]):
                specs.append(dict(mode=mode, ctm=ctm, scales=scales))
    for nm in ("round_prefer_floor", "round_prefer_ceil", "floor", "ceil"):
        specs.append(dict(mode="nearest", ctm="asymmetric", nearest_mode=nm, scales=[1, 1, 1.7, 0.65]))
    specs += [
        dict(mode="cubic", ctm="half_pixel", scales=[1, 1, 2.0, 1.5], exclude_outside=1),
        dict(mode="cubic", ctm="asymmetric", scales=[1, 1, 0.5, 1.3], cubic_coeff_a=-0.5, exclude_outside=1),
        dict(mode="linear", ctm="half_pixel", sizes=[9, 4], axes=[-2, -1]),
        dict(mode="linear", ctm="align_corners", sizes=[2, 3, 9, 4]),
        dict(mode="linear", ctm="tf_crop_and_resize", scales=[2.0, 1.5], axes=[3, 2], extrapolation_value=-3.0,
             roi=[0.2, -0.1, 1.3, 0.9]),
    ]
    if policies:
        specs += [dict(mode="nearest", ctm="half_pixel", sizes=[9, 12], axes=[2, 3], policy="not_larger"),
                  dict(mode="cubic", ctm="half_pixel", sizes=[3, 12], axes=[2, 3], policy="not_smaller")]
    for k, s in enumerate(specs):
        x = rng.standard_normal((2, 3, 5, 7)).astype(np.float32)
        name = f"x{k}"
        feeds[name] = x
        inputs.append(tensor_info(name, "float32", list(x.shape)))
        attrs = dict(mode=s["mode"], coordinate_transformation_mode=s["ctm"])
        for key in ("nearest_mode", "cubic_coeff_a", "exclude_outside", "extrapolation_value", "axes"):
            if key in s:
                attrs[key] = s[key]
        if "policy" in s:
            attrs["keep_aspect_ratio_policy"] = s["policy"]
        n_axes = len(s.get("axes") or range(4))
        roi = s.get("roi")
        if s["ctm"] == "tf_crop_and_resize" and roi is None:
            # The whole of N and C, a random box of H and W.
            starts, ends = rng.uniform(-0.2, 0.4, 2), rng.uniform(0.6, 1.2, 2)
            roi = [0.0, 0.0, starts[0], starts[1], 1.0, 1.0, ends[0], ends[1]]
        node_inputs = [name, "", "", ""]
        if roi is not None:
            inits.append(numpy_helper.from_array(np.array(roi, dtype=np.float32), f"roi{k}"))
            node_inputs[1] = f"roi{k}"
        if "scales" in s:
            inits.append(numpy_helper.from_array(np.array(s["scales"], dtype=np.float32), f"scales{k}"))
            node_inputs[2] = f"scales{k}"
            node_inputs = node_inputs[:3]
        else:
            inits.append(numpy_helper.from_array(np.array(s["sizes"], dtype=np.int64), f"sizes{k}"))
            node_inputs[3] = f"sizes{k}"
        ref = resize_reference(x, mode=s["mode"], ctm=s["ctm"],
                               nearest_mode=s.get("nearest_mode", "round_prefer_floor"),
                               cubic_coeff_a=s.get("cubic_coeff_a", -0.75),
                               exclude_outside=s.get("exclude_outside", 0),
                               extrapolation_value=s.get("extrapolation_value", 0.0), scales=s.get("scales"),
                               sizes=s.get("sizes"), roi=roi, axes=s.get("axes"), policy=s.get("policy", "stretch"))
        nodes.append(helper.make_node("Resize", node_inputs, [f"y{k}"], name=f"n{k}", **attrs))
        outputs.append(tensor_info(f"y{k}", "float32", list(ref.shape)))
        refs[f"y{k}"] = ref
    graph = helper.make_graph(nodes, "resize_table", inputs, outputs, initializer=inits)
    return Case(make_model(graph, {"": 19}), feeds, refs)


# ---------------------------------------------------------------- GridSample


def _unnormalize(g, size, align):
    return (g + 1) / 2 * (size - 1) if align else ((g + 1) * size - 1) / 2


def _reflect(c, size, align):
    lo, hi = (0.0, size - 1.0) if align else (-0.5, size - 0.5)
    span = hi - lo
    t = np.fmod(c - lo, 2 * span)
    if t < 0:
        t += 2 * span
    r = lo + t if t <= span else (span - t) + hi
    return min(max(r, 0.0), size - 1.0)


def _pad_coordinate(c, size, padding, align):
    if padding == "border":
        return min(max(c, 0.0), size - 1.0)
    if padding == "reflection":
        return 0.0 if size < 2 else _reflect(c, size, align)
    return c


def _tap(plane, idx, padding, align):
    """plane[idx] with idx mapped by the padding mode, or 0 outside (zeros)."""
    mapped = []
    for i, size in zip(idx, plane.shape):
        if padding == "zeros":
            if not 0 <= i < size:
                return 0.0
        elif padding == "border":
            i = min(max(i, 0), size - 1)
        else:
            i = 0 if size == 1 else int(np.floor(_reflect(float(i), size, align) + 0.5))
        mapped.append(i)
    return plane[tuple(mapped)]


def _cubic(t, a=-0.75):
    t = abs(t)
    if t <= 1:
        return (a + 2) * t ** 3 - (a + 3) * t ** 2 + 1
    if t < 2:
        return a * t ** 3 - 5 * a * t ** 2 + 8 * a * t - 4 * a
    return 0.0


def grid_sample_reference(x, grid, mode, padding, align):
    x = x.astype(np.float64)
    n_count, channels = x.shape[:2]
    spatial = x.shape[2:]
    r = len(spatial)
    out = np.zeros((n_count, channels) + grid.shape[1:-1])
    for n in range(n_count):
        for pos in np.ndindex(*grid.shape[1:-1]):
            g = grid[(n,) + pos].astype(np.float64)[::-1]  # z, y, x order
            # Cubic sampling pads its taps, not the point.
            c = [_unnormalize(g[i], spatial[i], align) for i in range(r)]
            if mode != "cubic":
                c = [_pad_coordinate(c[i], spatial[i], padding, align) for i in range(r)]
            for ch in range(channels):
                plane = x[n, ch]
                if mode == "nearest":
                    v = _tap(plane, [int(np.rint(ci)) for ci in c], padding, align)
                elif mode == "linear":
                    base = [int(np.floor(ci)) for ci in c]
                    v = 0.0
                    for corner in np.ndindex(*([2] * r)):
                        w = 1.0
                        for i in range(r):
                            d = c[i] - base[i]
                            w *= d if corner[i] else 1 - d
                        v += w * _tap(plane, [base[i] + corner[i] for i in range(r)], padding, align)
                else:
                    base = [int(np.floor(ci)) for ci in c]
                    v = 0.0
                    for i in range(-1, 3):
                        for j in range(-1, 3):
                            w = _cubic(c[0] - (base[0] + i)) * _cubic(c[1] - (base[1] + j))
                            v += w * _tap(plane, [base[0] + i, base[1] + j], padding, align)
                out[(n, ch) + pos] = v
    return out.astype(np.float32)


@model("grid_sample_table")
def grid_sample_table(p: Params) -> Case:
    """GridSample in every mode and padding, with and without align_corners,
    2-D (and, at opset 20, 3-D without cubic), with float64 references; grid
    values reach past [-1, 1]. Params: seed, opset (20)."""
    rng = p.rng
    opset = p.get("opset", 20)
    nodes, inputs, outputs, feeds, refs = [], [], [], {}, {}
    specs = [(2, m, pad, al) for m in ("linear", "nearest", "cubic") for pad in ("zeros", "border", "reflection")
             for al in (0, 1)]
    if opset >= 20:
        specs += [(3, m, pad, al) for m in ("linear", "nearest") for pad in ("zeros", "border", "reflection")
                  for al in (0, 1)]
    for k, (dims, mode, padding, align) in enumerate(specs):
        x_shape = (2, 2, 4, 5) if dims == 2 else (1, 2, 3, 4, 5)
        g_shape = (x_shape[0], 3, 4, 2) if dims == 2 else (1, 2, 3, 2, 3)
        x = rng.standard_normal(x_shape).astype(np.float32)
        grid = rng.uniform(-1.3, 1.3, g_shape).astype(np.float32)
        for name, value in ((f"x{k}", x), (f"g{k}", grid)):
            feeds[name] = value
            inputs.append(tensor_info(name, "float32", list(value.shape)))
        spelled = {"linear": "linear" if opset >= 20 else "bilinear", "nearest": "nearest",
                   "cubic": "cubic" if opset >= 20 else "bicubic"}[mode]
        nodes.append(helper.make_node("GridSample", [f"x{k}", f"g{k}"], [f"y{k}"], name=f"n{k}", mode=spelled,
                                      padding_mode=padding, align_corners=align))
        ref = grid_sample_reference(x, grid, mode, padding, align)
        outputs.append(tensor_info(f"y{k}", "float32", list(ref.shape)))
        refs[f"y{k}"] = ref
    graph = helper.make_graph(nodes, "grid_sample_table", inputs, outputs)
    return Case(make_model(graph, {"": opset}), feeds, refs)


# ---------------------------------------------------------------- AffineGrid


def affine_grid_reference(theta, size, align):
    spatial = size[2:]

    def base(s):
        if align:
            return np.linspace(-1, 1, s) if s > 1 else np.zeros(1)
        return (2 * np.arange(s) + 1) / s - 1

    axes = [base(s) for s in spatial]
    mesh = np.meshgrid(*axes, indexing="ij")  # (d,) h, w
    coords = [m.reshape(-1) for m in mesh][::-1]  # x, y(, z)
    points = np.stack(coords + [np.ones_like(coords[0])], axis=0)  # [r + 1, P]
    out = np.einsum("nij,jp->npi", theta.astype(np.float64), points)
    return out.reshape((size[0],) + tuple(spatial) + (len(spatial),)).astype(np.float32)


@model("affine_grid_table")
def affine_grid_table(p: Params) -> Case:
    """AffineGrid for 2-D and 3-D grids, with and without align_corners, with
    float64 references. Params: seed."""
    rng = p.rng
    nodes, inputs, outputs, inits, feeds, refs = [], [], [], [], {}, {}
    # A single row with align_corners is left out: the host places it at -1,
    # where the kernel (like PyTorch) centres it at 0 (tests/ep_cpu).
    specs = [([2, 3, 5, 7], 0), ([2, 3, 5, 7], 1), ([1, 1, 1, 4], 0), ([2, 2, 3, 4, 5], 0), ([2, 2, 3, 4, 5], 1)]
    for k, (size, align) in enumerate(specs):
        r = len(size) - 2
        theta = rng.standard_normal((size[0], r, r + 1)).astype(np.float32)
        feeds[f"t{k}"] = theta
        inputs.append(tensor_info(f"t{k}", "float32", list(theta.shape)))
        inits.append(numpy_helper.from_array(np.array(size, dtype=np.int64), f"s{k}"))
        nodes.append(helper.make_node("AffineGrid", [f"t{k}", f"s{k}"], [f"y{k}"], name=f"n{k}",
                                      align_corners=align))
        ref = affine_grid_reference(theta, size, align)
        outputs.append(tensor_info(f"y{k}", "float32", list(ref.shape)))
        refs[f"y{k}"] = ref
    graph = helper.make_graph(nodes, "affine_grid_table", inputs, outputs, initializer=inits)
    return Case(make_model(graph, {"": 20}), feeds, refs)
