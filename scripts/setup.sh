#!/usr/bin/env bash
# Installs the Debian packages a job needs, when any is missing:
#   scripts/setup.sh programs   the server, the sandbox and their Debian package
#   scripts/setup.sh demo       the programs, and Node.js for the demo session
#   scripts/setup.sh            everything: tests (HAProxy and nginx for remote mode's, promtool
#                               for its metrics, Chromium for a browser's, Podman and mmdebstrap
#                               for the container image's and the package's install check),
#                               sanitizers, fuzzing, checks and benchmarks (wrk for remote mode's)
set -euo pipefail

mode=${1:-all}
# libjs-chart.js: Chart.js, embedded into the server at build time for its host views.
packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libmicrohttpd-dev libcpp-httplib-dev
  libssl-dev zlib1g-dev ca-certificates dpkg-dev libjs-chart.js)
if [[ $mode == all ]]; then
  packages+=(libgtest-dev libgmock-dev clang clang-format clang-tidy libclang-rt-14-dev
    libbenchmark-dev lintian man-db haproxy nginx-light wrk prometheus chromium
    podman runc mmdebstrap)
fi
# Node.js runs the demo and the interoperability test; the machine image may bring its own.
if [[ $mode != programs ]]; then
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
