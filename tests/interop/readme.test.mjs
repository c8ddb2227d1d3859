// The host configurations of the README and of the packaged examples work as pasted: each
// block's server entry is started by the official client library with the block's own
// environment, against a sandbox that accepts the block's key, and a tool call succeeds. An
// entry for a URL is served by the server in remote mode, accepting the entry's bearer token.
//
// The service's URL becomes the sandbox's address as 0.0.0.0, which no proxy rule exempts
// (loopback names always go direct), and a proxy the block names for https is given for http
// too: a placeholder proxy left in a block fails the call here as it would for the user.
//
// The CORS headers the README lists for remote mode are exactly those a browser meets.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { freePort } from "./ports.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const root = new URL("../../", import.meta.url);

/// Every JSON block of the README that parses, with where it came from.
function readmeBlocks() {
  const readme = readFileSync(new URL("README.md", root), "utf8");
  const blocks = [];
  for (const match of readme.matchAll(/```json\n([\s\S]*?)```/g)) {
    try {
      blocks.push({ where: "README.md", config: JSON.parse(match[1]) });
    } catch {
      // a fragment to merge into a block, not a configuration of its own
    }
  }
  return blocks;
}

/// The packaged examples, but the one whose proxy is a placeholder by design.
function exampleBlocks() {
  const folder = new URL("docs/examples/", root);
  return readdirSync(folder)
    .filter((name) => name.endsWith(".json") && !name.includes("behind-a-proxy"))
    .map((name) => ({ where: name, config: JSON.parse(readFileSync(new URL(name, folder), "utf8")) }));
}

/// The server entries of a configuration: an mcpServers or a servers map.
function entriesOf(config) {
  return Object.entries(config.mcpServers ?? config.servers ?? {});
}

const sandboxes = []; // and servers in remote mode: every child to stop at the end
/// A sandbox that accepts `key`; its port.
async function sandboxFor(key) {
  const sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  sandboxes.push(sandbox);
  const url = await new Promise((resolve) => createInterface({ input: sandbox.stdout }).once("line", resolve));
  return new URL(url).port;
}

after(() => sandboxes.forEach((s) => s.kill("SIGTERM")));

/// The server in remote mode against a sandbox's port `sandboxPort`, accepting the bearer
/// `token`, with `settings` added: its port, once it serves.
async function remoteServer(sandboxPort, token, settings = {}) {
  const folder = mkdtempSync(join(tmpdir(), "lumaquist-readme-"));
  writeFileSync(join(folder, "tokens"), `${token}\n`);
  const port = await freePort();
  const child = spawn(server, [], {
    env: {
      LUMAQUIST_API_KEY: "sandbox",
      LUMAQUIST_API_URL: `http://127.0.0.1:${sandboxPort}`,
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
      LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
      ...settings,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  sandboxes.push(child);
  await new Promise((resolve) => createInterface({ input: child.stderr }).once("line", resolve));
  return port;
}

/// A transport for a URL entry: a server in remote mode, behind `url`'s path, that accepts the
/// bearer token of the entry's Authorization header.
async function remoteTransport(entry) {
  const token = entry.headers.Authorization.replace(/^Bearer /, "");
  const port = await remoteServer(await sandboxFor("sandbox"), token);
  const url = new URL(entry.url);
  return new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}${url.pathname}`), {
    requestInit: { headers: entry.headers },
  });
}

test("every host block of the README and of the examples answers a tool call", async () => {
  const blocks = [...readmeBlocks(), ...exampleBlocks()];
  const entries = blocks.flatMap(({ where, config }) => entriesOf(config).map(([name, entry]) => ({ where, name, entry })));
  assert.ok(entries.length >= 4, `found ${entries.length} server entries`);
  for (const { where, name, entry } of entries) {
    const client = new Client({ name: "readme-test", version: "1.0.0" });
    if (entry.url) {
      await client.connect(await remoteTransport(entry));
    } else {
      assert.match(entry.command, /\/lumaquist-mcp$/, `${where}: ${name}`);
      const env = { ...entry.env };
      const port = await sandboxFor(env.LUMAQUIST_API_KEY);
      env.LUMAQUIST_API_URL = `http://0.0.0.0:${port}`;
      for (const [https, http] of [["HTTPS_PROXY", "HTTP_PROXY"], ["https_proxy", "http_proxy"]])
        if (env[https] !== undefined) env[http] = env[https];
      await client.connect(new StdioClientTransport({ command: server, env, stderr: "inherit" }));
    }
    try {
      const result = await client.callTool({ name: "get_balance", arguments: {} });
      assert.equal(result.isError, undefined, `${where}: ${name}: ${result.content[0].text}`);
      assert.match(result.content[0].text, /"credits_remaining"/);
    } finally {
      await client.close();
    }
  }
});

