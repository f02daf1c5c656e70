#!/usr/bin/env bash
# qel-server's HTTP front under load, next to nginx serving the same objects as static files in
# the same run, and under a slow-connection attack. Prints figures; builds nothing.
#
#   bench/server/run.sh <build-dir> [seconds] [server-config.yaml]
#
# <build-dir> must hold src/server/qel-server (a Release build for meaningful figures). Needs wrk,
# nginx (nginx-light), curl, openssl, zstd, python3 and pgrep (procps). Each wrk run lasts
# `seconds` (default 8).
# Everything listens on 127.0.0.1 only; work files go to a temporary directory, removed at the end.
#
# (a) wrk, 64 connections, GET and HEAD of 64 KiB chunks: requests/s, p99 latency and CPU time
#     per request of qel-server and nginx, and their ratios.
# (b) 1,000 connections sending one header byte a second while 100 ordinary requests are timed:
#     their p99, and the server's peak and current resident memory.
set -euo pipefail

die() {
  echo "run.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 ]] || die "usage: bench/server/run.sh <build-dir> [seconds]"
build=$(cd "$1" && pwd)
seconds=${2:-8}
config_args=()
if [[ -n ${3:-} ]]; then
  config_args=(--config "$(cd "$(dirname "$3")" && pwd)/$(basename "$3")")
fi
server=$build/src/server/qel-server
[[ -x $server ]] || die "$server is missing: build qel-server"
for tool in wrk nginx curl openssl zstd python3 pgrep; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || die "$tool is missing"
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
here=$(cd "$(dirname "$0")" && pwd)
chunks=64
repo=bench.server.chunks

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-bench-server-XXXXXX")
server_pid=
nginx_pid=
cleanup() {
  for pid in $server_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port for nginx.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- qel-server with 64 chunks of 64 KiB -------------------------------------------------------
mkdir -p "$work/data" "$work/plain" "$work/static"
"$server" --data "$work/data" --listen 127.0.0.1:0 "${config_args[@]}" >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(head -1 "$work/port")
[[ -n $port ]] || die "qel-server did not start: $(cat "$work/server.log")"
base=http://127.0.0.1:$port

curl -sf -X PUT --data-binary \
  "{\"name\":\"$repo\",\"version\":\"1\",\"branch\":\"prod\",\"system\":\"linux.amd64\"}" \
  "$base/meta/new_repo_version_id" >/dev/null || die "cannot reserve a version"
: >"$work/paths"
for i in $(seq $chunks); do
  plain=$work/plain/$i
  head -c 65536 /dev/urandom >"$plain"
  hex=$(openssl dgst -sha512-256 -r "$plain" | cut -c1-64)
  path=/chunk/$repo/${hex:0:4}/$hex.cacnk
  mkdir -p "$work/static$(dirname "$path")"
  zstd -q -3 -c "$plain" >"$work/static$path"
  curl -sf -X PUT --data-binary "@$work/static$path" "$base$path" >/dev/null ||
    die "cannot upload chunk $path"
  echo "$path" >>"$work/paths"
done

# --- nginx serving the same bytes as static files -----------------------------------------------
# nginx's workers may run as another user (when started by root): they must reach the files.
chmod a+x "$work"
chmod -R a+rX "$work/static"
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/static;
    default_type application/octet-stream;
    # wrk cannot read a HEAD reply that announces a body length: HEAD is answered like
    # qel-server answers it, an empty 200 once the file is found.
    location / {
      if (!-f \$request_filename) { return 404; }
      if (\$request_method = HEAD) { return 200; }
    }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port$(head -1 "$work/paths")" && break
  sleep 0.05
done
curl -sf -o /dev/null "http://127.0.0.1:$nginx_port$(head -1 "$work/paths")" ||
  die "nginx did not start: $(tail -3 "$work/nginx/stderr" "$work/nginx/error.log" 2>/dev/null)"
cmp -s <(curl -sf "$base$(head -1 "$work/paths")") \
  <(curl -sf "http://127.0.0.1:$nginx_port$(head -1 "$work/paths")") ||
  die "qel-server and nginx serve different bytes"

# --- (a) throughput and latency -----------------------------------------------------------------
# A wrk script that walks through the chunk paths with the given method.
wrk_script() {
  {
    echo "wrk.method = \"$1\""
    echo "local paths = {"
    sed 's/.*/  "&",/' "$work/paths"
    echo "}"
    echo 'local i = 0'
    echo 'request = function() i = i % #paths + 1; return wrk.format(nil, paths[i]) end'
  } >"$work/$1.lua"
}
wrk_script GET
wrk_script HEAD

# CPU time (user + system, in clock ticks) spent so far by the given processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Prints "<requests/s> <p99 in ms> <server CPU µs per request>" of one wrk run against the server
# whose processes are given after the method. CPU per request holds steadier than requests/s on
# a machine shared with other work.
measure() {
  local out url=$1 method=$2 before after
  shift 2
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c64 -d"${seconds}s" --latency -s "$work/$method.lua" "$url")
  after=$(cpu_ticks "$@")
  python3 - "$out" "$((after - before))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
out = sys.argv[1]
ticks, tck = int(sys.argv[2]), int(sys.argv[3])
requests = int(re.search(r"(\d+) requests in", out).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
if rps == 0 or re.search(r"Socket errors", out):
    print(out, file=sys.stderr)
    sys.exit(1)
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
if errors:
    print("wrk saw failed replies:", errors.group(1), file=sys.stderr)
    sys.exit(1)
print(f"{rps:.0f} {p99:.2f} {ticks * 1e6 / tck / max(requests, 1):.2f}")
PY
}

echo "(a) wrk -t2 -c64 -d${seconds}s, $chunks chunks of 64 KiB"
printf '%-6s %12s %10s %10s %12s %10s %10s %8s %8s %8s\n' method "qel req/s" "qel p99" \
  "qel us/r" "nginx req/s" "nginx p99" "nginx us/r" "req/s x" "p99 x" "us/r x"
for method in GET HEAD; do
  q=$(measure "$base" "$method" "$server_pid") || die "wrk failed against qel-server"
  # nginx's master and its workers.
  n=$(measure "http://127.0.0.1:$nginx_port" "$method" "$nginx_pid" $(pgrep -P "$nginx_pid")) ||
    die "wrk failed against nginx"
  read -r q_rps q_p99 q_cpu <<<"$q"
  read -r n_rps n_p99 n_cpu <<<"$n"
  python3 -c "
q_rps, q_p99, q_cpu, n_rps, n_p99, n_cpu = $q_rps, $q_p99, $q_cpu, $n_rps, $n_p99, $n_cpu
print(f'{\"$method\":<6} {q_rps:12.0f} {q_p99:10.2f} {q_cpu:10.2f} {n_rps:12.0f} {n_p99:10.2f} '
      f'{n_cpu:10.2f} {q_rps / n_rps:8.2f} {q_p99 / max(n_p99, 0.001):8.2f} '
      f'{q_cpu / max(n_cpu, 0.001):8.2f}')"
done
echo "p99 in ms; us/r: CPU microseconds the server spent per request (user + system)"
echo "targets: qel req/s >= 0.5x nginx, qel p99 <= 2x nginx"

# --- (b) slow connections -----------------------------------------------------------------------
echo
echo "(b) 1000 connections sending one header byte a second, 100 timed requests"
python3 "$here/slow_clients.py" 127.0.0.1 "$port" "$(head -1 "$work/paths")" "$server_pid"
echo "targets: p99 < 100 ms, server memory < 256 MiB"
