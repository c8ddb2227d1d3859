// The container image, built from the repository's Containerfile with Podman and run as a host
// and an operator would: a stdio session over `podman run -i`, remote mode on a published port
// with the official client library calling every tool against the sandbox, the drain on
// SIGTERM, a read-only root file system and no process running as root.
//
// No image registry is reached: the two images the Containerfile starts from (debian:12 and
// debian:12-slim) are made here from Debian's packages by mmdebstrap and imported under those
// names, into a store of the test's own under the build folder, so the system's images are left
// alone. Their tarballs are kept there too, so a second run starts at the image build. The build
// packages are already in the test's debian:12 (and the libraries in its slim one), so the
// Containerfile's apt-get finds them installed.
//
// Every connection on the host is to 127.0.0.1: the published port is bound there, and the
// sandboxes listen there. Inside a container, 10.0.2.2 is slirp4netns's name for the host's
// loopback (allow_host_loopback), the one way from a container's own network to a service bound
// to 127.0.0.1; it is an address of the container's namespace alone.
//
// Run as `node image.test.mjs` (not `node --test`): it exits with status 77, which CTest takes
// as a skip, when Podman cannot run a container on this machine at all.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { createHash } from "node:crypto";
import { freePort } from "../interop/ports.mjs";
import { listAndCallAll } from "../interop/tools.mjs";

const source = process.env.LUMAQUIST_SOURCE_DIR;
const work = process.env.LUMAQUIST_IMAGE_WORK;
const sandboxBinary = process.env.LUMAQUIST_SANDBOX;
assert.ok(source && work && sandboxBinary, "LUMAQUIST_SOURCE_DIR, LUMAQUIST_IMAGE_WORK and LUMAQUIST_SANDBOX");

// The official client library, from the interoperability tests' installation.
const interop = createRequire(join(source, "tests/interop/package.json"));
const sdk = async (path) => import(pathToFileURL(interop.resolve(`@modelcontextprotocol/sdk/${path}`)));
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const run = promisify(execFile);
const version = readFileSync(join(source, "CMakeLists.txt"), "utf8").match(/project\(lumaquist-mcp VERSION ([^ )]+)/)[1];
const entry = JSON.parse(readFileSync(join(source, "server.json"), "utf8"));
const image = entry.packages.find((p) => p.registryType === "oci").identifier; // tagged as published
const key = "image-test-key";
const token = "image-test-token-0123456789abcdef";
const hostLoopback = "10.0.2.2"; // the host's 127.0.0.1, seen from inside a container (above)
const network = "slirp4netns:allow_host_loopback=true";
const uid = 65532; // the image's user

// The packages each stage of the Containerfile installs, build stage first: the test's base
// images hold them already.
const [buildPackages, runtimePackages] = [...readFileSync(join(source, "Containerfile"), "utf8")
  .matchAll(/apt-get install -y --no-install-recommends \\\n([^&]*)&&/g)]
  .map((m) => m[1].split(/[\s\\]+/).filter(Boolean));
assert.ok(buildPackages?.includes("g++") && runtimePackages?.includes("libcurl4"), "the Containerfile's packages");

// What the slim image leaves out, as Debian's own does.
const slimExcludes = ["/usr/share/man/*", "/usr/share/doc/*", "/usr/share/locale/*", "/usr/share/info/*"]
  .map((path) => `--dpkgopt=path-exclude=${path}`)
  .concat("--dpkgopt=path-include=/usr/share/doc/*/copyright");

// Podman on these machines needs runc, cgroupfs and no default ulimits (setting them fails
// here); a normal machine needs none of it. The store is the test's own.
mkdirSync(work, { recursive: true });
writeFileSync(join(work, "containers.conf"),
  `[containers]\ndefault_ulimits = []\n[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n`);
writeFileSync(join(work, "storage.conf"),
  `[storage]\ndriver = "overlay"\ngraphroot = "${join(work, "storage")}"\nrunroot = "${join(work, "run")}"\n`);
