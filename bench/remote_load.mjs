// What the remote-mode CPU benchmarks share: the sandbox as the service, and one server under
// wrk's load of tools/call get_balance with a bearer token, measured as the CPU (user + system)
// it took per answer.
import { spawn, spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

const children = [];
process.on("exit", () => children.forEach((c) => c.kill("SIGKILL")));

const firstLine = (child, stream) =>
  new Promise((done) => createInterface({ input: child[stream] }).once("line", done));

/// The sandbox of `build` with the key "bench-key"; its URL.
export async function startSandbox(build) {
  const sandbox = spawn(join(build, "sandbox/lumaquist-sandbox"), ["--port", "0", "--key", "bench-key"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  children.push(sandbox);
  return firstLine(sandbox, "stdout");
}

/// The server of `build` with `env(url)` on a free port against `serviceURL`; wrk's load for
/// `seconds` with the bearer `token(url)`, after one warm-up request; its rate and CPU per answer.
export async function measureRemote({ build, folder, serviceURL, name, seconds, env, token }) {
  const port = 20000 + Math.floor(Math.random() * 20000);
  const url = `http://127.0.0.1:${port}/mcp`;
  const server = spawn(join(build, "src/lumaquist-mcp"), [], {
    env: { LUMAQUIST_API_KEY: "bench-key", LUMAQUIST_API_URL: serviceURL, LUMAQUIST_HTTP_LISTEN: `127.0.0.1:${port}`, ...env(url) },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(server);
  await firstLine(server, "stderr");
  server.stderr.resume();
  const bearer = await token(url);
  const script = join(folder, `${name}.lua`);
  writeFileSync(
    script,
    `wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_balance","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer ${bearer}"
bad = 0
response = function(status, headers, body)
  if status ~= 200 or not string.find(body, '"result"') or string.find(body, '"isError"') then bad = bad + 1 end
end
done = function(summary, latency, requests) io.write(string.format("answers %d bad %d\\n", summary.requests, bad)) end
`,
  );
  // A warm-up, so that keys are fetched and a token remembered before the count starts.
  await fetch(url, { method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${bearer}` }, body: "{}" });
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
