// The local model server's commands.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "commands/providers/llm.hpp"
#include "providers/llm/local_models.hpp"

namespace lumora::commands::llm_cmds {

namespace fs = std::filesystem;
using llm::LlmState;

namespace {

// A path that ends in a separator has no file name, so "/models/" gives "" and the callers each
// decide how to report that.
std::string file_name_of(const std::string &path) {
    return utf8::lossy(fs::path(path).filename().string());
}

// `model_name` is null both without a model and when the path has no file name.
Value status(bool running, const std::optional<std::string> &model) {
    Value out = Value::object();
    out["server_running"] = running;
    out["model_path"] = model ? Value(*model) : Value();
    const std::string file = model ? file_name_of(*model) : "";
    out["model_name"] = file.empty() ? Value() : Value(llm::display_name(file));
    return out;
}

// Differs from `status` only for a path without a file name: `model_name` is then "" instead of
// null.
Value running_status(const std::string &model) {
    Value out = status(true, model);
    const std::string file = file_name_of(model);
    out["model_name"] = file.empty() ? "" : llm::display_name(file);
    return out;
}

} // namespace

// The server is probed once, and a child is ended only after that probe failed, so the reported
// `server_running` still holds after the stop.
Value llm_check_status(LlmState &server) {
    const bool up = server.reachable();
    // A child that runs but does not answer is ended, unless a start is still waiting for it.
    if (!up && !server.start_waiting() && server.is_alive())
        server.stop();
    return status(up, server.get_model_path());
}

Value llm_start_server(LlmState &server) {
    std::string foreign;
    const auto owner = server.port_owner(&foreign);
    // An answer counts only when the port is held by our own child; with any other owner the probe
    // is skipped and the start goes on to the checks below.
    const bool up = owner == LlmState::PortOwner::Ours && server.reachable();
    const auto model = server.get_model_path();
    // Checked before the port's owner is acted on, so a start without a model ends no process.
    if (!model)
        throw Error(std::string(llm::kNoModel));
    if (up)
        return running_status(*model);
    if (owner == LlmState::PortOwner::Other)
        throw Error(fmt::format("Port {} is in use by another program ({}), so the local model "
                                "server cannot start there. Close that program and try again.",
                                server.options().port, foreign));
    if (owner == LlmState::PortOwner::LeftoverServer)
        server.stop(); // a llama-server of an earlier run: replaced by one of our own
    server.start(*model, llm::kServerContextSize);

    // Held until the function returns or throws, so a status check made while the model is still
    // loading does not end the child.
    LlmState::StartWait waiting(server);
    const auto deadline = std::chrono::steady_clock::now() + server.options().startup_wait;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        // A probe may not outlast the deadline: with 200 ms left it gets at most 200 ms, even if
        // the usual limit is longer.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (server.reachable(std::min<std::chrono::milliseconds>(llm::kHealthProbeLimit, left)))
            return running_status(*model);
        // The time left is measured again because the probe has used some of it. If none remains
        // the duration is zero or negative, `sleep_for` returns at once and the loop ends.
        std::this_thread::sleep_for(std::min(server.options().poll_interval,
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now())));
    }
    // A child that never answered is ended before the failure is reported, so it does not keep the
    // port. The wait is counted in milliseconds: 1500 reads as "1.5 seconds".
    server.stop();
    throw Error(fmt::format("llama-server failed to start within {} seconds.\n{}",
                            server.options().startup_wait.count() / 1000.0,
                            llm::log_tail(server.log_file())));
}

void llm_stop_server(LlmState &server) { server.stop(); }

// Leaves the server stopped, which is why the reply says it is not running; the new model loads at
// the next `llm_start_server`.
Value llm_switch_model(LlmState &server, const std::string &model_path) {
    // Checked before anything changes: a refused path leaves the server and the selection alone.
    llm::check_model_file(model_path);
    server.stop();
    try {
        llm::save_selected_model(model_path);
    } catch (const std::exception &e) {
        throw Error(std::string("Failed to save model selection: ") + e.what());
    }
    // Set only after the save succeeded, so a failed save leaves the selection in memory on the
    // earlier model.
    server.set_selected_model(model_path);
    Value out = status(false, model_path);
    const std::string file = file_name_of(model_path);
    out["model_name"] = file.empty() ? "" : llm::display_name(file);
    return out;
}

// Without a model the empty path goes through the same temperature and family lookups, so the
// reply always has its four values.
Value llm_pro_mode_config(LlmState &server) {
    const std::string model = server.get_model_path().value_or("");
    const float t = llm::temperature_for(model);
    const bool reasoning = llm::ModelFamily::from_path(model) == llm::ModelFamily::Reasoning;
    Value out = Value::object();
    out["coach_temperature"] = json_text::float_value(t);
    out["coach_max_tokens"] = reasoning ? 1024u : 400u;
    // Worked out from t's own decimal in 64 bits and kept as the 32-bit value it is: 0.6 - 0.2 in
    // 32 bits would answer 0.40000004.
    const double convert = std::max(json_text::float_value(t) - 0.2, 0.1);
    // `convert` has a floor of 0.1: a `t` of 0.6 gives 0.4, while 0.25 would give 0.05 and is
    // raised to 0.1.
    out["convert_temperature"] = json_text::float_value(static_cast<float>(convert));
    out["convert_max_tokens"] = reasoning ? 2048u : 1500u;
    return out;
}

} // namespace lumora::commands::llm_cmds
