#pragma once
// Our client of the Model Context Protocol: JSON-RPC 2.0 to a tool server started as a child
// process (one JSON message a line on its standard input and output) or reached over the
// streamable HTTP transport (POST, answered with JSON or an event stream).
//
// Two protocol revisions: the initialize handshake of "2025-11-25", tried first, and the stateless
// one ("2026-07-28", no handshake; every request carries its version and the client's
// capabilities in "_meta"), spoken with servers that refuse "initialize" as an unknown method and
// answer "server/discover". The client describes itself
// neutrally and offers no capabilities; of the server's own requests it answers "ping" and refuses
// the rest with "method not found".
//
// Thread safety: a connected Client takes requests from several threads at once; over stdio they
// are outstanding together and one reader thread hands each answer to its caller. Releasing the
// last handle closes the connection (a child gets its input closed, a moment to end, then is
// killed and reaped).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "connectors/mcp/store.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"

namespace lumora::mcp::client {

inline constexpr std::string_view kStatelessRevision = "2026-07-28";
inline constexpr std::string_view kSessionRevision = "2025-11-25";
// Starting a server and its handshake together: a hung server must not hold its caller.
inline constexpr std::chrono::milliseconds kConnectLimit{30'000};
// One request after the handshake.
inline constexpr std::chrono::milliseconds kRequestLimit{300'000};
// How long a released stdio child has to end on its own once its input is closed.
inline constexpr std::chrono::milliseconds kCloseGrace{1'000};
// One "tools/list" page or one "tools/call" request, unless the connector state is told
// otherwise: a silent server must not hold a coach turn.
inline constexpr std::chrono::milliseconds kToolRequestLimit{120'000};
// A server that keeps answering with a cursor is not followed past this many pages.
inline constexpr std::size_t kMaxToolPages = 100;
// Requests of one tool call, its "input_required" repeats included.
inline constexpr int kMaxMrtrRounds = 10;

// The server answered a request with a JSON-RPC error; the text is its message.
class RpcError : public Error {
  public:
    RpcError(int code, std::string message) : Error(std::move(message)), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// An HTTP status outside 2xx.
class HttpStatusError : public Error {
  public:
    HttpStatusError(int status, std::string message) : Error(std::move(message)), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

using Clock = std::chrono::steady_clock;

// The end of a request its caller stopped.
inline constexpr std::string_view kRequestStopped = "request stopped";

class Client {
  public:
    virtual ~Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends one request and waits (at most `limit`) for its result. Throws RpcError for the
    // server's error answer, lumora::Error for a broken connection or a time-out ("request timed
    // out after {} s").
    // `keep_going`, when given, is asked while the answer is awaited: false ends the wait with
    // lumora::Error kRequestStopped (the coach's turn was stopped).
    nlohmann::json request(const std::string &method,
                           nlohmann::json params = nlohmann::json::object(),
                           std::chrono::milliseconds limit = kRequestLimit,
                           const std::function<bool()> &keep_going = {});
    void notify(const std::string &method, nlohmann::json params = nlohmann::json::object());

    // Initialize and "notifications/initialized"; when "initialize" is refused as an unknown
    // method, "server/discover" for the stateless revision. Within `limit`.
    void handshake(std::chrono::milliseconds limit = kConnectLimit);

    // The revision agreed on (empty before the handshake).
    std::string protocol_version() const;
    bool stateless() const;
    // What the server said of itself (its "serverInfo", or the discovery result).
    nlohmann::json server_info() const;
    // The child's process id (stdio only).
    virtual std::optional<std::uint32_t> pid() const { return std::nullopt; }
    // True once the transport is gone for good (the child's output ended, the HTTP session was
    // forgotten by its server): every further request would fail the same way.
    virtual bool closed() const { return false; }

  protected:
    Client() = default;
    // Sends a request message and answers the server's response message (holding "result" or
    // "error"); throws lumora::Error when no answer came by `deadline` or the connection broke.
    virtual nlohmann::json exchange(const nlohmann::json &message, Clock::time_point deadline,
                                    const std::function<bool()> &keep_going) = 0;
    virtual void send(const nlohmann::json &message) = 0;
    // The answer to a request the server sent us.
    static nlohmann::json answer_server_request(const nlohmann::json &message);

    mutable std::mutex state_mu_;
    std::string version_;    // guarded by state_mu_
    bool stateless_ = false; // guarded by state_mu_
    nlohmann::json server_info_ = nlohmann::json::object();

  private:
    nlohmann::json call(const std::string &method, nlohmann::json params,
                        Clock::time_point deadline, const std::function<bool()> &keep_going = {});
    std::atomic<std::int64_t> next_id_{1};
};

// Starts `program` with its standard input and output as the channel and standard error read by
// the client (logged, and its last line kept as the reason when the connection closes), in a
// process group of its own, so a kill reaches its helpers; confined by the usable bwrap
// `confined.first` under the policy `confined.second` when given. Throws std::system_error when
// it cannot be started. No handshake yet.
std::shared_ptr<Client>
open_stdio(const std::string &program, const std::vector<std::string> &args,
           std::vector<std::pair<std::string, std::string>> set_env,
           std::vector<std::string> unset_env,
           const std::optional<std::pair<std::filesystem::path, sandbox::Policy>> &confined = {});
// A client of the streamable HTTP endpoint `url`, sending `headers` with every request. No
// request yet.
std::shared_ptr<Client> open_http(std::string url,
                                  std::vector<std::pair<std::string, std::string>> headers);

// The data folder of a plugin's server, its home while it runs: "plugin_data"/{owner} beside
// `plugins_dir`, apart from the plugin's own folder, whose manifest and skills this program reads.
inline constexpr std::string_view kPluginDataFolder = "plugin_data";
std::filesystem::path plugin_data_dir(const std::filesystem::path &plugins_dir,
                                      const std::string &owner);

// The connection step of a connector: resolve and start (stdio) or reach (HTTP) its server with
// its secrets and complete the handshake, within kConnectLimit. A plugin's server (downloaded
// code) runs confined (platform/sandbox.hpp): the home read-only, its folder `plugins_dir`/{owner}
// read-only, its data folder (plugin_data_dir, made here) writable as its home, the network
// without abstract sockets; where it cannot be confined it does not run. A connector the learner
// configured runs as their own program. Throws lumora::Error with the message the connector state
// records: "command not found: {}", "spawn failed: {}", "handshake failed: {}", "invalid header
// name {:?}: {}", "invalid header value for {:?}: {}", "connect failed: {}".
struct Connected {
    std::shared_ptr<Client> client;
    std::optional<std::uint32_t> pid;
};
Connected connect(const store::ConnectorConfig &config,
                  const std::map<std::string, std::string> &secrets,
                  std::chrono::milliseconds limit = kConnectLimit,
                  const std::filesystem::path &plugins_dir = {});

// ---- tools -------------------------------------------------------------------------------------

// One tool as its server lists it; the rest of the record (title, output schema, icons, other
// hints) is not kept.
struct RawTool {
    std::string name;
    std::optional<std::string> description;
    nlohmann::json input_schema = nlohmann::json::object();
    std::optional<bool> read_only_hint;   // "annotations"."readOnlyHint"
    std::optional<bool> destructive_hint; // "annotations"."destructiveHint"
};

// Throws lumora::Error when the record has no text "name".
RawTool raw_tool_from_json(const nlohmann::json &record);

// "tools/list", following "nextCursor" page after page (each within `page_limit`, at most
// kMaxToolPages), the tools in the order received. Throws lumora::Error
// "tools/list failed: {}".
std::vector<RawTool> list_tools(Client &client,
                                std::chrono::milliseconds page_limit = kToolRequestLimit);

// The snapshots of one listing, same order, under the exposed names of mcp::naming.
std::vector<store::ToolSnapshot> to_snapshots(const std::string &connector_id,
                                              const std::vector<RawTool> &tools);

struct TextBlock {
    std::string text;
    bool operator==(const TextBlock &) const = default;
};
// Images, audio, embedded resources, resource links: the model is told only that one was there.
struct OtherBlock {
    std::string label = "non-text";
    bool operator==(const OtherBlock &) const = default;
};
using ResultBlock = std::variant<TextBlock, OtherBlock>;

// The entries of an answer's "content" list in order (none when it has no list).
std::vector<ResultBlock> result_blocks(const nlohmann::json &result);
// "(tool returned no content)" for no blocks; otherwise each text as it is and each other block
// as "[non-text content: {label}]", joined by line feeds.
std::string render_content(const std::vector<ResultBlock> &blocks);

// Our answers to the input a server asks for inside an "input_required" exchange, under the
// same keys. The program has no one to ask: elicitations are declined, sampling is refused and
// the roots are none.
nlohmann::json answer_input_requests(const nlohmann::json &input_requests);

using Sleep = std::function<void(std::chrono::milliseconds)>;
struct CallOptions {
    std::chrono::milliseconds limit = kToolRequestLimit; // each request
    Sleep sleep;                                         // the pauses; empty: really sleep
    std::function<bool()> keep_going = nullptr;          // empty: nothing stops the call early
};

// "tools/call" with the server's tool name and the arguments when they are a JSON object (any
// other kind is not sent), completing "input_required" exchanges within kMaxMrtrRounds
// requests. Answers the rendered content; throws lumora::Error with "tools/call failed: {}" for
// a failed request or with the rendered content when the server marks it "isError".
std::string call_tool(Client &client, const std::string &tool_name, const nlohmann::json &arguments,
                      const CallOptions &options = {});

// The one header of an HTTP connector: the trimmed name and the value as stored. Throws
// lumora::Error "invalid header name {:?}: {}" or "invalid header value for {:?}: {}".
std::vector<std::pair<std::string, std::string>> build_headers(const std::string &name,
                                                               const std::string &value);

// The process-wide TLS set-up, once, before the first HTTP connection.
void ensure_crypto_provider();

} // namespace lumora::mcp::client
