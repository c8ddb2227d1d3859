// What an operator sees, with a real Prometheus on 127.0.0.1: it scrapes three instances and
// loads the README's alerts (docs/examples/prometheus-alerts.yml), the series those read are
// there at zero from each instance's first scrape, and the first refusal shows in increase().
// With the OAuth issuer down at start, /readyz says so while /livez and /healthz stay 200, and
// the metrics and the log show the issuer's recovery.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import * as jose from "jose";
import { eventually } from "./eventually.mjs";
import { freePort } from "./ports.mjs";
import { scrapeWithToken, startPrometheus } from "./prometheus_server.mjs";

const server = process.env.LUMAQUIST_MCP;
const alerts = resolve(dirname(fileURLToPath(import.meta.url)), "../../docs/examples/prometheus-alerts.yml");
const token = "operator-prometheus-token-0123";
const folder = mkdtempSync(join(tmpdir(), "lumaquist-operator-"));
const children = [];
const servers = [];

after(() => {
  children.forEach((c) => c.kill("SIGKILL"));
  for (const s of servers) {
    s.closeAllConnections();
    s.close();
  }
});

/// An HTTP server on 127.0.0.1 answering with `handler`, listening.
async function listening(handler, port = 0) {
  const s = createServer(handler);
  servers.push(s);
  await new Promise((r) => s.listen(port, "127.0.0.1", r));
  return s;
}

/// The server in remote mode with `env`; resolves once it printed its URL, with its log so far.
async function instance(env) {
  const child = spawn(server, [], { env: { LUMAQUIST_API_KEY: "k", ...env }, stdio: ["ignore", "ignore", "pipe"] });
  children.push(child);
  const state = { child, log: "" };
  const lines = createInterface({ input: child.stderr });
  await new Promise((r) => lines.once("line", r));
  lines.on("line", (line) => (state.log += line + "\n"));
  return state;
}

