// HAProxy, configured as docs/examples/haproxy.cfg ships it (TLS and the addresses aside), in
// front of three instances in remote mode on 127.0.0.1: the official client calls every tool
// through it; the instances restart one by one under a steady load of slow calls without a call
// failing; one instance killed mid-call fails only the calls it held; and the service, which
// counts every request, sees no call twice.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { freePort } from "./ports.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const server = process.env.LUMAQUIST_MCP;
const key = "haproxy-key";
const token = "haproxy-token-0123456789";
const folder = mkdtempSync(join(tmpdir(), "lumaquist-haproxy-"));
const children = new Set();
let baseURL;
let front; // HAProxy's /mcp
const instances = []; // { port, child }

function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

/// An instance on `port`, once it serves.
async function startInstance(port) {
  const child = track(
    spawn(server, [], {
      env: {
        LUMAQUIST_API_KEY: key,
        LUMAQUIST_API_URL: baseURL,
        LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
        LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
        // Above HAProxy's inter x fall, as the shipped configuration says.
        LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS: "2",
      },
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  await new Promise((resolve) => createInterface({ input: child.stderr }).once("line", resolve));
  child.stderr.resume();
  return child;
}

/// The shipped configuration, listening on 127.0.0.1 without TLS, with the instances' ports.
function configFor(frontPort, ports) {
  const shipped = readFileSync(new URL("../../docs/examples/haproxy.cfg", import.meta.url), "utf8");
  let i = 0;
  const config = shipped
    .replace(/^\s*log stdout.*$/m, "")
    .replace(/^\s*bind :443 .*$/m, `    bind 127.0.0.1:${frontPort}`)
    .replace(/^\s*http-request redirect scheme https.*$/m, "")
    .replace(/^(\s*server mcp\d) \S+ check$/gm, (_, head) => `${head} 127.0.0.1:${ports[i++]} check`);
  assert.equal(i, 3, "three servers in the shipped configuration");
  return config;
}

/// The service: counts every request by its path and query, and answers JSON after `delayMs`,
/// so that calls are in flight while instances restart.
const seen = new Map();
let inFlight = 0;
let delayMs = 20;
const service = createServer((req, res) => {
  seen.set(req.url, (seen.get(req.url) ?? 0) + 1);
  ++inFlight;
  const answer = () => {
    --inFlight;
    const ok = req.headers["x-api-key"] === key;
    res.writeHead(ok ? 200 : 401, { "Content-Type": "application/json" });
    res.end(JSON.stringify(ok ? { path: req.url } : { error: "bad key" }));
  };
  req.resume();
  req.on("end", () => setTimeout(answer, delayMs));
});

before(async () => {
  writeFileSync(join(folder, "tokens"), `${token}\n`);
  await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
  baseURL = `http://127.0.0.1:${service.address().port}`;
  for (let i = 0; i < 3; ++i) {
    const port = await freePort();
    instances.push({ port, child: await startInstance(port) });
  }
  const frontPort = await freePort();
  writeFileSync(join(folder, "haproxy.cfg"), configFor(frontPort, instances.map((i) => i.port)));
  track(spawn("haproxy", ["-db", "-f", join(folder, "haproxy.cfg")], { stdio: ["ignore", "ignore", "inherit"] }));
  front = `http://127.0.0.1:${frontPort}/mcp`;
  // Up once HAProxy answers a call.
  for (let tries = 0; tries < 100; ++tries) {
    if ((await callOnce(1).catch(() => false)) === true) return;
    await sleep(100);
  }
  assert.fail("HAProxy never answered");
});

after(() => {
  children.forEach((c) => c.kill("SIGKILL"));
  service.closeAllConnections();
  service.close();
});

/// One get_post of post `id` through HAProxy: true when it was answered without error.
async function callOnce(id) {
  const res = await fetch(front, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({
      jsonrpc: "2.0", id, method: "tools/call", params: { name: "get_post", arguments: { id } },
    }),
  });
  if (res.status !== 200) return `status ${res.status}`;
  const answer = await res.json();
  return answer.result?.isError ? answer.result.content[0].text : true;
}

test("the shipped rule on Mcp-Name limits get_profile to 10 calls in 10 s per client", async () => {
  const meta = {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {},
  };
  const call = (name, args) =>
    fetch(front, {
      method: "POST",
      headers: {
        "Content-Type": "application/json", Authorization: `Bearer ${token}`,
        "MCP-Protocol-Version": "2026-07-28", "Mcp-Method": "tools/call", "Mcp-Name": name,
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args, _meta: meta } }),
    }).then(async (res) => (await res.arrayBuffer(), res.status));
  const statuses = [];
  for (let i = 0; i < 12; ++i) statuses.push(await call("get_profile", { platform: "x", name: "Metro_TV" }));
  assert.deepEqual(statuses, [...Array(10).fill(200), 429, 429]);
  assert.equal(await call("get_balance", {}), 200, "other tools are not limited");
});

