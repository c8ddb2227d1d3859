#!/usr/bin/env bash
# Checks the Debian package as a user gets it: built by CPack from BUILD_DIR, lintian reports
# no errors, it unpacks with dpkg-deb, the unpacked server plays a short session against the
# unpacked sandbox on 127.0.0.1, and both manual pages render without warnings.
# Usage: tests/package_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
sandbox_pid=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$scratch/cpack" >/dev/null)
deb=$(ls "$scratch"/cpack/lumaquist-mcp_*_amd64.deb)
echo "built $(basename "$deb")"

lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin
[[ -x $bin/lumaquist-mcp && -x $bin/lumaquist-sandbox ]] || fail "programs missing"

"$bin/lumaquist-sandbox" --port 0 --key check >"$scratch/sandbox.out" &
sandbox_pid=$!
for _ in $(seq 100); do [[ -s $scratch/sandbox.out ]] && break; sleep 0.05; done
url=$(head -n 1 "$scratch/sandbox.out")
[[ $url == http://127.0.0.1:* ]] || fail "sandbox did not announce its address"

session='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_profile","arguments":{"platform":"x","name":"Metro_TV"}}}
{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_balance"}}'
out=$(printf '%s\n' "$session" |
  timeout 30 env -i LUMAQUIST_API_KEY=check LUMAQUIST_API_URL="$url" "$bin/lumaquist-mcp")
[[ $(printf '%s\n' "$out" | wc -l) == 3 ]] || fail "expected 3 answers, got: $out"
grep -q '"id":1,"result":{"protocolVersion":"2024-11-05"' <<<"$out" || fail "no initialize answer"
grep -q '"id":2,"result":{"content":\[{"type":"text","text":"{\\n  \\"platform\\": \\"x\\"' \
  <<<"$out" || fail "no profile: $out"
grep -q '"id":3,"result":{"content":\[{"type":"text","text":"{\\n  \\"credits_remaining\\": 9999' \
  <<<"$out" || fail "no balance: $out"

for page in "$scratch"/root/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
done
echo "1 passed, 0 failed"
