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
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-10}
receivers=${RECEIVERS:-2}
server_cpus=${SERVER_CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-$(($(nproc) - 1))}
connections=${CONNECTIONS:-64}
streams=${STREAMS:-16}
hot_duration=${HOT_DURATION:-5}
server_bin="$build/bench/velto_relay_bench_server"
load_bin="$build/bench/velto_relay_load"

for tool in wrk h2load nginx curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[[ -x "$server_bin" && -x "$load_bin" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

read -r p_velto p_nginx p_nginx_h2c < <(python3 - <<'PY'
import socket
socks = []
for _ in range(3):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(*[s.getsockname()[1] for s in socks])
PY
)

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

taskset -c "$server_cpus" "$server_bin" "$p_velto" 2 1000 "$receivers" >"$tmp/velto.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_port "$p_velto"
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
mkdir -p "$tmp/www" "$tmp/nginx/logs" "$tmp/nginx/temp"
curl -s "http://127.0.0.1:$p_velto/api/receivers/dev-0" >"$tmp/www/receivers.json"
curl -s -H "$owner" "http://127.0.0.1:$p_velto/api/phone/dev-0/answer/obs" >"$tmp/www/answer.json"
chmod -R a+rX "$tmp/www"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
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
  keepalive_requests 100000000;
  default_type application/json;
  root $tmp/www;
  server { listen 127.0.0.1:$p_nginx; }
  server { listen 127.0.0.1:$p_nginx_h2c http2; }
}
CONF
taskset -c "$server_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
wait_port "$p_nginx"
wait_port "$p_nginx_h2c"

run_wrk() {  # url [header] -> "<req/s> <p99 ms>"
  local out args=(-t 2 -c "$connections")
  [[ -n "${2:-}" ]] && args+=(-H "$2")
  taskset -c "$load_cpus" wrk "${args[@]}" -d 1s "$1" >/dev/null
  out=$(taskset -c "$load_cpus" wrk "${args[@]}" -d "${hot_duration}s" --latency "$1")
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
v, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out).groups()
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
print(f"{rps:.0f} {float(v) * {'us': 0.001, 'ms': 1.0, 's': 1000.0}[unit]:.3f}" + (f" non2xx={non2xx.group(1)}" if non2xx else ""))
PY
}

run_h2load() {  # url [header] -> "<req/s> <p99 ms>"
  local log="$tmp/h2load.log" out args=(-t 2 -c "$connections" -m "$streams")
  [[ -n "${2:-}" ]] && args+=(-H "$2")
  rm -f "$log"
  out=$(taskset -c "$load_cpus" h2load "${args[@]}" -D "$hot_duration" --warm-up-time=1 --log-file="$log" "$1")
  python3 - "$out" "$log" <<'PY'
import re, sys
out, log = sys.argv[1], sys.argv[2]
rps = float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))
codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
times = sorted(int(line.split("\t")[2]) for line in open(log) if line.strip())
p99 = times[min(len(times) - 1, int(len(times) * 0.99))] / 1000.0 if times else float("nan")
bad = int(codes.group(3)) + int(codes.group(4)) if codes else 0
print(f"{rps:.0f} {p99:.3f}" + (f" errors={bad}" if bad else ""))
PY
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
