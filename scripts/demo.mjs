// Plays a short, readable session through lumaquist-mcp against the sandbox service: each
// request as the host sends it, and what the assistant gets back. A second act times four calls
// written at once to a slow sandbox, one at a time and then side by side.
// Usage: node scripts/demo.mjs SERVER SANDBOX
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const [server, sandboxBinary] = process.argv.slice(2);
const key = "sandbox"; // the sandbox's documented demo key

const sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
const baseURL = await new Promise((resolve) => createInterface({ input: sandbox.stdout }).once("line", resolve));

const mcp = spawn(server, [], {
  env: { ...process.env, LUMAQUIST_API_KEY: key, LUMAQUIST_API_URL: baseURL },
  stdio: ["pipe", "pipe", "inherit"],
});
const pending = new Map();
createInterface({ input: mcp.stdout }).on("line", (line) => {
  const message = JSON.parse(line);
  pending.get(message.id)?.(message);
  pending.delete(message.id);
});

let nextId = 1;
const bold = (text) => (process.stdout.isTTY ? `\x1b[1m${text}\x1b[0m` : text);

function send(method, params) {
  const request = { jsonrpc: "2.0", id: nextId++, method, ...(params === undefined ? {} : { params }) };
  const line = JSON.stringify(request);
  console.log(bold(`> ${line}`));
  return new Promise((resolve) => {
    pending.set(request.id, resolve);
    mcp.stdin.write(line + "\n");
  });
}

function notify(method) {
  const line = JSON.stringify({ jsonrpc: "2.0", method });
  console.log(bold(`> ${line}`) + "\n  (a notification: no answer)\n");
  mcp.stdin.write(line + "\n");
}

function showText(result, maxLines = 28) {
  const text = result.content[0].text;
  const lines = text.split("\n");
  const shown = lines.slice(0, maxLines).map((l) => "  " + l).join("\n");
  console.log(`< ${result.isError ? "error result" : "text result"} (${lines.length} lines):`);
  console.log(shown + (lines.length > maxLines ? `\n  ... ${lines.length - maxLines} more lines` : ""));
  console.log();
}

console.log(`Sandbox service at ${baseURL}; server: ${server}\n`);

const init = await send("initialize", {
  protocolVersion: "2024-11-05",
  capabilities: {},
  clientInfo: { name: "demo", version: "1.0.0" },
});
console.log(`< ${JSON.stringify(init)}\n`);
notify("notifications/initialized");

const list = await send("tools/list");
console.log(`< ${list.result.tools.length} tools:`);
for (const tool of list.result.tools) {
  const summary = tool.description.split(". ")[0].replace(/\.$/, "");
  console.log(`    ${tool.name.padEnd(18)} ${summary}`);
}
console.log();

const calls = [
  ["get_profile", { platform: "x", name: "Metro_TV" }],
  ["search_posts", { platform: "instagram", keyword: "kopi", sort: "like_count", limit: 2 }],
  ["analyze_sentiment", { query: "timnas", days: 30 }],
  ["semantic_search", { query: "banjir jakarta", limit: 2, platform: "x,tiktok" }],
  ["get_profile_stats", { platform: "x", name: "Metro_TV", days: 30 }],
  ["get_post", {}],
  ["get_balance", {}],
];
for (const [name, args] of calls) {
  const answer = await send("tools/call", { name, arguments: args });
  showText(answer.result);
}

mcp.stdin.end();
await new Promise((resolve) => mcp.once("exit", resolve));
sandbox.kill("SIGTERM");

// Second act: a sandbox that holds every answer 300 ms, and four calls written at once.
const delayMs = 300;
const slow = spawn(sandboxBinary, ["--port", "0", "--key", key, "--delay", String(delayMs)], {
  stdio: ["ignore", "pipe", "inherit"],
});
const slowURL = await new Promise((resolve) => createInterface({ input: slow.stdout }).once("line", resolve));

/// Milliseconds from writing four get_balance calls at once to the last of their answers.
async function timeFourCalls(settings) {
  const child = spawn(server, [], {
    env: { ...process.env, LUMAQUIST_API_KEY: key, LUMAQUIST_API_URL: slowURL, ...settings },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const started = performance.now();
  let answered = 0;
  const done = new Promise((resolve) => lines.on("line", () => ++answered === 4 && resolve()));
  const call = (id) =>
    JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "get_balance" } });
  child.stdin.write([1, 2, 3, 4].map(call).join("\n") + "\n");
  await done;
  const elapsed = performance.now() - started;
  child.stdin.end();
  await new Promise((resolve) => child.once("exit", resolve));
  return elapsed;
}

console.log(bold(`Four calls written at once to a sandbox that holds each answer ${delayMs} ms:`));
const inOrder = await timeFourCalls({});
console.log(`  ${"one at a time (the default):".padEnd(44)}${inOrder.toFixed(0)} ms`);
const sideBySide = await timeFourCalls({ LUMAQUIST_PARALLEL_CALLS: "4" });
console.log(`  ${"side by side (LUMAQUIST_PARALLEL_CALLS=4):".padEnd(44)}${sideBySide.toFixed(0)} ms`);
slow.kill("SIGTERM");
