// A stand-in OAuth authorization server on 127.0.0.1 for the proxy tests: its RFC 8414
// metadata and a key set of one signing key, enough for an instance in OAuth mode to hold its
// keys (and be ready) and to serve its own protected-resource metadata. It signs nothing.
import { createServer } from "node:http";
import { exportJWK, generateKeyPair } from "jose";

/// Starts the issuer; its URL, and a function that stops it.
export async function startIssuer() {
  const { publicKey } = await generateKeyPair("ES256");
  const key = { ...(await exportJWK(publicKey)), kid: "proxy-test", alg: "ES256", use: "sig" };
  let url;
  const server = createServer((req, res) => {
    const documents = {
      "/.well-known/oauth-authorization-server": { issuer: url, jwks_uri: `${url}/keys` },
      "/keys": { keys: [key] },
    };
    const document = documents[req.url];
    res.writeHead(document ? 200 : 404, { "Content-Type": "application/json" });
    res.end(JSON.stringify(document ?? { error: "not found" }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    stop() {
      server.closeAllConnections();
      server.close();
    },
  };
}
