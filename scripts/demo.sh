#!/usr/bin/env bash
# The main job: builds the server and the sandbox service, then plays a short session through
# the server against the sandbox, showing each request and what the assistant gets back.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

node scripts/demo.mjs build/release/src/lumaquist-mcp build/release/sandbox/lumaquist-sandbox
