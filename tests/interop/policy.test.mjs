// The policy file (LUMAQUIST_HTTP_POLICY_FILE) through the official clients over HTTP, against a
// sandbox that takes several keys and says which one each call came with: each way a rule
// matches (token, sub, client, scope), the tools each caller sees and is refused, the step-up
// challenge and its scopes, a rule's quota, the key that reaches the service; the official
// client's OAuth flow at the suite's OpenID provider stepping up to a scope; and a reload under
// load, whose calls in flight finish under the policy they began with. No key reaches any log.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import * as jose from "jose";
import Provider from "oidc-provider";
import { freePort } from "./ports.mjs";
import { everyTool } from "./tools.mjs";
import { signIn, HostProvider } from "./sign_in.mjs";
import { Client as SDKClient } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as SDKTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import {
  Client,
  StreamableHTTPClientTransport,
  InsufficientScopeError,
  UnauthorizedError,
} from "@modelcontextprotocol/client";

const server = process.env.LUMAQUIST_MCP;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
const folder = mkdtempSync(join(tmpdir(), "lumaquist-policy-"));

// The operator's key and two of the rules' own; none may show in a log.
const keys = { main: "policy-main-key-0001", a: "policy-key-of-a-0002", b: "policy-key-of-b-0003" };
const digest = (key) => createHash("sha256").update(key).digest("hex").slice(0, 8);
const keyFile = (name) => {
  const path = join(folder, `${name}.key`);
  writeFileSync(path, `${keys[name]}\n`);
  return path;
};
const tokens = {
  alice: "policy-token-of-alice-0123",
  bob: "policy-token-of-bob-0123",
  carol: "policy-token-of-carol-0123",
};

const children = [];
const logs = []; // every log of every process this file started

/// A process whose standard error is kept in `logs`; `first` resolves with its first line.
function started(command, args, env, stdout = "ignore") {
  const child = spawn(command, args, { env, stdio: ["ignore", stdout, "pipe"] });
  children.push(child);
  const state = { child, log: "" };
  logs.push(state);
  const lines = createInterface({ input: child.stderr });
  state.first = new Promise((resolve) => lines.once("line", resolve));
  lines.on("line", (line) => (state.log += line + "\n"));
  return state;
}

/// A sandbox taking the three keys, its answers held `delay` ms: its URL and its log.
async function sandbox(delay = 0) {
  const s = started(sandboxBinary, ["--port", "0", "--key", keys.main, "--key", keys.a, "--key", keys.b,
    "--delay", String(delay)], {}, "pipe");
  s.url = await new Promise((resolve) => createInterface({ input: s.child.stdout }).once("line", resolve));
  return s;
}

/// The server in remote mode with `env` and a call log: its /mcp URL, its log, its process.
async function remote(serviceURL, env) {
  const port = await freePort();
  const s = started(server, [], {
    LUMAQUIST_API_KEY: keys.main,
    LUMAQUIST_API_URL: serviceURL,
    LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`,
    LUMAQUIST_LOG: "calls",
    ...env,
  });
  assert.equal(await s.first, `http://127.0.0.1:${port}/mcp`);
  s.url = new URL(`http://127.0.0.1:${port}/mcp`);
  return s;
}

/// Waits (at most 3 s) for `state`'s log to match `pattern`.
async function logged(state, pattern) {
  for (let i = 0; i < 30 && !pattern.test(state.log); ++i) await new Promise((r) => setTimeout(r, 100));
  assert.match(state.log, pattern);
}

/// The digests of the keys of the sandbox's requests since `from` (a length of its log).
async function keysSince(service, from, count) {
  const seen = () => [...service.log.slice(from).matchAll(/key=([0-9a-f]{8}) /g)].map((m) => m[1]);
  for (let i = 0; i < 30 && seen().length < count; ++i) await new Promise((r) => setTimeout(r, 100));
  return seen();
}

const names = (tools) => tools.map((t) => t.name);
const inCatalogue = (wanted) => everyTool.map(([name]) => name).filter((name) => wanted.includes(name));
const argsOf = (name) => everyTool.find(([n]) => n === name)[1];

async function sdkClient(url, bearer) {
  const client = new SDKClient({ name: "policy-interop", version: "1.0.0" });
  await client.connect(new SDKTransport(url, { requestInit: { headers: { Authorization: `Bearer ${bearer}` } } }));
  return client;
}

/// A tools/list of the stateless revision sent as is: its result.
async function statelessList(url, bearer) {
  const res = await fetch(url, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Authorization: `Bearer ${bearer}`,
      "MCP-Protocol-Version": "2026-07-28",
      "Mcp-Method": "tools/list",
    },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "tools/list",
      params: {
        _meta: {
          "io.modelcontextprotocol/protocolVersion": "2026-07-28",
          "io.modelcontextprotocol/clientCapabilities": {},
        },
      },
    }),
  });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  return JSON.parse(text).result;
}

