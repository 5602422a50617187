"""Control-flow operators whose bodies hold Add nodes, between two Adds of the
main graph."""

import numpy as np
from onnx import TensorProto, helper

from .core import Case, Params, make_model, model, random_array, tensor_info


def _f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


@model("control_flow")
def control_flow(p: Params) -> Case:
    """y = Add(Scan(If(Loop(Add(x, b)))), b) over [3, n], every body adding:

    Loop: 3 iterations of v = v + b (b from the outer scope). If: cond picks
    then = v + b or else = v + v. Scan: over the rows, state s = s + row, each
    scan output s + row. Two data sets: cond true, then false. Params: n 4."""
    n = p.get("n", 4)
    shape = [3, n]
    rng = p.rng
    nodes = [helper.make_node("Add", ["x", "b"], ["v0"], name="before")]

    loop_body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"], name="keep_going"),
         helper.make_node("Add", ["v_in", "b"], ["v_out"], name="loop_add")],
        "loop_body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []), _f32("v_in", shape)],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []), _f32("v_out", shape)])
    nodes += [helper.make_node("Constant", [], ["trips"], name="trips",
                               value=helper.make_tensor("t", TensorProto.INT64, [], [3])),
              helper.make_node("Constant", [], ["go"], name="go",
                               value=helper.make_tensor("g", TensorProto.BOOL, [], [True])),
              helper.make_node("Loop", ["trips", "go", "v0"], ["v1"], name="loop", body=loop_body)]

    then_branch = helper.make_graph([helper.make_node("Add", ["v1", "b"], ["t"], name="then_add")],
                                    "then", [], [_f32("t", shape)])
    else_branch = helper.make_graph([helper.make_node("Add", ["v1", "v1"], ["e"], name="else_add")],
                                    "else", [], [_f32("e", shape)])
    nodes.append(helper.make_node("If", ["cond"], ["v2"], name="if", then_branch=then_branch,
                                  else_branch=else_branch))

    scan_body = helper.make_graph(
        [helper.make_node("Add", ["s_in", "row"], ["s_out"], name="state_add"),
         helper.make_node("Add", ["s_out", "row"], ["out_row"], name="output_add")],
        "scan_body", [_f32("s_in", [n]), _f32("row", [n])], [_f32("s_out", [n]), _f32("out_row", [n])])
    nodes += [helper.make_node("Constant", [], ["s0"], name="s0",
                               value=helper.make_tensor("z", TensorProto.FLOAT, [n], [0.0] * n)),
              helper.make_node("Scan", ["s0", "v2"], ["s_final", "v3"], name="scan", body=scan_body,
                               num_scan_inputs=1),
              helper.make_node("Add", ["v3", "b"], ["y"], name="after")]

    def data(cond):
        x = random_array(rng, "float32", shape)
        b = random_array(rng, "float32", shape)
        v = (x + b).astype(np.float32)
        for _ in range(3):
            v = (v + b).astype(np.float32)
        v = (v + b if cond else v + v).astype(np.float32)
        s, rows = np.zeros(n, np.float32), []
        for r in v:
            s = (s + r).astype(np.float32)
            rows.append((s + r).astype(np.float32))
        y = (np.stack(rows) + b).astype(np.float32)
        return {"x": x, "b": b, "cond": np.array(cond)}, {"y": y}

    graph = helper.make_graph(
        nodes, "control_flow",
        [tensor_info("x", "float32", shape), tensor_info("b", "float32", shape), tensor_info("cond", "bool", [])],
        [tensor_info("y", "float32", shape)])
    feeds, expected = data(True)
    return Case(make_model(graph, {"": 17}), feeds, expected, [data(False)])
