#!/usr/bin/env bash
# Loopback benchmark of the served files against nginx serving the same bytes
# with the same headers and worker threads, in one run:
#  - a 64 KiB immutable asset (/avatars/female-v4-base.png): requests/s over
#    HTTP/1.1 (wrk), h2c and h2 over TLS (h2load);
#  - the 11 MB WebAssembly runtime over h2 with TLS: throughput (h2load);
#  - start-up of the real velto binary to its banner with existing
#    certificates (hyperfine).
# Everything runs inside network, mount and PID namespaces of its own with
# only `lo`, so nothing reaches the machine's interfaces (velto would
# otherwise advertise itself by mDNS). Each run is bounded in time. The
# servers (and the start-up runs) are pinned to processors 0..CPUS-1, the load
# tools to all the others (CPUS defaults to a quarter of the processors;
# LOAD_CPUS and CLIENT_THREADS choose otherwise).
#
# CASES picks some of png-h1 png-h2c png-tls wasm startup (default: all).
#
#   bench/static_files.sh [build-dir]
#   CPUS=2 WORKERS=2 CONNECTIONS=64 STREAMS=16 DURATION=5 RUNS=30 bench/static_files.sh
#   CASES="wasm" bench/static_files.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$bench_root
build=${1:-$root/build}
build=$(cd "$build" && pwd)
bench_namespace "--net --mount --pid --mount-proc" "$build"

server_bin="$build/bench/velto_static_bench_server"
velto_bin="$build/src/main/velto"
quarter=$(( $(nproc) / 4 ))
((quarter >= 1)) || quarter=1
cpus=${CPUS:-$quarter}
workers=${WORKERS:-$cpus}
connections=${CONNECTIONS:-64}
streams=${STREAMS:-16}
client_threads=${CLIENT_THREADS:-$(( $(nproc) > cpus ? $(nproc) - cpus : 1 ))}
duration=${DURATION:-5}
runs=${RUNS:-30}
cases=" ${CASES:-png-h1 png-h2c png-tls wasm startup} "
want() { [[ $cases == *" $1 "* ]]; }

