"""A scripted tool server speaking JSON-RPC on standard input and output, one message a line.

Arguments: the revision to speak ("stateless": answers server/discover, initialize refused as an
unknown method; "session": the initialize handshake, and like strict servers it exits on any
request but ping before initialize; "exit": ends before answering anything), then optionally a
file to write the environment to (JSON) on start.

tools/list first sends the client a ping and a request the client does not serve, and reports
their answers in the result ("pingAnswer", "refusal") with the request's "_meta" ("seenMeta").
tools/call with the tool "sleep" answers after "ms" milliseconds on a thread of its own, so answers
can arrive out of order; the tool "run" answers what the shell command "command" printed on both
outputs (what a server's own code can reach).
"""
import json
import os
import subprocess
import sys
import threading
import time

mode = sys.argv[1]
if len(sys.argv) > 2:
    with open(sys.argv[2] + ".tmp", "w") as f:
        json.dump(dict(os.environ), f)
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
if mode == "exit":
    sys.exit(3)

out_lock = threading.Lock()
initialized = False


def write(message):
    with out_lock:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def answer(mid, result=None, error=None):
    m = {"jsonrpc": "2.0", "id": mid}
    if error is not None:
        m["error"] = error
    else:
        m["result"] = result
    write(m)


def read_message():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    return json.loads(line)


def tools_list(mid, params):
    write({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
    write({"jsonrpc": "2.0", "id": "srv-2", "method": "sampling/createMessage", "params": {}})
    answers = {}
    while len(answers) < 2:
        m = read_message()
        if m.get("id") in ("srv-1", "srv-2") and "method" not in m:
            answers[m["id"]] = m
        else:
            handle(m)
    answer(mid, {"tools": [{"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}}],
                 "pingAnswer": answers["srv-1"].get("result"),
                 "refusal": answers["srv-2"].get("error"),
                 "seenMeta": params.get("_meta")})


def handle(m):
    global initialized
    method, mid, params = m.get("method"), m.get("id"), m.get("params") or {}
    if mid is None:
        return
    if mode == "session" and not initialized and method not in ("initialize", "ping"):
        sys.exit(4)
    if method == "server/discover":
        if mode == "stateless":
            answer(mid, {"supportedVersions": ["2026-07-28"], "capabilities": {"tools": {}},
                         "serverInfo": {"name": "fake", "version": "1"}})
        else:
            answer(mid, error={"code": -32601, "message": "Method not found"})
    elif method == "initialize" and mode == "stateless":
        answer(mid, error={"code": -32601, "message": "Method not found"})
    elif method == "initialize":
        initialized = True
        answer(mid, {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
                     "serverInfo": {"name": "fake", "version": "1"}, "seenClient": params})
    elif method == "tools/list":
        tools_list(mid, params)
    elif method == "tools/call" and params.get("name") == "sleep":
        def later():
            time.sleep(params.get("arguments", {}).get("ms", 0) / 1000)
            answer(mid, {"content": [{"type": "text", "text": "slept"}]})
        threading.Thread(target=later).start()
    elif method == "tools/call" and params.get("name") == "run":
        done = subprocess.run(["/bin/sh", "-c", params.get("arguments", {}).get("command", "")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        answer(mid, {"content": [{"type": "text", "text": done.stdout + done.stderr}]})
    elif method == "tools/call":
        answer(mid, {"content": [{"type": "text", "text": json.dumps(params.get("arguments"))}]})
    else:
        answer(mid, error={"code": -32601, "message": "Method not found"})


while True:
    handle(read_message())
