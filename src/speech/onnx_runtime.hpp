#pragma once
// The one ONNX Runtime environment of the process. The C++ API is initialised by hand
// (ORT_API_MANUAL_INIT is defined for the whole core), after checking that the loaded library
// serves the API version of the headers we build with; every user goes through env().
#include <memory>
#include <string>

#include <onnxruntime_cxx_api.h>

namespace lumora::onnx_runtime {

// The environment, created at the first call. Throws lumora::Error when the library is too old
// for the headers ("ONNX Runtime {version} does not provide API version {n}").
Ort::Env &env();

// The loaded library's version text, for example "1.29.0".
std::string version();

// A session over the model file with default options, in the one environment. Any failure,
// the environment's included, is a lumora::Error with `failure` as its message and the cause's
// text as its cause.
std::unique_ptr<Ort::Session> open_session(const std::string &model_path,
                                           const std::string &failure);

} // namespace lumora::onnx_runtime
