#pragma once
// The connector state: the one shared place through which the program reaches connectors. It
// holds the connector store, the running clients and the last connection failure of each
// connector; it tells the coach which connector tools exist and which are always allowed, records
// always-allow grants, closes clients idle for ten minutes and, at exit, closes every client and
// kills the children this process started.
//
// Tool calls and refreshes hold no lock while they wait for a server.
//
// Locks, in their order: store::FilesLock (store::files_mutex(), then the folder's lock across
// processes), the store lock, then the failure lock (only
// snapshot_tools holds both of the last two); the running-clients lock is never held while a
// connector is being connected. None of them is held across a connection, a listing, a tool call,
// a keychain call or the end of a child process: the interface's switches take the first two on
// the window's thread and must never wait for a server.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connectors/mcp/client.hpp"
#include "connectors/mcp/store.hpp"

namespace lumora::mcp::state {

using Clock = std::chrono::steady_clock;

// Clients unused this long are closed by the sweep.
inline constexpr std::chrono::seconds kIdleLimit{600};
// How often the sweep runs.
inline constexpr std::chrono::seconds kSweepInterval{60};

struct Running {
    std::shared_ptr<client::Client> client;
    std::optional<std::uint32_t> pid; // stdio only
    Clock::time_point last_use;
};

class McpState {
  public:
    using Now = std::function<Clock::time_point()>;
    using Connect = std::function<client::Connected(const store::ConnectorConfig &,
                                                    const std::map<std::string, std::string> &)>;

    // Creates "catalog" in `folder` (a failure ignored) and loads the store. `now` and `connect`
    // stand in for the clock and the connection step in tests.
    explicit McpState(std::filesystem::path folder, Now now = Clock::now, Connect connect = {});
    ~McpState();
    McpState(const McpState &) = delete;
    McpState &operator=(const McpState &) = delete;

    const std::filesystem::path &folder() const { return folder_; }

    // Runs `f` on the store under the store lock.
    template <typename F> auto with_store(F &&f) {
        std::lock_guard lock(store_mu_);
        return f(store_);
    }
    // Runs `f` on the store under store::FilesLock and then the store lock: one step that writes
    // connector files, so it never falls between a plugin operation's read of those files and its
    // reload. When another process has written the files since this state last read or wrote
    // them, the store is first read again (reload), so `f` writes its change over what they hold
    // now. Throws the lock's lumora::Error.
    template <typename F> auto with_files(F &&f) {
        const store::FilesLock files(folder_);
        if (store::files_stamp(folder_) != stamp())
            reload();
        std::lock_guard lock(store_mu_);
        struct Restamp {
            McpState &state;
            ~Restamp() { state.files_stamp_ = store::files_stamp(state.folder_); }
        } restamp{*this};
        return f(store_);
    }

    // Appends a configuration that is in memory only until its save writes it, with its state
    // enabled (an old state under the id keeps its lists); a reload meanwhile keeps it. False,
    // nothing changed, when the id is configured already.
    bool add_unsaved(store::ConnectorConfig config);
    // The save of `id` has ended: written, rolled back or given up.
    void forget_unsaved(const std::string &id);

    std::optional<store::ConnectorConfig> config_for(const std::string &id);
    // The connector's secrets from the keychain; missing or unreadable ones are left out.
    std::map<std::string, std::string> secrets_for(const store::ConnectorConfig &config);

    void mark_failed(const std::string &id, const std::string &message);
    void clear_failure(const std::string &id);
    // Sorted by id, then message.
    std::vector<std::pair<std::string, std::string>> failures();

    // The tools the coach may see: enabled connectors without a recorded failure, from their
    // cached catalogues, less their disabled tools; in configuration and catalogue order.
    std::vector<std::pair<std::string, store::ToolSnapshot>> snapshot_tools();
    // The first entry of snapshot_tools() with that exposed name.
    std::optional<std::pair<std::string, store::ToolSnapshot>> lookup(const std::string &exposed);
    bool is_always_allowed(const std::string &id, const std::string &tool_name);
    // Adds the tool to the connector's "alwaysAllow" (once) and writes "state.json" (also when
    // nothing changed). Throws the write's lumora::Error; the grant stays in memory.
    void grant_always_allow(const std::string &id, const std::string &tool_name);
    // Reads the connectors folder again and replaces the store whole, but for the connectors
    // whose save is under way (add_unsaved) and which the files do not hold under their id.
    void reload();

