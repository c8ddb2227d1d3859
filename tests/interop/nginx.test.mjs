// nginx, configured as docs/examples/nginx.conf ships it (TLS and the addresses aside), in front
// of an instance in remote mode on 127.0.0.1 that trusts it for the client's address: the
// official client calls a tool through it, and a client's own X-Forwarded-For neither passes a
// quota per address nor shows in the instance's log, on /mcp or on /healthz. OAuth's discovery
// passes through it, and a request without X-Request-Id gets nginx's own, which nginx's access
// log and the instance's access line both show (a client's own is kept).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { freePort } from "./ports.mjs";
import { nginxConfig } from "./nginx_config.mjs";
import { startIssuer } from "./issuer.mjs";
import { expectDiscoveryThrough, requestIdsThrough, resource } from "./through_proxy.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const server = process.env.LUMAQUIST_MCP;
const key = "nginx-key";
const folder = mkdtempSync(join(tmpdir(), "lumaquist-nginx-"));
const children = new Set();
const lines = []; // what the instance logs
let instance;
let front; // nginx's /mcp

function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

/// The service: answers every request with JSON, when the key is the server's.
const service = createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    const ok = req.headers["x-api-key"] === key;
    res.writeHead(ok ? 200 : 401, { "Content-Type": "application/json" });
    res.end(JSON.stringify(ok ? { path: req.url } : { error: "bad key" }));
  });
});

/// The shipped configuration in a whole nginx configuration of its own, listening on 127.0.0.1
/// without TLS, with every upstream server at the instance's port, and its access log in
/// `accessLog`.
function configFor(frontPort, port, accessLog) {
  const shipped = readFileSync(new URL("../../docs/examples/nginx.conf", import.meta.url), "utf8");
  let servers = 0;
  const site = shipped
    .replace(/^\s*listen 443 ssl;$/m, `    listen 127.0.0.1:${frontPort};`)
    .replace(/^\s*ssl_certificate.*$/gm, "")
    .replace(/^(\s*access_log) \/var\/log\/nginx\/\S+ lumaquist;$/m, (_, head) => `${head} ${accessLog} lumaquist;`)
    .replace(/^(\s*server) \S+:8080 /gm, (_, head) => (++servers, `${head} 127.0.0.1:${port} `));
  assert.equal(servers, 3, "three servers in the shipped configuration");
  assert.match(site, new RegExp(`listen 127\\.0\\.0\\.1:${frontPort};`));
  assert.ok(site.includes(`access_log ${accessLog} lumaquist;`), "an access log in the shipped configuration");
  return nginxConfig({ folder, port: frontPort, errorLevel: "warn", http: site });
}