const podmanEnv = {
  ...process.env,
  CONTAINERS_CONF: join(work, "containers.conf"),
  CONTAINERS_STORAGE_CONF: join(work, "storage.conf"),
};

/// Runs podman with `args`; its standard output. A failure names the command and its stderr.
async function podman(...args) {
  try {
    const { stdout } = await run("podman", args, { env: podmanEnv, maxBuffer: 64 << 20 });
    return stdout;
  } catch (e) {
    throw new Error(`podman ${args.join(" ")}: ${e.stderr || e.message}`);
  }
}

/// What the container `name` wrote so far, standard output and error (podman logs keeps them
/// apart as the container did).
async function logs(name) {
  const { stdout, stderr } = await run("podman", ["logs", name], { env: podmanEnv, maxBuffer: 64 << 20 });
  return stdout + stderr;
}

/// The tarball of a minimal Debian 12 with `packages` (and `extra` mmdebstrap options), made
/// once: its name holds a digest of what went into it.
async function baseTarball(name, packages, extra) {
  const args = ["--variant=apt", `--include=${packages.join(",")}`, ...extra, "bookworm"];
  const digest = createHash("sha256").update(args.join("\n")).digest("hex").slice(0, 12);
  const tarball = join(work, `${name}-${digest}.tar`);
  if (!existsSync(tarball)) {
    await run("mmdebstrap", ["--quiet", "--format=tar", ...args, `${tarball}.part`], { maxBuffer: 64 << 20 });
    renameSync(`${tarball}.part`, tarball);
  }
  return tarball;
}

/// `tarball` imported as `tag`, unless that tag already holds it.
async function importBase(tarball, tag) {
  const marker = `${tarball}.imported`;
  const held = await podman("images", "--quiet", tag).catch(() => "");
  if (held.trim() && existsSync(marker) && readFileSync(marker, "utf8") === held.trim()) return;
  await podman("import", "--quiet", tarball, tag);
  writeFileSync(marker, (await podman("images", "--quiet", tag)).trim());
}

// The base images, then the one question that decides a skip: can Podman run a container here?
if (!(await run("podman", ["--version"]).then(() => true, () => false))) {
  console.log("SKIP: podman is not installed");
  process.exit(77);
}
await importBase(await baseTarball("debian-12", buildPackages, []), "docker.io/library/debian:12");
await importBase(await baseTarball("debian-12-slim", runtimePackages, slimExcludes), "docker.io/library/debian:12-slim");
try {
  await podman("run", "--rm", "--network", "none", "docker.io/library/debian:12-slim", "/bin/true");
} catch (e) {
  console.log(`SKIP: podman cannot run a container on this machine: ${e.message}`);
  process.exit(77);
}

const children = []; // sandboxes on the host
const containers = []; // names to remove at the end
const secrets = mkdtempSync(join(work, "tokens-")); // the tokens files, removed at the end

/// A sandbox on 127.0.0.1 that accepts `key`, with `options`; its port.
async function sandbox(...options) {
  const child = spawn(sandboxBinary, ["--port", "0", "--key", key, ...options], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  const url = await new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve));
  return new URL(url).port;
}

let fastPort; // a sandbox that answers at once
let slowPort; // one that holds each answer 1.5 s

before(async () => {
  await podman("build", "--pull=never", "--build-arg", `VERSION=${version}`, "-t", image,
    "-f", join(source, "Containerfile"), source);
  fastPort = await sandbox();
  slowPort = await sandbox("--delay", "1500");
});

after(async () => {
  children.forEach((c) => c.kill("SIGTERM"));
  for (const name of containers) await podman("rm", "--force", "--time", "0", name).catch(() => {});
  rmSync(secrets, { recursive: true, force: true });
});

