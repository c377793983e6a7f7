#!/usr/bin/env bash
# The signed-in dashboard, rendered by the real binary with its two QR codes
# for every request: latency percentiles and requests per second over
# HTTP/1.1 (wrk) and h2c (h2load). Server and load tool run in a network
# namespace with only loopback (two private addresses on lo stand in for
# the LAN), on processors of their own, each run bounded in time.
#
#   bench/dashboard.sh [build-dir]
#   SERVER_CPUS=0,1 CLIENT_CPUS=2,3 DURATION=10 bench/dashboard.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
velto="$build/src/main/velto"
[[ -x "$velto" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
for tool in wrk h2load unshare taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

if [[ -z "${VELTO_BENCH_INSIDE:-}" ]]; then
  exec env VELTO_BENCH_INSIDE=1 unshare --net --uts --mount --pid --fork --kill-child --mount-proc "$0" "$build"
fi

ip link set lo up
ip addr add 192.168.1.20/24 dev lo
ip addr add 10.0.0.5/8 dev lo
hostname bench-pc
mount -t tmpfs -o mode=0755 tmpfs /run
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2,3}
duration=${DURATION:-10}
base=http://127.0.0.1:46392

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent VELTO_LOG="${VELTO_LOG:-warn}" \
  taskset -c "$server_cpus" "$velto" --no-tray >"$tmp/velto.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "^  OBS:" "$tmp/velto.out" 2>/dev/null && break; sleep 0.05; done

# The first password, from this computer; its session signs every request in.
token=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' -d '{"password":"bench password"}' \
  "$base/api/admin/setup" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: velto_admin=\([^;]*\).*/\1/p')
[[ -n "$token" ]] || { echo "no session from /api/admin/setup" >&2; cat "$tmp/velto.out" >&2; exit 1; }
cookie="Cookie: velto_admin=$token"
curl -sf -H "$cookie" "$base/" -o "$tmp/page.html"
grep -q "^const adminAccess = true;" "$tmp/page.html" || { echo "the page is not signed in" >&2; exit 1; }
qr_codes=$(grep -o 'data:image/svg+xml;base64,' "$tmp/page.html" | wc -l)
[[ "$qr_codes" == 2 ]] || { echo "expected two QR codes, found $qr_codes" >&2; exit 1; }

client_threads=$(awk -F, '{print NF}' <<<"$client_cpus")
# wrk's latency line ("99%  1.23ms") in milliseconds.
to_ms='function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }'
run_wrk() {
  local connections=$1 threads=$client_threads
  ((threads <= connections)) || threads=$connections
  taskset -c "$client_cpus" wrk -t "$threads" -c "$connections" -d 1s -H "$cookie" "$base/" >/dev/null
  taskset -c "$client_cpus" wrk -t "$threads" -c "$connections" -d "${duration}s" --latency -H "$cookie" "$base/" |
    awk "$to_ms"' /^ +50%/ {p50 = ms($2)} /^ +99%/ {p99 = ms($2)} /Requests\/sec/ {rps = $2}
         END {printf "%.3f %.3f %d\n", p50, p99, rps}'
}
run_h2load() {
  local connections=$1 streams=$2 threads=$client_threads
  ((threads <= connections)) || threads=$connections
  taskset -c "$client_cpus" h2load -t "$threads" -c "$connections" -m "$streams" -D "$duration" \
    --warm-up-time=1 -H "$cookie" "$base/" |
    awk '/finished in/ {gsub(",", "", $4); rps = int($4)} /^time for request:/ {mean = $6}
         /^requests:/ {failed = $10} END {printf "%s %d %s\n", mean, rps, failed}'
}

printf 'Signed-in dashboard (%s bytes, 2 QR codes), server on processors %s, load on %s, %ss per run\n' \
  "$(stat -c %s "$tmp/page.html")" "$server_cpus" "$client_cpus" "$duration"
printf 'load: %s\n' "$(uptime)"
printf '%-22s %10s %10s %10s\n' "HTTP/1.1 (wrk)" "p50 ms" "p99 ms" "req/s"
for connections in 1 2 8 32; do
  read -r p50 p99 rps < <(run_wrk "$connections")
  printf '%-22s %10s %10s %10s\n' "$connections connections" "$p50" "$p99" "$rps"
done
printf '%-22s %10s %10s %10s\n' "h2c (h2load)" "mean" "req/s" "failed"
for shape in "1 1" "2 8" "8 8"; do
  read -r connections streams <<<"$shape"
  read -r mean rps failed < <(run_h2load "$connections" "$streams")
  printf '%-22s %10s %10s %10s\n' "${connections}x${streams} streams" "$mean" "$rps" "$failed"
done