after(() => children.forEach((c) => c.kill("SIGTERM")));

after(() => {
  // No key, token or key file's text in any log of any process the tests started, sandbox aside
  // (it is the service: it reads the keys, and logs only their digests).
  for (const state of logs)
    for (const secret of [...Object.values(keys), ...Object.values(tokens)])
      assert.ok(!state.log.includes(secret), `a secret in a log: ${secret.slice(0, 12)}`);
});

test("the sandbox: one key as before; with several, each answer names its key's digest", async () => {
  const one = started(sandboxBinary, ["--port", "0", "--key", keys.main], {}, "pipe");
  const oneURL = await new Promise((resolve) => createInterface({ input: one.child.stdout }).once("line", resolve));
  const several = await sandbox();
  const balance = (base, key) => fetch(`${base}/v1/account/balance`, { headers: key ? { "X-API-Key": key } : {} });
  const plain = await balance(oneURL, keys.main);
  assert.equal(plain.status, 200);
  assert.equal(plain.headers.get("x-sandbox-key"), null);
  assert.equal((await balance(oneURL, keys.a)).status, 401);
  for (const key of Object.values(keys)) {
    const res = await balance(several.url, key);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("x-sandbox-key"), digest(key));
  }
  assert.equal((await balance(several.url, "not-a-key")).status, 401);
  assert.equal((await balance(several.url)).status, 401);
  assert.deepEqual(await keysSince(several, 0, 3), Object.values(keys).map(digest));
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(one.log, "", "one key: nothing on standard error, as before");
});

