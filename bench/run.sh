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
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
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

for tool in wrk h2load nginx openssl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[[ -x "$server_bin" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

read -r p_velto p_velto_tls p_nginx_h1 p_nginx_h2c p_nginx_tls < <(python3 - <<'PY'
import socket
socks = []
for _ in range(5):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(*[s.getsockname()[1] for s in socks])
PY
)

# Throw-away certificate; the same one for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

mkdir -p "$tmp/www" "$tmp/nginx/logs" "$tmp/nginx/temp"
printf 'hello, world\n' >"$tmp/www/small"
head -c 65536 /dev/urandom >"$tmp/www/static.bin"
chmod -R a+rX "$tmp/www"

# 0 workers: the runtime counts the processors of its affinity mask.
taskset -c "$server_cores" "$server_bin" "$p_velto" "$p_velto_tls" 0 "$tmp/cert.pem" "$tmp/key.pem" \
  "$tmp/www/static.bin" >"$tmp/velto.out" 2>&1 &
pids+=($!)
velto_pid=$!

cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $workers;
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
}
CONF
taskset -c "$server_cores" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
nginx_pid=$!

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}
for p in "$p_velto" "$p_velto_tls" "$p_nginx_h1" "$p_nginx_h2c" "$p_nginx_tls"; do wait_port "$p"; done

# CPU seconds used so far by a process, its threads and its children.
cpu_seconds() {
  python3 - "$1" <<'PY'
import os, sys
total, todo = 0, [int(sys.argv[1])]
while todo:
    pid = todo.pop()
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                todo += [int(c) for c in f.read().split()]
    except FileNotFoundError:
        pass
print(total / os.sysconf("SC_CLK_TCK"))
PY
}

# Both print "<requests/s> <p99 ms> <server CPU us per request>"; $2 is the server's pid.
run_wrk() {
  local out before after
  taskset -c "$load_cores" wrk -t "$client_threads" -c "$connections" -d 1s "$1" >/dev/null  # warm-up, not counted
  before=$(cpu_seconds "$2")
  out=$(taskset -c "$load_cores" wrk -t "$client_threads" -c "$connections" -d "${duration}s" --latency "$1")
  after=$(cpu_seconds "$2")
  python3 - "$out" "$before" "$after" <<'PY'
import re, sys
out, before, after = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
done = int(re.search(r"(\d+) requests in", out).group(1))
v, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out).groups()
p99 = float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
print(f"{rps:.0f} {p99:.3f} {1e6 * (after - before) / max(done, 1):.2f}")
PY
}

run_h2load() {
  local log="$tmp/h2load.log" out before after
  rm -f "$log"
  # The warm-up is a run of its own, so that the CPU time counted is the measured run's.
  taskset -c "$load_cores" h2load -t "$client_threads" -c "$connections" -m "$streams" -D 1 "$1" >/dev/null
  before=$(cpu_seconds "$2")
  out=$(taskset -c "$load_cores" h2load -t "$client_threads" -c "$connections" -m "$streams" -D "$duration" \
    --log-file="$log" "$1")
  after=$(cpu_seconds "$2")
  python3 - "$out" "$log" "$before" "$after" <<'PY'
import re, sys
out, log, before, after = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
rps = float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))
done = int(re.search(r"requests: \d+ total, \d+ started, (\d+) done", out).group(1))
failed = int(re.search(r"(\d+) failed", out).group(1))
times = sorted(int(line.split("\t")[2]) for line in open(log) if line.strip())
p99 = times[min(len(times) - 1, int(len(times) * 0.99))] / 1000.0 if times else float("nan")
print(f"{rps:.0f} {p99:.3f} {1e6 * (after - before) / max(done, 1):.2f}" + (f" ({failed} failed)" if failed else ""))
PY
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
