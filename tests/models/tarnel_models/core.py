"""Registry, parameters, ONNX helpers and the writer of test cases."""

import argparse
import ast
import dataclasses
import importlib
import pathlib
import sys
from typing import Callable

import numpy as np
import onnx
from onnx import helper, numpy_helper

BUILDERS: dict = {}


def model(name: str):
    """Registers a builder: a function (Params) -> Case."""
    def register(fn: Callable):
        if name in BUILDERS:
            raise ValueError(f"model {name} registered twice")
        BUILDERS[name] = fn
        return fn
    return register


class Params:
    """The key=value parameters of one build; unknown keys are an error."""

    def __init__(self, raw: dict):
        self._raw = dict(raw)
        self._used = set()

    def get(self, key: str, default=None):
        self._used.add(key)
        return self._raw.get(key, default)

    def require(self, key: str):
        if key not in self._raw:
            raise KeyError(f"parameter {key} is required")
        return self.get(key)

    def unused(self):
        return sorted(set(self._raw) - self._used)

    @property
    def rng(self) -> np.random.Generator:
        return np.random.default_rng(self.get("seed", 0))


@dataclasses.dataclass
class Case:
    model: onnx.ModelProto
    # name -> np.ndarray or onnx.TensorProto, in graph-input order
    inputs: dict
    # name -> expected value; empty when the test compares providers instead
    outputs: dict = dataclasses.field(default_factory=dict)
    # further (inputs, outputs) pairs, written as test_data_set_1, 2, ...
    more_data_sets: list = dataclasses.field(default_factory=list)


_DTYPES = {
    "float": np.float32, "float32": np.float32, "double": np.float64, "float64": np.float64,
    "float16": np.float16, "int8": np.int8, "uint8": np.uint8, "int16": np.int16,
    "uint16": np.uint16, "int32": np.int32, "uint32": np.uint32, "int64": np.int64,
    "uint64": np.uint64, "bool": np.bool_, "complex64": np.complex64,
    "complex128": np.complex128,
}


def np_dtype(name) -> np.dtype:
    if isinstance(name, str):
        if name not in _DTYPES:
            raise ValueError(f"unknown dtype {name}")
        return np.dtype(_DTYPES[name])
    return np.dtype(name)


# Bits per element of the ONNX element types, by number.
_ONNX_BITS = {1: 32, 2: 8, 3: 8, 4: 16, 5: 16, 6: 32, 7: 64, 9: 8, 10: 16, 11: 64, 12: 32,
              13: 64, 14: 64, 15: 128, 16: 16, 17: 8, 18: 8, 19: 8, 20: 8, 21: 4, 22: 4,
              23: 4, 24: 8, 25: 2, 26: 2}


def onnx_dtype(name) -> int:
    """ONNX element type number of a dtype name, numpy dtype or number."""
    if isinstance(name, int):
        return name
    if name == "bfloat16":
        return onnx.TensorProto.BFLOAT16
    dt = np_dtype(name)
    if hasattr(helper, "np_dtype_to_tensor_dtype"):
        return helper.np_dtype_to_tensor_dtype(dt)
    return onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[dt]


def tensor_info(name: str, dtype, shape=None) -> onnx.ValueInfoProto:
    """A graph input or output; shape None means unknown rank, entries may be
    ints, symbolic names (str) or None (unknown extent)."""
    return helper.make_tensor_value_info(name, onnx_dtype(dtype), shape)


def make_model(graph: onnx.GraphProto, opsets: dict = None, ir_version: int = 10) -> onnx.ModelProto:
    """A model with the given opset imports ({domain: version}); the default
    domain is "" at opset 21. Contributed domains must be listed explicitly."""
    opsets = {"": 21} if opsets is None else opsets
    m = helper.make_model(graph, producer_name="tarnel-tests",
                          opset_imports=[helper.make_opsetid(d, v) for d, v in opsets.items()])
    m.ir_version = ir_version
    return m


