#!/usr/bin/env bash
# Installs the Debian packages listed in apt-packages.txt that are missing.
# A machine that already has them all pays one dpkg query and nothing else.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$here/apt-packages.txt")

# A package also counts as present when an installed one provides it (a
# Node.js build that brings its own npm).
provided=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null | awk '/^ii/ {$1=""; print}' |
  tr ',\n' '  ' | sed -E 's/\([^)]*\)//g') "
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" || "$provided" == *" $pkg "* ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # Services installed here (nginx, avahi) must not start on the host.
  $sudo sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d'
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  $sudo rm -f /usr/sbin/policy-rc.d
fi

# The web tools (ESLint, playwright-core) from the committed lockfile, only
# when the lockfile changed since the last install.
dev="$here/../web/dev"
if ! cmp -s "$dev/package-lock.json" "$dev/node_modules/.velto-lock" 2>/dev/null; then
  (cd "$dev" && npm ci --ignore-scripts --no-audit --no-fund)
  cp "$dev/package-lock.json" "$dev/node_modules/.velto-lock"
fi
