#!/usr/bin/env bash
# Installs the pinned npm packages of web/vendor, the files the executable
# serves (npm ci --ignore-scripts: the lockfile decides, no package script
# runs), only when the lockfile changed since the last install. The build
# checks every file it embeds against web/vendor/sha256.txt.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/web/vendor"
if cmp -s "$dir/package-lock.json" "$dir/node_modules/.velto-lock" 2>/dev/null; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
cp "$dir/package-lock.json" "$dir/node_modules/.velto-lock"
