// A real Prometheus scrapes remote mode's /metrics with a bearer token from a file, as its
// documentation shows, and its query API then holds the server's series.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { freePort } from "./ports.mjs";

const server = process.env.LUMAQUIST_MCP;
const token = "prometheus-token-0123456789";
const folder = mkdtempSync(join(tmpdir(), "lumaquist-prometheus-"));
const children = [];

after(() => children.forEach((c) => c.kill("SIGKILL")));

test("Prometheus scrapes /metrics with its bearer token", async () => {
  writeFileSync(join(folder, "tokens"), `prometheus ${token}\n`);
  writeFileSync(join(folder, "token"), token);
  const port = await freePort();
  const mcp = spawn(server, [], {
    env: {
      LUMAQUIST_API_KEY: "k",
      LUMAQUIST_API_URL: "http://127.0.0.1:9",
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
      LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(mcp);
  await new Promise((resolve) => createInterface({ input: mcp.stderr }).once("line", resolve));
  mcp.stderr.resume();

  const promPort = await freePort();
  writeFileSync(
    join(folder, "prometheus.yml"),
    [
      "global: { scrape_interval: 1s }",
      "scrape_configs:",
      "  - job_name: lumaquist",
      `    authorization: { credentials_file: ${join(folder, "token")} }`,
      `    static_configs: [{ targets: ["127.0.0.1:${port}"] }]`,
      "",
    ].join("\n"),
  );
  children.push(
    spawn(
      "prometheus",
      [
        `--config.file=${join(folder, "prometheus.yml")}`,
        `--storage.tsdb.path=${join(folder, "data")}`,
        `--web.listen-address=127.0.0.1:${promPort}`,
      ],
      { stdio: "ignore" },
    ),
  );
  const query = `http://127.0.0.1:${promPort}/api/v1/query?query=lumaquist_build_info`;
  let result;
  for (let tries = 0; tries < 150 && !result?.length; ++tries) {
    await sleep(200);
    result = await fetch(query)
      .then((r) => r.json())
      .then((j) => j.data?.result)
      .catch(() => undefined);
  }
  assert.ok(result?.length, "Prometheus never held lumaquist_build_info");
  assert.equal(result[0].metric.version, "1.0.0");
  assert.equal(result[0].value[1], "1");
});
