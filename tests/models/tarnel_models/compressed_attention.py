"""CompressedSparseAttention ("pkg.vorq") with reference outputs computed here
in float32 numpy by the same arithmetic, step for step: BF16 rounding, RMS
normalisation, the compressed rotary embedding, FP8 E4M3FN and FP4 E2M1
blocks with E8M0 scales, the Hadamard transform, the softmax pooling of the
compressor carries, top-k selection and the sink attention. Sums whose order
matters are sequential (np.cumsum), never pairwise (np.sum).

The host has no kernel for this operator: the tests run the node on the
kernel directly and compare with the outputs written here."""

import math

import numpy as np
from onnx import helper

from .core import Case, Params, make_model, model, tensor_info

F = np.float32
NEG_INF = F(-np.inf)
D, RD, ID = 512, 64, 128
E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6], dtype=F)


def bf16(x):
    """Round to BF16 (nearest, ties to even; NaN kept quiet) and widen."""
    shape = np.shape(x)
    x = np.array(x, dtype=F, ndmin=1)
    u = x.view(np.uint32)
    U = np.uint32
    nan = (u & U(0x7FFFFFFF)) > U(0x7F800000)
    with np.errstate(over="ignore"):
        r = (u + U(0x7FFF) + ((u >> U(16)) & U(1))) >> U(16)
    r = np.where(nan, (u >> U(16)) | U(0x40), r).astype(U)
    return (r << U(16)).view(F).reshape(shape)


def seq_sum(x):
    """Sequential float32 sum along the last axis."""
    x = np.asarray(x, dtype=F)
    if x.shape[-1] == 0:
        return np.zeros(x.shape[:-1], dtype=F)
    return np.cumsum(x, axis=-1, dtype=F)[..., -1]


def ceil_log2(v):
    return int(np.ceil(np.log2(F(v))))


