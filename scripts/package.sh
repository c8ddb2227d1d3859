#!/usr/bin/env bash
# Builds the Debian package build/release/lumaquist-mcp_<version>_amd64.deb: installs what is
# missing, builds the release preset, and runs CPack (Depends computed by dpkg-shlibdeps).
# Install it with: apt-get install ./build/release/lumaquist-mcp_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
(cd build/release && cpack -G DEB >/dev/null)
ls build/release/lumaquist-mcp_*_amd64.deb
