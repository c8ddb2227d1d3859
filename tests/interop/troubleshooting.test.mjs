// Each row of the README's troubleshooting tables whose cause can be set up on this machine, set
// up for real: the sandbox answering as asked (--fail, --delay, another key), the server with
// the setting the row names, nginx and HAProxy in front of a stopped or killed instance. The
// call goes through the built server, with the official client over its standard streams or
// over HTTP, and what it meets must be what the row says: the row's status and every text it
// quotes, read from the README itself, so the table and the behaviour cannot drift apart. In a
// quote, "..." stands for any text, a lone N for a number and NAME for a name.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { freePort } from "./ports.mjs";
import { nginxConfig } from "./nginx_config.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const folder = mkdtempSync(join(tmpdir(), "lumaquist-troubleshooting-"));
const token = "troubleshooting-token-0123456789";
const children = new Set();

after(() => children.forEach((c) => c.kill("SIGKILL")));

function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

// ---- The README's rows ------------------------------------------------------------------------

const readme = readFileSync(new URL("../../README.md", import.meta.url), "utf8");
const troubleshooting = (() => {
  const from = readme.indexOf("\n## Troubleshooting\n");
  assert.ok(from >= 0, "the README has a Troubleshooting section");
  return readme.slice(from, readme.indexOf("\n## ", from + 1));
})();

/// The symptom cells of the table whose header row begins with `header`.
function symptomsOf(header) {
  const lines = troubleshooting.split("\n");
  const start = lines.findIndex((l) => l.startsWith(header));
  assert.ok(start >= 0, `a table headed ${header}`);
  const cells = [];
  for (const line of lines.slice(start + 2)) {
    if (!line.startsWith("|")) break;
    cells.push(line.slice(1).split(" | ")[0].trim());
  }
  return cells;
}

const tables = {
  stdio: symptomsOf("| the assistant sees |"),
  remote: symptomsOf("| the client meets |"),
};

/// The one symptom of `table` that begins with `key`.
function symptomOf(table, key) {
  const found = tables[table].filter((s) => s.startsWith(key));
  assert.equal(found.length, 1, `one row of the ${table} table begins with ${key}: ${found.join(" / ")}`);
  return found[0];
}

/// A quote as a pattern: "..." for any text, a lone N for a number, NAME for a name, the rest
/// as written.
function patternOf(quote) {
  const escaped = quote.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(
    escaped
      .replaceAll("\\.\\.\\.", "[\\s\\S]*?")
      .replace(/\bN\b/g, "\\d+")
      .replace(/\bNAME\b/g, "[^\\s:]+"),
  );
}

/// A header's name as the README writes it (Retry-After), whatever case it came in.
function headerName(name) {
  return name.toLowerCase().replace(/(^|-)([a-z])/g, (_, dash, letter) => dash + letter.toUpperCase());
}

/// What a row says: its status (a remote row's leading number) and its quotes.
function expectationsOf(table, key, { quotes, replace = [] } = {}) {
  const symptom = symptomOf(table, key);
  let texts = [...symptom.matchAll(/`([^`]+)`/g)].map((m) => m[1]);
  if (quotes !== undefined) texts = texts.slice(0, quotes);
  for (const [from, to] of replace) texts = texts.map((t) => t.replaceAll(from, to));
  const status = /^(\d{3}) /.exec(symptom)?.[1];
  return { symptom, status: status && Number(status), patterns: texts.map(patternOf) };
}

// ---- What the rows need -----------------------------------------------------------------------

/// A sandbox with `args` (and the key "sandbox" unless they give one): its base URL.
async function sandbox(args = []) {
  const child = track(
    spawn(sandboxBinary, ["--port", "0", ...(args.includes("--key") ? [] : ["--key", "sandbox"]), ...args], {
      stdio: ["ignore", "pipe", "inherit"],
    }),
  );
  return await new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve));
}

/// The server in remote mode with `env` (a tokens file of `token` unless `env` sets the auth,
/// or `open` asks for none): its base URL, its port, the process, and every line it logs.
async function remote(env, { open = false } = {}) {
  const port = await freePort();
  const tokens = join(folder, `tokens-${port}`);
  writeFileSync(tokens, `${token}\n`);
  const auth = open || "LUMAQUIST_HTTP_AUTH" in env;
  const child = track(
    spawn(server, [], {
      env: {
        LUMAQUIST_API_KEY: "sandbox",
        LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
        ...(auth ? {} : { LUMAQUIST_HTTP_TOKENS_FILE: tokens }),
        ...env,
      },
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  const lines = [];
  const log = createInterface({ input: child.stderr });
  await new Promise((resolve) => log.once("line", resolve));
  log.on("line", (line) => lines.push(line));
  return { url: `http://127.0.0.1:${port}`, port, child, lines };
}

