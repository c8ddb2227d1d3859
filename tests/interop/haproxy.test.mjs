// HAProxy, configured as docs/examples/haproxy.cfg ships it (TLS and the addresses aside), in
// front of three instances in remote mode on 127.0.0.1: the official client calls every tool
// through it; its get_profile limit counts the name however Mcp-Name spells it; a client's own
// X-Forwarded-For neither passes a quota per address nor shows in the log; the instances
// restart one by one under a steady load of slow calls without a call failing; one instance
// killed mid-call fails only the calls it held; and the service, which counts every request,
// sees no call twice. OAuth's discovery passes through it; a request without X-Request-Id gets
// one that HAProxy's log and the instance's access line both show (a client's own is kept);
// and the commented-out quota at the balancer, switched on, holds a client across instances.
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
import { startIssuer } from "./issuer.mjs";
import { expectDiscoveryThrough, requestIdsThrough, resource } from "./through_proxy.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const server = process.env.LUMAQUIST_MCP;
const key = "haproxy-key";
const token = "haproxy-token-0123456789";
const otherToken = "haproxy-other-token-0123456789";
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

/// An instance on `port`, once it serves; `lines`, when given, receives every line it logs.
/// `settings` replace the tokens file (an instance without auth) or add to the environment.
async function startInstance(port, { settings, lines } = {}) {
  const child = track(
    spawn(server, [], {
      env: {
        LUMAQUIST_API_KEY: key,
        LUMAQUIST_API_URL: baseURL,
        LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
        ...(settings ?? { LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens") }),
        // Above HAProxy's inter x fall, as the shipped configuration says.
        LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS: "2",
      },
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  const log = createInterface({ input: child.stderr });
  await new Promise((resolve) => log.once("line", resolve));
  if (lines) log.on("line", (line) => lines.push(line));
  else child.stderr.resume();
  return child;
}

/// The shipped configuration, listening on 127.0.0.1 without TLS, with the instances' ports;
/// its log goes to HAProxy's standard output. With `quota` (a limit and a port for the local
/// peer), the commented-out quota at the end is switched on with that limit.
function configFor(frontPort, ports, quota) {
  let shipped = readFileSync(new URL("../../docs/examples/haproxy.cfg", import.meta.url), "utf8");
  if (quota) {
    const tail = shipped.slice(shipped.indexOf("\n# peers "));
    const sections = tail.split("\n").filter((line) => /^# (peers |backend |    peer lb1 |    stick-table )/.test(line));
    const rules = tail.split("\n").filter((line) => /^#     http-request /.test(line));
    assert.equal(sections.length, 4, tail);
    assert.equal(rules.length, 2, tail);
    shipped = shipped.replace(/^    default_backend lumaquist$/m, (line) =>
      [...rules.map((rule) => rule.slice(2).replace(/ gt 60 /, ` gt ${quota.limit} `)), line].join("\n"));
    shipped += sections.map((line) => line.slice(2).replace(/ \S+:10000$/, ` 127.0.0.1:${quota.peerPort}`)).join("\n") + "\n";
  }
  let i = 0;
  const config = shipped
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
  writeFileSync(join(folder, "tokens"), `${token}\n${otherToken}\n`);
  await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
  baseURL = `http://127.0.0.1:${service.address().port}`;
  for (let i = 0; i < 3; ++i) {
    const port = await freePort();
    instances.push({ port, child: await startInstance(port) });
  }
  ({ url: front } = await startHAProxy(instances.map((i) => i.port)));
});

/// HAProxy with the shipped configuration in front of the instances on `ports`, once it
/// passes a request on to one: its /mcp URL, and the process. `lines`, when given, receives
/// every line it logs; `quota` switches the quota at the balancer on (configFor).
async function startHAProxy(ports, { lines, quota } = {}) {
  const frontPort = await freePort();
  const config = join(folder, `haproxy-${frontPort}.cfg`);
  writeFileSync(config, configFor(frontPort, ports, quota && { ...quota, peerPort: await freePort() }));
  const child = track(
    spawn("haproxy", ["-db", "-L", "lb1", "-f", config], { stdio: ["ignore", lines ? "pipe" : "ignore", "inherit"] }),
  );
  if (lines) createInterface({ input: child.stdout }).on("line", (line) => lines.push(line));
  const url = `http://127.0.0.1:${frontPort}/mcp`;
  const health = url.replace(/\/mcp$/, "/healthz");
  for (let tries = 0; tries < 100; ++tries) {
    if ((await fetch(health).then((r) => r.status).catch(() => 0)) === 200) return { url, child };
    await sleep(100);
  }
  assert.fail("HAProxy never answered");
}

/// Stops a process the test started, and waits until it is gone.
async function stop(child, signal = "SIGKILL") {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill(signal);
  await exited;
}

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

/// A stateless get_profile whose Mcp-Name header is `name`, through `url`: its status.
function statelessProfile(url, name) {
  const meta = {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {},
  };
  return fetch(url, {
    method: "POST",
    headers: {
      "Content-Type": "application/json", Authorization: `Bearer ${token}`,
      "MCP-Protocol-Version": "2026-07-28", "Mcp-Method": "tools/call", "Mcp-Name": name,
    },
    body: JSON.stringify({
      jsonrpc: "2.0", id: 1, method: "tools/call",
      params: { name: "get_profile", arguments: { platform: "x", name: "Metro_TV" }, _meta: meta },
    }),
  }).then(async (res) => (await res.arrayBuffer(), res.status));
}

test("the get_profile limit counts the Base64 form of Mcp-Name as the name it stands for", async () => {
  // Each row runs 12 calls through a HAProxy of its own (so that each starts from a count of
  // 0): the 11th and 12th hear 429 from HAProxy whatever the spelling. Before that each call
  // reaches an instance, which runs the forms it reads as get_profile (200) and refuses the
  // others (400).
  const padded = "=?base64?Z2V0X3Byb2ZpbGU=?=";
  const unpadded = "=?base64?Z2V0X3Byb2ZpbGU?=";
  const upper = "=?BASE64?Z2V0X3Byb2ZpbGU=?=";
  const rows = [
    { names: Array(12).fill(padded), first: Array(10).fill(200) },
    // The forms mixed share one count; the instances run the plain and the padded form.
    { names: Array.from({ length: 12 }, (_, i) => ["get_profile", padded, unpadded, upper][i % 4]) },
    { names: Array(12).fill(unpadded) },
  ];
  for (const { names, first } of rows) {
    const haproxy = await startHAProxy(instances.map((i) => i.port));
    try {
      const statuses = [];
      for (const name of names) statuses.push(await statelessProfile(haproxy.url, name));
      const label = names.slice(0, 4).join(" ");
      assert.deepEqual(statuses.slice(10), [429, 429], `${label}: ${statuses}`);
      for (const [i, status] of statuses.slice(0, 10).entries())
        assert.ok(status === 200 || status === 400, `${label}: call ${i + 1} heard ${status}`);
      if (first) assert.deepEqual(statuses.slice(0, 10), first, label);
      for (const [i, name] of names.slice(0, 10).entries())
        if (name === "get_profile" || name === padded)
          assert.equal(statuses[i], 200, `${label}: ${name} runs`);
    } finally {
      await stop(haproxy.child);
    }
  }
});

test("a client's own X-Forwarded-For passes no quota per address and shows in no log line", async () => {
  // An instance without auth, where a client is its address, with a quota of 5 calls a minute,
  // trusting the balancer's X-Forwarded-For. A client that names another address on each call
  // is still one client: 5 calls pass, the rest hear 429, and every access line names the
  // address HAProxy saw.
  const lines = [];
  const port = await freePort();
  const instance = await startInstance(port, {
    lines,
    settings: { LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE: "5", LUMAQUIST_HTTP_TRUSTED_PROXIES: "127.0.0.1" },
  });
  const haproxy = await startHAProxy([port, port, port]);
  const statuses = [];
  try {
    for (let i = 1; i <= 8; ++i) {
      const res = await fetch(haproxy.url, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Forwarded-For": `198.51.100.${i}` },
        body: JSON.stringify({
          jsonrpc: "2.0", id: i, method: "tools/call", params: { name: "get_post", arguments: { id: i } },
        }),
      });
      await res.arrayBuffer();
      statuses.push(res.status);
    }
  } finally {
    await stop(haproxy.child);
    await stop(instance, "SIGTERM");
  }
  assert.deepEqual(statuses, [200, 200, 200, 200, 200, 429, 429, 429]);
  const calls = lines.filter((line) => / http .*path="\/mcp"/.test(line));
  assert.equal(calls.length, 8, lines.join("\n"));
  for (const line of calls) assert.match(line, / http peer=127\.0\.0\.1 /);
  assert.deepEqual(lines.filter((line) => line.includes("198.51.100.")), []);
});

test("OAuth's discovery passes through HAProxy", async () => {
  // An instance in OAuth mode, its issuer up (so that it holds the keys and is ready): the
  // protected-resource metadata at both paths, and the 401 that points to it, come through.
  const issuer = await startIssuer();
  const port = await freePort();
  const instance = await startInstance(port, {
    settings: {
      LUMAQUIST_HTTP_AUTH: "oauth",
      LUMAQUIST_OAUTH_ISSUER: issuer.url,
      LUMAQUIST_OAUTH_RESOURCE: resource,
      LUMAQUIST_OAUTH_SCOPES: "lumaquist:tools",
    },
  });
  const haproxy = await startHAProxy([port, port, port]);
  try {
    await expectDiscoveryThrough(haproxy.url, (metadata, path) =>
      assert.deepEqual(metadata, {
        resource: "https://mcp.example.com/mcp",
        authorization_servers: [issuer.url],
        scopes_supported: ["lumaquist:tools"],
        bearer_methods_supported: ["header"],
      }, path));
  } finally {
    await stop(haproxy.child);
    await stop(instance, "SIGTERM");
    issuer.stop();
  }
});

test("a request without X-Request-Id gets one that HAProxy and the instance both log; a client's is kept", async () => {
  const lines = [];
  const logged = [];
  const port = await freePort();
  const instance = await startInstance(port, { lines });
  const haproxy = await startHAProxy([port, port, port], { lines: logged });
  let made, kept;
  try {
    ({ made, kept } = await requestIdsThrough(haproxy.url, { Authorization: `Bearer ${token}` }));
  } finally {
    await stop(instance, "SIGTERM"); // every access line is in once it has exited
    await stop(haproxy.child, "SIGTERM");
  }
  assert.match(made, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/, "the balancer's own id");
  assert.equal(kept, "client-chosen-0042");
  // The first captured header is the request id.
  const balancerIds = logged.filter((line) => line.endsWith('"POST /mcp HTTP/1.1"')).map((line) => line.match(/ \{([^|}]*)\|/)?.[1]);
  const instanceIds = lines.filter((line) => / http .*path="\/mcp"/.test(line)).map((line) => line.match(/ request=(\S+) /)?.[1]);
  assert.deepEqual(balancerIds, [made, kept], logged.join("\n"));
  assert.deepEqual(instanceIds, [made, kept], lines.join("\n"));
});

test("the quota at the balancer, switched on, holds a client across the instances", async () => {
  // The end of the shipped configuration, uncommented with a limit of 5 requests a minute (and
  // a peers section of this balancer alone): one client's sixth request hears 429 from the
  // balancer, whichever instance its first five went to; another client is not held.
  const haproxy = await startHAProxy(instances.map((i) => i.port), { quota: { limit: 5 } });
  const list = (bearer) =>
    fetch(haproxy.url, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${bearer}` },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
    }).then(async (res) => (await res.arrayBuffer(), res.status));
  const statuses = [];
  try {
    for (let i = 0; i < 7; ++i) statuses.push(await list(token));
    statuses.push(await list(otherToken));
  } finally {
    await stop(haproxy.child);
  }
  assert.deepEqual(statuses, [200, 200, 200, 200, 200, 429, 429, 200]);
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
