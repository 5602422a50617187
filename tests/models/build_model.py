#!/usr/bin/python3
"""Builds one test model and its reference data.

    build_model.py NAME --out DIR [key=value ...]
    build_model.py --list
    build_model.py --serve

Writes DIR/model.onnx and DIR/test_data_set_N/input_K.pb, output_K.pb (named
ONNX TensorProto files, the ONNX backend test layout) with an .npy twin of each
tensor numpy can represent. Values are Python literals ("[2, 3]", "'x'", "7");
a value that is not a literal is taken as text (dtype=float16).

--serve builds one model per request read from stdin, so that a test process
starts Python and imports numpy and onnx once: a request is one line holding
the JSON list of the arguments above; the reply is the line "STATUS LENGTH"
followed by LENGTH bytes of the build's output.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from tarnel_models.core import main, serve  # noqa: E402

if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        sys.exit(serve(__doc__))
    sys.exit(main(sys.argv[1:], __doc__))