/// The tokens file for remote mode, readable by the image's user alone when the test can say so.
function tokensFile() {
  const file = join(secrets, `tokens-${containers.length}`);
  writeFileSync(file, `image-test ${token}\n`, { mode: 0o400 });
  try {
    chownSync(file, uid, uid);
  } catch {
    chmodSync(file, 0o444); // not root: readable by all
  }
  return file;
}

/// The image in remote mode, detached, on a published port of 127.0.0.1 and with a read-only
/// root file system; its name and the URL of /mcp once /healthz answers.
async function remote(servicePort, extraEnv = []) {
  const name = `lumaquist-image-test-${process.pid}-${containers.length}`;
  const port = await freePort();
  containers.push(name);
  await podman("run", "--detach", "--name", name, "--read-only", "--read-only-tmpfs=false", "--network", network,
    "--publish", `127.0.0.1:${port}:8080`, "--volume", `${tokensFile()}:/etc/lumaquist/tokens:ro`,
    "--env", `LUMAQUIST_API_KEY=${key}`, "--env", `LUMAQUIST_API_URL=http://${hostLoopback}:${servicePort}`,
    "--env", "LUMAQUIST_HTTP_LISTEN=0.0.0.0:8080", "--env", "LUMAQUIST_HTTP_TOKENS_FILE=/etc/lumaquist/tokens",
    ...extraEnv.flatMap((e) => ["--env", e]), image);
  const base = `http://127.0.0.1:${port}`;
  for (let tries = 0; ; ++tries) {
    const answer = await fetch(`${base}/healthz`).catch(() => null);
    if (answer?.status === 200) break;
    assert.ok(tries < 100, `/healthz did not answer 200 within 10 s: ${await logs(name)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { name, url: new URL(`${base}/mcp`) };
}

async function connect(url) {
  const client = new Client({ name: "image-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  return client;
}

/// Waits (at most 10 s) until the server's metrics say a call is running.
async function callRunning(url) {
  for (let tries = 0; tries < 100; ++tries) {
    const metrics = await fetch(new URL("/metrics", url), { headers: { Authorization: `Bearer ${token}` } });
    if (/^lumaquist_calls_running 1$/m.test(await metrics.text())) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail("no call was running within 10 s");
}

/// Waits (at most 10 s) until the container's log holds `pattern`.
async function logged(name, pattern) {
  for (let tries = 0; tries < 100; ++tries) {
    if (pattern.test(await logs(name))) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`the log of ${name} never matched ${pattern}`);
}

test("the image is labelled for the registry, runs as its own user and holds the server alone", { timeout: 120_000 }, async () => {
  const [config] = JSON.parse(await podman("image", "inspect", image));
  assert.equal(config.Config.Labels["io.modelcontextprotocol.server.name"], entry.name);
  assert.equal(config.Config.Labels["org.opencontainers.image.version"], version);
  assert.ok(image.endsWith(`:${version}`), image);
  assert.equal(config.Config.User, `${uid}:${uid}`);
  assert.deepEqual(config.Config.Entrypoint, ["/usr/bin/lumaquist-mcp"]);
  // Nothing of the build stage came along: the server and its libraries add a few MiB.
  const [slim] = JSON.parse(await podman("image", "inspect", "docker.io/library/debian:12-slim"));
  assert.ok(config.Size - slim.Size < 16 << 20, `the image is ${config.Size - slim.Size} bytes above its base`);
});

test("a stdio session over podman run -i: the official client calls every tool", { timeout: 120_000 }, async () => {
  const client = new Client({ name: "image-test", version: "1.0.0" });
  await client.connect(new StdioClientTransport({
    command: "podman",
    args: ["run", "-i", "--rm", "--read-only", "--read-only-tmpfs=false", "--network", network,
      "-e", "LUMAQUIST_API_KEY", "-e", "LUMAQUIST_API_URL", image],
    env: { ...podmanEnv, LUMAQUIST_API_KEY: key, LUMAQUIST_API_URL: `http://${hostLoopback}:${fastPort}` },
    stderr: "inherit",
  }));
  assert.deepEqual(client.getServerVersion(), { name: "lumaquist", version });
  await listAndCallAll(client);
  await client.close();
});

