#include "speech/onnx_runtime.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"

namespace lumora::onnx_runtime {

std::string version() { return OrtGetApiBase()->GetVersionString(); }

Ort::Env &env() {
    static std::once_flag once;
    static std::unique_ptr<Ort::Env> environment;
    static std::string failure;
    std::call_once(once, [] {
        const OrtApi *api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
        if (!api) {
            failure = fmt::format("ONNX Runtime {} does not provide API version {}", version(),
                                  ORT_API_VERSION);
            return;
        }
        Ort::InitApi(api);
        environment = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "lumora");
    });
    if (!environment)
        throw Error(failure);
    return *environment;
}

std::unique_ptr<Ort::Session> open_session(const std::string &model_path,
                                           const std::string &failure) {
    try {
        // The environment first: it initialises the API every other object uses.
        Ort::Env &environment = env();
        Ort::SessionOptions options;
        return std::make_unique<Ort::Session>(environment, model_path.c_str(), options);
    } catch (const std::exception &e) {
        throw Error::with_context(failure, e);
    }
}

} // namespace lumora::onnx_runtime