test("Prometheus scrapes three instances: the alerts load, and every series they read is there from the first scrape", async () => {
  const service = await listening((req, res) => {
    req.resume();
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end("{}");
  });
  writeFileSync(join(folder, "tokens"), `prometheus ${token}\n`);
  writeFileSync(join(folder, "token"), token);
  const ports = [];
  for (let i = 0; i < 3; ++i) {
    ports.push(await freePort());
    await instance({
      LUMAQUIST_API_URL: `http://127.0.0.1:${service.address().port}`,
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${ports[i]}`,
      LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
    });
  }
  const prometheus = await startPrometheus(
    folder,
    "prometheus",
    [
      "global: { scrape_interval: 1s, evaluation_interval: 1s }",
      `rule_files: [${JSON.stringify(alerts)}]`,
      scrapeWithToken(join(folder, "token"), ports),
    ].join("\n"),
  );
  children.push(prometheus.child);
  const { api, query } = prometheus;

  const up = await prometheus.held('count(up{job="lumaquist"} == 1)', (r) => r?.[0]?.value[1] === "3");
  assert.ok(up, "Prometheus never saw the three instances up");

  // Each series an alert reads has its first sample at the instance's first scrape, at zero.
  const firstOf = async (selector) => {
    const r = await query(`${selector}[10m]`);
    return Object.fromEntries(r.map((s) => [`${s.metric.instance}`, s.values[0]]));
  };
  const firstUp = await firstOf('up{job="lumaquist"}');
  for (const selector of [
    'lumaquist_call_outcomes_total{outcome="timeout"}',
    'lumaquist_call_outcomes_total{outcome="connect"}',
    'lumaquist_http_refusals_total{status="401",reason="unknown-token"}',
    'lumaquist_service_answers_total{class="5xx"}',
    'lumaquist_calls_running_longer_than{seconds="10"}',
    'lumaquist_http_responses_total{route="/mcp",method="POST",class="5xx"}',
  ]) {
    const first = await firstOf(selector);
    assert.equal(Object.keys(first).length, 3, selector);
    for (const [where, [at, value]] of Object.entries(first)) {
      assert.equal(at, firstUp[where][0], `${selector} at ${where}: first sample with the first scrape`);
      assert.equal(value, "0", `${selector} at ${where}`);
    }
  }
  const memory = await query('process_resident_memory_bytes{job="lumaquist"}');
  assert.equal(memory.length, 3);
  for (const m of memory) assert.ok(Number(m.value[1]) > 1 << 20, JSON.stringify(m));

  // The first refusal of one instance shows in increase() at once: its series was there before.
  const refused = await fetch(`http://127.0.0.1:${ports[1]}/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer not-a-token-of-the-file" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
  });
  assert.equal(refused.status, 401);
  const increased = await prometheus.held(
    'increase(lumaquist_http_refusals_total{reason="unknown-token"}[1m]) > 0',
    (r) => r?.length === 1,
  );
  assert.ok(increased, "increase() never saw the first refusal");
  assert.equal(increased[0].metric.instance, `127.0.0.1:${ports[1]}`);

  // The four alerts are loaded and evaluate without error; none fires on these instances.
  const rules = await eventually(async () => {
    const groups = (await api("rules")).data?.groups ?? [];
    const all = groups.flatMap((g) => g.rules);
    return all.length === 4 && all.every((r) => r.health === "ok" && r.lastEvaluation > "2000") && all;
  });
  assert.ok(rules, "the alerts never evaluated");
  assert.deepEqual(rules.map((r) => r.name).sort(), [
    "LumaquistCallsTimingOut",
    "LumaquistMemoryNearLimit",
    "LumaquistRefusalsRising",
    "LumaquistServiceDown",
  ]);
  assert.deepEqual(rules.filter((r) => r.state !== "inactive"), []);
});

test("with the OAuth issuer down, /readyz says so; its recovery shows in the metrics and the log; Prometheus scrapes with the README's oauth2 block", async () => {
  const issuerPort = await freePort();
  const issuer = `http://127.0.0.1:${issuerPort}`;
  const port = await freePort();
  const metricsPort = await freePort();
  const mcp = await instance({
    LUMAQUIST_API_URL: "http://127.0.0.1:9",
    LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
    LUMAQUIST_HTTP_METRICS_LISTEN: `127.0.0.1:${metricsPort}`,
    LUMAQUIST_HTTP_AUTH: "oauth",
    LUMAQUIST_OAUTH_ISSUER: issuer,
    LUMAQUIST_OAUTH_RESOURCE: `http://127.0.0.1:${port}/mcp`,
    LUMAQUIST_OAUTH_SCOPES: "lumaquist:tools",
  });
  const get = (path) => fetch(`http://127.0.0.1:${port}${path}`).then(async (r) => [r.status, await r.text()]);
  const metric = async (line) => {
    const text = await fetch(`http://127.0.0.1:${metricsPort}/metrics`).then((r) => r.text());
    return text.split("\n").find((l) => l.startsWith(line + " "))?.split(" ")[1];
  };
  assert.ok(
    await eventually(async () => Number(await metric('lumaquist_oauth_fetches_total{what="metadata",result="failed"}')) >= 1),
    "the failed discovery is never counted",
  );
  assert.deepEqual(await get("/readyz"), [503, "the OAuth issuer's keys are not held\n"]);
  assert.deepEqual(await get("/livez"), [200, "ok\n"]);
  assert.deepEqual(await get("/healthz"), [200, "ok\n"]);
  assert.equal(await metric("lumaquist_oauth_keys_held"), "0");
  assert.equal(await metric('lumaquist_oauth_fetches_total{what="keys",result="ok"}'), "0");

  // The issuer comes up: the next attempt (1 s, 2 s, ... after the failures) finds it.
  const { privateKey } = await jose.generateKeyPair("ES256", { extractable: true });
  const { d, ...publicKey } = await jose.exportJWK(privateKey);
  const tokenRequests = [];
  await listening(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    res.setHeader("Content-Type", "application/json");
    if (req.url.startsWith("/.well-known/")) return res.end(JSON.stringify({ issuer, jwks_uri: `${issuer}/keys` }));
    if (req.url === "/keys") return res.end(JSON.stringify({ keys: [{ ...publicKey, kid: "k1", alg: "ES256" }] }));
    if (req.url === "/token" && req.method === "POST") {
      // The client-credentials grant: a token for the resource the form names, for the client
      // that authenticated with its secret.
      const form = new URLSearchParams(body);
      tokenRequests.push({ form, authorization: req.headers.authorization });
      const basic = Buffer.from("prometheus:prometheus-secret-0123").toString("base64");
      if (form.get("grant_type") !== "client_credentials" || req.headers.authorization !== `Basic ${basic}`) {
        res.statusCode = 401;
        return res.end(JSON.stringify({ error: "invalid_client" }));
      }
      const now = Math.floor(Date.now() / 1000);
      const accessToken = await new jose.SignJWT({
        iss: issuer, aud: form.get("resource"), sub: "prometheus", scope: form.get("scope"), exp: now + 300,
      })
        .setProtectedHeader({ alg: "ES256", kid: "k1" })
        .sign(privateKey);
      return res.end(JSON.stringify({ access_token: accessToken, token_type: "Bearer", expires_in: 300 }));
    }
    res.statusCode = 404;
    res.end("{}");
  }, issuerPort);
  assert.ok(await eventually(async () => (await get("/readyz"))[0] === 200), "never ready");
  assert.equal(await metric("lumaquist_oauth_keys_held"), "1");
  assert.equal(await metric('lumaquist_oauth_fetches_total{what="keys",result="ok"}'), "1");
  assert.equal(await metric('lumaquist_oauth_fetches_total{what="metadata",result="ok"}'), "1");
  assert.ok(Number(await metric("lumaquist_oauth_keys_age_seconds")) < 60);
  const note = /oauth: the issuer answers again after (\d+) failed attempts? over \d+ s: its keys are held, kept for 3600 s/;
  assert.ok(await eventually(async () => note.test(mcp.log)), mcp.log);
  assert.ok(Number(mcp.log.match(note)[1]) >= 1);

  // Prometheus scrapes the main listener with the README's oauth2 block: it gets its token at
  // the issuer (client credentials, the resource as its audience) and the scrape is up.
  const readme = readFileSync(new URL("../../README.md", import.meta.url), "utf8");
  const block = readme.match(/```yaml\n(scrape_configs:\n  - job_name: lumaquist\n    oauth2:\n[^`]*)```/)?.[1];
  assert.ok(block, "the README's oauth2 block");
  writeFileSync(join(folder, "oauth-secret"), "prometheus-secret-0123");
  const config = block
    .replace("/etc/prometheus/lumaquist-oauth-secret", join(folder, "oauth-secret"))
    .replace(/token_url: \S+/, `token_url: ${issuer}/token`)
    .replace("https://mcp.example.com/mcp", `http://127.0.0.1:${port}/mcp`)
    .replace(/targets: \[[^\]]*\]/, `targets: ["127.0.0.1:${port}"]`);
  const prometheus = await startPrometheus(folder, "prometheus-oauth", "global: { scrape_interval: 1s }\n" + config);
  children.push(prometheus.child);
  const up = await prometheus.held('up{job="lumaquist"}', (r) => r?.[0]?.value[1] === "1");
  assert.ok(up, `Prometheus never scraped with its token: ${JSON.stringify(tokenRequests.map((t) => [...t.form]))}`);
  assert.equal(tokenRequests[0].form.get("resource"), `http://127.0.0.1:${port}/mcp`);
  assert.equal(tokenRequests[0].form.get("scope"), "lumaquist:tools");
});
