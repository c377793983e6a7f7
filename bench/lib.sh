# shellcheck shell=bash
# Shared pieces of the load benchmarks (sourced, not run): tools check,
# namespaces, the temporary folder, nginx, and wrk/h2load runs with their
# figures parsed. Every server listens on loopback only.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_need() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
}

# Runs the calling script again inside namespaces of its own (unshare's
# flags in $1, the script's arguments after it), then checks that only `lo`
# is there and brings it up. A mount namespace gets an empty /run: no D-Bus,
# no avahi-daemon in there.
bench_namespace() {  # "unshare flags" args...
  local flags=$1
  shift
  if [[ -z "${VELTO_BENCH_INSIDE:-}" ]]; then
    # shellcheck disable=SC2086
    unshare $flags --fork true 2>/dev/null || { echo "needs permission to make namespaces" >&2; exit 1; }
    # shellcheck disable=SC2086
    exec env VELTO_BENCH_INSIDE=1 unshare $flags --fork --kill-child bash "$0" "$@"
  fi
  [[ $(ip -o link | wc -l) -eq 1 ]] || { echo "not in a private network namespace" >&2; exit 1; }
  ip link set lo up
  [[ " $flags " != *" --mount "* ]] || mount -t tmpfs -o mode=0755 tmpfs /run
}

