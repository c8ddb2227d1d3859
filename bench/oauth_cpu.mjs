// CPU per answer of remote mode with OAuth against the same load with a tokens file: wrk POSTs
// tools/call get_balance for a few seconds to each, the service being the sandbox; an issuer
// on 127.0.0.1 publishes the key that signs the JWT. Prints requests/s and the server's CPU
// (user + system) per answer for both, and their ratio.
//   node bench/oauth_cpu.mjs [build/release] [seconds]
// Needs wrk, and tests/interop's packages (npm ci there) for jose.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const root = resolve(new URL("..", import.meta.url).pathname);
const build = resolve(process.argv[2] ?? join(root, "build/release"));
const seconds = Number(process.argv[3] ?? 8);
const jose = await import(createRequire(join(root, "tests/interop/package.json")).resolve("jose"));
const folder = mkdtempSync(join(tmpdir(), "lumaquist-oauth-bench-"));
const children = [];
process.on("exit", () => children.forEach((c) => c.kill("SIGKILL")));

const firstLine = (child, stream) =>
  new Promise((done) => createInterface({ input: child[stream] }).once("line", done));

const sandbox = spawn(join(build, "sandbox/lumaquist-sandbox"), ["--port", "0", "--key", "bench-key"], {
  stdio: ["ignore", "pipe", "inherit"],
});
children.push(sandbox);
const serviceURL = await firstLine(sandbox, "stdout");

// The issuer: its metadata and one ES256 key.
const { privateKey, publicKey } = await jose.generateKeyPair("ES256", { extractable: true });
const jwk = { ...(await jose.exportJWK(publicKey)), kid: "bench", alg: "ES256", use: "sig" };
const issuerServer = createServer((req, res) => {
  res.setHeader("Content-Type", "application/json");
  res.end(JSON.stringify(req.url === "/keys" ? { keys: [jwk] } : { issuer, jwks_uri: `${issuer}/keys` }));
});
await new Promise((done) => issuerServer.listen(0, "127.0.0.1", done));
const issuer = `http://127.0.0.1:${issuerServer.address().port}`;

/// The server with `env` on a free port; wrk's load with `bearer`; the CPU it took per answer.
async function measure(name, env, bearer) {
  const port = 20000 + Math.floor(Math.random() * 20000);
  const url = `http://127.0.0.1:${port}/mcp`;
  const server = spawn(join(build, "src/lumaquist-mcp"), [], {
    env: { LUMAQUIST_API_KEY: "bench-key", LUMAQUIST_API_URL: serviceURL, LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`, ...env(url) },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(server);
  await firstLine(server, "stderr");
  server.stderr.resume();
  const token = await bearer(url);
  const script = join(folder, `${name}.lua`);
  writeFileSync(
    script,
    `wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_balance","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer ${token}"
bad = 0
response = function(status, headers, body) if status ~= 200 then bad = bad + 1 end end
done = function(summary, latency, requests) io.write(string.format("answers %d bad %d\\n", summary.requests, bad)) end
`,
  );
  // A warm-up, so that the keys are in and the token remembered.
  await fetch(url, { method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` }, body: "{}" });
  const cpu = () => {
    const fields = readFileSync(`/proc/${server.pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(fields[11]) + Number(fields[12]); // utime + stime, in clock ticks
  };
  const before = cpu();
  const wrk = spawnSync("wrk", ["-t2", "-c32", `-d${seconds}s`, "-s", script, url], { encoding: "utf8" });
  const ticks = cpu() - before;
  server.kill("SIGKILL");
  const [, answers, bad] = wrk.stdout.match(/answers (\d+) bad (\d+)/) ?? [];
  if (!answers || Number(bad) > 0) throw new Error(`${name}: ${wrk.stdout}${wrk.stderr}`);
  const tick = 1e6 / Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout);
  return { name, rps: Number(answers) / seconds, cpuMicros: (ticks * tick) / Number(answers) };
}

const token = "bench-token-0123456789abcdef";
writeFileSync(join(folder, "tokens"), `${token}\n`);
const tokens = await measure("tokens", () => ({ LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens") }), async () => token);
const oauth = await measure(
  "oauth",
  (url) => ({ LUMAQUIST_HTTP_AUTH: "oauth", LUMAQUIST_OAUTH_ISSUER: issuer, LUMAQUIST_OAUTH_RESOURCE: url }),
  (url) =>
    new jose.SignJWT({ iss: issuer, aud: url, sub: "bench", exp: Math.floor(Date.now() / 1000) + 3600 })
      .setProtectedHeader({ alg: "ES256", kid: "bench" })
      .sign(privateKey),
);
for (const r of [tokens, oauth])
  console.log(`${r.name.padEnd(7)} ${r.rps.toFixed(0).padStart(6)} answers/s  ${r.cpuMicros.toFixed(1).padStart(6)} µs CPU per answer`);
console.log(`oauth / tokens CPU per answer: ${(oauth.cpuMicros / tokens.cpuMicros).toFixed(2)}x`);
issuerServer.close();
process.exit(0);
