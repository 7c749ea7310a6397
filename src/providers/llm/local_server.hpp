#pragma once
// The local LLM server: `llama-server` started as a child process on 127.0.0.1 with the selected
// GGUF model, its health probe, and the shared state that owns the child and the selected model.
// Whatever listens on the port receives the learner's conversations, so only the child this state
// started counts as the server: a leftover `llama-server` of this user is stopped and replaced,
// and any other program there is refused by name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/process.hpp"

namespace lumora::llm {

inline constexpr std::uint16_t kServerPort = 8081;
inline constexpr std::uint32_t kServerContextSize = 8192;
inline constexpr std::string_view kServerLogFile = "lumora_llama_server.log";
inline constexpr std::size_t kLogTailLines = 8;
inline constexpr auto kHealthProbeLimit = std::chrono::seconds(2);
inline constexpr std::string_view kLlamaServerBinEnv = "LLAMA_SERVER_BIN";

inline constexpr std::string_view kEngineNotFound =
    "llama-server engine not found (reinstall the app).";
inline constexpr std::string_view kNoModel =
    "no-model: No GGUF model found in ~/models/. Run scripts/download_model.sh";

// The `llama-server` program: LLAMA_SERVER_BIN when something exists there, else beside the
// executable, else "/usr/local/bin/llama-server", else the first on PATH.
std::optional<std::filesystem::path> resolve_llama_server();
// Registers resolve_llama_server as the local LLM engine's program probe of the setup status.
void register_engine_probe();

// The command line for a model: the fixed options, and "--chat-template chatml" for a Hermes
// model (any case).
std::vector<std::string> server_args(const std::string &model_path, std::uint16_t port,
                                     std::uint32_t context_size);

// The last 8 lines of a log file, joined by "\n"; empty when it cannot be read.
std::string log_tail(const std::filesystem::path &log_file);

// GET {base}/health answered 2xx within `limit`.
bool probe_health(const std::string &base_url, std::chrono::milliseconds limit);

// The processes holding a TCP socket whose local port is `port` (listening only, or any state),
// found through /proc.
std::vector<pid_t> processes_on_port(std::uint16_t port, bool listening_only);

class LlmState {
  public:
    struct Options {
        std::uint16_t port = kServerPort;
        std::filesystem::path log_file; // empty: "lumora_llama_server.log" in the log folder
        std::chrono::milliseconds startup_wait{60'000};
        std::chrono::milliseconds poll_interval{500};
    };
    // Who listens on the port.
    enum class PortOwner { Nobody, Ours, LeftoverServer, Other };

    LlmState();
    explicit LlmState(Options options);
    // Stops the server.
    ~LlmState();
    LlmState(const LlmState &) = delete;
    LlmState &operator=(const LlmState &) = delete;

    const Options &options() const { return options_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    const std::filesystem::path &log_file() const { return options_.log_file; }

    // The selected model, else the default one found in the model folders.
    std::optional<std::string> get_model_path() const;
    void set_selected_model(std::string path);

    // Spawns the server unless a child still runs (an ended one is reaped and replaced). Does not
    // wait for readiness. Throws lumora::Error with the learner's message.
    void start(const std::string &model_path, std::uint32_t context_size);
    // Kills and reaps the child, then any `llama-server` of this user on the port. Never fails.
    void stop();
    // A child is held and still runs.
    bool is_alive();

    // Who listens on the port; `other` gets a description ("pid 12 (python3)") for Other.
    PortOwner port_owner(std::string *other = nullptr);
    // The health probe answered and the listener is this state's child.
    bool reachable(std::chrono::milliseconds limit = kHealthProbeLimit);

    // Marks a start command waiting for readiness, during which a status check spares the child.
    class StartWait {
      public:
        explicit StartWait(LlmState &s) : s_(s) { ++s_.starting_; }
        ~StartWait() { --s_.starting_; }
        StartWait(const StartWait &) = delete;
        StartWait &operator=(const StartWait &) = delete;

      private:
        LlmState &s_;
    };
    bool start_waiting() const { return starting_.load() > 0; }

  private:
    Options options_;
    mutable std::mutex child_mu_;
    std::unique_ptr<process::Child> child_;
    mutable std::mutex model_mu_;
    std::optional<std::string> selected_model_;
    std::atomic<int> starting_{0};
};

} // namespace lumora::llm
