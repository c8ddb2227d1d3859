#!/usr/bin/env bash
# The main job: builds the server and the sandbox service, then plays a short session through
# the server against the sandbox, showing each request and what the assistant gets back.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh demo >&2
cmake --preset programs >/dev/null
cmake --build --preset programs >/dev/null

node scripts/demo.mjs build/programs/src/lumaquist-mcp build/programs/sandbox/lumaquist-sandbox