def rope(tail, position):
    tail = np.array(tail, dtype=F)
    n = tail.size
    pos = F(position)
    for i in range(n // 2):
        base = np.power(F(160000.0), F(-F(2 * i) / F(n)))
        ramp = np.clip((F(i) - F(15)) / F(10), F(0), F(1))
        freq = F(F(base * F(0.0625)) * ramp) + F(F(F(1) - ramp) * base)
        angle = F(freq * pos)
        c, s = np.cos(angle), np.sin(angle)
        x, y = tail[2 * i], tail[2 * i + 1]
        tail[2 * i] = bf16(F(c * x) - F(s * y))
        tail[2 * i + 1] = bf16(F(c * y) + F(s * x))
    return tail


def fp8_value(code):
    e, m = (code >> 3) & 15, code & 7
    v = m * 2.0 ** -9 if e == 0 else (1 + m / 8) * 2.0 ** (e - 7)
    return -v if code & 0x80 else v


def fp8_encode(x):
    """Scale byte and codes of one block of 64 finite values."""
    amax = max(F(1e-4), F(np.max(np.abs(x))))
    e = ceil_log2(F(amax / F(448)))
    assert 1 <= e + 127 <= 254
    scale = F(2.0 ** e)
    codes = []
    for xi in x:
        v = np.clip(F(xi / scale), F(-448), F(448))
        sign = 0x80 if np.signbit(v) else 0
        a = abs(v)
        if a == 0:
            code = sign
        elif a >= 448:
            code = sign | 0x7E
        elif a < 2.0 ** -6:
            m = min(np.rint(F(a * F(512))), 255)
            code = sign if m == 0 else (sign | int(m) if m <= 7 else sign | 0x08)
        else:
            k = int(np.floor(np.log2(F(a))))
            q = np.rint(F(a / F(2.0 ** (k - 3))))
            exponent, mantissa = k + 7, 0
            if q == 16:
                exponent += 1
            else:
                mantissa = int(q) - 8
            code = sign | min(exponent * 8 | mantissa, 0x7E)
        codes.append(code)
    return e + 127, codes


def e2m1_code(v):
    mags = [0, 0.5, 1, 1.5, 2, 3, 4, 6]
    a = abs(float(v))
    best, err = 0, a
    for i, m in enumerate(mags):
        d = abs(a - m)
        if d < err or (d == err and i % 2 == 0 and best % 2 == 1):
            best, err = i, d
    if best == 0:
        return 0
    return best | (8 if v < 0 else 0)


def fp4_roundtrip(x):
    """The values read back and the stored bytes of blocks of 32."""
    x = np.array(x, dtype=F)
    out = []
    for k in range(x.size // 32):
        blk = x[32 * k:32 * k + 32]
        amax = max(F(6 * 2.0 ** -126), F(np.max(np.abs(blk))))
        e = ceil_log2(F(amax / F(6)))
        scale = F(2.0 ** e)
        codes = [e2m1_code(np.clip(F(v / scale), F(-6), F(6))) for v in blk]
        packed = [codes[2 * j] | (codes[2 * j + 1] << 4) for j in range(16)]
        blk[:] = [F(E2M1[c] * scale) for c in codes]
        out += [e + 127] + packed
    return x, out


def hadamard(v):
    v = np.array(v, dtype=F)
    n, h = v.size, 1
    while h < n:
        for s in range(0, n, 2 * h):
            a, b = v[s:s + h].copy(), v[s + h:s + 2 * h].copy()
            v[s:s + h], v[s + h:s + 2 * h] = a + b, a - b
        h *= 2
    return bf16(v * F(F(1) / np.sqrt(F(n))))


def rms_norm(pooled, norm):
    x = bf16(pooled)
    total = seq_sum(x * x)
    assert np.isfinite(np.cumsum(x * x, dtype=F)).all()
    inv = F(F(1) / np.sqrt(F(total / F(x.size)) + F(1e-6)))
    return bf16((x * inv) * norm)


def attention_record(pooled, norm, position, fmt):
    x = rms_norm(pooled, norm)
    x[D - RD:] = rope(x[D - RD:], position)
    packed = []
    for k in range((D - RD) // 64):
        scale, codes = fp8_encode(x[64 * k:64 * k + 64])
        x[64 * k:64 * k + 64] = [F(fp8_value(c) * 2.0 ** (scale - 127)) for c in codes]
        packed += [scale] + codes
    for v in x[D - RD:]:
        bits = int(np.array(v, dtype=F).view(np.uint32)) >> 16
        packed += [bits & 0xFF, bits >> 8]
    return x, (packed if fmt == "fp8_e4m3_block64" else None)


def index_key(pooled, norm, position):
    x = rms_norm(pooled, norm)
    x[ID - RD:] = rope(x[ID - RD:], position)
    return fp4_roundtrip(hadamard(x))


def pool(scores, values):
    """Softmax pooling per column over the rows (skipping -inf rows)."""
    m = np.full(scores.shape[1], NEG_INF, dtype=F)
    for r in range(scores.shape[0]):
        m = np.where(scores[r] > m, scores[r], m)
    assert np.isfinite(m).all()
    num = np.zeros(scores.shape[1], dtype=F)
    den = np.zeros(scores.shape[1], dtype=F)
    for r in range(scores.shape[0]):
        live = scores[r] != NEG_INF
        w = np.exp(np.where(live, scores[r] - m, F(0)).astype(F))
        num = np.where(live, num + values[r] * w, num).astype(F)
        den = np.where(live, den + w, den).astype(F)
    return (num / den).astype(F)


def empty_carry(b, rows, width):
    c = np.zeros((b, rows, 2, width), dtype=F)
    c[:, :, 1, :] = NEG_INF
    return c


def compress4(carry, kv, gate, ape, start, finalize):
    """The ratio-4 stream over S new positions; the records per batch row."""
    b_count, s_count, w = kv.shape
    half = w // 2
    records = [[] for _ in range(b_count)]
    for b in range(b_count):
        for t in range(s_count):
            p = start + t
            carry[b, 4 + p % 4, 0] = kv[b, t]
            carry[b, 4 + p % 4, 1] = gate[b, t] + ape[p % 4]
            if p % 4 != 3:
                continue
            scores = np.concatenate([carry[b, :4, 1, :half], carry[b, 4:, 1, half:]])
            values = np.concatenate([carry[b, :4, 0, :half], carry[b, 4:, 0, half:]])
            records[b].append(finalize(pool(scores, values), p - 3))
            carry[b, :4] = carry[b, 4:]
            carry[b, 4:] = empty_carry(1, 4, w)[0]
    return records


def transform_index_query(q, position):
    x = bf16(q)
    x[ID - 64:] = rope(x[ID - 64:], position)
    return fp4_roundtrip(hadamard(x))[0]


def select(iq, iw, keys, start, k):
    """[B, S, k] record numbers, best first, -1 padded."""
    b_count, s_count, ih, _ = iq.shape
    scale = F(F(F(1) / np.sqrt(F(ID))) / np.sqrt(F(ih)))
    out = np.full((b_count, s_count, k), -1, dtype=np.int32)
    for b in range(b_count):
        for s in range(s_count):
            p = start + s
            qs = np.stack([transform_index_query(iq[b, s, l], p) for l in range(ih)])
            visible = min(keys.shape[1], (p + 1) // 4)
            scores = []
            for key in range(visible):
                dots = seq_sum(qs * keys[b, key])
                score = F(0)
                for l in range(ih):
                    relu = dots[l] if dots[l] > 0 else F(0)
                    score = F(score + F(F(relu * iw[b, s, l]) * scale))
                scores.append(score)
            order = sorted(range(visible), key=lambda r: (-float(scores[r]), r))[:k]
            out[b, s, :len(order)] = order
    return out


def attend(q, current, c0, records, start, window, sink, candidates):
    """Y [B, S, H, D]: dense window plus the compressed candidates of each
    token (candidates(b, s, p) lists record numbers in slot order)."""
    b_count, s_count, heads, _ = q.shape
    scale = F(F(1) / np.sqrt(F(D)))
    y = np.zeros(q.shape, dtype=F)
    for b in range(b_count):
        for s in range(s_count):
            p = start + s
            lo = max(c0, p + 1 - 128, 0)
            rows = [current[b, pos - c0] for pos in range(lo, lo + window) if pos <= p and pos - c0 < current.shape[1]]
            rows += [records[b][r] for r in candidates(b, s, p)]
            if not rows:
                continue
            rows = np.stack(rows).astype(F)
            for h in range(heads):
                scores = (seq_sum(q[b, s, h] * rows) * scale).astype(F)
                m = F(np.max(scores))
                e = np.exp((scores - m).astype(F)).astype(F)
                den = F(np.exp(F(sink[h] - m)) + seq_sum(e))
                for r in range(rows.shape[0]):
                    w = F(np.exp(F(scores[r] - m)) / den)
                    y[b, s, h] = (rows[r] * w + y[b, s, h]).astype(F)
    return y


def _normal(rng, shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(F)


class _Stream:
    """The operator's state between calls, kept by the reference."""

    def __init__(self, b, ratio, fmt):
        self.ratio, self.fmt = ratio, fmt
        self.records = [[] for _ in range(b)]   # logical attention records
        self.packed = [[] for _ in range(b)]    # stored bytes (or f32 values)
        self.keys = [[] for _ in range(b)]      # logical index keys
        self.key_bytes = [[] for _ in range(b)]
        self.carry = empty_carry(b, 8 if ratio == 4 else 128, 2 * D if ratio == 4 else D)
        self.index_carry = empty_carry(b, 8, 2 * ID)

    def cache_tensor(self, b, count):
        if self.fmt == "f32":
            return np.array([r for row in self.records for r in row[:count]], dtype=F).reshape(b, count, D)
        width = 583
        return np.array([x for row in self.packed for r in row[:count] for x in r], dtype=np.uint8).reshape(
            b, count, width)


def _names(ratio):
    base = ["query", "current_kv", "compressor_kv", "compressor_gate", "compressor_ape", "compressor_norm",
            "past_compressed_kv", "past_compression_carry", "seqlens_k", "total_sequence_length", "head_sink"]
    if ratio == 4:
        base += ["index_query", "index_weight", "index_compressor_kv", "index_compressor_gate",
                 "index_compressor_ape", "index_compressor_norm", "past_index_key", "past_index_carry"]
    return base


def _call(p, st, rng, weights, start, s_count, k_rows, topk):
    """The feeds and reference outputs of one call of S new tokens."""
    b, heads, ih = p["batch"], p["heads"], p["index_heads"]
    ratio, fmt = st.ratio, st.fmt
    total = start + s_count
    n_past, n_total = start // ratio, total // ratio
    w = 2 * D if ratio == 4 else D
    feeds = {
        "query": _normal(rng, (b, s_count, heads, D)),
        "current_kv": _normal(rng, (b, k_rows, D)),
        "compressor_kv": _normal(rng, (b, s_count, w)),
        "compressor_gate": _normal(rng, (b, s_count, w)),
        "compressor_ape": weights["ape"],
        "compressor_norm": weights["norm"],
        "past_compressed_kv": st.cache_tensor(b, n_past),
        "past_compression_carry": st.carry.copy(),
        "seqlens_k": np.full(b, total - 1, dtype=np.int32),
        "total_sequence_length": np.array(total, dtype=np.int64),
        "head_sink": weights["sink"],
    }
    if start == 0:
        # A first call must ignore what the carries hold, NaN included.
        feeds["past_compression_carry"][:] = np.nan
    if ratio == 4:
        feeds.update({
            "index_query": _normal(rng, (b, s_count, ih, ID)),
            "index_weight": _normal(rng, (b, s_count, ih)),
            "index_compressor_kv": _normal(rng, (b, s_count, 2 * ID)),
            "index_compressor_gate": _normal(rng, (b, s_count, 2 * ID)),
            "index_compressor_ape": weights["index_ape"],
            "index_compressor_norm": weights["index_norm"],
            "past_index_key": np.array([x for row in st.key_bytes for r in row[:n_past] for x in r],
                                       dtype=np.uint8).reshape(b, n_past, 68),
            "past_index_carry": st.index_carry.copy(),
        })
    if start == 0:
        st.carry = empty_carry(*st.carry.shape[:2], st.carry.shape[3])
        st.index_carry = empty_carry(b, 8, 2 * ID)
    if ratio == 4:
        fin = lambda pooled, pos: attention_record(pooled, weights["norm"], pos, fmt)  # noqa: E731
        recs = compress4(st.carry, feeds["compressor_kv"], feeds["compressor_gate"], weights["ape"], start, fin)
        keys = compress4(st.index_carry, feeds["index_compressor_kv"], feeds["index_compressor_gate"],
                         weights["index_ape"], start, lambda pooled, pos: index_key(pooled, weights["index_norm"], pos))
        for bb in range(b):
            st.records[bb] += [r[0] for r in recs[bb]]
            st.packed[bb] += [r[1] for r in recs[bb]]
            st.keys[bb] += [k[0] for k in keys[bb]]
            st.key_bytes[bb] += [k[1] for k in keys[bb]]
    else:
        for bb in range(b):
            for t in range(s_count):
                pos = start + t
                st.carry[bb, pos % 128, 0] = feeds["compressor_kv"][bb, t]
                st.carry[bb, pos % 128, 1] = feeds["compressor_gate"][bb, t] + weights["ape"][pos % 128]
                if (pos + 1) % 128 == 0:
                    rec = attention_record(pool(st.carry[bb, :, 1], st.carry[bb, :, 0]), weights["norm"], pos - 127, fmt)
                    st.records[bb].append(rec[0])
                    st.packed[bb].append(rec[1])
                    st.carry[bb] = empty_carry(1, 128, D)[0]
    window = min(k_rows, 128) if total == s_count else 128
    c0 = total - k_rows
    outputs = {}
    if ratio == 4:
        k = min(topk, n_total)
        keys = np.array([kk for row in st.keys for kk in row[:n_total]], dtype=F).reshape(b, n_total, ID)
        sel = select(feeds["index_query"], feeds["index_weight"], keys, start, k)
        y = attend(feeds["query"], feeds["current_kv"], c0, st.records, start, window, weights["sink"],
                   lambda bb, s, pos: [r for r in sel[bb, s] if r >= 0])
        outputs = {"Y": y, "present_compressed_kv": st.cache_tensor(b, n_total),
                   "present_compression_carry": st.carry.copy(),
                   "present_index_key": np.array([x for row in st.key_bytes for r in row[:n_total] for x in r],
                                                 dtype=np.uint8).reshape(b, n_total, 68),
                   "present_index_carry": st.index_carry.copy(),
                   "selected_indices": np.repeat(sel[:, None], ih, axis=1)}
    else:
        y = attend(feeds["query"], feeds["current_kv"], c0, st.records, start, window, weights["sink"],
                   lambda bb, s, pos: range(min(n_total, (pos + 1) // 128)))
        outputs = {"Y": y, "present_compressed_kv": st.cache_tensor(b, n_total),
                   "present_compression_carry": st.carry.copy()}
    return feeds, outputs


@model("csa_reference")
def csa_reference(p: Params) -> Case:
    """One CompressedSparseAttention node and a sequence of calls, each a data
    set whose past inputs are the previous call's present outputs, with
    reference outputs. Params: ratio 4 (or 128), format fp8_e4m3_block64
    (ratio 128 also f32), batch 2, heads 2, index_heads 2, topk 3, calls, a
    list of [new tokens, current_kv rows] (default [[10, 10], [3, 13]]),
    seed 0."""
    ratio = p.get("ratio", 4)
    fmt = p.get("format", "fp8_e4m3_block64")
    params = {"batch": p.get("batch", 2), "heads": p.get("heads", 2), "index_heads": p.get("index_heads", 2)}
    topk = p.get("topk", 3)
    calls = p.get("calls", [[10, 10], [3, 13]])
    rng = p.rng
    b, heads = params["batch"], params["heads"]
    w = 2 * D if ratio == 4 else D
    weights = {"ape": _normal(rng, (ratio, w), 0.5), "norm": (1 + _normal(rng, (D,), 0.1)).astype(F),
               "sink": _normal(rng, (heads,)),
               "index_ape": _normal(rng, (4, 2 * ID), 0.5), "index_norm": (1 + _normal(rng, (ID,), 0.1)).astype(F)}
    st = _Stream(b, ratio, fmt)
    sets, start = [], 0
    for s_count, k_rows in calls:
        sets.append(_call(params, st, rng, weights, start, s_count, k_rows, topk))
        start += s_count

    names = _names(ratio)
    outs = ["Y", "present_compressed_kv", "present_compression_carry"]
    attrs = {"num_heads": heads, "head_dim": D, "qk_rope_head_dim": RD, "compression_ratio": ratio,
             "cache_format": fmt}
    if ratio == 4:
        outs += ["present_index_key", "present_index_carry", "selected_indices"]
        attrs.update({"index_num_heads": params["index_heads"], "index_head_dim": ID, "index_topk": topk})
    node = helper.make_node("CompressedSparseAttention", names, outs, name="csa", domain="pkg.vorq", **attrs)
    feeds0, outs0 = sets[0]
    graph = helper.make_graph(
        [node], "csa_reference",
        [tensor_info(n, feeds0[n].dtype, None) for n in names],
        [tensor_info(n, outs0[n].dtype, None) for n in outs])
    m = make_model(graph, {"": 21, "pkg.vorq": 1})
    return Case(m, feeds0, outs0, [(f, o) for f, o in sets[1:]])
