#!/usr/bin/env bash
# Loopback load benchmark of the signaling relay, bounded in time.
#  1. Simulated pages (velto_relay_load) at the pages' polling rates for
#     N = 4, 100 and 1000 phones with R receivers each: throughput, p50/p99
#     latency, the server's CPU and resident memory; the server prints the
#     heap bytes of an idle and of a negotiated session.
#  2. The hot reads at full speed (the receiver list; the phone's answer read
#     with its owner header), HTTP/1.1 with wrk and h2c with h2load, against
#     nginx serving a file of the same size.
# The servers run on two processors (taskset), the load tools on the others.
#
#   bench/relay_run.sh [build-dir]
#   DURATION=10 RECEIVERS=2 SERVER_CPUS=0,1 LOAD_CPUS=2-7 bench/relay_run.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=${1:-$bench_root/build}
duration=${DURATION:-10}
receivers=${RECEIVERS:-2}
server_cpus=${SERVER_CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-$(($(nproc) - 1))}
connections=${CONNECTIONS:-64}
streams=${STREAMS:-16}
hot_duration=${HOT_DURATION:-5}
server_bin="$build/bench/velto_relay_bench_server"
load_bin="$build/bench/velto_relay_load"

bench_need wrk h2load nginx curl taskset python3
[[ -x "$server_bin" && -x "$load_bin" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_tmp
read -r p_velto p_nginx p_nginx_h2c < <(bench_free_ports 3)

taskset -c "$server_cpus" "$server_bin" "$p_velto" 2 1000 "$receivers" >"$tmp/velto.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
bench_wait_port "$p_velto"
for _ in $(seq 100); do grep -q '^ready' "$tmp/velto.out" && break; sleep 0.05; done
key=$(awk '$1 == "key" { print $2 }' "$tmp/velto.out")
owner="X-Velto-Owner: bench-owner-credential-0-0123456789abcdef"

echo "== relay under the pages' polling load: $receivers receivers per phone, ${duration}s per run, server on CPUs $server_cpus (2 workers)"
grep '_bytes' "$tmp/velto.out"
for phones in 4 100 1000; do
  echo "-- $phones phones"
  taskset -c "$load_cpus" "$load_bin" "$p_velto" "$server_pid" "$phones" "$receivers" "$duration" "$key" 2
done

# nginx serves files of the same sizes as the two hot answers.
mkdir -p "$tmp/www"
curl -s "http://127.0.0.1:$p_velto/api/receivers/dev-0" >"$tmp/www/receivers.json"
curl -s -H "$owner" "http://127.0.0.1:$p_velto/api/phone/dev-0/answer/obs" >"$tmp/www/answer.json"
chmod -R a+rX "$tmp/www"
bench_start_nginx "$server_cpus" 2 <<CONF
  keepalive_requests 100000000;
  default_type application/json;
  root $tmp/www;
  server { listen 127.0.0.1:$p_nginx; }
  server { listen 127.0.0.1:$p_nginx_h2c http2; }
CONF
bench_wait_port "$p_nginx" "$p_nginx_h2c"

run_wrk() {  # url [header] -> "<req/s> <p99 ms>" and non2xx=N when there were any
  local args=(-t 2 -c "$connections") rps p99 bad
  [[ -n "${2:-}" ]] && args+=(-H "$2")
  read -r rps p99 bad < <(bench_load wrk "$load_cpus" 1 "$hot_duration" "rps p99 non2xx" "${args[@]}" "$1")
  echo "$rps $p99$( ((bad == 0)) || echo " non2xx=$bad")"
}

run_h2load() {  # url [header] -> "<req/s> <p99 ms>" and errors=N (4xx, 5xx) when there were any
  local args=(-t 2 -c "$connections" -m "$streams") rps p99 bad
  [[ -n "${2:-}" ]] && args+=(-H "$2")
  read -r rps p99 bad < <(bench_load h2load "$load_cpus" 1 "$hot_duration" "rps p99 errors" "${args[@]}" "$1")
  echo "$rps $p99$( ((bad == 0)) || echo " errors=$bad")"
}

report() {
  local name=$1 velto=$2 nginx=$3
  read -r vr vp vx <<<"$velto"
  read -r nr np _ <<<"$nginx"
  python3 - "$name" "$vr" "$vp" "$nr" "$np" "${vx:-}" <<'PY'
import sys
name, vr, vp, nr, np_, extra = sys.argv[1], *map(float, sys.argv[2:6]), sys.argv[6]
print(f"{name:<34} {vr:10.0f} {nr:10.0f} {vr / nr:6.2f} {vp:8.3f}ms {np_:8.3f}ms {extra}")
PY
}

echo "== hot reads at full speed, $connections connections ($streams streams for h2c), ${hot_duration}s, both servers on CPUs $server_cpus"
echo "   sizes: receiver list $(stat -c %s "$tmp/www/receivers.json") bytes, answer $(stat -c %s "$tmp/www/answer.json") bytes"
printf '%-34s %10s %10s %6s %10s %10s\n' case "velto r/s" "nginx r/s" ratio "velto p99" "nginx p99"
report "http/1.1 GET /api/receivers/{id}" "$(run_wrk "http://127.0.0.1:$p_velto/api/receivers/dev-0")" \
  "$(run_wrk "http://127.0.0.1:$p_nginx/receivers.json")"
report "http/1.1 GET phone answer (owner)" "$(run_wrk "http://127.0.0.1:$p_velto/api/phone/dev-0/answer/obs" "$owner")" \
  "$(run_wrk "http://127.0.0.1:$p_nginx/answer.json")"
report "h2c GET /api/receivers/{id}" "$(run_h2load "http://127.0.0.1:$p_velto/api/receivers/dev-0")" \
  "$(run_h2load "http://127.0.0.1:$p_nginx_h2c/receivers.json")"
report "h2c GET phone answer (owner)" "$(run_h2load "http://127.0.0.1:$p_velto/api/phone/dev-0/answer/obs" "$owner")" \
  "$(run_h2load "http://127.0.0.1:$p_nginx_h2c/answer.json")"
