"""Writes a small stand-in for the speaker-embedding model: the same file name, input ("feats",
[1, T, 80] filterbank frames) and output ("embs", [1, 192]), computing a fixed projection of each
mel bin's energy spread over time. Similar audio gives similar embeddings, which is all the
enrollment code relies on; the real model cannot be installed on this machine.

Usage: make_embedding_model.py OUTPUT.onnx"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

bins, dims = 80, 192
i = np.arange(bins).reshape(-1, 1)
j = np.arange(dims).reshape(1, -1)
weights = (1.0 + ((i * 7 + j * 13) % 10) / 10.0).astype(np.float32)

graph = helper.make_graph(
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
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
