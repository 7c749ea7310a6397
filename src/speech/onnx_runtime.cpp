#include "speech/onnx_runtime.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"

namespace lumora::onnx_runtime {

std::string version() {
    return OrtGetApiBase()->GetVersionString();
}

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

} // namespace lumora::onnx_runtime
