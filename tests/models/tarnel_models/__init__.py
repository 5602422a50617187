"""Test models built by hand with onnx.helper, plus numpy reference data.

Each builder module registers its models with @model("name"); every module of
this package is imported on start, so a new family only needs a new file.
"""

import importlib
import pkgutil

from .core import Case, Params, model, make_model, tensor_info, random_array, onnx_dtype  # noqa: F401

for _info in pkgutil.iter_modules(__path__):
    if _info.name != "core":
        importlib.import_module(f"{__name__}.{_info.name}")
