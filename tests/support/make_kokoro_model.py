"""Writes a small stand-in for the local voice model, which cannot be installed here.

It has the real model's interface: inputs "input_ids" (int64 [1, n]), "style" (float [1, 256]) and
"speed" (float [1]), output "waveform" (float). The waveform shows what the model was given:
[style[0][0], style[0][1], speed, n], so a test can tell which style row and speed were used.

Usage: make_kokoro_model.py OUTPUT.onnx"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

nodes = [
    helper.make_node("Slice", ["style", "zero", "two", "one_axis"], ["style_head"]),
    helper.make_node("Reshape", ["style_head", "flat"], ["style_flat"]),
    helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
    helper.make_node("Slice", ["ids_shape", "one", "two", "zero"], ["n_i64"]),
    helper.make_node("Cast", ["n_i64"], ["n"], to=TensorProto.FLOAT),
    helper.make_node("Concat", ["style_flat", "speed", "n"], ["waveform"], axis=0),
]
graph = helper.make_graph(
    nodes,
    "kokoro_stand_in",
    [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"]),
        helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, 256]),
        helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1]),
    ],
    [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [4])],
    initializer=[
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "two"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_axis"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"),
    ],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
