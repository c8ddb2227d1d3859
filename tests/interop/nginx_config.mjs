// A whole configuration for an nginx that a test starts: in the foreground as one process, its
// pid and temporary files in the test's folder, its errors on standard error, and no access log
// but one the test's own lines ask for.
import { join } from "node:path";

/// The configuration of an nginx listening on `port`, with files in `folder`, logging errors
/// from `errorLevel` up, and `http` (text) inside its http block.
export function nginxConfig({ folder, port, errorLevel, http }) {
  return [
    "daemon off;",
    "master_process off;",
    `pid ${join(folder, `nginx-${port}.pid`)};`,
    `error_log stderr ${errorLevel};`,
    "events {}",
    "http {",
    "  access_log off;",
    `  client_body_temp_path ${join(folder, "body")};`,
    `  proxy_temp_path ${join(folder, "proxy")};`,
    http,
    "}",
    "",
  ].join("\n");
}
