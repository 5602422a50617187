"""MatMulNBits products for the block-quantized benchmarks: the host's own
quantized product of the same size as ours (no reference outputs)."""

import numpy as np
from onnx import helper, numpy_helper

from .core import Case, Params, make_model, model, tensor_info


@model("matmul_nbits_product")
def matmul_nbits_product(p: Params) -> Case:
    """y = x @ W for x [M, K] and a constant MatMulNBits weight of K x N with
    `bits` 4 or 8 and blocks of `block` values along K, with zero points.

    Params: m 1, k 4096, n 4096, bits 4, block 32, seed 7."""
    m, k, n = p.get("m", 1), p.get("k", 4096), p.get("n", 4096)
    bits, block = p.get("bits", 4), p.get("block", 32)
    rng = np.random.default_rng(p.get("seed", 7))
    blocks = k // block
    codes = rng.integers(0, 1 << bits, size=(n, blocks, block), dtype=np.uint8)
    if bits == 4:
        packed = (codes[..., 0::2] | (codes[..., 1::2] << 4)).astype(np.uint8)
        zp = rng.integers(0, 16, size=(n, blocks), dtype=np.uint8)
        zp = (zp[:, 0::2] | (zp[:, 1::2] << 4)).astype(np.uint8)
    else:
        packed = codes
        zp = rng.integers(0, 256, size=(n, blocks), dtype=np.uint8)
    scales = (rng.uniform(0.5, 1.5, size=(n * blocks,)) / np.sqrt(k) / 4).astype(np.float32)
    inits = [numpy_helper.from_array(packed, "w"), numpy_helper.from_array(scales, "s"),
             numpy_helper.from_array(zp.reshape(-1), "z")]
    node = helper.make_node("MatMulNBits", ["x", "w", "s", "z"], ["y"], domain="com.microsoft", K=k, N=n,
                            bits=bits, block_size=block)
    graph = helper.make_graph([node], "matmul_nbits_product", [tensor_info("x", "float32", [m, k])],
                              [tensor_info("y", "float32", [m, n])], initializer=inits)
    feeds = {"x": rng.standard_normal((m, k), dtype=np.float32)}
    return Case(make_model(graph, {"": 21, "com.microsoft": 1}), feeds)
