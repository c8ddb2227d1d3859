// The official client of the stateless revision (2026-07-28) against the built server: over
// Streamable HTTP and over standard input with LUMAQUIST_PROTOCOL set, in its probing mode and
// pinned to the revision, it lists and calls all thirteen tools; over standard input without
// the setting, its probe falls back to the handshake and everything works as before.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { freePort } from "./ports.mjs";
import { listAndCallAll } from "./tools.mjs";
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const key = "stateless-interop-key";
const stateless = "2026-07-28";

const children = [];
let baseURL;
let url;

before(async () => {
  const sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(sandbox);
  baseURL = await new Promise((resolve) => createInterface({ input: sandbox.stdout }).once("line", resolve));
  const port = await freePort();
  const remote = spawn(server, [], {
    env: { LUMAQUIST_API_KEY: key, LUMAQUIST_API_URL: baseURL, LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}` },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(remote);
  url = new URL(await new Promise((resolve) => createInterface({ input: remote.stderr }).once("line", resolve)));
});

after(() => children.forEach((c) => c.kill("SIGTERM")));

function client(mode) {
  return new Client({ name: "stateless-interop", version: "1.0.0" }, { versionNegotiation: { mode } });
}

function stdio(env = {}) {
  return new StdioClientTransport({
    command: server,
    env: { LUMAQUIST_API_KEY: key, LUMAQUIST_API_URL: baseURL, ...env },
    stderr: "inherit",
  });
}

/// Connects, checks the revision settled on, then lists and calls every tool.
async function useAll(c, transport, revision) {
  await c.connect(transport);
  try {
    assert.equal(c.getNegotiatedProtocolVersion(), revision);
    assert.equal(c.getServerVersion()?.name, "lumaquist");
    await listAndCallAll(c);
  } finally {
    await c.close();
  }
}

test("over HTTP the probing client settles on the stateless revision", async () => {
  await useAll(client("auto"), new StreamableHTTPClientTransport(url), stateless);
});

test("over HTTP a client pinned to the stateless revision lists and calls every tool", async () => {
  await useAll(client({ pin: stateless }), new StreamableHTTPClientTransport(url), stateless);
});

test("over standard input with LUMAQUIST_PROTOCOL the client probes and pins the revision", async () => {
  await useAll(client("auto"), stdio({ LUMAQUIST_PROTOCOL: stateless }), stateless);
  await useAll(client({ pin: stateless }), stdio({ LUMAQUIST_PROTOCOL: stateless }), stateless);
});

test("over standard input without the setting the probe falls back to the handshake", async () => {
  await useAll(client("auto"), stdio(), "2024-11-05");
  await assert.rejects(
    useAll(client({ pin: stateless }), stdio(), stateless),
    /did not offer pinned protocol version 2026-07-28/,
  );
});