test("tokens mode: each caller sees its tools, calls them on its rule's key, within its quota", async () => {
  const service = await sandbox();
  writeFileSync(join(folder, "tokens"), `alice ${tokens.alice}\nbob ${tokens.bob}\ncarol ${tokens.carol}\n`);
  const policyPath = join(folder, "tokens.policy");
  writeFileSync(
    policyPath,
    `# who may call what
rule alice match=token:alice tools=get_balance,get_post calls_per_minute=3 key_file=${keyFile("a")}
rule bob match=token:bob key_file=${keyFile("b")}
default allow
`,
  );
  const mcp = await remote(service.url, {
    LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"),
    LUMAQUIST_HTTP_POLICY_FILE: policyPath,
  });
  // The log names each key by its digest alone.
  await logged(mcp, new RegExp(`policy: read 2 rules, default allow; keys alice=${digest(keys.a)} bob=${digest(keys.b)}\n`));
  const every = everyTool.map(([name]) => name);
  const rows = [
    // caller, its rule, the tools it sees, a call it may make, the key that call reaches with
    ["alice", "alice", ["get_post", "get_balance"], "get_balance", keys.a],
    ["bob", "bob", every, "get_trending", keys.b],
    ["carol (no rule: the defaults)", "-", every, "get_trending", keys.main],
  ];
  for (const [who, rule, seen, tool, key] of rows) {
    const client = await sdkClient(mcp.url, tokens[who.split(" ")[0]]);
    try {
      assert.deepEqual(names((await client.listTools()).tools), seen, who);
      const from = service.log.length;
      const result = await client.callTool({ name: tool, arguments: argsOf(tool) });
      assert.ok(!result.isError, `${who}: ${result.content[0].text}`);
      assert.deepEqual(await keysSince(service, from, 1), [digest(key)], `${who}: the key that reached the service`);
      await logged(mcp, new RegExp(`call id=\\d+ tool="${tool}" outcome=200 .* client=${who.split(" ")[0]} request=\\S+ rule=${rule}`));
      await logged(mcp, new RegExp(`http peer=127.0.0.1 client=${who.split(" ")[0]} rule=${rule} `));
    } finally {
      await client.close();
    }
  }

  // A tool outside alice's set: refused as LUMAQUIST_TOOLS refuses, and nothing sent.
  const alice = await sdkClient(mcp.url, tokens.alice);
  try {
    const from = service.log.length;
    const refused = await alice.callTool({ name: "get_trending", arguments: {} });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, "Error: unknown tool: get_trending (not offered to this caller)");
    const unknown = await alice.callTool({ name: "get_weather", arguments: {} });
    assert.equal(unknown.content[0].text, "Error: unknown tool: get_weather");
    // Her quota of 3 a minute: one call made above, two more pass, the next hears 429.
    for (let i = 0; i < 2; ++i) assert.ok(!(await alice.callTool({ name: "get_balance", arguments: {} })).isError);
    await assert.rejects(alice.callTool({ name: "get_balance", arguments: {} }), /429|Too many calls/);
    const res = await fetch(mcp.url, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${tokens.alice}` },
      body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/call", params: { name: "get_post", arguments: { id: 1 } } }),
    });
    assert.equal(res.status, 429);
    assert.ok(Number(res.headers.get("retry-after")) >= 1);
    assert.match(await res.text(), /the quota of 3 calls a minute \(LUMAQUIST_HTTP_POLICY_FILE\) is used up/);
    assert.equal((await keysSince(service, from, 2)).length, 2, "only the two calls within the quota reached it");
  } finally {
    await alice.close();
  }
  // bob has no quota of his own and there is no global one.
  const bob = await sdkClient(mcp.url, tokens.bob);
  for (let i = 0; i < 5; ++i) assert.ok(!(await bob.callTool({ name: "get_balance", arguments: {} })).isError);
  await bob.close();

  // Under 2026-07-28 the list a policy shapes is private to its caller.
  const list = await statelessList(mcp.url, tokens.alice);
  assert.deepEqual(names(list.tools), ["get_post", "get_balance"]);
  assert.equal(list.cacheScope, "private");

  // default deny, by a reload: carol, whom no rule names, is refused whole.
  writeFileSync(policyPath, `rule alice match=token:alice tools=get_balance key_file=${keyFile("a")}\ndefault deny\n`);
  mcp.child.kill("SIGHUP");
  await logged(mcp, /policy: read 1 rules, default deny; keys alice=[0-9a-f]{8}/);
  const from = service.log.length;
  const denied = await fetch(mcp.url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${tokens.carol}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "get_balance", arguments: {} } }),
  });
  assert.equal(denied.status, 403);
  assert.match(await denied.text(), /no rule of the policy lets this caller in/);
  await logged(mcp, / client=carol rule=- .* status=403 reason=policy /);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(service.log.length, from, "nothing reached the service");
});

test("without the setting nothing changes: no rule field, the list public", async () => {
  const service = await sandbox();
  writeFileSync(join(folder, "plain-tokens"), `alice ${tokens.alice}\n`);
  const mcp = await remote(service.url, { LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "plain-tokens") });
  const list = await statelessList(mcp.url, tokens.alice);
  assert.equal(list.tools.length, 13);
  assert.equal(list.cacheScope, "public");
  await logged(mcp, /http peer=127.0.0.1 client=alice request=/);
  assert.doesNotMatch(mcp.log, / rule=/);
});

test("a policy is refused at start: with service keys, or a bad line, named", async () => {
  const cases = [
    [{ LUMAQUIST_HTTP_AUTH: "service-key", LUMAQUIST_HTTP_POLICY_FILE: join(folder, "tokens.policy") },
      /^Error: LUMAQUIST_HTTP_POLICY_FILE and LUMAQUIST_HTTP_AUTH=service-key exclude each other/],
    [{ LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"), LUMAQUIST_HTTP_POLICY_FILE: join(folder, "bad.policy") },
      /^Error: LUMAQUIST_HTTP_POLICY_FILE: .*bad.policy line 2: tools= names an unknown tool "get_weather"/],
  ];
  writeFileSync(join(folder, "bad.policy"), "rule a match=token:alice\nrule b match=token:bob tools=get_weather\n");
  for (const [env, refusal] of cases) {
    const port = await freePort();
    const s = started(server, [], { LUMAQUIST_API_KEY: keys.main, LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`, ...env });
    const status = await new Promise((resolve) => s.child.on("close", resolve));
    assert.equal(status, 1);
    assert.match(s.log, refusal);
  }
});