    // A connected client for the connector: the running one (its last use renewed), or a new
    // connection. Throws lumora::Error "unknown connector: {}" (not recorded) or the connection's
    // message (recorded as the connector's failure).
    std::shared_ptr<client::Client> client_for(const std::string &id);
    // Releases the connector's running client, if any.
    void drop_client(const std::string &id);
    // Releases every client unused for kIdleLimit or longer.
    void sweep_idle();
    // Releases every client and kills the children of stdio connectors still ours, logging each.
    void shutdown();
    // The running entry's process id; none when not running or over HTTP.
    std::optional<std::uint32_t> running_pid(const std::string &id);
    bool is_running(const std::string &id);
    // Puts an entry in the running map as a successful connection does (replacing any).
    void insert_running(const std::string &id, Running entry);

    // Lists the connector's tools on a new connection and stores them as its catalogue (under
    // the store lock, fetchedAt now in UTC). Answers the number of tools. Throws lumora::Error:
    // the connection's text, "tools/list failed: {}" or the save's text; the previous catalogue
    // then stays. The new connection stays registered either way.
    std::size_t refresh(const std::string &id);

    // The coach's call of a connector tool by its exposed name: "unknown tool: {}" (no server
    // contacted) when no offered tool has that name, else the call below.
    // `keep_going`, when given, is asked while the call waits: false ends it (the coach's turn
    // was stopped), with no retry.
    std::string call(const std::string &exposed_name, const nlohmann::json &arguments,
                     const std::function<bool()> &keep_going = {});
    // Calls the connector's tool (the server's own name) through call_with_retry with a refresh
    // as the recovery. Answers the rendered content; throws lumora::Error with the failure text
    // (connection, "tools/call failed: {}", the server's own error content, or the refresh's).
    std::string call(const std::string &id, const std::string &tool_name,
                     const nlohmann::json &arguments, const std::function<bool()> &keep_going = {});

    // How long one "tools/list" page or one "tools/call" request may take.
    void set_request_limit(std::chrono::milliseconds limit);
    std::chrono::milliseconds request_limit() const;
    // Stands in for the pauses between "input_required" repeats (tests).
    void set_sleep(client::Sleep sleep);

    // Sweeps now and then every kSweepInterval on a thread of the state's own, until shutdown()
    // or destruction.
    void start_idle_sweep();

  private:
    void stop_idle_sweep();
    // Removes the connector's running entry when it still holds `client`.
    void drop_if_current(const std::string &id, const std::shared_ptr<client::Client> &client);
    client::CallOptions call_options() const;

    std::filesystem::path folder_;
    Now now_;
    Connect connect_;

    std::mutex store_mu_;
    store::Store store_;
    std::set<std::string> unsaved_; // store_mu_
    std::string files_stamp_;       // store_mu_: the files as last read or written here
    std::string stamp() {
        std::lock_guard lock(store_mu_);
        return files_stamp_;
    }
    std::mutex failures_mu_;
    std::map<std::string, std::string> failures_;
    std::mutex running_mu_;
    std::map<std::string, Running> running_;

    mutable std::mutex options_mu_;
    std::chrono::milliseconds request_limit_ = client::kToolRequestLimit; // options_mu_
    client::Sleep sleep_;                                                 // options_mu_

    std::mutex sweep_mu_;
    std::condition_variable sweep_cv_;
    bool sweep_stop_ = false;
    std::thread sweeper_;
};

// Kills the process when its parent is this process (read from "/proc/{pid}/stat"), so a number
// reused by an unrelated process is never killed. True when it was ours and a kill was sent.
bool kill_if_ours(std::uint32_t pid);
// kill_if_ours for each (connector id, pid), one log line each.
void reap_all(const std::vector<std::pair<std::string, std::uint32_t>> &children);
// A server error that says its tool is unknown: the cached catalogue is stale.
bool is_unknown_tool_error(std::string_view text);

// Runs `call`; when it fails with an unknown-tool error, runs `recover` once (its failure is the
// outcome) and then `call` a second time, whose outcome stands. No pause between.
std::string call_with_retry(const std::function<std::string()> &call,
                            const std::function<void()> &recover);

// The current time in UTC as RFC 3339 text, to the second ("2026-12-18T12:00:00Z").
std::string utc_now_rfc3339();

} // namespace lumora::mcp::state
