"""Tensors in every encoding a TensorProto allows, for the file readers."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .core import Case, Params, make_model, model


def _typed(dtype: int, dims, field: str, values) -> TensorProto:
    t = TensorProto()
    t.data_type = dtype
    t.dims.extend(dims)
    getattr(t, field).extend(values)
    return t


def _raw(dtype: int, dims, data: bytes) -> TensorProto:
    t = TensorProto()
    t.data_type = dtype
    t.dims.extend(dims)
    t.raw_data = data
    return t


def _f16_bits(values):
    return np.array(values, dtype=np.float16).view(np.uint16).tolist()


def _bf16_bits(values):
    # The values are exact in bfloat16, so dropping the low half is exact.
    return (np.array(values, dtype=np.float32).view(np.uint32) >> 16).astype(np.uint16).tolist()


# (name, ONNX type, dims, typed field, typed values, raw twin: ndarray or bytes)
CASES = [
    ("f32", TensorProto.FLOAT, [2, 3], "float_data", [0.5, -1.0, 2.25, 1e-8, -3e7, 0.0],
     np.array([0.5, -1.0, 2.25, 1e-8, -3e7, 0.0], np.float32).reshape(2, 3)),
    ("f64", TensorProto.DOUBLE, [3], "double_data", [1.0 / 3, -2.5, 1e300],
     np.array([1.0 / 3, -2.5, 1e300], np.float64)),
    ("f16", TensorProto.FLOAT16, [2, 2], "int32_data", _f16_bits([1.0, -0.5, 65504.0, 6e-8]),
     np.array([1.0, -0.5, 65504.0, 6e-8], np.float16).reshape(2, 2)),
    ("bf16", TensorProto.BFLOAT16, [3], "int32_data", _bf16_bits([1.5, -2.0, 0.25]),
     np.array(_bf16_bits([1.5, -2.0, 0.25]), np.uint16).tobytes()),
    ("i8", TensorProto.INT8, [4], "int32_data", [-128, -1, 0, 127],
     np.array([-128, -1, 0, 127], np.int8)),
    ("u8", TensorProto.UINT8, [3], "int32_data", [0, 200, 255], np.array([0, 200, 255], np.uint8)),
    ("i16", TensorProto.INT16, [2], "int32_data", [-32768, 32767], np.array([-32768, 32767], np.int16)),
    ("u16", TensorProto.UINT16, [2], "int32_data", [0, 65535], np.array([0, 65535], np.uint16)),
    ("i32", TensorProto.INT32, [2, 2], "int32_data", [-2**31, -1, 0, 2**31 - 1],
     np.array([-2**31, -1, 0, 2**31 - 1], np.int32).reshape(2, 2)),
    ("i64", TensorProto.INT64, [3], "int64_data", [-2**63, 0, 2**63 - 1],
     np.array([-2**63, 0, 2**63 - 1], np.int64)),
    ("u32", TensorProto.UINT32, [2], "uint64_data", [0, 2**32 - 1], np.array([0, 2**32 - 1], np.uint32)),
    ("u64", TensorProto.UINT64, [2], "uint64_data", [0, 2**64 - 1], np.array([0, 2**64 - 1], np.uint64)),
    ("bool", TensorProto.BOOL, [3], "int32_data", [1, 0, 1], np.array([True, False, True])),
    ("c64", TensorProto.COMPLEX64, [2], "float_data", [1.0, 2.0, 3.0, -4.0],
     np.array([1 + 2j, 3 - 4j], np.complex64)),
    ("str", TensorProto.STRING, [2, 2], "string_data", [b"", b"a", b"hello", "\u00fc\u20ac".encode()],
     np.array(["", "a", "hello", "\u00fc\u20ac"], dtype=object).reshape(2, 2)),
    # Packed sub-byte types: one int32 per byte of packed storage, low nibble first.
    ("u4", 21, [3], "int32_data", [0xF1, 0x07], bytes([0xF1, 0x07])),
    ("i4", 22, [5], "int32_data", [0x78, 0x0F, 0x03], bytes([0x78, 0x0F, 0x03])),
    ("f8e4m3fn", 17, [2], "int32_data", [0x38, 0xC0], bytes([0x38, 0xC0])),
    ("scalar", TensorProto.FLOAT, [], "float_data", [3.5], np.array(3.5, np.float32)),
    ("empty", TensorProto.FLOAT, [0, 3], "float_data", [], np.zeros((0, 3), np.float32)),
]


@model("tensor_encodings")
def tensor_encodings(p: Params) -> Case:
    """Identity per case: input x_<case> in the typed fields, expected y_<case> as raw data
    (an ndarray with an .npy twin where numpy has the type). Params: cases (names, default all)."""
    wanted = p.get("cases", [c[0] for c in CASES])
    inputs, outputs, nodes, graph_in, graph_out = {}, {}, [], [], []
    for name, dtype, dims, field, typed, twin in CASES:
        if name not in wanted:
            continue
        x, y = f"x_{name}", f"y_{name}"
        inputs[x] = _typed(dtype, dims, field, typed)
        outputs[y] = twin if isinstance(twin, np.ndarray) else _raw(dtype, dims, twin)
        nodes.append(helper.make_node("Identity", [x], [y], name=f"identity_{name}"))
        graph_in.append(helper.make_tensor_value_info(x, dtype, dims))
        graph_out.append(helper.make_tensor_value_info(y, dtype, dims))
    graph = helper.make_graph(nodes, "tensor_encodings", graph_in, graph_out)
    return Case(make_model(graph, {"": p.get("opset", 21)}, ir_version=p.get("ir_version", 10)), inputs, outputs)
