// The host configurations of the README and of the packaged examples work as pasted: each
// block's server entry is started by the official client library with the block's own
// environment, against a sandbox that accepts the block's key, and a tool call succeeds.
//
// The service's URL becomes the sandbox's address as 0.0.0.0, which no proxy rule exempts
// (loopback names always go direct), and a proxy the block names for https is given for http
// too: a placeholder proxy left in a block fails the call here as it would for the user.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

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

const sandboxes = [];
/// A sandbox that accepts `key`; its port.
async function sandboxFor(key) {
  const sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  sandboxes.push(sandbox);
  const url = await new Promise((resolve) => createInterface({ input: sandbox.stdout }).once("line", resolve));
  return new URL(url).port;
}

after(() => sandboxes.forEach((s) => s.kill("SIGTERM")));

test("every host block of the README and of the examples answers a tool call", async () => {
  const blocks = [...readmeBlocks(), ...exampleBlocks()];
  const entries = blocks.flatMap(({ where, config }) => entriesOf(config).map(([name, entry]) => ({ where, name, entry })));
  assert.ok(entries.length >= 4, `found ${entries.length} server entries`);
  for (const { where, name, entry } of entries) {
    assert.match(entry.command, /\/lumaquist-mcp$/, `${where}: ${name}`);
    const env = { ...entry.env };
    const port = await sandboxFor(env.LUMAQUIST_API_KEY);
    env.LUMAQUIST_API_URL = `http://0.0.0.0:${port}`;
    for (const [https, http] of [["HTTPS_PROXY", "HTTP_PROXY"], ["https_proxy", "http_proxy"]])
      if (env[https] !== undefined) env[http] = env[https];
    const client = new Client({ name: "readme-test", version: "1.0.0" });
    await client.connect(new StdioClientTransport({ command: server, env, stderr: "inherit" }));
    try {
      const result = await client.callTool({ name: "get_balance", arguments: {} });
      assert.equal(result.isError, undefined, `${where}: ${name}: ${result.content[0].text}`);
      assert.match(result.content[0].text, /"credits_remaining"/);
    } finally {
      await client.close();
    }
  }
});
