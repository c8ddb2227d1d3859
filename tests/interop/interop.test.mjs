// The official MCP client library drives the built server against the sandbox service:
// handshake, ping, tool listing (checked by the library's own result schemas) and every tool,
// one at a time and side by side, and with every setting on at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const key = "interop-key";

let sandbox;
let baseURL;
let client;
let parallelClient; // the same server with LUMAQUIST_PARALLEL_CALLS set

/// A client connected to the server with `env` added to its environment.
async function connect(env = {}) {
  const c = new Client({ name: "interop-test", version: "1.0.0" });
  await c.connect(
    new StdioClientTransport({
      command: server,
      env: { LUMAQUIST_API_KEY: key, LUMAQUIST_API_URL: baseURL, ...env },
      stderr: "inherit",
    }),
  );
  return c;
}

before(async () => {
  assert.ok(server && sandboxBinary, "LUMAQUIST_MCP and LUMAQUIST_SANDBOX name the binaries");
  sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  baseURL = await new Promise((resolve, reject) => {
    createInterface({ input: sandbox.stdout }).once("line", resolve);
    sandbox.once("exit", (code) => reject(new Error(`sandbox exited with ${code}`)));
  });
  client = await connect();
  parallelClient = await connect({ LUMAQUIST_PARALLEL_CALLS: "4" });
});

after(async () => {
  await client?.close();
  await parallelClient?.close();
  sandbox?.kill("SIGTERM");
});

/// What the sandbox answers directly, laid out as the server lays it out (two-space indent).
async function direct(path, init = {}) {
  const res = await fetch(baseURL + path, { ...init, headers: { "X-API-Key": key, ...(init.headers ?? {}) } });
  return { status: res.status, text: JSON.stringify(JSON.parse(await res.text()), null, 2) };
}

test("the handshake reports the server and its tools capability", () => {
  assert.deepEqual(client.getServerVersion(), { name: "lumaquist", version: "1.0.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test("ping answers", async () => {
  assert.deepEqual(await client.ping(), {});
});

test("tools/list gives the thirteen tools in order", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), toolNames);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object");
    assert.ok(t.description.length > 20);
  }
  const getPost = tools.find((t) => t.name === "get_post");
  assert.deepEqual(getPost.inputSchema, {
    properties: { id: { description: "Post ID", type: "integer" } },
    required: ["id"],
    type: "object",
  });
});

const toolNames = [
  "search_posts", "get_post", "search_comments", "list_profiles", "get_profile",
  "get_profile_stats", "get_trending", "analyze_sentiment", "get_volume", "get_topics",
  "compare_profiles", "semantic_search", "get_balance",
];

const calls = [
  ["search_posts", { platform: "x", keyword: "banjir", limit: 5, sort: "like_count" },
    "/v1/posts?keyword=banjir&limit=5&platform=x&sort=like_count"],
  ["get_post", { id: 100042 }, "/v1/posts/100042"],
  ["search_comments", { post_owner: "KompasTV", limit: 3 }, "/v1/comments?limit=3&post_owner=KompasTV"],
  ["list_profiles", { platform: "instagram", is_verified: "true" }, "/v1/profiles?is_verified=true&platform=instagram"],
  ["get_profile", { platform: "x", name: "Metro_TV" }, "/v1/profiles/x/Metro_TV"],
  ["get_profile_stats", { platform: "youtube", name: "GadgetIn", days: 30 }, "/v1/profiles/youtube/GadgetIn/stats?days=30"],
  ["get_trending", { days: 7, limit: 3 }, "/v1/analytics/trending?days=7&limit=3"],
  ["analyze_sentiment", { query: "timnas", days: 30 }, "/v1/analytics/sentiment?days=30&query=timnas"],
  ["get_volume", { days: 5, platform: "tiktok" }, "/v1/analytics/volume?days=5&platform=tiktok"],
  ["get_topics", { days: 14, limit: 5 }, "/v1/analytics/topics?days=14&limit=5"],
  ["compare_profiles", { profiles: "x:KompasTV,x:Metro_TV", days: 30 }, "/v1/analytics/compare?days=30&profiles=x%3AKompasTV%2Cx%3AMetro_TV"],
];

for (const [name, args, path] of calls) {
  test(`${name} returns the sandbox's answer re-indented`, async () => {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, undefined);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    const want = await direct(path);
    assert.equal(want.status, 200);
    assert.equal(result.content[0].text, want.text);
  });
}

test("semantic_search posts its body", async () => {
  const result = await client.callTool({
    name: "semantic_search",
    arguments: { query: "kopi gayo", limit: 3, platform: "x,instagram" },
  });
  const want = await direct("/v1/search", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ filters: { platforms: ["x,instagram"] }, limit: 3, query: "kopi gayo" }),
  });
  assert.equal(result.content[0].text, want.text);
});

test("get_balance reports the credits used so far", async () => {
  const result = await client.callTool({ name: "get_balance", arguments: {} });
  const balance = JSON.parse(result.content[0].text);
  assert.equal(balance.tier, "sandbox");
  assert.ok(balance.credits_used_today > 0);
  // Asking again is one more request against the rate limit, and nothing else changes.
  const again = JSON.parse((await direct("/v1/account/balance")).text);
  assert.equal(again.rate_limit.remaining, balance.rate_limit.remaining - 1);
  again.rate_limit.remaining = balance.rate_limit.remaining;
  assert.deepEqual(again, balance);
});