test("every tool answers through HAProxy", async () => {
  const client = new Client({ name: "haproxy-test", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(front), { requestInit: { headers: { Authorization: `Bearer ${token}` } } }),
  );
  const { tools } = await client.listTools();
  assert.equal(tools.length, 13);
  const args = {
    get_post: { id: 100042 }, get_profile: { platform: "x", name: "Metro_TV" },
    get_profile_stats: { platform: "x", name: "Metro_TV" }, analyze_sentiment: { query: "timnas" },
    compare_profiles: { profiles: "x:KompasTV,x:Metro_TV" }, semantic_search: { query: "kopi" },
  };
  for (const tool of tools) {
    const result = await client.callTool({ name: tool.name, arguments: args[tool.name] ?? {} });
    assert.equal(result.isError, undefined, `${tool.name}: ${result.content[0].text}`);
  }
  await client.close();
});

/// Up again in HAProxy's eyes: its checks (inter 1s, rise 2) pass.
const upAgain = () => sleep(2500);

test("restarts under load fail no call, a killed instance fails only its own, none runs twice", async () => {
  delayMs = 200;
  seen.clear();
  let running = true;
  let answered = 0;
  const failures = [];
  const worker = async (w) => {
    for (let n = 1; running; ++n) {
      const outcome = await callOnce(w * 1000000 + n).catch((e) => String(e));
      if (outcome === true) ++answered;
      else failures.push(outcome);
    }
  };
  const workers = Array.from({ length: 8 }, (_, w) => worker(w + 1));
  let failedDuringRestarts;
  try {
    await sleep(500);
    for (const instance of instances) {
      const exited = new Promise((resolve) => instance.child.once("exit", resolve));
      instance.child.kill("SIGTERM");
      assert.equal(await exited, 0, "the drain ends with status 0");
      instance.child = await startInstance(instance.port);
      await upAgain();
    }
    failedDuringRestarts = [...failures];

    // One instance killed while it holds calls: those fail, and nothing is sent twice.
    const victim = instances[1];
    for (let tries = 0; tries < 100 && inFlight < 4; ++tries) await sleep(10);
    const killed = new Promise((resolve) => victim.child.once("exit", resolve));
    victim.child.kill("SIGKILL");
    await killed;
    victim.child = await startInstance(victim.port);
    await upAgain();
  } finally {
    // The workers stop whatever happened, so a failure cannot leave the run hanging.
    running = false;
    await Promise.all(workers);
    delayMs = 20;
  }

  assert.deepEqual(failedDuringRestarts, [], "no call failed during the restarts");
  assert.ok(failures.length <= 8, `only the killed instance's calls fail: ${failures.length}`);
  for (const failure of failures) assert.match(failure, /^(status 50[234]|TypeError: fetch failed)$/);
  const twice = [...seen].filter(([, count]) => count > 1);
  assert.deepEqual(twice, [], "a call reached the service twice");
  assert.ok(answered > 100, `${answered} calls answered`);
});