/// What a call came to, as one text to look for the row's quotes in: the last HTTP answer's
/// status and headers, the result's text or the client's error, and the server's log.
class Seen {
  constructor(lines = []) {
    this.lines = lines;
    this.status = undefined;
    this.headers = [];
    this.text = "";
  }
  answer(res) {
    this.status = res.status;
    this.headers = [...res.headers].map(([name, value]) => `${headerName(name)}: ${value}`);
  }
  all() {
    return [`status ${this.status}`, ...this.headers, this.text, ...this.lines].join("\n");
  }
}

/// A fetch that notes every POST's answer in `seen`, for the client library.
function noting(seen) {
  return async (url, init) => {
    const res = await fetch(url, init);
    if (init?.method === "POST") seen.answer(res);
    return res;
  };
}

/// Calls `tool` with `args` (`times` times) through the official client over HTTP at `url`.
async function callOverHTTP(url, seen, { tool = "get_balance", args = {}, headers = {}, times = 1 } = {}) {
  const client = new Client({ name: "troubleshooting", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers },
    fetch: noting(seen),
  });
  try {
    await client.connect(transport);
    for (let i = 0; i < times; ++i) {
      const result = await client.callTool({ name: tool, arguments: args });
      seen.text = `${result.isError ? "isError " : ""}${result.content.map((c) => c.text).join("\n")}`;
    }
  } catch (error) {
    seen.text = `${error.code ?? ""} ${error.message}`;
  } finally {
    await client.close().catch(() => {});
  }
}

/// Calls `tool` with `args` through the official client over the server's standard streams,
/// with `env`: the result's text, and whether it is marked as an error.
async function callOverStdio(env, { tool = "get_balance", args = {} } = {}) {
  const client = new Client({ name: "troubleshooting", version: "1.0.0" });
  const transport = new StdioClientTransport({
    command: server,
    env: { LUMAQUIST_API_KEY: "sandbox", ...env },
    stderr: "ignore",
  });
  await client.connect(transport);
  try {
    const result = await client.callTool({ name: tool, arguments: args });
    return { text: result.content.map((c) => c.text).join("\n"), isError: result.isError === true };
  } finally {
    await client.close();
  }
}

/// A plain request of `method` to `url` with `headers` and `body`, for what the client library
/// never sends (another Accept, another Host).
async function plainRequest(url, seen, { method = "POST", headers = {}, body = "" } = {}) {
  await new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers }, (res) => {
      seen.status = res.statusCode;
      seen.headers = Object.entries(res.headers).map(([name, value]) => `${headerName(name)}: ${value}`);
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (piece) => (text += piece));
      res.on("end", () => {
        seen.text = text;
        resolve();
      });
    });
    req.on("error", reject);
    req.end(body);
  });
}

/// Waits (at most 5 s: an access line is written just after its answer) until every pattern
/// is in what was seen, then checks it and the status.
async function expectRow(row, seen) {
  for (let i = 0; i < 50 && !row.patterns.every((p) => p.test(seen.all())); ++i) await sleep(100);
  if (row.status !== undefined) assert.equal(seen.status, row.status, `${row.symptom}\n${seen.all()}`);
  for (const pattern of row.patterns) assert.match(seen.all(), pattern, row.symptom);
}

/// A small nginx or HAProxy configuration's folder and files.
function configFile(name, text) {
  const path = join(folder, name);
  writeFileSync(path, text);
  return path;
}

/// nginx on a free port, passing every request to 127.0.0.1:`port`: its base URL, once it serves.
async function nginxTo(port) {
  const front = await freePort();
  const config = configFile(`nginx-${front}.conf`, nginxConfig({
    folder,
    port: front,
    errorLevel: "crit",
    http: [
      `  upstream mcp { server 127.0.0.1:${port}; }`,
      `  server { listen 127.0.0.1:${front}; location / { proxy_pass http://mcp; } }`,
    ].join("\n"),
  }));
  track(spawn("nginx", ["-c", config, "-p", folder], { stdio: ["ignore", "ignore", "inherit"] }));
  return await listening(front);
}

/// HAProxy on a free port in front of 127.0.0.1:`port`, checking its /healthz: its base URL,
/// once it serves.
async function haproxyTo(port) {
  const front = await freePort();
  const config = configFile(`haproxy-${front}.cfg`, [
    "defaults",
    "  mode http",
    "  timeout connect 1s",
    "  timeout client 30s",
    "  timeout server 30s",
    "frontend mcp",
    `  bind 127.0.0.1:${front}`,
    "  default_backend instances",
    "backend instances",
    "  option httpchk GET /healthz",
    `  server mcp1 127.0.0.1:${port} check inter 500`,
    "",
  ].join("\n"));
  track(spawn("haproxy", ["-db", "-q", "-f", config], { stdio: ["ignore", "ignore", "inherit"] }));
  return await listening(front);
}

