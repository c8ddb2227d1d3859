// The server as an OAuth resource server (LUMAQUIST_HTTP_AUTH=oauth) against a real OpenID
// provider on 127.0.0.1 (oidc-provider: resource indicators, dynamic client registration, PKCE,
// JWT access tokens, introspection): the official client finds the server's metadata from its
// 401, registers, signs in through the provider's own login and consent pages and calls every
// tool; tokens that must not pass are refused, each for its reason; the provider's keys rotate;
// and opaque tokens are asked about at the provider's introspection endpoint.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import * as jose from "jose";
import Provider from "oidc-provider";
import { freePort } from "./ports.mjs";
import { listAndCallAll } from "./tools.mjs";
import { HostProvider, signIn } from "./sign_in.mjs";
import { Client, StreamableHTTPClientTransport, UnauthorizedError } from "@modelcontextprotocol/client";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const key = "oauth-interop-key";
const scope = "lumaquist:tools";
const folder = mkdtempSync(join(tmpdir(), "lumaquist-oauth-"));

const children = [];
let baseURL; // the sandbox service
let issuer; // the provider's issuer URL
let provider;
let providerServer;
let signingKey; // the provider's private key (JWK), which the table signs with too
let rsaKeys; // RS256 and PS256 keys it publishes too
let mcpURL;
let resource;
let serverLog = "";

/// The provider's keys as it publishes them at a moment of the test, and when they were fetched.
const published = { keys: [] };
const jwksFetches = [];

function publicPart(jwk) {
  const { d, p, q, dp, dq, qi, ...rest } = jwk;
  return rest;
}

async function newKey(kid, alg = "ES256") {
  const { privateKey } = await jose.generateKeyPair(alg, { extractable: true });
  return { ...(await jose.exportJWK(privateKey)), kid, alg, use: "sig" };
}

async function startProvider(port) {
  issuer = `http://127.0.0.1:${port}`;
  signingKey = await newKey("provider-key-1");
  rsaKeys = [await newKey("provider-rs256", "RS256"), await newKey("provider-ps256", "PS256")];
  published.keys = [signingKey, ...rsaKeys];
  provider = new Provider(issuer, {
    clients: [
      {
        client_id: "lumaquist-introspector",
        client_secret: "introspector-secret-0123456789",
        grant_types: ["client_credentials"],
        redirect_uris: [],
        response_types: [],
      },
      {
        client_id: "opaque-client",
        client_secret: "opaque-secret-0123456789",
        grant_types: ["client_credentials"],
        redirect_uris: [],
        response_types: [],
      },
    ],
    jwks: { keys: [signingKey] },
    clientDefaults: { id_token_signed_response_alg: "ES256" },
    cookies: { keys: ["a-cookie-key-for-tests-only"] },
    scopes: ["openid", "offline_access", scope],
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      registration: { enabled: true },
      introspection: { enabled: true, allowedPolicy: () => true },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator, client) => ({
          scope,
          audience: indicator,
          accessTokenTTL: 600,
          accessTokenFormat: client.clientId === "opaque-client" ? "opaque" : "jwt",
          jwt: { sign: { alg: "ES256" } },
        }),
      },
    },
  });
  // The key set the provider publishes is the test's to change, so that keys can rotate; the
  // provider itself keeps signing with its first key.
  provider.use(async (ctx, next) => {
    if (ctx.path !== "/jwks") return next();
    jwksFetches.push(Date.now());
    ctx.set("Content-Type", "application/json");
    ctx.body = JSON.stringify({ keys: published.keys.map(publicPart) });
  });
  await new Promise((resolve) => {
    providerServer = provider.listen(port, "127.0.0.1", resolve);
  });
}

