#!/usr/bin/env bash
# Builds the release tree and the two Debian packages, blockferry-agent and
# blockferry-server, into build/release/packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
(cd build/release && cpack -G DEB)
ls -l build/release/packages/*.deb
