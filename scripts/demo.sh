#!/usr/bin/env bash
# The main job: builds the server and plays a short session through it, showing each request
# sent on standard input and each response read from standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

server=build/release/src/lumaquist-mcp
requests=(
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}'
  '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  '{"jsonrpc":"2.0","id":2,"method":"ping"}'
  '{"jsonrpc":"2.0","id":3,"method":"tools/list"}'
)

# A placeholder key: this session sends nothing to the service.
mapfile -t responses < <(printf '%s\n' "${requests[@]}" | LUMAQUIST_API_KEY=demo-placeholder "$server")
i=0
for request in "${requests[@]}"; do
  echo "> $request"
  if [[ $request == *'"id"'* ]]; then
    echo "< ${responses[$i]}"
    i=$((i + 1))
  else
    echo "  (a notification: no answer)"
  fi
  echo
done
