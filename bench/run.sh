#!/usr/bin/env bash
# Loopback benchmark of Velto's HTTP stack against nginx serving the same
# bytes: wrk for HTTP/1.1, h2load for HTTP/2 (h2c by prior knowledge and h2
# over TLS), each run bounded in time. Prints requests/s and p99 latency of
# both and the ratios Velto/nginx.
#
#   bench/run.sh [build-dir]
#   SERVER_CORES=0,1 LOAD_CORES=2-7 CONNECTIONS=64 STREAMS=16 CLIENT_THREADS=2 DURATION=5 bench/run.sh
#
# Both servers are pinned to the same processors (SERVER_CORES, two by
# default) and the load tools to the others, so that neither side steals the
# other's time. nginx runs one worker per server processor; Velto sizes its
# runtime from its affinity mask, as it does in production. Each run also
# reports the server's CPU time per request (all its processes and threads),
# which stays comparable while other work shares the machine and the rates
# swing.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=${1:-$bench_root/build}
server_bin="$build/bench/velto_bench_server"
cpus=$(nproc)
((cpus >= 4)) || { echo "needs at least 4 processors: 2 for the servers, the rest for the load" >&2; exit 1; }
server_cores=${SERVER_CORES:-0,1}
load_cores=${LOAD_CORES:-2-$((cpus - 1))}
# One nginx worker per server processor.
workers=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$server_cores")
connections=${CONNECTIONS:-64}
streams=${STREAMS:-16}
client_threads=${CLIENT_THREADS:-2}
duration=${DURATION:-5}

bench_need wrk h2load nginx openssl python3 taskset
[[ -x "$server_bin" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }

bench_tmp
read -r p_velto p_velto_tls p_nginx_h1 p_nginx_h2c p_nginx_tls < <(bench_free_ports 5)

# Throw-away certificate; the same one for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

mkdir -p "$tmp/www"
printf 'hello, world\n' >"$tmp/www/small"
head -c 65536 /dev/urandom >"$tmp/www/static.bin"
chmod -R a+rX "$tmp/www"

# 0 workers: the runtime counts the processors of its affinity mask.
taskset -c "$server_cores" "$server_bin" "$p_velto" "$p_velto_tls" 0 "$tmp/cert.pem" "$tmp/key.pem" \
  "$tmp/www/static.bin" >"$tmp/velto.out" 2>&1 &
pids+=($!)
velto_pid=$!

bench_start_nginx "$server_cores" "$workers" <<CONF
  tcp_nopush on;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  types { text/plain small; }
  root $tmp/www;
  server {
    listen 127.0.0.1:$p_nginx_h1;
    location = /small { default_type text/plain; }
    location = /none { return 404 ""; }
  }
  server { listen 127.0.0.1:$p_nginx_h2c http2; location = /none { return 404 ""; } }
  server {
    listen 127.0.0.1:$p_nginx_tls ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /none { return 404 ""; }
  }
CONF
bench_wait_port "$p_velto" "$p_velto_tls" "$p_nginx_h1" "$p_nginx_h2c" "$p_nginx_tls"

# Both print "<requests/s> <p99 ms> <server CPU us per request>"; $2 is the server's pid.
run_wrk() {
  bench_load wrk "$load_cores" 1 "$duration" "rps p99 cpu_us:$2" -t "$client_threads" -c "$connections" "$1"
}
run_h2load() {
  bench_load h2load "$load_cores" 1 "$duration" "rps p99 cpu_us:$2" \
    -t "$client_threads" -c "$connections" -m "$streams" "$1"
}

velto_workers=$(sed -n 's/^workers //p' "$tmp/velto.out")
printf 'Velto vs nginx on loopback: servers on processors %s (nginx %s workers, Velto %s), load on %s;\n' \
  "$server_cores" "$workers" "${velto_workers:-?}" "$load_cores"
printf '%s client threads, %s connections, %ss per run; load average %s; CPU us per request of the server\n' \
  "$client_threads" "$connections" "$duration" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %12s %12s %7s %10s %10s %7s %9s %9s %7s\n' case "velto req/s" "nginx req/s" ratio "velto p99" \
  "nginx p99" ratio "velto us" "nginx us" ratio
report() {
  local name=$1 velto=$2 nginx=$3
  read -r vr vp vc _ <<<"$velto"
  read -r nr np nc _ <<<"$nginx"
  python3 - "$name" "$vr" "$vp" "$vc" "$nr" "$np" "$nc" <<'PY'
import sys
name, vr, vp, vc, nr, np_, nc = sys.argv[1], *map(float, sys.argv[2:])
print(f"{name:<26} {vr:12.0f} {nr:12.0f} {vr / nr:7.2f} {vp:8.2f}ms {np_:8.2f}ms {vp / np_:7.2f} "
      f"{vc:9.2f} {nc:9.2f} {vc / nc:7.2f}")
PY
}

# /none is unmatched: an empty 404 from both.
for target in none small static.bin; do
  report "http/1.1 /$target" "$(run_wrk "http://127.0.0.1:$p_velto/$target" "$velto_pid")" \
    "$(run_wrk "http://127.0.0.1:$p_nginx_h1/$target" "$nginx_pid")"
  report "h2c /$target" "$(run_h2load "http://127.0.0.1:$p_velto/$target" "$velto_pid")" \
    "$(run_h2load "http://127.0.0.1:$p_nginx_h2c/$target" "$nginx_pid")"
  report "h2 tls /$target" "$(run_h2load "https://127.0.0.1:$p_velto_tls/$target" "$velto_pid")" \
    "$(run_h2load "https://127.0.0.1:$p_nginx_tls/$target" "$nginx_pid")"
done
