"""A tool server for listing and call tests, speaking JSON-RPC on standard input and output with
the initialize handshake (any other request before it ends the server, as strict servers do).
Argument: a JSON file read again at every request, so a test can change the server's behaviour
between steps:

  "pages": lists of tool records; page n carries "nextCursor" "p{n+1}" while more pages follow
  "endless": true: every page carries a cursor
  "failPage": the 1-based page answered with a JSON-RPC error
  "log": a file to which each request is appended as one JSON line ({"pid", "method", "params"})

tools/call by tool name: "echo" (the arguments as JSON text, or "<none>"), "two" (text blocks a
and b), "image" (a text, then an image), "empty_error" (isError with no content), "gone"
(isError "Tool Not Found"), "rpc_gone" (JSON-RPC error "Unknown tool: rpc_gone"), "wait"
(input_required without inputRequests, always), "ask" (input_required with three input
requests and a requestState, then the repeat's params as JSON text), "silent" (never answers),
"die" (exits, saying why on standard error).
"""
import json
import os
import sys

script_path = sys.argv[1]


def script():
    with open(script_path) as f:
        return json.load(f)


def write(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def answer(mid, result=None, error=None):
    m = {"jsonrpc": "2.0", "id": mid}
    if error is not None:
        m["error"] = error
    else:
        m["result"] = result
    write(m)


def text(t):
    return {"type": "text", "text": t}


def tools_list(mid, params, s):
    pages = s.get("pages", [[]])
    cursor = params.get("cursor")
    n = 1 if cursor is None else int(cursor[1:])
    if s.get("failPage") == n:
        return answer(mid, error={"code": -32000, "message": "page %d broke" % n})
    tools = pages[n - 1] if n - 1 < len(pages) else []
    result = {"tools": tools}
    if s.get("endless") or n < len(pages):
        result["nextCursor"] = "p%d" % (n + 1)
    answer(mid, result)


def tools_call(mid, params):
    name = params.get("name")
    if name == "echo":
        args = params["arguments"] if "arguments" in params else "<none>"
        answer(mid, {"content": [text(args if isinstance(args, str) else json.dumps(args))]})
    elif name == "two":
        answer(mid, {"content": [text("a"), text("b")]})
    elif name == "image":
        answer(mid, {"content": [text("look"), {"type": "image", "data": "AAAA", "mimeType": "image/png"}]})
    elif name == "empty_error":
        answer(mid, {"content": [], "isError": True})
    elif name == "gone":
        answer(mid, {"content": [text("Tool Not Found")], "isError": True})
    elif name == "rpc_gone":
        answer(mid, error={"code": -32602, "message": "Unknown tool: rpc_gone"})
    elif name == "wait":
        answer(mid, {"resultType": "input_required"})
    elif name == "ask":
        if "inputResponses" in params:
            seen = {k: params.get(k) for k in ("inputResponses", "requestState")}
            answer(mid, {"content": [text(json.dumps(seen, sort_keys=True))]})
        else:
            answer(mid, {"resultType": "input_required", "requestState": "state-1",
                         "inputRequests": {
                             "confirm": {"method": "elicitation/create",
                                         "params": {"message": "Sure?", "requestedSchema": {}}},
                             "think": {"method": "sampling/createMessage", "params": {}},
                             "where": {"method": "roots/list", "params": {}}}})
    elif name == "silent":
        pass
    elif name == "die":
        sys.stderr.write("loading notes\nfatal: the notes index is gone\n")
        sys.stderr.flush()
        sys.exit(0)
    else:
        answer(mid, {"content": [text("no such tool: %s" % name)], "isError": True})


initialized = False
while True:
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    m = json.loads(line)
    method, mid, params = m.get("method"), m.get("id"), m.get("params") or {}
    if mid is None or method is None:
        continue
    if method == "initialize":
        initialized = True
    elif not initialized and method != "ping":
        sys.exit(4)
    s = script()
    if s.get("log"):
        with open(s["log"], "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "method": method, "params": params}) + "\n")
    if method == "initialize":
        answer(mid, {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
                     "serverInfo": {"name": "fake-tools", "version": "1"}})
    elif method == "tools/list":
        tools_list(mid, params, s)
    elif method == "tools/call":
        tools_call(mid, params)
    else:
        answer(mid, error={"code": -32601, "message": "Method not found"})
