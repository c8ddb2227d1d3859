// A person signing in at the suite's OpenID provider (oidc-provider's development pages), and
// what a host keeps for one user: shared by the suites that walk the official client's OAuth flow.
import assert from "node:assert/strict";

/// Follows the provider's pages as a person would: its login form (any name and password pass
/// in its development pages), then its consent form; the code (and issuer) it redirects with.
export async function signIn(authorizationURL) {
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
export class HostProvider {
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
