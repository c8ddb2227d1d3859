// The official MCP client library's Streamable HTTP transport against the built server in
// remote mode: it lists and calls all thirteen tools, with a bearer token of the server's and
// with each client's own service key; and two clients at once, one flooding, share the places
// for calls fairly.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { freePort } from "./ports.mjs";
import { listAndCallAll } from "./tools.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const key = "remote-interop-key";
const token = "remote-interop-token";
const otherToken = "remote-interop-other-token";

const children = [];
let baseURL;

/// The server in remote mode with `env`; its /mcp URL once it answers.
async function remote(env) {
  const port = await freePort();
  const child = spawn(server, [], {
    env: { LUMAQUIST_API_URL: baseURL, LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  const url = await new Promise((resolve) => createInterface({ input: child.stderr }).once("line", resolve));
  assert.equal(url, `http://127.0.0.1:${port}/mcp`);
  return new URL(url);
}

async function connect(url, bearer) {
  const client = new Client({ name: "remote-interop", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${bearer}` } } }),
  );
  return client;
}

before(async () => {
  const sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(sandbox);
  baseURL = await new Promise((resolve) => createInterface({ input: sandbox.stdout }).once("line", resolve));
});

after(() => children.forEach((c) => c.kill("SIGTERM")));

test("with a bearer token of the server's", async () => {
  const folder = mkdtempSync(join(tmpdir(), "lumaquist-remote-"));
  writeFileSync(join(folder, "tokens"), `${token}\n`);
  const url = await remote({ LUMAQUIST_API_KEY: key, LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens") });
  const client = await connect(url, token);
  assert.deepEqual(client.getServerVersion(), { name: "lumaquist", version: "1.0.0" });
  await listAndCallAll(client);
  await client.close();
  await assert.rejects(connect(url, "not-the-token"));
});

test("with each client's own service key", async () => {
  const url = await remote({ LUMAQUIST_HTTP_AUTH: "service-key" });
  const client = await connect(url, key);
  await listAndCallAll(client);
  await client.close();
  const stranger = await connect(url, "someone-elses-key");
  const refused = await stranger.callTool({ name: "get_balance", arguments: {} });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /HTTP 401/);
  await stranger.close();
});

test("two clients at once: the flood of one delays the other's call by at most one call", async () => {
  // A service that records the order calls reach it in and holds each 200 ms; two places.
  const order = [];
  const service = createServer((req, res) => {
    order.push(new URL(req.url, "http://x").searchParams.get("keyword"));
    req.resume();
    setTimeout(() => {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end("[]");
    }, 200);
  });
  await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
  const folder = mkdtempSync(join(tmpdir(), "lumaquist-remote-"));
  writeFileSync(join(folder, "tokens"), `${token}\n${otherToken}\n`);
  const url = await remote({
    LUMAQUIST_API_KEY: key,
    LUMAQUIST_API_URL: `http://127.0.0.1:${service.address().port}`,
    LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
    LUMAQUIST_PARALLEL_CALLS: "2",
  });
  const flooder = await connect(url, token);
  const other = await connect(url, otherToken);
  let flood = [];
  try {
    const search = (client, keyword) =>
      client.callTool({ name: "search_posts", arguments: { platform: "x", keyword } });
    flood = Array.from({ length: 40 }, (_, i) => search(flooder, `flood${i}`));
    for (let tries = 0; tries < 200 && order.length < 2; ++tries) await new Promise((r) => setTimeout(r, 10));
    for (let round = 0; round < 3; ++round) {
      // Calls that had reached the service when this one was sent. With the flood's queue
      // ahead of it, it still starts in one of the next places that free: the two that may
      // start while it is on its way in, and two more for what the service, which shares this
      // test's event loop, has not yet recorded. Behind the flood it would be 40 later.
      const sentAfter = order.length;
      const result = await search(other, `other${round}`);
      assert.equal(result.isError, undefined, result.content[0].text);
      const at = order.indexOf(`other${round}`);
      assert.ok(at <= sentAfter + 4, `call ${round} started ${at - sentAfter} calls after it was sent: ${order}`);
    }
    await Promise.all(flood);
  } finally {
    flood.forEach((call) => call.catch(() => undefined));
    await flooder.close();
    await other.close();
    service.closeAllConnections();
    service.close();
  }
});