test("failures come back as results marked as errors", async () => {
  const cases = [
    ["get_post", {}, "Error: id is required"],
    ["get_profile", { platform: "x" }, "Error: platform and name are required"],
    ["no_such_tool", {}, "Error: unknown tool: no_such_tool"],
  ];
  for (const [name, args, text] of cases) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true);
    assert.deepEqual(result.content, [{ type: "text", text }]);
  }
  const missing = await client.callTool({ name: "get_profile", arguments: { platform: "x", name: "no such handle" } });
  assert.equal(missing.isError, true);
  assert.match(missing.content[0].text, /^Error: API error \(HTTP 404\): \{"error":"profile x\/no such handle not found"/);
});

test("with LUMAQUIST_PARALLEL_CALLS, the tools list and many calls at once answer alike", async () => {
  const { tools } = await parallelClient.listTools();
  assert.deepEqual(tools.map((t) => t.name), toolNames);
  const results = await Promise.all([
    ...calls.map(([name, args]) => parallelClient.callTool({ name, arguments: args })),
    parallelClient.callTool({ name: "get_post", arguments: {} }),
    parallelClient.ping(),
  ]);
  for (const [i, [name, , path]] of calls.entries()) {
    assert.equal(results[i].isError, undefined, name);
    assert.equal(results[i].content[0].text, (await direct(path)).text, name);
  }
  assert.deepEqual(results[calls.length].content, [{ type: "text", text: "Error: id is required" }]);
  assert.deepEqual(results[calls.length + 1], {});
  const [search, balance] = await Promise.all([
    parallelClient.callTool({ name: "semantic_search", arguments: { query: "kopi gayo", limit: 3 } }),
    parallelClient.callTool({ name: "get_balance", arguments: {} }),
  ]);
  assert.equal(JSON.parse(search.content[0].text).query, "kopi gayo");
  assert.equal(JSON.parse(balance.content[0].text).tier, "sandbox");
});

test("with LUMAQUIST_TOOL_ANNOTATIONS, listTools accepts each tool's title and hints", async () => {
  const annotated = await connect({ LUMAQUIST_TOOL_ANNOTATIONS: "1" });
  try {
    const { tools } = await annotated.listTools();
    assert.deepEqual(tools.map((t) => t.name), toolNames);
    for (const t of tools) {
      assert.equal(typeof t.title, "string");
      assert.deepEqual(t.annotations, {
        title: t.title,
        readOnlyHint: t.name !== "get_profile",
        destructiveHint: false,
        idempotentHint: true,
        openWorldHint: true,
      });
    }
  } finally {
    await annotated.close();
  }
});

test("an answer past the answer limit is an error, and the connection lives on", async () => {
  // 12 MB of JSON: a line that large would make the client library drop the connection.
  const big = JSON.stringify({ data: "x".repeat(12_000_000) });
  const service = createServer((req, res) => res.end(big));
  await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
  const c = await connect({ LUMAQUIST_API_URL: `http://127.0.0.1:${service.address().port}` });
  try {
    const result = await c.callTool({ name: "get_balance", arguments: {} });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /^Error: read response: answer text .*larger than the 10000000-byte limit of LUMAQUIST_MAX_ANSWER_BYTES$/);
    assert.deepEqual(await c.ping(), {});
  } finally {
    await c.close();
    service.close();
  }
});

test("with every setting on at once, the chosen tools answer compactly side by side", async () => {
  const c = await connect({
    LUMAQUIST_PARALLEL_CALLS: "4",
    LUMAQUIST_TOOL_ANNOTATIONS: "1",
    LUMAQUIST_TOOLS: "get_balance,get_post,search_posts",
    LUMAQUIST_ANSWER_LAYOUT: "compact",
    LUMAQUIST_MAX_ANSWER_BYTES: "1000000",
  });
  try {
    const { tools } = await c.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["search_posts", "get_post", "get_balance"]);
    assert.ok(tools.every((t) => t.annotations.readOnlyHint === true));
    const [posts, post, unknown] = await Promise.all([
      c.callTool({ name: "search_posts", arguments: { platform: "x", limit: 3 } }),
      c.callTool({ name: "get_post", arguments: { id: 100042 } }),
      c.callTool({ name: "get_profile", arguments: { platform: "x", name: "Metro_TV" } }),
    ]);
    for (const [result, path] of [[posts, "/v1/posts?limit=3&platform=x"], [post, "/v1/posts/100042"]]) {
      assert.equal(result.isError, undefined);
      assert.ok(!result.content[0].text.includes("\n"));
      assert.deepEqual(JSON.parse(result.content[0].text), JSON.parse((await direct(path)).text));
    }
    assert.deepEqual(unknown.content, [{ type: "text", text: "Error: unknown tool: get_profile (not offered: LUMAQUIST_TOOLS)" }]);
  } finally {
    await c.close();
  }
});
