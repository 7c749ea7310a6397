"""Writes small stand-ins for the embedding models the real ones cannot be installed here for.

speaker (default): the speaker-embedding model's file name, input ("feats", [1, T, 80] filterbank
frames) and output ("embs", [1, 192]), computing a fixed projection of each mel bin's energy spread
over time. Similar audio gives similar embeddings, which is all the enrollment code relies on.

text: a sentence-embedding transformer's interface: int64 inputs "input_ids", "attention_mask" and
"token_type_ids" ([1, n]) and the token vectors "last_hidden_state" ([1, n, 384]), each token's
vector a row of a fixed random table, so texts that share tokens come out close.
text-pooled: the same inputs with an already pooled output ([1, 384]).
text-static: the text model with its inputs fixed at [1, 16].
text-endless: the text model behind a loop of 2^60 rounds, so that a run lasts until it is
terminated (a model still busy when the program ends).

Usage: make_embedding_model.py OUTPUT.onnx [speaker|text|text-pooled|text-static|text-endless]"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def speaker():
    bins, dims = 80, 192
    i = np.arange(bins).reshape(-1, 1)
    j = np.arange(dims).reshape(1, -1)
    weights = (1.0 + ((i * 7 + j * 13) % 10) / 10.0).astype(np.float32)
    return helper.make_graph(
        [
            helper.make_node("Mul", ["feats", "feats"], ["squares"]),
            helper.make_node("ReduceMean", ["squares"], ["spread"], axes=[1], keepdims=0),
            helper.make_node("MatMul", ["spread", "weights"], ["embs"]),
        ],
        "speaker_embedding_stand_in",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", bins])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, dims])],
        initializer=[numpy_helper.from_array(weights, "weights")],
    )


def text(kind):
    rows, dims = 1000, 384
    table = np.random.default_rng(7).standard_normal((rows, dims)).astype(np.float32)
    seq = 16 if kind == "text-static" else "n"
    inputs = [helper.make_tensor_value_info(name, TensorProto.INT64, [1, seq])
              for name in ("input_ids", "attention_mask", "token_type_ids")]
    # The mask and type ids take part (times zero), so the graph really has the three inputs.
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("Add", ["attention_mask", "token_type_ids"], ["side"]),
        helper.make_node("Cast", ["side"], ["side_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["side_f", "zero"], ["nothing"]),
        helper.make_node("Unsqueeze", ["nothing", "last_axis"], ["nothing3"]),
        helper.make_node("Add", ["rows", "nothing3"], ["hidden"]),
    ]
    if kind == "text-endless":
        # Each round adds one to a counter; the counter, times zero, joins the token vectors, so
        # the loop cannot be left out of the graph.
        body = helper.make_graph(
            [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
             helper.make_node("Add", ["count_in", "one"], ["count_out"])],
            "endless_round",
            [helper.make_tensor_value_info("round", TensorProto.INT64, []),
             helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
             helper.make_tensor_value_info("count_in", TensorProto.FLOAT, [])],
            [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
             helper.make_tensor_value_info("count_out", TensorProto.FLOAT, [])],
            initializer=[numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")])
        nodes += [
            helper.make_node("Loop", ["rounds", "keep_on", "zero"], ["count"], body=body),
            helper.make_node("Mul", ["count", "zero"], ["count_zero"]),
            helper.make_node("Add", ["hidden", "count_zero"], ["hidden_after"]),
        ]
        hidden = "hidden_after"
    else:
        hidden = "hidden"
    extra = []
    if kind == "text-endless":
        extra = [numpy_helper.from_array(np.array(1 << 60, dtype=np.int64), "rounds"),
                 numpy_helper.from_array(np.array(True), "keep_on")]
    if kind == "text-pooled":
        nodes.append(helper.make_node("ReduceMean", [hidden], ["pooled"], axes=[1], keepdims=0))
        output = helper.make_tensor_value_info("pooled", TensorProto.FLOAT, [1, dims])
    else:
        nodes.append(helper.make_node("Identity", [hidden], ["last_hidden_state"]))
        output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                               [1, seq, dims])
    return helper.make_graph(
        nodes, "text_embedding_stand_in", inputs, [output],
        initializer=[numpy_helper.from_array(table, "table"),
                     numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
                     numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis")] + extra)


kind = sys.argv[2] if len(sys.argv) > 2 else "speaker"
graph = speaker() if kind == "speaker" else text(kind)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
