#!/usr/bin/env bash
# Builds the Debian package build/programs/lumaquist-mcp_<version>_amd64.deb: installs what is
# missing, builds the programs alone, and runs CPack (Depends computed by dpkg-shlibdeps). The
# package holds remote mode's systemd unit (not enabled), and its postinst makes the unit's
# group and /etc/lumaquist (packaging/).
# Install it with: apt-get install ./build/programs/lumaquist-mcp_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh programs >&2
cmake --preset programs >/dev/null
cmake --build --preset programs >/dev/null
(cd build/programs && cpack -G DEB >/dev/null)
ls build/programs/lumaquist-mcp_*_amd64.deb
