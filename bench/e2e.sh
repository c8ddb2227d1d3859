#!/usr/bin/env bash
# Times the built server end to end over real pipes, on 127.0.0.1 only:
# - many small calls: 1,000 get_balance and 200 search_posts (limit 100) against the sandbox;
# - one large answer: a realistic 50 MiB body (bench/make_body) served from a file by
#   python3's http.server, as the answer to get_balance.
# Each is run REPS times (default 5); the times are wall-clock seconds, spawn to exit.
# Usage: bench/e2e.sh [BUILD_DIR]   (default build/release; build it first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
server=$build/src/lumaquist-mcp
sandbox=$build/sandbox/lumaquist-sandbox
reps=${REPS:-5}
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
TIMEFORMAT=%R

# timed NAME URL INPUT EXPECTED_LINES: runs the server REPS times and prints the times.
timed() {
  local name=$1 url=$2 input=$3 want=$4 times=()
  for ((i = 0; i < reps; i++)); do
    local t
    t=$( { time LUMAQUIST_API_KEY=sandbox LUMAQUIST_API_URL=$url "$server" <"$input" >"$tmp/out"; } 2>&1)
    local got
    got=$(wc -l <"$tmp/out")
    [[ $got == "$want" ]] || { echo "$name: $got answers for $want requests" >&2; exit 1; }
    times+=("$t")
  done
  printf '%-46s %s s  (answer bytes: %s)\n' "$name" "${times[*]}" "$(wc -c <"$tmp/out")"
}

"$sandbox" --port 0 --key sandbox >"$tmp/sandbox.out" &
for _ in $(seq 100); do [[ -s $tmp/sandbox.out ]] && break; sleep 0.05; done
sandbox_url=$(head -n 1 "$tmp/sandbox.out")

for ((i = 1; i <= 1000; i++)); do
  printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"get_balance"}}\n' "$i"
done >"$tmp/balance.txt"
for ((i = 1; i <= 200; i++)); do
  printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"search_posts","arguments":{"limit":100}}}\n' "$i"
done >"$tmp/search.txt"

mkdir -p "$tmp/www/v1/account"
"$build/bench/make_body" 50 >"$tmp/www/v1/account/balance"
python3 -u -m http.server --bind 127.0.0.1 --directory "$tmp/www" 0 >"$tmp/http.out" 2>/dev/null &
for _ in $(seq 100); do grep -q port "$tmp/http.out" 2>/dev/null && break; sleep 0.05; done
http_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$tmp/http.out" | head -n 1)
echo '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_balance"}}' >"$tmp/large.txt"

echo "lumaquist-mcp end to end, $reps runs each (seconds, spawn to exit)"
timed "1,000 get_balance calls (sandbox)" "$sandbox_url" "$tmp/balance.txt" 1000
timed "200 search_posts calls, limit 100 (sandbox)" "$sandbox_url" "$tmp/search.txt" 200
timed "one 50 MiB answer (static file)" "http://127.0.0.1:$http_port" "$tmp/large.txt" 1
