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
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=${1:-$bench_root/build}
velto="$build/src/main/velto"
[[ -x "$velto" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
bench_need wrk h2load unshare taskset curl python3
bench_namespace "--net --uts --mount --pid --mount-proc" "$build"

ip addr add 192.168.1.20/24 dev lo
ip addr add 10.0.0.5/8 dev lo
hostname bench-pc
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2,3}
duration=${DURATION:-10}
base=http://127.0.0.1:46392

bench_tmp
bench_start_velto "$server_cpus" "$velto"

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
run_wrk() {  # connections -> "<p50 ms> <p99 ms> <req/s>"
  local connections=$1 threads=$client_threads p50 p99 rps
  ((threads <= connections)) || threads=$connections
  read -r p50 p99 rps < <(bench_load wrk "$client_cpus" 1 "$duration" "p50 p99 rps" \
    -t "$threads" -c "$connections" -H "$cookie" "$base/")
  awk -v a="$p50" -v b="$p99" -v r="$rps" 'BEGIN {printf "%.3f %.3f %d\n", a, b, r}'
}
run_h2load() {  # connections streams -> "<mean> <req/s> <failed>"
  local connections=$1 streams=$2 threads=$client_threads mean rps failed
  ((threads <= connections)) || threads=$connections
  read -r mean rps failed < <(bench_load h2load "$client_cpus" 1 "$duration" "mean rps failed" \
    -t "$threads" -c "$connections" -m "$streams" -H "$cookie" "$base/")
  awk -v m="$mean" -v r="$rps" -v f="$failed" 'BEGIN {printf "%s %d %s\n", m, r, f}'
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
