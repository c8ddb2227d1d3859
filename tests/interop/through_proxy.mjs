// What the proxy tests check through nginx or HAProxy in front of an instance in remote mode:
// OAuth's discovery (the protected-resource metadata at both its paths, and the 401 of a call
// without a token, which points to that metadata), and the X-Request-Id a call comes back with.
import assert from "node:assert/strict";

/// The resource an instance in OAuth mode behind the proxy names (LUMAQUIST_OAUTH_RESOURCE).
export const resource = "https://mcp.example.com/mcp";

/// Through the proxy's `mcpURL`: both metadata paths answer 200, and `check(document, path)`
/// asserts what each document holds; a tools/list without a token hears 401, and its
/// WWW-Authenticate names the metadata of `resource`.
export async function expectDiscoveryThrough(mcpURL, check) {
  const base = mcpURL.replace(/\/mcp$/, "");
  for (const path of ["/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"]) {
    const res = await fetch(base + path);
    assert.equal(res.status, 200, path);
    check(await res.json(), path);
  }
  const refused = await fetch(mcpURL, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
  });
  await refused.arrayBuffer();
  assert.equal(refused.status, 401);
  assert.match(refused.headers.get("www-authenticate"),
    /resource_metadata="https:\/\/mcp\.example\.com\/\.well-known\/oauth-protected-resource\/mcp"/);
}

/// Two get_balance calls through the proxy's `mcpURL` with `headers` added: one without
/// X-Request-Id, then one with the client's own "client-chosen-0042". The X-Request-Id each
/// answer carried: `made` and `kept`.
export async function requestIdsThrough(mcpURL, headers = {}) {
  const call = (more) =>
    fetch(mcpURL, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers, ...more },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "get_balance", arguments: {} } }),
    }).then(async (res) => (await res.arrayBuffer(), res.headers.get("x-request-id")));
  const made = await call({});
  const kept = await call({ "X-Request-Id": "client-chosen-0042" });
  return { made, kept };
}
