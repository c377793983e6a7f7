#!/usr/bin/env bash
# Rendering cost of the pages against nginx serving the same bytes from a
# file: the connect page and the OBS page, HTTP/1.1 (wrk) and h2c (h2load).
# Both servers run in a network namespace with only loopback, on the same
# processors, each bounded in time.
#
#   bench/pages.sh [build-dir]
#   CPUS=2 CONNECTIONS=64 STREAMS=16 DURATION=5 WARMUP=1 bench/pages.sh
#   LOAD_CPUS=2-3 CLIENT_THREADS=2 bench/pages.sh
# The servers run on processors 0..CPUS-1, the load tools on all the others
# by default (with only CPUS of them, wrk is what is measured).
# (WARMUP=0 skips the warm-up runs: CTest's short run, which only checks
# that every case gives figures.)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=${1:-$bench_root/build}
velto="$build/src/main/velto"
[[ -x "$velto" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
bench_need wrk h2load nginx unshare taskset curl python3
bench_namespace "--net --uts --mount --pid --mount-proc" "$build"

quarter=$(( $(nproc) / 4 ))
((quarter >= 1)) || quarter=1
cpus=${CPUS:-$quarter}
connections=${CONNECTIONS:-64}
streams=${STREAMS:-16}
duration=${DURATION:-5}
warmup=${WARMUP:-1}
server_cpus="0-$((cpus - 1))"
# The load tools get every other processor: on two they are the limit, not the servers.
rest=$(( $(nproc) > cpus ? $(nproc) - cpus : 1 ))
client_cpus=${LOAD_CPUS:-$cpus-$((cpus + rest - 1))}
client_threads=${CLIENT_THREADS:-$rest}
bench_check_cpus "$server_cpus" "$client_cpus"
bench_tmp

mkdir -p "$tmp/www/obs/phone1"
bench_start_velto "$server_cpus" "$velto"

# The very bytes velto renders, as files for nginx.
curl -sf "http://127.0.0.1:46392/phone1" -o "$tmp/www/phone1"
curl -sf "http://127.0.0.1:46392/obs/phone1/camera" -o "$tmp/www/obs/phone1/camera"
chmod -R a+rX "$tmp/www"

bench_start_nginx "$server_cpus" "$cpus" <<CONF
  tcp_nopush on;
  open_file_cache max=100;
  keepalive_requests 100000000;
  default_type text/html;
  root $tmp/www;
  add_header Cache-Control "no-store, no-cache, must-revalidate, max-age=0";
  add_header Pragma "no-cache";
  server { listen 127.0.0.1:18080; }
  server { listen 127.0.0.1:18081 http2; }
CONF
bench_wait_port 18080 18081

run_wrk() {
  bench_load wrk "$client_cpus" "$warmup" "$duration" rps -t "$client_threads" -c "$connections" "$1"
}
run_h2load() {
  bench_load h2load "$client_cpus" "$warmup" "$duration" rps -t "$client_threads" -c "$connections" -m "$streams" "$1"
}

printf 'Pages rendered by velto vs the same bytes from nginx: %s processors each, %s connections, %ss per run\n' \
  "$cpus" "$connections" "$duration"
printf '%-28s %8s %12s %12s %7s\n' page bytes "velto req/s" "nginx req/s" ratio
for path in /phone1 /obs/phone1/camera; do
  bytes=$(stat -c %s "$tmp/www$path")
  for proto in http/1.1 h2c; do
    if [[ $proto == http/1.1 ]]; then
      v=$(run_wrk "http://127.0.0.1:46392$path"); n=$(run_wrk "http://127.0.0.1:18080$path")
    else
      v=$(run_h2load "http://127.0.0.1:46392$path"); n=$(run_h2load "http://127.0.0.1:18081$path")
    fi
    awk -v p="$proto $path" -v b="$bytes" -v v="$v" -v n="$n" \
      'BEGIN { printf "%-28s %8d %12d %12d %7.2f\n", p, b, v, n, (n > 0 ? v / n : 0) }'
  done
done