# A temporary folder in $tmp, and $pids, the servers to stop on exit.
bench_tmp() {
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# Both pin the processors "$1" and "$2" or say that CPUS should be lower.
bench_check_cpus() {  # server-cpus client-cpus
  if ! taskset -c "$1" true 2>/dev/null || ! taskset -c "$2" true 2>/dev/null; then
    echo "cannot pin to processors $1 and $2: set CPUS lower" >&2
    exit 1
  fi
}

bench_free_ports() {  # count: prints that many free loopback ports
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(*[s.getsockname()[1] for s in socks])
PY
}

bench_wait_port() {  # port...
  local port
  for port in "$@"; do
    for _ in $(seq 200); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue 2
      sleep 0.05
    done
    echo "nothing listens on $port" >&2
    exit 1
  done
}

# The real binary with fresh folders under $tmp/home, pinned to the
# processors $1; returns once its banner is out (or after 10 s). Sets
# $velto_pid; its output is in $tmp/velto.out.
bench_start_velto() {  # cpus velto-binary args...
  local cpus=$1
  shift
  mkdir -p "$tmp/home"
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent VELTO_LOG="${VELTO_LOG:-warn}" \
    taskset -c "$cpus" "$@" --no-tray >"$tmp/velto.out" 2>&1 &
  velto_pid=$!
  pids+=("$velto_pid")
  for _ in $(seq 200); do grep -q "^  OBS:" "$tmp/velto.out" 2>/dev/null && break; sleep 0.05; done
}

# nginx pinned to the processors $1 with $2 workers, its folders in
# $tmp/nginx; the lines of its http block (servers included) come on stdin.
# Sets $nginx_pid.
bench_start_nginx() {  # cpus workers < http-block-lines
  local dir="$tmp/nginx"
  mkdir -p "$dir/logs" "$dir/temp"
  {
    cat <<CONF
worker_processes $2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  sendfile on;
CONF
    cat
    echo "}"
  } >"$dir/nginx.conf"
  taskset -c "$1" nginx -p "$dir" -c "$dir/nginx.conf" </dev/null &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# CPU seconds used so far by a process, its threads and its children.
bench_cpu_seconds() {  # pid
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

# One run of wrk or h2load pinned to the processors $2: a warm-up of $3
# seconds (0: none), not counted, then $4 seconds measured. Prints the
# figures named in $5, separated by spaces:
#   rps     requests/s           mbps    MB/s (10^6 bytes)
#   p50 p99 latency, ms          mean    h2load's mean time for request, as it prints it
#   done    requests completed   failed  h2load's failed requests
#   non2xx  wrk's non-2xx/3xx answers    errors  h2load's 4xx and 5xx answers
#   cpu_us:PID  CPU microseconds of process PID (and its children) per request
# With cpu_us, h2load's warm-up is a run of its own, so that the CPU time
# counted is the measured run's; else it is h2load's --warm-up-time. The
# rest are the tool's own arguments, the URL last.
bench_load() {  # wrk|h2load cpus warm-up duration figures tool-args... url
  local tool=$1 cpus=$2 warmup=$3 duration=$4 figures=$5 url out before=0 after=0 pid="" f
  shift 5
  url=${*: -1}
  set -- "${@:1:$#-1}"
  for f in $figures; do [[ $f != cpu_us:* ]] || pid=${f#cpu_us:}; done
  local log="$tmp/h2load.log" extra=()
  if [[ $tool == wrk ]]; then
    ((warmup == 0)) || taskset -c "$cpus" wrk "$@" -d "${warmup}s" "$url" >/dev/null
    extra=(-d "${duration}s" --latency)
  else
    rm -f "$log"
    if [[ -n $pid ]]; then
      ((warmup == 0)) || taskset -c "$cpus" h2load "$@" -D "$warmup" "$url" >/dev/null
    else
      extra=(--warm-up-time="$warmup")
    fi
    extra+=(-D "$duration")
    [[ " $figures " != *" p99 "* ]] || extra+=(--log-file="$log")
  fi
  [[ -z $pid ]] || before=$(bench_cpu_seconds "$pid")
  out=$(taskset -c "$cpus" "$tool" "$@" "${extra[@]}" "$url")
  [[ -z $pid ]] || after=$(bench_cpu_seconds "$pid")
  python3 - "$tool" "$figures" "$out" "$log" "$before" "$after" <<'PY'
import re, sys
tool, figures, out, log, before, after = sys.argv[1:]
unit_mb = {"B": 1e-6, "KB": 1e-3, "MB": 1.0, "GB": 1e3}
unit_ms = {"us": 0.001, "ms": 1.0, "s": 1000.0}
def number(pattern, group=1, default=None):
    m = re.search(pattern, out)
    if m is None:
        if default is None:
            sys.exit(f"{tool} printed no {pattern!r}:\n{out}")
        return default
    return m.group(group)
def wrk_latency(percent):
    v, unit = re.search(rf"\s{percent}%\s+([\d.]+)(us|ms|s)\b", out).groups()
    return float(v) * unit_ms[unit]
def done():
    if tool == "wrk":
        return int(number(r"(\d+) requests in"))
    return int(number(r"requests: \d+ total, \d+ started, (\d+) done"))
def figure(name):
    if name.startswith("cpu_us:"):
        return 1e6 * (float(after) - float(before)) / max(done(), 1)
    if tool == "wrk":
        if name == "rps":
            return float(number(r"Requests/sec:\s+([\d.]+)"))
        if name == "mbps":
            v, unit = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", out).groups()
            return float(v) * unit_mb[unit] * 1.048576
        if name in ("p50", "p99"):
            return wrk_latency(name[1:])
        if name == "non2xx":
            return int(number(r"Non-2xx or 3xx responses: (\d+)", default="0"))
    else:
        speed = r"finished in [\d.]+m?s, ([\d.]+) req/s, ([\d.]+)(B|KB|MB|GB)/s"
        if name == "rps":
            return float(number(speed))
        if name == "mbps":
            m = re.search(speed, out)
            return float(m.group(2)) * unit_mb[m.group(3)] * 1.048576
        if name == "p99":
            times = sorted(int(line.split("\t")[2]) for line in open(log) if line.strip())
            return times[min(len(times) - 1, int(len(times) * 0.99))] / 1000.0 if times else float("nan")
        if name == "mean":
            return number(r"time for request:\s+\S+\s+\S+\s+(\S+)")
        if name == "failed":
            return int(number(r"(\d+) failed"))
        if name == "errors":
            codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
            return int(codes.group(3)) + int(codes.group(4)) if codes else 0
    if name == "done":
        return done()
    sys.exit(f"no figure {name} from {tool}")
print(*[figure(name) for name in figures.split()])
PY
}

# The browser benchmarks: velto and Chromium (playwright-core) in a network
# namespace that holds only `lo`, so no WebRTC packet reaches a real
# interface; node runs bench/$1 with the velto binary and $4, bounded by $2
# seconds.
bench_browser() {  # script.mjs timeout build-dir argument
  local script=$1 limit=$2 build=$3 argument=$4
  local velto="$build/src/main/velto"
  [[ -x "$velto" ]] || { echo "build the release tree first: scripts/build.sh release" >&2; exit 1; }
  [[ -d "$bench_root/web/dev/node_modules/playwright-core" ]] ||
    { echo "run scripts/install-deps.sh first (web/dev)" >&2; exit 1; }
  bench_namespace --net "$build" "$argument"
  exec timeout "$limit" node "$bench_root/bench/$script" "$velto" "$argument"
}
