#!/usr/bin/env bash
# Installs the pinned npm packages of web/vendor, the files the executable
# serves (npm ci --ignore-scripts: the lockfile decides, no package script
# runs). It does nothing while node_modules is newer than the lockfile. The
# build checks every file it embeds against web/vendor/sha256.txt.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/web/vendor"
installed="$dir/node_modules/.package-lock.json"
if [[ -f "$installed" && ! "$dir/package-lock.json" -nt "$installed" ]]; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
