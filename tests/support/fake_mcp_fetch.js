#!/usr/bin/env node
// A tool server in node, as plugins bring them: JSON-RPC on standard input and output, one
// message a line, the initialize handshake, and one tool, "fetch", answering the body of the
// address "url" (a plain HTTP GET).
"use strict";
const http = require("http");
const readline = require("readline");

function write(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

function answer(id, result, error) {
  write(error ? { jsonrpc: "2.0", id, error } : { jsonrpc: "2.0", id, result });
}

function text(id, body) {
  answer(id, { content: [{ type: "text", text: body }] });
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined || m.method === undefined) return;
  const params = m.params || {};
  if (m.method === "initialize") {
    answer(m.id, {
      protocolVersion: "2025-11-25",
      capabilities: { tools: {} },
      serverInfo: { name: "fetch", version: "1" },
    });
  } else if (m.method === "ping") {
    answer(m.id, {});
  } else if (m.method === "tools/list") {
    answer(m.id, {
      tools: [{ name: "fetch", inputSchema: { type: "object", properties: { url: { type: "string" } } } }],
    });
  } else if (m.method === "tools/call" && params.name === "fetch") {
    http
      .get((params.arguments || {}).url, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () => text(m.id, body));
      })
      .on("error", (e) => text(m.id, "fetch failed: " + e.message));
  } else {
    answer(m.id, undefined, { code: -32601, message: "Method not found" });
  }
});