before(async () => {
  const sandbox = spawn(sandboxBinary, ["--port", "0", "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(sandbox);
  baseURL = await new Promise((resolve) => createInterface({ input: sandbox.stdout }).once("line", resolve));
  const mcpPort = await freePort();
  mcpURL = `http://127.0.0.1:${mcpPort}/mcp`;
  resource = mcpURL;
  await startProvider(await freePort());
  const secretFile = join(folder, "secret");
  writeFileSync(secretFile, "introspector-secret-0123456789\n");
  const child = spawn(server, [], {
    env: {
      LUMAQUIST_API_KEY: key,
      LUMAQUIST_API_URL: baseURL,
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${mcpPort}`,
      LUMAQUIST_HTTP_AUTH: "oauth",
      LUMAQUIST_OAUTH_ISSUER: issuer,
      LUMAQUIST_OAUTH_RESOURCE: resource,
      LUMAQUIST_OAUTH_SCOPES: scope,
      LUMAQUIST_OAUTH_INTROSPECTION: "1",
      LUMAQUIST_OAUTH_CLIENT_ID: "lumaquist-introspector",
      LUMAQUIST_OAUTH_CLIENT_SECRET_FILE: secretFile,
      LUMAQUIST_LOG: "calls",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  const lines = createInterface({ input: child.stderr });
  await new Promise((resolve) => lines.once("line", resolve));
  lines.on("line", (line) => (serverLog += line + "\n"));
  // Ready once it has the provider's keys: a token of theirs passes.
  const ready = await token(signingKey, { sub: "ready" });
  for (let i = 0; i < 100 && (await listWith(ready)).status !== 200; ++i)
    await new Promise((r) => setTimeout(r, 100));
});

after(() => {
  children.forEach((c) => c.kill("SIGTERM"));
  providerServer?.close();
});

test("the official client signs in at the provider and calls every tool", async () => {
  const host = new HostProvider();
  const first = new Client({ name: "oauth-interop", version: "1.0.0" });
  await assert.rejects(
    first.connect(new StreamableHTTPClientTransport(new URL(mcpURL), { authProvider: host })),
    UnauthorizedError,
  );
  assert.ok(host.authorizationURL, "the client was sent to sign in");
  assert.equal(host.authorizationURL.searchParams.get("resource"), resource);
  const transport = new StreamableHTTPClientTransport(new URL(mcpURL), { authProvider: host });
  const { code, iss } = await signIn(host.authorizationURL);
  await transport.finishAuth(code, iss);
  assert.ok(host.saved.tokens?.access_token, "a token was issued");
  const client = new Client({ name: "oauth-interop", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpURL), { authProvider: host }));
  await listAndCallAll(client);
  await client.close();
  assert.doesNotMatch(serverLog, new RegExp(host.saved.tokens.access_token.slice(-20)), "a token in the log");
  await logged(/ client=ana /);
});

/// A token signed with `jwk` (a private JWK) carrying `claims` over the valid ones, with
/// `header` over the usual one.
async function token(jwk, claims = {}, header = {}) {
  const now = Math.floor(Date.now() / 1000);
  const key = await jose.importJWK(jwk, jwk.alg);
  return new jose.SignJWT({ iss: issuer, aud: resource, sub: "table", scope, iat: now, exp: now + 300, ...claims })
    .setProtectedHeader({ alg: jwk.alg, kid: jwk.kid, typ: "at+jwt", ...header })
    .sign(key);
}

const b64 = (value) => Buffer.from(typeof value === "string" ? value : JSON.stringify(value)).toString("base64url");

/// tools/list with `bearer`: the status, the challenge and the body.
async function listWith(bearer) {
  const res = await fetch(mcpURL, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${bearer}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
  });
  return { status: res.status, challenge: res.headers.get("www-authenticate"), body: await res.text() };
}

/// Waits (at most 2 s) for the log to show `pattern`.
async function logged(pattern) {
  for (let i = 0; i < 20 && !pattern.test(serverLog); ++i) await new Promise((r) => setTimeout(r, 100));
  assert.match(serverLog, pattern);
}

/// The reason the access line gave for the request refused last with `status`.
async function lastReason(status) {
  await new Promise((resolve) => setTimeout(resolve, 300)); // the log is flushed within 100 ms
  const lines = serverLog.split("\n").filter((l) => l.includes(` status=${status} `));
  return lines.at(-1)?.match(/ reason=(\S+)/)?.[1];
}

test("the metadata and the challenges send a client to sign in", async () => {
  const origin = new URL(mcpURL).origin;
  for (const path of ["/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"]) {
    const res = await fetch(origin + path);
    assert.equal(res.status, 200);
    assert.match(res.headers.get("cache-control"), /max-age=/);
    assert.deepEqual(await res.json(), {
      resource,
      authorization_servers: [issuer],
      scopes_supported: [scope],
      bearer_methods_supported: ["header"],
    });
  }
  const none = await fetch(mcpURL, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  assert.equal(none.status, 401);
  assert.equal(
    none.headers.get("www-authenticate"),
    `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource/mcp", scope="${scope}"`,
  );
});

test("tokens that must not pass are refused, each for its reason", async () => {
  const now = Math.floor(Date.now() / 1000);
  const forger = await newKey(signingKey.kid); // the provider's key id, another key
  const stranger = await newKey("forged-key");
  const publicPEM = JSON.stringify(publicPart(signingKey));
  const hs256 = await new jose.SignJWT({ iss: issuer, aud: resource, sub: "x", scope, exp: now + 300 })
    .setProtectedHeader({ alg: "HS256", kid: signingKey.kid })
    .sign(new TextEncoder().encode(publicPEM));
  const cases = [
    ["a valid token", await token(signingKey), 200, undefined],
    ["a valid RS256 token", await token(rsaKeys[0]), 200, undefined],
    ["a valid PS256 token", await token(rsaKeys[1]), 200, undefined],
    ["an RS256 token under the PS256 key", await token({ ...rsaKeys[1], alg: "RS256" }), 401, "signature"],
    ["a token expired within the leeway", await token(signingKey, { exp: now - 30 }), 200, undefined],
    ["an expired token", await token(signingKey, { exp: now - 120 }), 401, "expired"],
    ["a token not yet valid", await token(signingKey, { nbf: now + 300 }), 401, "expired"],
    ["a token for another resource", await token(signingKey, { aud: "https://other.example/mcp" }), 401, "audience"],
    ["a token of another issuer", await token(signingKey, { iss: "https://issuer.example" }), 401, "issuer"],
    ["alg none", `${b64({ alg: "none", kid: signingKey.kid })}.${b64({ iss: issuer, aud: resource, exp: now + 300, scope })}.`, 401, "signature"],
    ["HS256 keyed with the public key", hs256, 401, "signature"],
    ["a forged signature under the provider's key id", await token(forger), 401, "signature"],
    ["not a JWT at all", "not@base64.e30.e30", 401, "malformed"],
    ["a token without the scope", await token(signingKey, { scope: "other" }), 403, "scope"],
  ];
  for (const [name, bearer, status, reason] of cases) {
    const res = await listWith(bearer);
    assert.equal(res.status, status, `${name}: ${res.body}`);
    if (status === 401) assert.match(res.challenge, /^Bearer error="invalid_token", resource_metadata="/, name);
    if (status === 403)
      assert.match(res.challenge, new RegExp(`^Bearer error="insufficient_scope", scope="${scope}"`), name);
    if (reason) assert.equal(await lastReason(status), reason, name);
  }
  // A flood of tokens under unknown key ids fetches the keys at most once.
  const before = jwksFetches.length;
  for (let i = 0; i < 20; ++i) {
    const res = await listWith(await token({ ...stranger, kid: `forged-${i}` }));
    assert.equal(res.status, 401);
  }
  assert.equal(await lastReason(401), "unknown-key");
  assert.ok(jwksFetches.length - before <= 1, `${jwksFetches.length - before} fetches of the keys`);
});

test("opaque tokens are asked about at the provider's introspection endpoint", async () => {
  const mint = async (withScope) => {
    const res = await fetch(`${issuer}/token`, {
      method: "POST",
      headers: {
        "Content-Type": "application/x-www-form-urlencoded",
        Authorization: `Basic ${Buffer.from("opaque-client:opaque-secret-0123456789").toString("base64")}`,
      },
      body: new URLSearchParams({ grant_type: "client_credentials", resource, ...(withScope ? { scope } : {}) }),
    });
    const answer = await res.json();
    assert.equal(res.status, 200, JSON.stringify(answer));
    assert.equal(answer.access_token.split(".").length, 1, "an opaque token");
    return answer.access_token;
  };
  const good = await mint(true);
  assert.equal((await listWith(good)).status, 200);
  assert.equal((await listWith(good)).status, 200, "remembered");
  await logged(/ client=opaque-client /);
  assert.equal((await listWith(await mint(false))).status, 403);
  assert.equal((await listWith("an-opaque-token-nobody-issued")).status, 401);
  assert.equal(await lastReason(401), "inactive");
});

test("with the issuer down at start the server serves, says 503, and recovers once it is up", async () => {
  const issuerPort = await freePort();
  const downIssuer = `http://127.0.0.1:${issuerPort}`;
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/mcp`;
  const child = spawn(server, [], {
    env: {
      LUMAQUIST_API_KEY: key,
      LUMAQUIST_API_URL: baseURL,
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
      LUMAQUIST_HTTP_AUTH: "oauth",
      LUMAQUIST_OAUTH_ISSUER: downIssuer,
      LUMAQUIST_OAUTH_RESOURCE: url,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  let log = "";
  const lines = createInterface({ input: child.stderr });
  await new Promise((resolve) => lines.once("line", resolve));
  lines.on("line", (line) => (log += line + "\n"));
  const list = (bearer) =>
    fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${bearer}` },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
    });
  const key1 = await newKey("late-key");
  const now = Math.floor(Date.now() / 1000);
  const late = await new jose.SignJWT({ iss: downIssuer, aud: url, sub: "late", exp: now + 300 })
    .setProtectedHeader({ alg: key1.alg, kid: key1.kid })
    .sign(await jose.importJWK(key1, key1.alg));
  let res = await list(late);
  for (let i = 0; i < 50 && res.status !== 503; ++i) {
    await new Promise((r) => setTimeout(r, 100));
    res = await list(late);
  }
  assert.equal(res.status, 503);
  assert.ok(Number(res.headers.get("retry-after")) >= 1);
  assert.equal((await fetch(`http://127.0.0.1:${port}/healthz`)).status, 200);
  const note = /oauth: no usable authorization server metadata at .*; trying again in \d+ s/;
  for (let i = 0; i < 20 && !note.test(log); ++i) await new Promise((r) => setTimeout(r, 100));
  assert.match(log, note);
  // The issuer comes up: a plain server with its metadata and keys.
  const { createServer } = await import("node:http");
  const lateIssuer = createServer((req, res2) => {
    res2.setHeader("Content-Type", "application/json");
    if (req.url.startsWith("/.well-known/"))
      return res2.end(JSON.stringify({ issuer: downIssuer, jwks_uri: `${downIssuer}/keys` }));
    if (req.url === "/keys") return res2.end(JSON.stringify({ keys: [publicPart(key1)] }));
    res2.statusCode = 404;
    res2.end("{}");
  });
  await new Promise((resolve) => lateIssuer.listen(issuerPort, "127.0.0.1", resolve));
  try {
    for (let i = 0; i < 150 && res.status !== 200; ++i) {
      await new Promise((r) => setTimeout(r, 200));
      res = await list(late);
    }
    assert.equal(res.status, 200);
  } finally {
    lateIssuer.close();
    child.kill("SIGTERM");
  }
});

/// A plain issuer on 127.0.0.1 (its metadata, `routes` for its other paths), listening.
async function plainIssuer(routes) {
  const { createServer } = await import("node:http");
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const received = [];
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    received.push({ method: req.method, url: req.url, headers: req.headers, body });
    res.setHeader("Content-Type", "application/json");
    if (req.url.startsWith("/.well-known/"))
      return res.end(JSON.stringify({ issuer: url, jwks_uri: `${url}/keys`, introspection_endpoint: `${url}/introspect` }));
    const route = routes[req.url];
    if (route) return route(req, res, body);
    res.statusCode = 404;
    res.end("{}");
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return { url, received, close: () => server.close() };
}

/// The server against `issuerURL` with introspection, on a free port: its URL, its log so far,
/// a tools/list with a bearer, and stop().
async function gatedServer(issuerURL) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/mcp`;
  const secretFile = join(folder, `secret-${port}`);
  writeFileSync(secretFile, "redirect-secret-0123456789\n");
  const child = spawn(server, [], {
    env: {
      LUMAQUIST_API_KEY: key,
      LUMAQUIST_API_URL: baseURL,
      LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
      LUMAQUIST_HTTP_AUTH: "oauth",
      LUMAQUIST_OAUTH_ISSUER: issuerURL,
      LUMAQUIST_OAUTH_RESOURCE: url,
      LUMAQUIST_OAUTH_INTROSPECTION: "1",
      LUMAQUIST_OAUTH_CLIENT_ID: "redirect-introspector",
      LUMAQUIST_OAUTH_CLIENT_SECRET_FILE: secretFile,
      LUMAQUIST_LOG: "calls",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  const state = { log: "" };
  const lines = createInterface({ input: child.stderr });
  await new Promise((resolve) => lines.once("line", resolve));
  lines.on("line", (line) => (state.log += line + "\n"));
  const list = async (bearer) => {
    const res = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${bearer}` },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
    });
    return { status: res.status, retryAfter: res.headers.get("retry-after"), body: await res.text() };
  };
  /// Waits (at most 5 s) for the log to show `pattern`.
  const logged = async (pattern) => {
    for (let i = 0; i < 50 && !pattern.test(state.log); ++i) await new Promise((r) => setTimeout(r, 100));
    assert.match(state.log, pattern);
  };
  return { url, state, list, logged, stop: () => child.kill("SIGTERM") };
}