test("a stdio session ends with standard input, status 0, with nothing but answers on standard output", { timeout: 120_000 }, async () => {
  // No service at all: the call fails at once, as an error result, and the session goes on.
  const child = spawn("podman", ["run", "-i", "--rm", "--read-only", "--read-only-tmpfs=false", "--network", "none",
    "-e", "LUMAQUIST_API_KEY", "-e", "LUMAQUIST_API_URL=http://127.0.0.1:9", image],
  { env: { ...podmanEnv, LUMAQUIST_API_KEY: key }, stdio: ["pipe", "pipe", "inherit"] });
  let stdout = "";
  child.stdout.on("data", (chunk) => (stdout += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.stdin.end([
    { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "t", version: "1" } } },
    { jsonrpc: "2.0", method: "notifications/initialized" },
    { jsonrpc: "2.0", id: 2, method: "tools/list" },
    { jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "get_balance", arguments: {} } },
  ].map((m) => JSON.stringify(m) + "\n").join(""));
  assert.deepEqual(await exited, { code: 0, signal: null });
  const answers = stdout.split("\n");
  assert.equal(answers.pop(), "", "every line ends");
  assert.deepEqual(answers.map((line) => JSON.parse(line).id), [1, 2, 3]);
  assert.equal(JSON.parse(answers[1]).result.tools.length, 13);
  const call = JSON.parse(answers[2]).result;
  assert.equal(call.isError, true);
  assert.match(call.content[0].text, /^Error: request failed: Failed to connect to 127\.0\.0\.1 port 9/);
});

test("remote mode on a published port: every tool, and no process runs as root", { timeout: 120_000 }, async () => {
  const { name, url } = await remote(fastPort);
  const client = await connect(url);
  await listAndCallAll(client);
  await client.close();
  // Each process of the container, read from the host's /proc: the server alone, as the image's
  // user inside and the same uid outside.
  const top = (await podman("top", name, "user", "huser", "comm")).trim().split("\n").slice(1);
  assert.ok(top.length >= 1);
  for (const line of top) assert.match(line, new RegExp(`^lumaquist\\s+${uid}\\s+lumaquist-mcp$`), line);
  const [state] = JSON.parse(await podman("container", "inspect", name));
  assert.equal(state.HostConfig.ReadonlyRootfs, true);
});

test("SIGTERM drains: the call under way is answered, then the server exits with status 0", { timeout: 120_000 }, async () => {
  const { name, url } = await remote(slowPort);
  const client = await connect(url);
  const call = client.callTool({ name: "get_balance", arguments: {} });
  await callRunning(url);
  await podman("kill", "--signal", "TERM", name);
  const result = await call;
  assert.equal(result.isError, undefined, result.content[0].text);
  assert.match(result.content[0].text, /"credits_remaining"/);
  assert.equal((await podman("wait", name)).trim(), "0");
  assert.match(await logs(name), /drain: began on SIGTERM/);
});

test("a second SIGTERM during the drain ends it at once with status 143", { timeout: 120_000 }, async () => {
  const { name, url } = await remote(slowPort);
  const client = await connect(url);
  const call = client.callTool({ name: "get_balance", arguments: {} }).catch((e) => e);
  await callRunning(url);
  await podman("kill", "--signal", "TERM", name);
  // Two signals that arrive before the loop reads them are one: the second follows the drain.
  await logged(name, /drain: began on SIGTERM/);
  await podman("kill", "--signal", "TERM", name);
  assert.equal((await podman("wait", name)).trim(), "143");
  assert.ok((await call) instanceof Error, "the call held is closed unanswered");
});