test("reload under load: calls in flight finish under their policy; a broken file keeps it", async () => {
  const service = await sandbox(600);
  writeFileSync(join(folder, "load-tokens"), `alice ${tokens.alice}\n`);
  const policyPath = join(folder, "load.policy");
  writeFileSync(policyPath, `rule first match=token:alice tools=get_balance key_file=${keyFile("a")}\n`);
  const mcp = await remote(service.url, {
    LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "load-tokens"),
    LUMAQUIST_HTTP_POLICY_FILE: policyPath,
    LUMAQUIST_PARALLEL_CALLS: "4",
  });
  const client = await sdkClient(mcp.url, tokens.alice);
  try {
    // Eight calls under the first policy, four in flight and four waiting for a place.
    const inFlight = Array.from({ length: 8 }, () => client.callTool({ name: "get_balance", arguments: {} }));
    await new Promise((r) => setTimeout(r, 200));
    writeFileSync(policyPath, `rule second match=token:alice tools=get_post key_file=${keyFile("b")}\n`);
    mcp.child.kill("SIGHUP");
    await logged(mcp, /policy: read 1 rules, default allow; keys second=/);
    const results = await Promise.all(inFlight);
    results.forEach((r) => assert.ok(!r.isError, r.content[0].text));
    await logged(mcp, /(call id=\d+ tool="get_balance" outcome=200 [^\n]* rule=first\n[^]*){8}/);
    assert.deepEqual(await keysSince(service, 0, 8), Array(8).fill(digest(keys.a)), "every one on the first key");
    // Calls begun after it are under the second: its tools, its key.
    const refused = await client.callTool({ name: "get_balance", arguments: {} });
    assert.equal(refused.content[0].text, "Error: unknown tool: get_balance (not offered to this caller)");
    let from = service.log.length;
    assert.ok(!(await client.callTool({ name: "get_post", arguments: { id: 100042 } })).isError);
    assert.deepEqual(await keysSince(service, from, 1), [digest(keys.b)]);
    // A broken file keeps the policy in force, and the log says why, naming no key.
    writeFileSync(policyPath, `rule third match=token:alice key_file=${join(folder, "missing.key")}\n`);
    mcp.child.kill("SIGHUP");
    await logged(mcp, /policy: kept the 1 rules in use: .*load.policy line 1: key_file= cannot be read: .*missing.key: No such file or directory/);
    from = service.log.length;
    assert.ok(!(await client.callTool({ name: "get_post", arguments: { id: 100042 } })).isError);
    assert.deepEqual(await keysSince(service, from, 1), [digest(keys.b)]);
    // No key in the metrics either.
    const scrape = await fetch(new URL("/metrics", mcp.url), { headers: { Authorization: `Bearer ${tokens.alice}` } });
    assert.equal(scrape.status, 200);
    const metrics = await scrape.text();
    assert.match(metrics, /get_balance/);
    for (const secret of Object.values(keys)) assert.ok(!metrics.includes(secret));
  } finally {
    await client.close();
  }
});

// OAuth: the suite's OpenID provider, and the server as its resource server with a policy.
const baseScope = "lumaquist:tools";
const adminScope = "lumaquist:admin";
let issuer;
let signingKey;
let providerServer;
let oauthMCP;
let oauthService;