test("an issuer that redirects introspection or its keys to another origin never gets a token sent there", async () => {
  const elsewhere = await plainIssuer({
    // Answers as an issuer would: a request that got here would pass.
    "/introspect?leak=1": (req, res) => res.end(JSON.stringify({ active: true, aud: resource, sub: "x", exp: 2e9 })),
  });
  const redirected = (path) => (req, res) => {
    res.statusCode = 307;
    res.setHeader("Location", `${elsewhere.url}${path}?leak=1`);
    res.end();
  };
  const issuerOf = await plainIssuer({ "/keys": redirected("/keys"), "/introspect": redirected("/introspect") });
  const gated = await gatedServer(issuerOf.url);
  const signer = await newKey("redirect-key");
  const now = Math.floor(Date.now() / 1000);
  const jwt = await new jose.SignJWT({ iss: issuerOf.url, aud: gated.url, sub: "r", exp: now + 300 })
    .setProtectedHeader({ alg: signer.alg, kid: signer.kid })
    .sign(await jose.importJWK(signer, signer.alg));
  const opaque = "an-opaque-user-token-0123456789";
  try {
    const cases = [
      ["a JWT, whose keys are redirected", jwt, /oauth: cannot read the issuer's keys: request failed: redirected to another origin/],
      ["an opaque token, whose introspection is redirected", opaque, /oauth: introspection failed: request failed: redirected to another origin/],
    ];
    for (const [name, bearer, note] of cases) {
      let res = await gated.list(bearer);
      for (let i = 0; i < 50 && res.status !== 503; ++i) {
        await new Promise((r) => setTimeout(r, 100));
        res = await gated.list(bearer);
      }
      assert.equal(res.status, 503, `${name}: ${res.body}`);
      assert.ok(Number(res.retryAfter) >= 1, name);
      assert.match(res.body, /The authorization server cannot be reached/, name);
      await gated.logged(note);
    }
    await gated.logged(/ status=503 reason=issuer /);
    const origin = elsewhere.url.replace(/[.]/g, "[.]");
    assert.match(gated.state.log, new RegExp(`redirected to another origin [(]${origin}[)], not followed`));
    assert.deepEqual(elsewhere.received, [], "nothing reached the other origin");
    const introspections = issuerOf.received.filter((r) => r.url === "/introspect");
    assert.ok(introspections.length >= 1, "the issuer's own endpoint was asked");
    for (const secret of [opaque, jwt, "redirect-secret", "leak"])
      assert.ok(!gated.state.log.includes(secret), `${secret.slice(0, 16)} in the log`);
  } finally {
    gated.stop();
    issuerOf.close();
    elsewhere.close();
  }
});

test("introspections are bounded in rate: a flood of unknown tokens from one client hears 503", async () => {
  const issuerOf = await plainIssuer({ "/keys": (req, res) => res.end(JSON.stringify({ keys: [] })),
    "/introspect": (req, res) => res.end(JSON.stringify({ active: false })) });
  const gated = await gatedServer(issuerOf.url);
  try {
    await gated.logged(/oauth: cannot read the issuer's keys/); // the metadata is in
    const started = Date.now();
    const answers = await Promise.all(Array.from({ length: 40 }, (_, i) => gated.list(`flood-${i}`)));
    const seconds = (Date.now() - started) / 1000;
    const asked = issuerOf.received.filter((r) => r.url === "/introspect").length;
    // Ten a second from one address, as many at once.
    assert.ok(asked <= 10 + Math.ceil(seconds * 10), `${asked} introspections in ${seconds} s`);
    const refused = answers.filter((a) => a.status === 503);
    assert.equal(answers.filter((a) => a.status === 401).length + refused.length, 40);
    assert.ok(refused.length >= 40 - asked, `${refused.length} answers of 503`);
    for (const a of refused) {
      assert.equal(a.retryAfter, "1");
      assert.match(a.body, /asked about too many tokens now; retry after 1 s/);
    }
    await gated.logged(/ status=503 reason=introspection-rate /);
  } finally {
    gated.stop();
    issuerOf.close();
  }
});

// It waits out the 30 s between refreshes twice: a test of its own (SlowInterop.OAuthKeyRotation),
// left out of the sanitizer run.
const slow = { skip: !process.env.LUMAQUIST_INTEROP_SLOW && "run on its own, as SlowInterop.OAuthKeyRotation" };

test("the provider's keys rotate: the new key is taken after one refresh, the old refused once gone", slow, async () => {
  const waitForRefresh = async () => {
    const since = Date.now() - jwksFetches.at(-1);
    if (since < 31000) await new Promise((resolve) => setTimeout(resolve, 31000 - since));
  };
  const rotated = await newKey("provider-key-2", "EdDSA");
  published.keys = [signingKey, rotated, ...rsaKeys];
  await waitForRefresh();
  let before = jwksFetches.length;
  assert.equal((await listWith(await token(rotated, { sub: "rotated" }))).status, 200);
  assert.equal(jwksFetches.length - before, 1, "one refresh");
  published.keys = [rotated, ...rsaKeys];
  await waitForRefresh();
  // A key id nobody knows makes the server look again, and learn the old key is gone.
  assert.equal((await listWith(await token(await newKey("unknown-key")))).status, 401);
  assert.equal((await listWith(await token(signingKey, { sub: "old" }))).status, 401);
  assert.equal(await lastReason(401), "unknown-key");
  assert.equal((await listWith(await token(rotated, { sub: "new" }))).status, 200);
});