/// The base URL of 127.0.0.1:`port` once something accepts connections there.
async function listening(port) {
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; ++i) {
    if (await fetch(url).then(() => true, () => false)) return url;
    await sleep(50);
  }
  assert.fail(`nothing listens on ${url}`);
}

/// A port where nothing listens.
const stoppedPort = () => freePort();

// ---- The standard streams' table --------------------------------------------------------------

const stdioRows = [
  {
    key: "`Error: API error (HTTP 401)",
    setup: async () => ({ LUMAQUIST_API_URL: await sandbox(["--key", "another"]) }),
  },
  { key: "`Error: API error (HTTP 429)", setup: async () => ({ LUMAQUIST_API_URL: await sandbox(["--fail", "429"]) }) },
  { key: "`Error: API error (HTTP 503)", setup: async () => ({ LUMAQUIST_API_URL: await sandbox(["--fail", "503"]) }) },
  { key: "`Error: API error (HTTP 500)", setup: async () => ({ LUMAQUIST_API_URL: await sandbox(["--fail", "500"]) }) },
  {
    key: "`Error: request failed: Failed to connect",
    setup: async () => ({ LUMAQUIST_API_URL: `http://127.0.0.1:${await stoppedPort()}` }),
  },
  {
    key: "`Error: request failed: Operation timed out",
    replace: [["30 s", "1 s"]],
    setup: async () => ({
      LUMAQUIST_API_URL: await sandbox(["--delay", "3000"]),
      LUMAQUIST_TIMEOUT_SECONDS: "1",
    }),
  },
  { key: "`Error: API error (HTTP 404)", setup: async () => ({ LUMAQUIST_API_URL: `${await sandbox()}/v1` }) },
  {
    key: "`Error: parse URL",
    quotes: 1,
    setup: async () => ({ LUMAQUIST_API_URL: (await sandbox()).replace("http://", "") }),
  },
  {
    key: "`Error: request failed: unsupported protocol scheme",
    setup: async () => ({ LUMAQUIST_API_URL: (await sandbox()).replace("http://", "ftp://") }),
  },
  {
    key: "`Error: request failed: URL using bad/illegal format",
    setup: async () => ({ LUMAQUIST_API_URL: (await sandbox()).replace("127.0.0.1", "127.0.0 .1") }),
  },
  {
    key: "`Error: invalid arguments: more than the limit of 1000 values",
    call: { tool: "search_posts", args: Object.fromEntries([...Array(1001).keys()].map((i) => [`a${i}`, i])) },
    setup: async () => ({ LUMAQUIST_API_URL: await sandbox() }),
  },
  {
    key: "`Error: request failed: request line and headers",
    call: { tool: "search_posts", args: { keyword: "k".repeat(1100000) } },
    setup: async () => ({ LUMAQUIST_API_URL: await sandbox() }),
  },
  {
    key: "`Error: read response: answer text",
    replace: [["10000000", "1000"]],
    call: { tool: "search_posts", args: { limit: 50 } },
    setup: async () => ({ LUMAQUIST_API_URL: await sandbox(), LUMAQUIST_MAX_ANSWER_BYTES: "1000" }),
  },
  {
    key: "`Error: unknown tool: get_post",
    call: { tool: "get_post", args: { id: 1 } },
    setup: async () => ({ LUMAQUIST_API_URL: await sandbox(), LUMAQUIST_TOOLS: "get_balance" }),
  },
];

for (const row of stdioRows) {
  test(`standard streams: ${row.key}`, async () => {
    const expected = expectationsOf("stdio", row.key, row);
    const env = await row.setup();
    const { text, isError } = await callOverStdio(env, row.call);
    assert.ok(isError, text);
    const seen = new Seen();
    seen.text = text;
    await expectRow(expected, seen);
  });
}

// ---- Remote mode's table ----------------------------------------------------------------------

const bearer = { Authorization: `Bearer ${token}` };