before(async () => {
  await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
  const port = await freePort();
  // Without auth, where a client is its address, with a quota of 5 calls a minute.
  instance = track(
    spawn(server, [], {
      env: {
        LUMAQUIST_API_KEY: key,
        LUMAQUIST_API_URL: `http://127.0.0.1:${service.address().port}`,
        LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
        LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE: "5",
        LUMAQUIST_HTTP_TRUSTED_PROXIES: "127.0.0.1",
        LUMAQUIST_LOG: "health",
      },
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  const log = createInterface({ input: instance.stderr });
  await new Promise((resolve) => log.once("line", resolve));
  log.on("line", (line) => lines.push(line));

  front = (await startNginx(port)).url;
});

/// nginx with the shipped configuration in front of the instance on `port`, once it answers
/// /healthz: its /mcp URL, the process, and its access log's file.
async function startNginx(port) {
  const frontPort = await freePort();
  const accessLog = join(folder, `access-${frontPort}.log`);
  const config = join(folder, `nginx-${frontPort}.conf`);
  writeFileSync(config, configFor(frontPort, port, accessLog));
  const child = track(
    spawn("nginx", ["-e", "stderr", "-p", folder, "-c", config], {
      stdio: ["ignore", "ignore", "inherit"],
    }),
  );
  const url = `http://127.0.0.1:${frontPort}/mcp`;
  for (let tries = 0; tries < 100; ++tries) {
    if ((await fetch(url.replace(/\/mcp$/, "/healthz")).then((r) => r.status).catch(() => 0)) === 200)
      return { url, child, accessLog };
    await sleep(100);
  }
  assert.fail("nginx never answered");
}

after(() => {
  children.forEach((c) => c.kill("SIGKILL"));
  service.closeAllConnections();
  service.close();
  rmSync(folder, { recursive: true, force: true });
});

/// The instance's access lines for `path` logged so far.
const accessLines = (path) => lines.filter((line) => line.includes(` http `) && line.includes(`path="${path}"`));

test("a client's own X-Forwarded-For passes no quota per address and shows in no log line", async () => {
  // The official client's call through nginx spends one of the 5; a client naming another
  // address on each call is the same client: 4 more pass, the rest hear 429. Every access line
  // names the address nginx saw, on /healthz too.
  const client = new Client({ name: "nginx-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(front)));
  const result = await client.callTool({ name: "get_balance", arguments: {} });
  assert.equal(result.isError, undefined, result.content[0].text);
  await client.close();

  const statuses = [];
  for (let i = 1; i <= 7; ++i) {
    const res = await fetch(front, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Forwarded-For": `198.51.100.${i}` },
      body: JSON.stringify({
        jsonrpc: "2.0", id: i, method: "tools/call", params: { name: "get_post", arguments: { id: i } },
      }),
    });
    await res.arrayBuffer();
    statuses.push(res.status);
  }
  assert.deepEqual(statuses, [200, 200, 200, 200, 429, 429, 429]);
  const health = await fetch(front.replace(/\/mcp$/, "/healthz"), { headers: { "X-Forwarded-For": "198.51.100.99" } });
  assert.equal(health.status, 200);
  await health.arrayBuffer();

  // The instance logs each line as its request ends; stop it so that every line is in.
  const exited = new Promise((resolve) => instance.once("exit", resolve));
  instance.kill("SIGTERM");
  assert.equal(await exited, 0);
  const calls = accessLines("/mcp").filter((line) => line.includes('rpc="tools/call"'));
  assert.equal(calls.length, 8, lines.join("\n"));
  for (const line of [...calls, ...accessLines("/healthz")]) assert.match(line, / http peer=127\.0\.0\.1 /);
  assert.ok(accessLines("/healthz").length > 0, "the health checks are logged");
  assert.deepEqual(lines.filter((line) => line.includes("198.51.100.")), []);
});

/// An instance in remote mode on a free port with `settings` added, once it serves: the process,
/// its port, and the lines it logs.
async function startInstance(settings) {
  const port = await freePort();
  const child = track(
    spawn(server, [], {
      env: {
        LUMAQUIST_API_KEY: key,
        LUMAQUIST_API_URL: `http://127.0.0.1:${service.address().port}`,
        LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
        ...settings,
      },
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  const logged = [];
  const log = createInterface({ input: child.stderr });
  await new Promise((resolve) => log.once("line", resolve));
  log.on("line", (line) => logged.push(line));
  return { child, port, lines: logged };
}

/// Stops a process the test started with SIGTERM, and waits until it is gone.
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await exited;
}

test("OAuth's discovery passes through nginx", async () => {
  // An instance in OAuth mode behind the shipped configuration: the protected-resource metadata
  // at both paths, and the 401 that points to it, come through (before, nginx answered its own
  // 404 for them).
  const issuer = await startIssuer();
  const oauth = await startInstance({
    LUMAQUIST_HTTP_AUTH: "oauth",
    LUMAQUIST_OAUTH_ISSUER: issuer.url,
    LUMAQUIST_OAUTH_RESOURCE: resource,
  });
  const nginx = await startNginx(oauth.port);
  try {
    await expectDiscoveryThrough(nginx.url, (metadata, path) => {
      assert.equal(metadata.resource, "https://mcp.example.com/mcp", path);
      assert.deepEqual(metadata.authorization_servers, [issuer.url], path);
    });
  } finally {
    await stop(nginx.child);
    await stop(oauth.child);
    issuer.stop();
  }
});

test("a request without X-Request-Id gets nginx's own, in its log and the instance's; a client's is kept", async () => {
  const { child, port, lines: logged } = await startInstance({ LUMAQUIST_HTTP_TRUSTED_PROXIES: "127.0.0.1" });
  const nginx = await startNginx(port);
  let made, kept;
  try {
    ({ made, kept } = await requestIdsThrough(nginx.url));
  } finally {
    await stop(child); // every access line is in once it has exited
    await stop(nginx.child); // and nginx's once it has
  }
  assert.match(made, /^[0-9a-f]{32}$/, "nginx's $request_id");
  assert.equal(kept, "client-chosen-0042");
  const proxyIds = readFileSync(nginx.accessLog, "utf8").split("\n")
    .filter((line) => line.includes('"POST /mcp HTTP/1.1"')).map((line) => line.match(/ request="([^"]*)" /)?.[1]);
  const instanceIds = logged.filter((line) => / http .*path="\/mcp"/.test(line)).map((line) => line.match(/ request=(\S+) /)?.[1]);
  assert.deepEqual(proxyIds, [made, kept]);
  assert.deepEqual(instanceIds, [made, kept], logged.join("\n"));
});
