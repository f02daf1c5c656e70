#!/usr/bin/env bash
# qel-server's peak memory under floods of request bodies, with the default budget for bodies in
# memory and with one so large that it never binds (how the server behaved before it had one).
# Prints figures; builds nothing.
#
#   bench/server/memory.sh <build-dir> [chunk-uploads] [index-uploads]
#
# <build-dir> must hold src/server/qel-server. Needs python3. Two floods, each against a fresh
# server and data directory, every upload on its own connection and all started together:
#   chunks   1,000 (default) uploads of one-MiB chunks to a known repository
#   indexes  30 (default) uploads of 63 MiB indexes to reserved versions
# For each: the server's resident memory once started, its peak (VmHWM) after the flood, the
# difference, and how the uploads were answered (each must get 200). Everything listens on
# 127.0.0.1; work files go to a temporary directory, removed at the end.
set -euo pipefail

die() {
  echo "memory.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 ]] || die "usage: bench/server/memory.sh <build-dir> [chunk-uploads] [index-uploads]"
build=$(cd "$1" && pwd)
chunk_uploads=${2:-1000}
index_uploads=${3:-30}
server=$build/src/server/qel-server
[[ -x $server ]] || die "$server is missing: build qel-server"
command -v python3 >/dev/null || die "python3 is missing"
here=$(cd "$(dirname "$0")" && pwd)
# One connection per upload, on the generator's side too.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-bench-memory-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

kib() { awk '/^'"$1"':/ {print $2}' "/proc/$server_pid/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }

# run <budget> <config-file> <flood kind> <flood arguments...>
run() {
  local label=$1 config=$2 kind=$3
  shift 3
  rm -rf "$work/data" "$work/port"
  "$server" --data "$work/data" --listen 127.0.0.1:0 --config "$config" >"$work/port" \
    2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 200); do
    [[ -s $work/port ]] && break
    sleep 0.05
  done
  local port
  port=$(head -1 "$work/port")
  [[ -n $port ]] || die "qel-server did not start: $(cat "$work/server.log")"
  local start_kib result peak_kib
  start_kib=$(kib VmRSS)
  result=$(python3 "$here/body_flood.py" "$kind" "$port" "$@" 2>&1) || result="FAILED: $result"
  peak_kib=$(kib VmHWM)
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  printf '%-9s %-10s %8s MiB %8s MiB %8s MiB   %s\n' "$kind" "$label" "$(mib "$start_kib")" \
    "$(mib "$peak_kib")" "$(mib $((peak_kib - start_kib)))" "$result"
}

printf '# the default budget\n' >"$work/default.yaml"
printf 'limits:\n  body_memory_bytes: 1099511627776\n' >"$work/unbounded.yaml"

printf '%-9s %-10s %12s %12s %12s   %s\n' flood budget started peak added uploads
for budget in default unbounded; do
  run "$budget" "$work/$budget.yaml" chunks "$chunk_uploads"
done
for budget in default unbounded; do
  run "$budget" "$work/$budget.yaml" indexes "$index_uploads" $((63 << 20))
done
