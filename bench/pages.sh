#!/usr/bin/env bash
# Rendering cost of the pages against nginx serving the same bytes from a
# file: the connect page and the OBS page, HTTP/1.1 (wrk) and h2c (h2load).
# Both servers run in a network namespace with only loopback, on the same
# processors, each bounded in time.
#
#   bench/pages.sh [build-dir]
#   CPUS=2 CONNECTIONS=64 STREAMS=16 DURATION=5 WARMUP=1 bench/pages.sh
# (WARMUP=0 skips the warm-up runs: CTest's short run, which only checks
# that every case gives figures.)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
velto="$build/src/main/velto"
[[ -x "$velto" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
for tool in wrk h2load nginx unshare taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

if [[ -z "${VELTO_BENCH_INSIDE:-}" ]]; then
  exec env VELTO_BENCH_INSIDE=1 unshare --net --uts --mount --pid --fork --kill-child --mount-proc "$0" "$build"
fi

[[ $(ip -o link | wc -l) -eq 1 ]] || { echo "not in a private network namespace" >&2; exit 1; }
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
quarter=$(( $(nproc) / 4 ))
((quarter >= 1)) || quarter=1
cpus=${CPUS:-$quarter}
connections=${CONNECTIONS:-64}
streams=${STREAMS:-16}
duration=${DURATION:-5}
warmup=${WARMUP:-1}
server_cpus="0-$((cpus - 1))"
client_cpus="$cpus-$((2 * cpus - 1))"
taskset -c "$server_cpus" true 2>/dev/null && taskset -c "$client_cpus" true 2>/dev/null ||
  { echo "cannot pin to processors $server_cpus and $client_cpus: set CPUS lower" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/www/obs/phone1" "$tmp/nginx/logs" "$tmp/nginx/temp"
HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent VELTO_LOG="${VELTO_LOG:-warn}" taskset -c "$server_cpus" "$velto" --no-tray >"$tmp/velto.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "^  OBS:" "$tmp/velto.out" 2>/dev/null && break; sleep 0.05; done

# The very bytes velto renders, as files for nginx.
curl -sf "http://127.0.0.1:46392/phone1" -o "$tmp/www/phone1"
curl -sf "http://127.0.0.1:46392/obs/phone1/camera" -o "$tmp/www/obs/phone1/camera"
chmod -R a+rX "$tmp/www"

cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $cpus;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=100;
  keepalive_requests 100000000;
  default_type text/html;
  root $tmp/www;
  add_header Cache-Control "no-store, no-cache, must-revalidate, max-age=0";
  add_header Pragma "no-cache";
  server { listen 127.0.0.1:18080; }
  server { listen 127.0.0.1:18081 http2; }
}
CONF
taskset -c "$server_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
sleep 0.5

run_wrk() {
  ((warmup == 0)) || taskset -c "$client_cpus" wrk -t "$cpus" -c "$connections" -d "${warmup}s" "$1" >/dev/null
  taskset -c "$client_cpus" wrk -t "$cpus" -c "$connections" -d "${duration}s" "$1" |
    awk '/Requests\/sec/ {print int($2)}'
}
run_h2load() {
  taskset -c "$client_cpus" h2load -t "$cpus" -c "$connections" -m "$streams" -D "$duration" --warm-up-time="$warmup" "$1" |
    awk '/finished in/ {gsub(",", "", $4); print int($4)}'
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
