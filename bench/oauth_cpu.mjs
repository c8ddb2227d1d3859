// CPU per answer of remote mode with OAuth against the same load with a tokens file: wrk POSTs
// tools/call get_balance for a few seconds to each, the service being the sandbox; an issuer
// on 127.0.0.1 publishes the key that signs the JWT. Prints requests/s and the server's CPU
// (user + system) per answer for both, and their ratio.
//   node bench/oauth_cpu.mjs [build/release] [seconds]
// Needs wrk, and tests/interop's packages (npm ci there) for jose.
import { mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { measureRemote, startSandbox } from "./remote_load.mjs";

const root = resolve(new URL("..", import.meta.url).pathname);
const build = resolve(process.argv[2] ?? join(root, "build/release"));
const seconds = Number(process.argv[3] ?? 8);
const jose = await import(createRequire(join(root, "tests/interop/package.json")).resolve("jose"));
const folder = mkdtempSync(join(tmpdir(), "lumaquist-oauth-bench-"));
const serviceURL = await startSandbox(build);

// The issuer: its metadata and one ES256 key.
const { privateKey, publicKey } = await jose.generateKeyPair("ES256", { extractable: true });
const jwk = { ...(await jose.exportJWK(publicKey)), kid: "bench", alg: "ES256", use: "sig" };
const issuerServer = createServer((req, res) => {
  res.setHeader("Content-Type", "application/json");
  res.end(JSON.stringify(req.url === "/keys" ? { keys: [jwk] } : { issuer, jwks_uri: `${issuer}/keys` }));
});
await new Promise((done) => issuerServer.listen(0, "127.0.0.1", done));
const issuer = `http://127.0.0.1:${issuerServer.address().port}`;

/// The server with `env(url)`, called with the bearer `bearer(url)`.
const measure = (name, env, bearer) =>
  measureRemote({ build, folder, serviceURL, name, seconds, env, token: bearer });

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
