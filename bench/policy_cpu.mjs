// CPU per answer of remote mode with a policy of 1,000 rules (LUMAQUIST_HTTP_POLICY_FILE)
// against the same load without one: wrk POSTs tools/call get_balance with a named token of the
// tokens file, which the policy's last token rule matches (its own tools and key file), the
// service being the sandbox. The two alternate for `reps` rounds; prints each round's
// requests/s and the server's CPU (user + system) per answer, the medians, and their ratio.
//   node bench/policy_cpu.mjs [build/release] [seconds] [reps]
// Needs wrk.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { measureRemote, startSandbox } from "./remote_load.mjs";

const root = resolve(new URL("..", import.meta.url).pathname);
const build = resolve(process.argv[2] ?? join(root, "build/release"));
const seconds = Number(process.argv[3] ?? 8);
const reps = Number(process.argv[4] ?? 3);
const folder = mkdtempSync(join(tmpdir(), "lumaquist-policy-bench-"));
const serviceURL = await startSandbox(build);

const token = "bench-token-0123456789abcdef";
writeFileSync(join(folder, "tokens"), `caller-999 ${token}\n`);
writeFileSync(join(folder, "key"), "bench-key\n");
// 1,000 rules of every kind; the caller's is the last token rule, so every kind's index is asked.
const kinds = ["token", "sub", "client", "scope"];
const lists = ["get_balance,get_post,search_posts", "get_trending,get_topics", "get_volume,get_profile"];
let policy = "# 1,000 rules\n";
for (let i = 0; i < 1000; ++i) {
  const kind = i === 999 ? "token" : kinds[i % 4];
  policy += `rule r${i} match=${kind}:caller-${i} tools=${i === 999 ? lists[0] : lists[i % 3]}`;
  policy += ` calls_per_minute=${1000000 - i}${i % 10 === 9 ? ` key_file=${join(folder, "key")}` : ""}\n`;
}
writeFileSync(join(folder, "policy"), policy + "default deny\n");

/// The server with `env`, called with the named token.
const measure = (name, env) =>
  measureRemote({
    build, folder, serviceURL, name, seconds,
    env: () => ({ LUMAQUIST_HTTP_TOKENS_FILE: join(folder, "tokens"), ...env }),
    token: async () => token,
  });

const runs = { none: [], policy: [] };
for (let rep = 0; rep < reps; ++rep)
  for (const name of rep % 2 === 0 ? ["none", "policy"] : ["policy", "none"]) {
    const r = await measure(name, name === "policy" ? { LUMAQUIST_HTTP_POLICY_FILE: join(folder, "policy") } : {});
    runs[name].push(r);
    console.log(`${name.padEnd(6)} round ${rep + 1}: ${r.rps.toFixed(0).padStart(6)} answers/s  ${r.cpuMicros.toFixed(1).padStart(6)} µs CPU per answer`);
  }
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const none = median(runs.none.map((r) => r.cpuMicros));
const withPolicy = median(runs.policy.map((r) => r.cpuMicros));
console.log(`medians: ${none.toFixed(1)} µs without a policy, ${withPolicy.toFixed(1)} µs with 1,000 rules`);
console.log(`policy / none CPU per answer: ${(withPolicy / none).toFixed(3)}x`);
process.exit(0);
