#!/usr/bin/env bash
# Checks the Debian package as a user gets it: built by CPack from BUILD_DIR, lintian reports
# no errors, it unpacks with dpkg-deb, the unpacked server plays a short session against the
# unpacked sandbox on 127.0.0.1, and both manual pages render without warnings. Then what
# remote mode's deployment rests on: the unit it ships is the example in docs/examples (which
# systemd-analyze verifies where it is present), its one conffile is /etc/lumaquist/env, its
# maintainer scripts parse, the unit's group is the one postinst makes and the README's
# commands give, the README lists exactly the package's Depends, and `cmake --install
# --prefix` installs a unit whose ExecStart is the server it installed.
#
# With --install, the package is also installed into a minimal Debian 12 made by mmdebstrap
# (from Debian's mirror): postinst makes the group and /etc/lumaquist with its modes, the unit
# is not enabled, the README's commands make a tokens file that the unit's user (an unknown
# uid with the group as its supplementary group, as DynamicUser= and SupplementaryGroups= run
# it) reads, a second install changes nothing, and a purge undoes postinst.
# Usage: tests/package_check.sh BUILD_DIR [--install]
set -euo pipefail
build=$(cd "$1" && pwd)
install_check=${2:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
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
dpkg-deb -e "$deb" "$scratch/control"
bin=$scratch/root/usr/bin
[[ -x $bin/lumaquist-mcp && -x $bin/lumaquist-sandbox ]] || fail "programs missing"

# A sandbox from the programs in folder $1, on a free port of 127.0.0.1; its URL in $url.
start_sandbox() {
  "$1/lumaquist-sandbox" --port 0 --key check >"$scratch/sandbox.out" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $scratch/sandbox.out ]] && break; sleep 0.05; done
  url=$(head -n 1 "$scratch/sandbox.out")
  [[ $url == http://127.0.0.1:* ]] || fail "sandbox did not announce its address"
}
start_sandbox "$bin"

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

# The unit: the packaged one (prefix /usr) is the example as it stands, so the example is what
# the template makes; systemd reads it; it is not enabled by anything in the package.
unit=$scratch/root/usr/lib/systemd/system/lumaquist-mcp.service
[[ -f $unit ]] || fail "no unit in /usr/lib/systemd/system"
diff -u "$source_dir/docs/examples/lumaquist-mcp.service" "$unit" >&2 ||
  fail "docs/examples/lumaquist-mcp.service is not the unit that packaging/lumaquist-mcp.service.in makes for /usr"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify rejects the packaged unit"
fi
[[ -z $(find "$scratch/root" -path '*/systemd/system/*.wants*') ]] || fail "the package enables the unit"

# Conffiles: exactly the files under /etc, and the env holds no key as shipped.
conffiles=$(cat "$scratch/control/conffiles")
in_etc=$(cd "$scratch/root" && find etc -type f | sed 's|^|/|' | sort)
[[ $conffiles == "/etc/lumaquist/env" && $in_etc == "$conffiles" ]] ||
  fail "conffiles ($conffiles) are not the files under /etc ($in_etc)"
! grep -q '^LUMAQUIST_API_KEY=' "$scratch/root/etc/lumaquist/env" || fail "the env ships a key"
grep -q '^LUMAQUIST_HTTP_LISTEN=127\.0\.0\.1:' "$scratch/root/etc/lumaquist/env" ||
  fail "the env does not set a loopback LUMAQUIST_HTTP_LISTEN"

# Maintainer scripts: executable, parse as POSIX shell, stop at the first failure.
for script in postinst postrm; do
  [[ -x $scratch/control/$script ]] || fail "$script is not executable"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
  grep -qx 'set -e' "$scratch/control/$script" || fail "$script does not set -e"
done

# One group: the unit's SupplementaryGroups, what postinst makes and owns /etc/lumaquist by,
# and every `-g GROUP` of the README's commands.
group=$(sed -n 's/^SupplementaryGroups=//p' "$unit")
[[ -n $group ]] || fail "the unit names no SupplementaryGroups"
grep -qx "group=$group" "$scratch/control/postinst" || fail "postinst makes no group $group"
grep -q "addgroup --quiet --system \"\$group\"" "$scratch/control/postinst" ||
  fail "postinst does not make the group"
grep -q "dpkg-statoverride --update --add root \"\$group\" 0750 \"\$folder\"" \
  "$scratch/control/postinst" || fail "postinst does not give /etc/lumaquist to the group"
readme_groups=$(grep -o -- ' -g [a-z_-]*' "$source_dir/README.md" | sort -u)
[[ $readme_groups == " -g $group" ]] ||
  fail "the README's commands name the groups '$readme_groups', the unit $group"
! grep -q 'install -d -m 0700 /etc/lumaquist' "$source_dir/README.md" ||
  fail "the README still makes /etc/lumaquist root's alone"

# Depends: every package of the Depends line, and no other, in the README's sentence.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sort)
listed=$(perl -0ne 'print $1 if /The\s+package\s+depends\s+on(.*?)\.(\s|$)/s' "$source_dir/README.md" |
  grep -o '`[^`]*`' | tr -d '`' | sort)
[[ -n $listed && $listed == "$depends" ]] ||
  fail "the README lists the Depends as '$(echo $listed)', the package has '$(echo $depends)'"

# cmake --install into a prefix of its own: the unit's ExecStart names the server installed
# there, which plays the session too.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
local_unit=$scratch/prefix/lib/systemd/system/lumaquist-mcp.service
exec_start=$(sed -n 's/^ExecStart=//p' "$local_unit")
server=${exec_start##* }
[[ $server == "$scratch/prefix/bin/lumaquist-mcp" && -x $server ]] ||
  fail "the unit of a --prefix install starts $server"
out=$(printf '%s\n' "$session" |
  timeout 30 env -i LUMAQUIST_API_KEY=check LUMAQUIST_API_URL="$url" "$server")
[[ $(printf '%s\n' "$out" | wc -l) == 3 ]] || fail "the installed server gave: $out"

if [[ $install_check != --install ]]; then
  echo "1 passed, 0 failed"
  exit 0
fi

# --install: a minimal Debian 12 with the package installed by apt from the file. It needs root
# (chroot, and the maintainer scripts' owners) and mmdebstrap; without them the check is skipped.
if [[ $(id -u) != 0 ]] || ! command -v mmdebstrap >/dev/null; then
  echo "package check: the install check needs root and mmdebstrap: skipped"
  exit 77
fi
target=$scratch/debian
mmdebstrap --quiet --variant=apt --skip=cleanup/apt/lists \
  --customize-hook="copy-in $deb /root" \
  --customize-hook="chroot \"\$1\" apt-get install -y -qq /root/$(basename "$deb") >/dev/null" \
  bookworm "$target" || fail "mmdebstrap could not install the package"
in_target() { chroot "$target" "$@"; }

gid=$(in_target getent group "$group" | cut -d: -f3)
[[ -n $gid ]] || fail "postinst made no group $group"
[[ $(in_target stat -c '%a %U %G' /etc/lumaquist) == "750 root $group" ]] ||
  fail "/etc/lumaquist is $(in_target stat -c '%a %U %G' /etc/lumaquist)"
[[ $(in_target stat -c '%a %U %G' /etc/lumaquist/env) == "600 root root" ]] ||
  fail "/etc/lumaquist/env is $(in_target stat -c '%a %U %G' /etc/lumaquist/env)"
[[ -z $(find "$target/etc/systemd/system" -name 'lumaquist-mcp*') ]] || fail "the unit is enabled"

# The README's commands for the tokens (those of its Remote mode block that write into
# /etc/lumaquist), run as root; then the server as the unit runs it: an unknown uid whose one
# supplementary group is the unit's, reading the tokens at start.
commands=$(awk '/^## Remote mode$/{on=1} on && /^```sh$/{block=1; next} block && /^```$/{exit}
  block' "$source_dir/README.md" | grep -E '^(install|openssl|printf).*/etc/lumaquist/tokens')
[[ $(wc -l <<<"$commands") -ge 2 ]] || fail "no tokens commands in the README's Remote mode: $commands"
in_target sh -ec "$commands" || fail "the README's commands failed: $commands"
token=$(in_target head -n 1 /etc/lumaquist/tokens)
chroot "$target" setpriv --reuid=61234 --regid=61234 --groups="$gid" \
  env -i LUMAQUIST_API_KEY=check LUMAQUIST_API_URL="$url" LUMAQUIST_HTTP_LISTEN=127.0.0.1:0 \
  LUMAQUIST_HTTP_TOKENS_FILE=/etc/lumaquist/tokens /usr/bin/lumaquist-mcp \
  >/dev/null 2>"$scratch/remote.err" &
pids+=($!)
for _ in $(seq 100); do [[ -s $scratch/remote.err ]] && break; sleep 0.05; done
endpoint=$(head -n 1 "$scratch/remote.err")
[[ $endpoint == http://127.0.0.1:*/mcp ]] ||
  fail "the unit's user could not start on the README's tokens: $(cat "$scratch/remote.err")"
answer=$(curl -sS --max-time 10 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_balance"}}' \
  "$endpoint")
grep -q 'credits_remaining' <<<"$answer" || fail "no balance through remote mode: $answer"

# Installed again (an upgrade's path through postinst): nothing changes; then purged.
in_target dpkg -i "/root/$(basename "$deb")" >/dev/null || fail "a second install failed"
[[ $(in_target stat -c '%a %U %G' /etc/lumaquist) == "750 root $group" ]] ||
  fail "a second install changed /etc/lumaquist"
in_target dpkg --purge lumaquist-mcp >/dev/null 2>&1 || fail "the purge failed"
[[ -z $(in_target dpkg-statoverride --list '/etc/lumaquist*') ]] || fail "the purge left overrides"
[[ ! -e $target/etc/lumaquist/env && -f $target/etc/lumaquist/tokens ]] ||
  fail "the purge should remove the env and keep the administrator's tokens"
[[ -z $(find "$target/var/lib/systemd/deb-systemd-helper-enabled" -name 'lumaquist-mcp*') ]] ||
  fail "the purge left the unit's state"
echo "1 passed, 0 failed"