def random_array(rng: np.random.Generator, dtype, shape, low=None, high=None) -> np.ndarray:
    """Random values suited to the type: normal floats (or uniform in
    [low, high)), integers in [low, high) (default -10..10, 0..10 unsigned)."""
    dt = np_dtype(dtype)
    shape = tuple(shape)
    if dt == np.bool_:
        return rng.integers(0, 2, size=shape).astype(np.bool_)
    if np.issubdtype(dt, np.integer):
        lo = low if low is not None else (0 if np.issubdtype(dt, np.unsignedinteger) else -10)
        hi = high if high is not None else 10
        return rng.integers(lo, hi, size=shape).astype(dt)
    if np.issubdtype(dt, np.complexfloating):
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dt)
    if low is not None or high is not None:
        return rng.uniform(low if low is not None else 0.0, high if high is not None else 1.0,
                           size=shape).astype(dt)
    return rng.standard_normal(shape).astype(dt)


def zeros_proto(name: str, dtype, shape) -> onnx.TensorProto:
    """A tensor of any non-string element type (numpy need not know it) whose
    storage bytes are all zero, in raw_data."""
    code = onnx_dtype(dtype)
    count = int(np.prod(shape, dtype=np.int64)) if len(shape) else 1
    t = onnx.TensorProto()
    t.name = name
    t.data_type = code
    t.dims.extend(shape)
    t.raw_data = bytes((count * _ONNX_BITS[code] + 7) // 8)
    return t


def _as_proto(name: str, value) -> onnx.TensorProto:
    if isinstance(value, onnx.TensorProto):
        t = onnx.TensorProto()
        t.CopyFrom(value)
        t.name = name
        return t
    return numpy_helper.from_array(np.asarray(value), name)


def _write_tensor(path_stem: pathlib.Path, name: str, value) -> None:
    path_stem.with_suffix(".pb").write_bytes(_as_proto(name, value).SerializeToString())
    if not isinstance(value, onnx.TensorProto):
        array = np.asarray(value)
        if array.dtype == object:  # text: .npy keeps it as fixed-width unicode
            array = array.astype(str)
        np.save(path_stem.with_suffix(".npy"), array, allow_pickle=False)


def write_case(case: Case, out: pathlib.Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    (out / "model.onnx").write_bytes(case.model.SerializeToString())
    for i, (inputs, outputs) in enumerate([(case.inputs, case.outputs)] + list(case.more_data_sets)):
        d = out / f"test_data_set_{i}"
        d.mkdir(exist_ok=True)
        for k, (name, value) in enumerate(inputs.items()):
            _write_tensor(d / f"input_{k}", name, value)
        for k, (name, value) in enumerate(outputs.items()):
            _write_tensor(d / f"output_{k}", name, value)


def parse_value(text: str):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return text


def main(argv, doc) -> int:
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", nargs="?")
    parser.add_argument("params", nargs="*", metavar="key=value")
    parser.add_argument("--out", type=pathlib.Path)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_intermixed_args(argv)
    importlib.import_module("tarnel_models")
    if args.list:
        for name in sorted(BUILDERS):
            first = (BUILDERS[name].__doc__ or "").strip().splitlines()
            print(f"{name:24} {first[0] if first else ''}")
        return 0
    if not args.name or not args.out:
        parser.error("NAME and --out are required")
    if args.name not in BUILDERS:
        print(f"build_model: unknown model {args.name}; known: {', '.join(sorted(BUILDERS))}", file=sys.stderr)
        return 2
    raw = {}
    for item in args.params:
        key, sep, value = item.partition("=")
        if not sep:
            parser.error(f"parameter {item} is not key=value")
        raw[key] = parse_value(value)
    params = Params(raw)
    case = BUILDERS[args.name](params)
    unused = params.unused()
    if unused:
        print(f"build_model: {args.name} takes no parameter {', '.join(unused)}", file=sys.stderr)
        return 2
    write_case(case, args.out)
    return 0


def serve(doc) -> int:
    """Runs main once per request line of stdin (see build_model.py)."""
    import contextlib
    import io
    import json
    import traceback
    replies = sys.stdout.buffer
    for line in sys.stdin:
        if not line.strip():
            continue
        output = io.StringIO()
        with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
            try:
                status = main(json.loads(line), doc)
            except SystemExit as e:
                if isinstance(e.code, str):
                    print(e.code, file=sys.stderr)
                status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
            except Exception:  # noqa: BLE001 - reported to the caller like a failing script
                traceback.print_exc()
                status = 1
        data = output.getvalue().encode("utf-8", "replace")
        replies.write(f"{status} {len(data)}\n".encode() + data)
        replies.flush()
    return 0
