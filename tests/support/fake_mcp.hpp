#pragma once
// Stand-ins for tool-server tests: a client that reaches nothing, the scripted stdio server
// (fake_mcp_server.py) as a connector, and the log file read back.
#include <filesystem>
#include <string>

#include "base/logging.hpp"
#include "connectors/mcp/client.hpp"
#include "connectors/mcp/store.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

// A connected client in name only: every request fails.
class NullMcpClient final : public mcp::client::Client {
  protected:
    nlohmann::json exchange(const nlohmann::json &, mcp::client::Clock::time_point,
                            const std::function<bool()> &) override {
        throw Error("not connected");
    }
    void send(const nlohmann::json &) override {}
};

inline std::string fake_mcp_script() {
    return std::string(LUMORA_SOURCE_DIR) + "/tests/support/fake_mcp_server.py";
}

// The scripted tool server for listing and call tests (its arguments: a script file).
inline std::string fake_mcp_tools_script() {
    return std::string(LUMORA_SOURCE_DIR) + "/tests/support/fake_mcp_tools.py";
}

// A stdio connector running the scripted server in `mode`, writing its environment to `env_out`
// when given.
inline mcp::store::ConnectorConfig fake_stdio_connector(const std::string &id,
                                                        const std::string &mode,
                                                        std::vector<std::string> env_keys = {},
                                                        const std::string &env_out = "") {
    std::vector<std::string> args = {"-u", fake_mcp_script(), mode};
    if (!env_out.empty())
        args.push_back(env_out);
    return {id,
            id,
            {mcp::store::StdioTransport{"/usr/bin/python3", args, std::move(env_keys)}},
            std::nullopt};
}

// The program's log in a folder of its own until text() reads it back.
class LogCapture {
  public:
    LogCapture() { logging::init({.log_dir = dir_.path(), .console = nullptr}); }
    ~LogCapture() { logging::shutdown(); }
    // Ends the capture (flushing it) and answers what was logged.
    std::string text() {
        logging::shutdown();
        return read_file(dir_.path() / logging::kLogFileName);
    }

  private:
    TempDir dir_{"lumora-log"};
};

} // namespace lumora::test
