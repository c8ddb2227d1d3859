// A real browser against remote mode: headless Chromium loads a page from an origin that
// LUMAQUIST_HTTP_ORIGINS lists, and the page's fetch lists the tools with a bearer token; the
// same page from an origin not listed is refused by the browser, its preflight having heard 403.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { freePort } from "./ports.mjs";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const key = "browser-key";
const token = "browser-token-0123456789";
const folder = mkdtempSync(join(tmpdir(), "lumaquist-browser-"));
const children = [];
let mcpURL;
let pages;
let pagePort;

/// The page: one fetch of tools/list, whose outcome it writes into #out.
function page() {
  return `<!doctype html><html><body><div id="out">pending</div><script>
fetch(${JSON.stringify(mcpURL)}, {
  method: "POST",
  headers: { "Authorization": "Bearer ${token}", "Content-Type": "application/json",
             "Accept": "application/json" },
  body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
}).then((r) => r.json())
  .then((j) => { document.getElementById("out").textContent = "tools:" + j.result.tools.length; })
  .catch((e) => { document.getElementById("out").textContent = "refused:" + e.name; });
</script></body></html>`;
}

before(async () => {
  const sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(sandbox);
  const baseURL = await new Promise((resolve) => createInterface({ input: sandbox.stdout }).once("line", resolve));
  pages = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(page());
  });
  await new Promise((resolve) => pages.listen(0, "127.0.0.1", resolve));
  pagePort = pages.address().port;
  writeFileSync(join(folder, "tokens"), `${token}\n`);
  const port = await freePort();
  const child = spawn(server, [], {
    env: {
      LUMAQUIST_API_KEY: key,
      LUMAQUIST_API_URL: baseURL,
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
      LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
      LUMAQUIST_HTTP_ORIGINS: `http://127.0.0.1:${pagePort}`,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  mcpURL = await new Promise((resolve) => createInterface({ input: child.stderr }).once("line", resolve));
  child.stderr.resume();
});

after(() => {
  children.forEach((c) => c.kill("SIGTERM"));
  pages.closeAllConnections();
  pages.close();
});

/// What the page at `url` wrote once Chromium ran it.
async function outcomeOf(url) {
  const { stdout } = await promisify(execFile)(
    "chromium",
    [
      "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
      `--user-data-dir=${mkdtempSync(join(folder, "profile-"))}`,
      "--virtual-time-budget=10000", "--dump-dom", url,
    ],
    { timeout: 60000 },
  );
  return stdout.match(/<div id="out">([^<]*)<\/div>/)?.[1];
}

test("a page on a listed origin lists the tools through fetch", async () => {
  assert.equal(await outcomeOf(`http://127.0.0.1:${pagePort}/`), "tools:13");
});

test("the same page on an origin not listed is refused", async () => {
  assert.equal(await outcomeOf(`http://localhost:${pagePort}/`), "refused:TypeError");
});