const remoteRows = [
  {
    key: "404 `Not Found: the MCP endpoint is /mcp`",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      await callOverHTTP(`${s.url}/other`, seen, { headers: bearer });
    },
  },
  {
    key: "401 `Unauthorized`, log `reason=no-token`",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen);
    },
  },
  {
    key: "401 `Unauthorized`, log `reason=unknown-token`",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: { Authorization: "Bearer not-the-token-0123456789" } });
    },
  },
  {
    key: "401 `Unauthorized`, log `reason=malformed`",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: { Authorization: `Basic ${token}` } });
    },
  },
  {
    key: "200 with `Error: API error (HTTP 401): ...` in service-key mode",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox(), LUMAQUIST_HTTP_AUTH: "service-key" });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: { Authorization: "Bearer not-the-sandbox-key" } });
    },
  },
  {
    key: "200 with `Error: API error (HTTP 401): ...` with a tokens file",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox(["--key", "another"]) });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: bearer });
    },
  },
  {
    key: "200 with `Error: API error (HTTP 429)",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox(["--fail", "429"]) });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: bearer });
    },
  },
  {
    key: "403 `Forbidden: no rule of the policy lets this caller in`",
    run: async (seen) => {
      const policy = join(folder, "policy-deny");
      writeFileSync(policy, "rule someone match=token:someone\ndefault deny\n");
      const s = await remote({ LUMAQUIST_API_URL: await sandbox(), LUMAQUIST_HTTP_POLICY_FILE: policy });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: bearer });
    },
  },
  {
    key: "200 with `Error: unknown tool: NAME (not offered to this caller)`",
    run: async (seen) => {
      const tokens = join(folder, "tokens-named");
      writeFileSync(tokens, `reader ${token}\n`);
      const policy = join(folder, "policy-tools");
      writeFileSync(policy, "rule readers match=token:reader tools=get_post\n");
      const s = await remote({
        LUMAQUIST_API_URL: await sandbox(),
        LUMAQUIST_HTTP_TOKENS_FILE: tokens,
        LUMAQUIST_HTTP_POLICY_FILE: policy,
      });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: bearer });
    },
  },
  {
    key: "403 `Origin not allowed`",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      seen.lines = s.lines;
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: { ...bearer, Origin: "https://page.example" } });
    },
  },
  {
    key: "403 `Host not allowed",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() }, { open: true });
      seen.lines = s.lines;
      await plainRequest(`${s.url}/mcp`, seen, {
        headers: { Host: "mcp.example", "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
      });
    },
  },
  {
    key: "406 `Not Acceptable",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      await plainRequest(`${s.url}/mcp`, seen, {
        headers: { ...bearer, Accept: "text/html", "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
      });
    },
  },
  {
    key: "415 `Content-Type must be application/json`",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      await plainRequest(`${s.url}/mcp`, seen, {
        headers: { ...bearer, "Content-Type": "text/plain" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
      });
    },
  },
  {
    key: "400 `Batch of N messages",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox() });
      const batch = [...Array(101).keys()].map((id) => ({ jsonrpc: "2.0", id, method: "ping" }));
      await plainRequest(`${s.url}/mcp`, seen, {
        headers: { ...bearer, "Content-Type": "application/json", "MCP-Protocol-Version": "2025-03-26" },
        body: JSON.stringify(batch),
      });
    },
  },
  {
    key: "429 `Too many calls",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox(), LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE: "1" });
      await callOverHTTP(`${s.url}/mcp`, seen, { headers: bearer, times: 2 });
    },
  },
  {
    key: "503 `draining`",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox(), LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS: "5" });
      seen.lines = s.lines;
      s.child.kill("SIGTERM");
      for (let i = 0; i < 50 && !s.lines.some((l) => l.includes("drain: began")); ++i) await sleep(20);
      await plainRequest(`${s.url}/healthz`, seen, { method: "GET" });
    },
  },
  {
    key: "502 `Bad Gateway` from nginx",
    run: async (seen) => {
      const front = await nginxTo(await stoppedPort());
      await callOverHTTP(`${front}/mcp`, seen, { headers: bearer });
    },
  },
  {
    key: "503 `No server is available to handle this request.` from HAProxy",
    run: async (seen) => {
      const front = await haproxyTo(await stoppedPort());
      await callOverHTTP(`${front}/mcp`, seen, { headers: bearer });
    },
  },
  {
    key: "502 `The server returned an invalid or incomplete response.` from HAProxy",
    run: async (seen) => {
      const s = await remote({ LUMAQUIST_API_URL: await sandbox(["--delay", "5000"]) });
      const front = await haproxyTo(s.port);
      // Killed while it holds the call: once HAProxy sees it up, and the call has reached it.
      for (let i = 0; i < 100 && (await fetch(`${front}/healthz`).then((r) => r.status, () => 0)) !== 200; ++i)
        await sleep(50);
      const call = callOverHTTP(`${front}/mcp`, seen, { headers: bearer });
      for (let i = 0; i < 100 && !s.lines.some((l) => l.includes('rpc="initialize"')); ++i) await sleep(20);
      await sleep(500);
      s.child.kill("SIGKILL");
      await call;
    },
  },
];

for (const row of remoteRows) {
  test(`remote mode: ${row.key}`, async () => {
    const expected = expectationsOf("remote", row.key, row);
    const seen = new Seen();
    await row.run(seen);
    await expectRow(expected, seen);
  });
}