before(async () => {
  oauthService = await sandbox();
  const mcpPort = await freePort();
  const resource = `http://127.0.0.1:${mcpPort}/mcp`;
  const port = await freePort();
  issuer = `http://127.0.0.1:${port}`;
  const { privateKey } = await jose.generateKeyPair("ES256", { extractable: true });
  signingKey = { ...(await jose.exportJWK(privateKey)), kid: "policy-key-1", alg: "ES256", use: "sig" };
  const provider = new Provider(issuer, {
    // The host's client, registered ahead for every scope: a client registered on the fly is
    // held to the scopes of its first sign-in, and could never step up.
    clients: [
      {
        client_id: "policy-host",
        redirect_uris: [new HostProvider().redirectUrl],
        grant_types: ["authorization_code", "refresh_token"],
        response_types: ["code"],
        token_endpoint_auth_method: "none",
      },
    ],
    jwks: { keys: [signingKey] },
    clientDefaults: { id_token_signed_response_alg: "ES256" },
    cookies: { keys: ["a-cookie-key-for-tests-only"] },
    scopes: ["openid", "offline_access", baseScope, adminScope],
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      registration: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({
          scope: `${baseScope} ${adminScope}`,
          audience: resource,
          accessTokenTTL: 600,
          accessTokenFormat: "jwt",
          jwt: { sign: { alg: "ES256" } },
        }),
      },
    },
  });
  await new Promise((resolve) => {
    providerServer = provider.listen(port, "127.0.0.1", resolve);
  });
  const policyPath = join(folder, "oauth.policy");
  writeFileSync(
    policyPath,
    `rule capped match=sub:capped tools=get_post
rule admins match=scope:${adminScope}
rule by-client match=client:table-client tools=get_volume
rule by-sub match=sub:table-sub tools=get_topics key_file=${keyFile("b")}
rule users match=scope:${baseScope} tools=get_balance,search_posts
`,
  );
  const s = started(server, [], {
    LUMAQUIST_API_KEY: keys.main,
    LUMAQUIST_API_URL: oauthService.url,
    LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${mcpPort}`,
    LUMAQUIST_HTTP_AUTH: "oauth",
    LUMAQUIST_OAUTH_ISSUER: issuer,
    LUMAQUIST_OAUTH_RESOURCE: resource,
    LUMAQUIST_OAUTH_SCOPES: baseScope,
    LUMAQUIST_HTTP_POLICY_FILE: policyPath,
    LUMAQUIST_LOG: "calls",
  });
  await s.first;
  s.url = new URL(resource);
  oauthMCP = s;
  // Ready once it has the provider's keys.
  const ready = await token({ sub: "ready" });
  for (let i = 0; i < 100; ++i) {
    const res = await fetch(resource, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${ready}` },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
    });
    if (res.status === 200) break;
    await new Promise((r) => setTimeout(r, 100));
  }
});

after(() => providerServer?.close());

/// A token of the provider's key with `claims` over the usual ones.
async function token(claims) {
  const now = Math.floor(Date.now() / 1000);
  return new jose.SignJWT({ iss: issuer, aud: oauthMCP?.url.href, sub: "table", scope: baseScope, iat: now, exp: now + 300, ...claims })
    .setProtectedHeader({ alg: "ES256", kid: signingKey.kid, typ: "at+jwt" })
    .sign(await jose.importJWK(signingKey, "ES256"));
}