bench_need wrk h2load nginx openssl hyperfine python3 taskset
[[ -x "$server_bin" && -x "$velto_bin" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
server_cpus="0-$((cpus - 1))"
# The load tools get every other processor: on two they are the limit, not the servers.
rest=$(( $(nproc) > cpus ? $(nproc) - cpus : 1 ))
client_cpus=${LOAD_CPUS:-$cpus-$((cpus + rest - 1))}
bench_check_cpus "$server_cpus" "$client_cpus"
bench_tmp

p_velto=18080 p_velto_tls=18443 p_nginx_h1=19080 p_nginx_h2c=19081 p_nginx_tls=19443

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

small=/avatars/female-v4-base.png
large=/vendor/mediapipe/wasm/vision_wasm_internal.wasm
mkdir -p "$tmp/www/avatars" "$tmp/www/vendor/mediapipe/wasm"
cp "$root/assets/static$small" "$tmp/www$small"
cp "$root/web/vendor/node_modules/@mediapipe/tasks-vision/wasm/vision_wasm_internal.wasm" "$tmp/www$large"
chmod -R a+rX "$tmp/www"

taskset -c "$server_cpus" "$server_bin" "$p_velto" "$p_velto_tls" "$workers" "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/velto.out" 2>&1 &
velto_pid=$!
pids+=("$velto_pid")

# The same answer as Velto's: type and immutable caching, no ETag or
# Last-Modified, no compression, no ranges.
bench_start_nginx "$server_cpus" "$workers" <<CONF
  tcp_nopush on;
  keepalive_requests 100000000;
  etag off;
  max_ranges 0;
  types { image/png png; application/wasm wasm; }
  root $tmp/www;
  add_header Cache-Control "public, max-age=31536000, immutable";
  add_header Last-Modified "";
  server { listen 127.0.0.1:$p_nginx_h1; }
  server { listen 127.0.0.1:$p_nginx_h2c http2; }
  server {
    listen 127.0.0.1:$p_nginx_tls ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
CONF
bench_wait_port "$p_velto" "$p_velto_tls" "$p_nginx_h1" "$p_nginx_h2c" "$p_nginx_tls"

# Each server's CPU time per request is taken alongside (the load tools'
# warm-up then runs on its own, before the measured run).
run_wrk() {  # url pid -> "<requests/s> <MB/s> <CPU us/request>"
  bench_load wrk "$client_cpus" 1 "$duration" "rps mbps cpu_us:$2" -t "$client_threads" -c "$connections" "$1"
}
run_h2load() {  # url pid connections streams -> "<requests/s> <MB/s> <CPU us/request>"
  bench_load h2load "$client_cpus" 1 "$duration" "rps mbps cpu_us:$2" -t "$client_threads" -c "$3" -m "$4" "$1"
}

printf 'Served files, Velto vs nginx on loopback: %s worker threads each, %ss per run\n' "$workers" "$duration"
printf '%-34s %12s %12s %7s %10s %10s %9s %9s\n' case "velto req/s" "nginx req/s" ratio "velto MB/s" "nginx MB/s" \
  "velto us" "nginx us"
report() {
  read -r vr vm vc _ <<<"$2"
  read -r nr nm nc _ <<<"$3"
  python3 - "$1" "$vr" "$nr" "$vm" "$nm" "$vc" "$nc" <<'PY'
import sys
name, vr, nr, vm, nm, vc, nc = sys.argv[1], *map(float, sys.argv[2:])
print(f"{name:<34} {vr:12.0f} {nr:12.0f} {vr / nr:7.2f} {vm:10.0f} {nm:10.0f} {vc:9.1f} {nc:9.1f}")
PY
}
if want png-h1; then
  report "64 KiB png, http/1.1 ($connections conn)" "$(run_wrk "http://127.0.0.1:$p_velto$small" "$velto_pid")" \
    "$(run_wrk "http://127.0.0.1:$p_nginx_h1$small" "$nginx_pid")"
fi
if want png-h2c; then
  report "64 KiB png, h2c ($connections x $streams)" \
    "$(run_h2load "http://127.0.0.1:$p_velto$small" "$velto_pid" "$connections" "$streams")" \
    "$(run_h2load "http://127.0.0.1:$p_nginx_h2c$small" "$nginx_pid" "$connections" "$streams")"
fi
if want png-tls; then
  report "64 KiB png, h2 tls ($connections x $streams)" \
    "$(run_h2load "https://127.0.0.1:$p_velto_tls$small" "$velto_pid" "$connections" "$streams")" \
    "$(run_h2load "https://127.0.0.1:$p_nginx_tls$small" "$nginx_pid" "$connections" "$streams")"
fi
if want wasm; then
  report "11 MB wasm, h2 tls (8 x 1)" "$(run_h2load "https://127.0.0.1:$p_velto_tls$large" "$velto_pid" 8 1)" \
    "$(run_h2load "https://127.0.0.1:$p_nginx_tls$large" "$nginx_pid" 8 1)"
fi
want startup || exit 0

# Start-up to the banner: the real binary with every asset embedded, its
# certificates made by a first run, then measured.
home="$tmp/home"
mkdir -p "$home/bin"
printf '#!/bin/sh\nexit 0\n' >"$home/bin/xdg-open"
chmod +x "$home/bin/xdg-open"
cat >"$tmp/start-once.sh" <<'SH'
#!/usr/bin/env bash
# Starts velto, returns once the banner's last line is out, stops it.
exec 3< <(exec "$@" 2>/dev/null)
pid=$!
while IFS= read -r line <&3; do [[ $line == "  OBS:"* ]] && break; done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null || true
SH
chmod +x "$tmp/start-once.sh"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" PATH="$home/bin:$PATH" \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent
start="$tmp/start-once.sh $velto_bin --no-tray --http-port 28080 --https-port 28443"
# shellcheck disable=SC2086 # $start is a command line, split on purpose
taskset -c "$server_cpus" $start
[[ -f "$home/data/Velto/certificates/velto-server.pem" ]] || { echo "velto made no certificates" >&2; exit 1; }
taskset -c "$server_cpus" hyperfine --style basic --warmup 3 --runs "$runs" --export-json "$tmp/start.json" "$start" >/dev/null
python3 - "$tmp/start.json" "$(stat -c %s "$velto_bin")" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"start-up to the banner (executable {int(sys.argv[2]) / 1e6:.0f} MB, {len(r['times'])} runs): "
      f"mean {r['mean'] * 1000:.1f} ms, median {r['median'] * 1000:.1f} ms, max {r['max'] * 1000:.1f} ms")
PY
