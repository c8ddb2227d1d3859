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
let rotatedKey; // the key it rotates to
let mcpURL;
let resource;
let serverLog = "";

/// The provider's keys as it publishes them at a moment of the test.
const published = { keys: [] };

async function newKey(kid, alg = "ES256") {
  const { privateKey } = await jose.generateKeyPair(alg, { extractable: true });
  return { ...(await jose.exportJWK(privateKey)), kid, alg, use: "sig" };
}

async function startProvider(port) {
  issuer = `http://127.0.0.1:${port}`;
  signingKey = await newKey("provider-key-1");
  provider = new Provider(issuer, {
    clients: [
      {
        client_id: "lumaquist-introspector",
        client_secret: "introspector-secret-0123456789",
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
      introspection: { enabled: true },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator) => ({
          scope,
          audience: indicator,
          accessTokenTTL: 600,
          accessTokenFormat: indicator.endsWith("/opaque") ? "opaque" : "jwt",
          jwt: { sign: { alg: "ES256" } },
        }),
      },
    },
  });
  provider.proxy = false;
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
});

after(() => {
  children.forEach((c) => c.kill("SIGTERM"));
  providerServer?.close();
});

/// Follows the provider's pages as a person would: its login form (any name and password pass
/// in its development pages), then its consent form; the code (and issuer) it redirects with.
async function signIn(authorizationURL) {
  const cookies = new Map();
  const send = async (url, init = {}) => {
    const res = await fetch(url, {
      ...init,
      redirect: "manual",
      headers: { ...(init.headers ?? {}), Cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join("; ") },
    });
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(";");
      const eq = pair.indexOf("=");
      cookies.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    return res;
  };
  let url = authorizationURL.toString();
  for (let step = 0; step < 12; ++step) {
    const res = await send(url);
    if (res.status >= 300 && res.status < 400) {
      const next = new URL(res.headers.get("location"), url);
      if (next.searchParams.has("code"))
        return { code: next.searchParams.get("code"), iss: next.searchParams.get("iss") };
      assert.ok(!next.searchParams.has("error"), `the provider refused: ${next}`);
      url = next.toString();
      continue;
    }
    const page = await res.text();
    assert.equal(res.status, 200, page);
    const action = page.match(/<form[^>]*action="([^"]+)"/)?.[1];
    assert.ok(action, `a form on ${url}: ${page.slice(0, 300)}`);
    const fields = new URLSearchParams();
    for (const [tag] of page.matchAll(/<input[^>]*>/g)) {
      const name = tag.match(/name="([^"]+)"/)?.[1];
      if (name) fields.set(name, tag.match(/value="([^"]*)"/)?.[1] ?? "");
    }
    if (fields.has("login")) fields.set("login", "ana");
    if (fields.has("password")) fields.set("password", "any");
    const posted = await send(new URL(action, url), {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: fields.toString(),
    });
    assert.ok(posted.status >= 300 && posted.status < 400, `${action}: ${posted.status}`);
    url = new URL(posted.headers.get("location"), url).toString();
  }
  assert.fail("no code after the provider's pages");
}

/// What a host keeps for one user: its registration, tokens and PKCE verifier.
class HostProvider {
  constructor() {
    this.saved = {};
  }
  get redirectUrl() {
    return "http://127.0.0.1:1/callback";
  }
  get clientMetadata() {
    return {
      client_name: "lumaquist oauth interop",
      redirect_uris: [this.redirectUrl],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
    };
  }
  clientInformation() {
    return this.saved.client;
  }
  saveClientInformation(info) {
    this.saved.client = info;
  }
  tokens() {
    return this.saved.tokens;
  }
  saveTokens(tokens) {
    this.saved.tokens = tokens;
  }
  redirectToAuthorization(url) {
    this.authorizationURL = url;
  }
  saveCodeVerifier(verifier) {
    this.saved.verifier = verifier;
  }
  codeVerifier() {
    return this.saved.verifier;
  }
  saveDiscoveryState(state) {
    this.saved.discovery = state;
  }
  discoveryState() {
    return this.saved.discovery;
  }
}

const calls = [
  ["search_posts", { platform: "x", keyword: "banjir", limit: 5 }],
  ["get_post", { id: 100042 }],
  ["search_comments", { post_owner: "KompasTV", limit: 3 }],
  ["list_profiles", { platform: "instagram" }],
  ["get_profile", { platform: "x", name: "Metro_TV" }],
  ["get_profile_stats", { platform: "youtube", name: "GadgetIn", days: 30 }],
  ["get_trending", { days: 7, limit: 3 }],
  ["analyze_sentiment", { query: "timnas", days: 30 }],
  ["get_volume", { days: 5, platform: "tiktok" }],
  ["get_topics", { days: 14, limit: 5 }],
  ["compare_profiles", { profiles: "x:KompasTV,x:Metro_TV", days: 30 }],
  ["semantic_search", { query: "kopi gayo", limit: 3 }],
  ["get_balance", {}],
];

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
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), calls.map(([name]) => name));
  for (const [name, args] of calls) {
    const result = await client.callTool({ name, arguments: args });
    assert.ok(!result.isError, `${name}: ${result.content[0].text}`);
  }
  await client.close();
  assert.doesNotMatch(serverLog, new RegExp(host.saved.tokens.access_token.slice(-20)), "a token in the log");
  assert.match(serverLog, / client=ana /);
});
