// A real Prometheus on 127.0.0.1 for the tests: started on a configuration the test writes,
// and asked through its HTTP API until it holds what the test waits for.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { eventually } from "./eventually.mjs";
import { freePort } from "./ports.mjs";

/// The scrape configuration of the job "lumaquist": the instances on `ports` of 127.0.0.1,
/// scraped with the bearer token in the file `tokenFile`.
export function scrapeWithToken(tokenFile, ports) {
  return [
    "scrape_configs:",
    "  - job_name: lumaquist",
    `    authorization: { credentials_file: ${tokenFile} }`,
    `    static_configs: [{ targets: [${ports.map((p) => `"127.0.0.1:${p}"`).join(", ")}] }]`,
    "",
  ].join("\n");
}

/// Prometheus on a free port with `config` (YAML text) as `folder`/`name`.yml, its storage in
/// `folder`/`name`-data. Returns the process (the test's to stop), its port, `api(path)` (the
/// JSON of /api/v1/`path`), `query(q)` (the result of an instant query) and `held(q, holds)`:
/// the query's result once `holds` accepts it (by default, once there is one; at most 30 s),
/// else undefined.
export async function startPrometheus(folder, name, config) {
  const port = await freePort();
  const file = join(folder, `${name}.yml`);
  writeFileSync(file, config);
  const child = spawn(
    "prometheus",
    [`--config.file=${file}`, `--storage.tsdb.path=${join(folder, `${name}-data`)}`, `--web.listen-address=127.0.0.1:${port}`],
    { stdio: "ignore" },
  );
  const api = (path) => fetch(`http://127.0.0.1:${port}/api/v1/${path}`).then((r) => r.json());
  const query = (q) => api(`query?query=${encodeURIComponent(q)}`).then((j) => j.data?.result);
  const held = (q, holds = (result) => result?.length) =>
    eventually(async () => {
      const result = await query(q);
      return holds(result) && result;
    });
  return { child, port, api, query, held };
}