/// The README's "Remote mode" section, its white space folded to single spaces.
function remoteModeText() {
  const readme = readFileSync(new URL("README.md", root), "utf8");
  const start = readme.indexOf("\n## Remote mode\n");
  return readme.slice(start, readme.indexOf("\n## ", start + 1)).replace(/\s+/g, " ");
}

/// A comma-separated header value as a sorted list of lower-case names.
const names = (value) => (value ?? "").split(",").map((n) => n.trim().toLowerCase()).filter(Boolean).sort();

test("a browser's preflight and answers carry exactly the CORS headers the README lists", async () => {
  // The README names the preflight's Allow-Headers and every answer's Expose-Headers, each with
  // what LUMAQUIST_VIEWS=1 and a handed-out session id add. A server with and without the views
  // answers a listed origin's preflight, a call, and an initialize that declares the views.
  const text = remoteModeText();
  const allow = text.match(/`-Headers: ([^`]+)` \(and `([^`]+)` with `LUMAQUIST_VIEWS=1`\)/);
  const expose = text.match(/`Access-Control-Expose-Headers: ([^`]+)` \(and `([^`]+)` on an answer that hands one out\)/);
  assert.ok(allow, "the README lists the preflight's Access-Control-Allow-Headers");
  assert.ok(expose, "the README lists the answers' Access-Control-Expose-Headers");
  const origin = "https://app.example";
  const token = "readme-cors-token-0123456789";
  const sandboxPort = await sandboxFor("sandbox");
  for (const views of [false, true]) {
    const port = await remoteServer(sandboxPort, token, {
      LUMAQUIST_HTTP_ORIGINS: origin,
      ...(views ? { LUMAQUIST_VIEWS: "1" } : {}),
    });
    const url = `http://127.0.0.1:${port}/mcp`;
    const label = views ? "with LUMAQUIST_VIEWS=1" : "without the views";

    const preflight = await fetch(url, {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization" },
    });
    assert.equal(preflight.status, 204, label);
    const wantAllow = names(allow[1] + (views ? `, ${allow[2]}` : ""));
    assert.deepEqual(names(preflight.headers.get("access-control-allow-headers")), wantAllow, label);

    const post = (body) =>
      fetch(url, {
        method: "POST",
        headers: { Origin: origin, Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, ...body }),
      });
    const call = await post({ method: "tools/call", params: { name: "get_balance", arguments: {} } });
    await call.arrayBuffer();
    assert.equal(call.headers.get("access-control-allow-origin"), origin, label);
    assert.deepEqual(names(call.headers.get("access-control-expose-headers")), names(expose[1]), label);
    const initialize = await post({
      method: "initialize",
      params: {
        protocolVersion: "2025-06-18",
        capabilities: { extensions: { "io.modelcontextprotocol/ui": { mimeTypes: ["text/html;profile=mcp-app"] } } },
        clientInfo: { name: "readme-test", version: "1.0.0" },
      },
    });
    await initialize.arrayBuffer();
    const handedOut = initialize.headers.get("mcp-session-id") !== null;
    assert.equal(handedOut, views, `${label}: a session id`);
    assert.deepEqual(names(initialize.headers.get("access-control-expose-headers")),
      names(expose[1] + (handedOut ? `, ${expose[2]}` : "")), label);
  }
});
