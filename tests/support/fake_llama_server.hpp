#pragma once
// A stand-in for the `llama-server` program: a Python script named "llama-server" (so the process
// is named so too) that writes its arguments to a file, logs numbered lines to standard error, and
// serves on the host and port it is given "/health" and the chat path "/v1/chat/completions"
// (the echo of the fake LLM server: "echo: " and the last user message, whole or streamed). How
// "/health" answers comes from FAKE_LLAMA_HEALTH, read when it starts:
//   "ready"        200 at once
//   "late:MS"      nothing listens until MS milliseconds have passed, then 200
//   "loading:MS"   503 until MS milliseconds have passed, then 200
//   "never"        503 forever
//   "crash"        exits with status 1 before listening
// The port is free a moment after the test picks it: free_port().
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace lumora::test {

inline constexpr const char *kFakeLlamaScript = R"PY(#!/usr/bin/python3
import json, os, sys, time, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = sys.argv[1:]
with open(os.environ["FAKE_LLAMA_ARGS"], "w") as f:
    f.write("\n".join(args) + "\n")
for i in range(1, 13):
    print("log line %d" % i, file=sys.stderr, flush=True)
mode = os.environ.get("FAKE_LLAMA_HEALTH", "ready")
if mode == "crash":
    sys.exit(1)
port = int(args[args.index("--port") + 1])
host = args[args.index("--host") + 1]
started = time.monotonic()
kind, _, ms = mode.partition(":")
ready_after = int(ms) / 1000.0 if ms else 0.0
if kind == "late":
    time.sleep(ready_after)

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def send(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path != "/health":
            return self.send(404, "{}")
        loading = kind == "never" or (kind == "loading" and time.monotonic() - started < ready_after)
        self.send(503 if loading else 200, '{"status":"%s"}' % ("loading" if loading else "ok"))
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        text = "echo: " + next((m.get("content") or "" for m in reversed(body.get("messages", []))
                                if m.get("role") == "user"), "")
        if not body.get("stream"):
            msg = {"role": "assistant", "content": text}
            return self.send(200, json.dumps({"choices": [{"index": 0, "message": msg,
                                                           "finish_reason": "stop"}]}))
        events = [{"choices": [{"index": 0, "delta": {"content": text}}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}]
        data = "".join("data: %s\n\n" % json.dumps(e) for e in events) + "data: [DONE]\n\n"
        self.send(200, data, "text/event-stream")

class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    # A client that hangs up mid-reply (the health probe at its deadline) would otherwise put a
    # traceback into the log the tests quote.
    def handle_error(self, request, client_address):
        pass

Server((host, port), Handler).serve_forever()
)PY";

class FakeLlamaServer {
  public:
    FakeLlamaServer() : dir_(make_temp_dir("fake-llama")) {
        path_ = dir_ / "llama-server";
        write_file(path_, kFakeLlamaScript);
        ::chmod(path_.c_str(), 0755);
    }
    ~FakeLlamaServer() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path args_file() const { return dir_ / "args"; }
    // The arguments of the last start, one per line as written.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::string line;
        for (char c : read_file(args_file())) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        return out;
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// A loopback port nothing listens on (just closed).
inline int free_port() {
    int port = 0;
    ::close(listen_on_loopback(port));
    return port;
}

} // namespace lumora::test
