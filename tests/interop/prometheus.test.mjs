// A real Prometheus scrapes remote mode's /metrics with a bearer token from a file, as its
// documentation shows, and its query API then holds the server's series: a fixed few of them,
// even behind a service that answers every status there is.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { freePort } from "./ports.mjs";
import { scrapeWithToken, startPrometheus } from "./prometheus_server.mjs";

const server = process.env.LUMAQUIST_MCP;
const token = "prometheus-token-0123456789";
const folder = mkdtempSync(join(tmpdir(), "lumaquist-prometheus-"));
const children = [];
let port; // the server's
let prometheus; // startPrometheus

/// The service answers a request for post N with status N.
const service = createServer((req, res) => {
  req.resume();
  res.writeHead(Number(req.url.split("/").pop().split("?")[0]), { "Content-Type": "application/json" });
  res.end("{}");
});

after(() => {
  children.forEach((c) => c.kill("SIGKILL"));
  service.closeAllConnections();
  service.close();
});

test("Prometheus scrapes /metrics with its bearer token", async () => {
  writeFileSync(join(folder, "tokens"), `prometheus ${token}\n`);
  writeFileSync(join(folder, "token"), token);
  await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
  port = await freePort();
  const mcp = spawn(server, [], {
    env: {
      LUMAQUIST_API_KEY: "k",
      LUMAQUIST_API_URL: `http://127.0.0.1:${service.address().port}`,
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
      LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(mcp);
  await new Promise((resolve) => createInterface({ input: mcp.stderr }).once("line", resolve));
  mcp.stderr.resume();

  prometheus = await startPrometheus(
    folder,
    "prometheus",
    "global: { scrape_interval: 1s }\n" + scrapeWithToken(join(folder, "token"), [port]),
  );
  children.push(prometheus.child);
  const result = await prometheus.held("lumaquist_build_info");
  assert.ok(result?.length, "Prometheus never held lumaquist_build_info");
  assert.equal(result[0].metric.version, "1.0.0");
  assert.equal(result[0].value[1], "1");
});

test("a service answering every status adds no more than a fixed few series", async () => {
  // Calls whose service answers each status from 200 to 599, and 999: Prometheus holds them all
  // under 15 outcomes (the ten kept statuses, four classes and "other"), and the scrape stays up.
  const statuses = [...Array(400).keys()].map((i) => 200 + i).concat([999]);
  for (const status of statuses) {
    const res = await fetch(`http://127.0.0.1:${port}/mcp`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify({
        jsonrpc: "2.0", id: status, method: "tools/call", params: { name: "get_post", arguments: { id: status } },
      }),
    });
    assert.equal(res.status, 200);
    await res.arrayBuffer();
  }
  const total = await prometheus.held("sum(lumaquist_tool_calls_total)", (r) => r?.[0]?.value[1] === String(statuses.length));
  assert.equal(total?.[0]?.value[1], String(statuses.length), "Prometheus never counted every call");
  const outcomes = await prometheus.held("count(lumaquist_tool_calls_total)");
  assert.equal(outcomes?.[0]?.value[1], "15");
  const up = await prometheus.held('up{job="lumaquist"}');
  assert.equal(up?.[0]?.value[1], "1");
});