test("OAuth: rules by subject, client and scope; a held-back tool is a step-up challenge", async () => {
  const every = everyTool.map(([name]) => name);
  const challenge = `Bearer error="insufficient_scope", scope="${baseScope} ${adminScope}", resource_metadata="${oauthMCP.url.origin}/.well-known/oauth-protected-resource/mcp"`;
  const rows = [
    // name, claims, rule, tools seen, a tool it may call, the key it reaches with, a tool held back, what that call hears
    ["by subject", { sub: "table-sub" }, "by-sub", ["get_topics"], "get_topics", keys.b, "get_trending", challenge],
    ["by client", { sub: "someone", client_id: "table-client" }, "by-client", ["get_volume"], "get_volume", keys.main, "get_post", challenge],
    ["by scope", { sub: "someone" }, "users", inCatalogue(["get_balance", "search_posts"]), "search_posts", keys.main, "get_trending", challenge],
    ["by a scope ahead of the rest", { sub: "table-sub", client_id: "table-client", scope: `${baseScope} ${adminScope}` }, "admins", every, "get_trending", keys.main, null, null],
    ["a rule ahead of every scope", { sub: "capped", scope: `${baseScope} ${adminScope}` }, "capped", ["get_post"], "get_post", keys.main, "get_trending", "unknown tool: get_trending (not offered to this caller)"],
  ];
  for (const [name, claims, rule, seen, tool, key, heldBack, refusal] of rows) {
    const bearer = await token(claims);
    const client = new Client({ name: "policy-oauth", version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(oauthMCP.url, { requestInit: { headers: { Authorization: `Bearer ${bearer}` } } }));
    try {
      assert.deepEqual(names((await client.listTools()).tools), seen, name);
      const from = oauthService.log.length;
      const result = await client.callTool({ name: tool, arguments: argsOf(tool) });
      assert.ok(!result.isError, `${name}: ${result.content[0].text}`);
      assert.deepEqual(await keysSince(oauthService, from, 1), [digest(key)], name);
      await logged(oauthMCP, new RegExp(`tool="${tool}" outcome=200 [^\\n]* rule=${rule}\\n`));
      if (!heldBack) continue;
      const before = oauthService.log.length;
      if (refusal.startsWith("Bearer")) {
        // The official client, without a provider to ask, says which scopes the call needs.
        const error = await client.callTool({ name: heldBack, arguments: argsOf(heldBack) }).catch((e) => e);
        assert.ok(error instanceof InsufficientScopeError, `${name}: ${error}`);
        assert.equal(error.requiredScope, `${baseScope} ${adminScope}`, name);
        const res = await fetch(oauthMCP.url, {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${bearer}` },
          body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: heldBack, arguments: argsOf(heldBack) } }),
        });
        assert.equal(res.status, 403, name);
        assert.equal(res.headers.get("www-authenticate"), refusal, name);
        await logged(oauthMCP, new RegExp(`rule=${rule} [^\\n]* status=403 reason=scope `));
      } else {
        const refused = await client.callTool({ name: heldBack, arguments: argsOf(heldBack) });
        assert.equal(refused.content[0].text, `Error: ${refusal}`, name);
      }
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(oauthService.log.length, before, `${name}: nothing reached the service`);
    } finally {
      await client.close();
    }
  }
  // A batch with one held-back call among others is refused whole: nothing of it is sent.
  const from = oauthService.log.length;
  const batch = await fetch(oauthMCP.url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${await token({ sub: "someone" })}`, "MCP-Protocol-Version": "2025-03-26" },
    body: JSON.stringify([
      { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "get_balance", arguments: {} } },
      { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "get_trending", arguments: {} } },
    ]),
  });
  assert.equal(batch.status, 403);
  assert.equal(batch.headers.get("www-authenticate"), challenge);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(oauthService.log.length, from);
});

test("OAuth: the official client signs in without the scope, sees fewer tools, steps up and calls them", async () => {
  const host = new HostProvider();
  host.saveClientInformation({ client_id: "policy-host" });
  const connect = (transportOptions = {}) =>
    new StreamableHTTPClientTransport(oauthMCP.url, { authProvider: host, ...transportOptions });
  await assert.rejects(new Client({ name: "policy-oauth", version: "1.0.0" }).connect(connect()), UnauthorizedError);
  assert.ok(!host.authorizationURL.searchParams.get("scope").split(" ").includes(adminScope));
  let transport = connect();
  let signed = await signIn(host.authorizationURL);
  await transport.finishAuth(signed.code, signed.iss);
  let client = new Client({ name: "policy-oauth", version: "1.0.0" });
  await client.connect(connect());
  assert.deepEqual(names((await client.listTools()).tools), inCatalogue(["get_balance", "search_posts"]));
  assert.ok(!(await client.callTool({ name: "get_balance", arguments: {} })).isError);
  // A tool of the admins' rule: the server challenges for its scope, the client asks the user.
  host.authorizationURL = undefined;
  await assert.rejects(client.callTool({ name: "get_trending", arguments: argsOf("get_trending") }), UnauthorizedError);
  await client.close();
  assert.ok(host.authorizationURL, "the client was sent to consent to the scope");
  const asked = host.authorizationURL.searchParams.get("scope").split(" ");
  assert.ok(asked.includes(adminScope) && asked.includes(baseScope), asked.join(" "));
  transport = connect();
  signed = await signIn(host.authorizationURL);
  await transport.finishAuth(signed.code, signed.iss);
  assert.ok(host.saved.tokens.scope.split(" ").includes(adminScope), host.saved.tokens.scope);
  client = new Client({ name: "policy-oauth", version: "1.0.0" });
  await client.connect(connect());
  try {
    assert.equal((await client.listTools()).tools.length, 13);
    const result = await client.callTool({ name: "get_trending", arguments: argsOf("get_trending") });
    assert.ok(!result.isError, result.content[0].text);
    await logged(oauthMCP, /tool="get_trending" outcome=200 [^\n]* client=ana [^\n]*rule=admins\n/);
  } finally {
    await client.close();
  }
  assert.ok(!oauthMCP.log.includes(host.saved.tokens.access_token.slice(-20)), "a token in the log");
});
