#!/usr/bin/env bash
# Whole-command benchmark: push, clone and pull of a generated tree through a real qel-server on
# loopback, next to tar + zstd on the same data in the same run. Builds nothing.
#
#   bench/e2e/run.sh <build-dir> [tree-bytes]
#
# <build-dir> must hold the targets qel, qel-server, qel_e2e_datagen and qel_e2e_hashcompress
# (a Release build for meaningful figures). tree-bytes defaults to 1 GiB. Needs GNU time
# (Debian package "time") for wall time, CPU time and peak memory, and tar and zstd. Work files go
# to a temporary directory under $TMPDIR (default /tmp), removed at the end.
set -euo pipefail

die() {
  echo "run.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 ]] || die "usage: bench/e2e/run.sh <build-dir> [tree-bytes]"
build=$(cd "$1" && pwd)
tree_bytes=${2:-1073741824}
qel=$build/src/qel/qel
server=$build/src/server/qel-server
datagen=$build/bench/qel_e2e_datagen
hashcompress=$build/bench/qel_e2e_hashcompress
for program in "$qel" "$server" "$datagen" "$hashcompress"; do
  [[ -x $program ]] || die "$program is missing: build qel qel-server qel_e2e_datagen qel_e2e_hashcompress"
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing: install the Debian package 'time'"
command -v zstd >/dev/null || die "zstd is missing"
parallel=10
repo=bench.e2e.tree

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-bench-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

tree_size() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

echo "generating $tree_bytes bytes in $work ..." >&2
"$datagen" gen "$work/v1" "$tree_bytes"
cp -a "$work/v1" "$work/v2"
"$datagen" mutate "$work/v2"
v1_bytes=$(tree_size "$work/v1")
v2_bytes=$(tree_size "$work/v2")
files=$(find "$work/v1" -type f | wc -l)
changed=$(diff -rq --no-dereference "$work/v1" "$work/v2" | wc -l || true)

mkfifo "$work/port"
"$server" --listen 127.0.0.1:0 --data "$work/data" >"$work/port" 2>"$work/server.log" &
server_pid=$!
read -r port <"$work/port" || die "qel-server did not start: $(cat "$work/server.log")"
mkdir -p "$work/home"
printf 'server: http://127.0.0.1:%s\n' "$port" >"$work/qel.yaml"

ticks=$(getconf CLK_TCK)
server_cpu() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$server_pid/stat"; }

rows=()
# measure <name> <bytes> <command...>: runs the command under GNU time and records a table row.
measure() {
  local name=$1 bytes=$2
  shift 2
  local before after
  # Each step starts with no dirty pages, so writing back what the step before wrote is not
  # charged to it.
  sync
  before=$(server_cpu)
  if ! HOME=$work/home /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1; then
    cat "$work/out.txt" >&2
    die "$name failed"
  fi
  after=$(server_cpu)
  rows+=("$(awk -v name="$name" -v bytes="$bytes" -v srv="$(awk -v a="$after" -v b="$before" \
    'BEGIN { print a - b }')" '
    /Elapsed \(wall clock\)/ {
      n = split($NF, p, ":"); wall = 0
      for (i = 1; i <= n; i++) wall = wall * 60 + p[i]
    }
    /User time/ { user = $NF }
    /System time/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF / 1024 }
    END {
      printf "%-24s %8.0f %8.2f %8.1f %8.2f %8.2f %8.2f %9.1f\n",
             name, bytes / 1e6, wall, bytes / 1e6 / wall, user, sys, srv, rss
    }' "$work/time.txt")")
}

echo "measuring ..." >&2
# Everything read below comes from the page cache: the trees were just written.
measure "tar | zstd -3 -T2" "$v1_bytes" \
  bash -c "tar -C '$work/v1' -cf - . | zstd -3 -T2 -q -c >'$work/v1.tar.zst'"
mkdir "$work/untar"
# A clone flushes its files to disk before its manifest names the version, so the reference
# flushes too.
measure "zstd -d | tar x; sync" "$v1_bytes" \
  bash -c "zstd -d -q -c '$work/v1.tar.zst' | tar -C '$work/untar' -xf - && sync"
rm -rf "$work/untar"

read -r hc_rate hc_ratio hc_cpu check_cpu < <("$hashcompress" "$work/v1" 2)

measure "qel push v1" "$v1_bytes" \
  "$qel" -c "$work/qel.yaml" push "$repo" 1.0.0 "$work/v1" --yes -b prod -p "$parallel"
measure "qel push v2" "$v2_bytes" \
  "$qel" -c "$work/qel.yaml" push "$repo" 2.0.0 "$work/v2" --yes -b prod -p "$parallel"
measure "qel clone v1" "$v1_bytes" \
  "$qel" -c "$work/qel.yaml" clone "$repo" 1.0.0 -d "$work/clone" -p "$parallel" --quiet
diff -r --no-dereference --exclude=.qel "$work/v1" "$work/clone" >/dev/null || die "the clone differs from v1"
measure "qel pull v1 -> v2" "$v2_bytes" \
  bash -c "cd '$work/clone' && '$qel' -c '$work/qel.yaml' pull -p $parallel --quiet"
# Files that v2 removed stay in the pulled directory; anything else must match.
if diff -r --no-dereference --exclude=.qel "$work/v2" "$work/clone" | grep -v "^Only in $work/clone"; then
  die "the pulled tree differs from v2"
fi

# Each new chunk is uploaded once (a HEAD first finds those already stored).
chunks=$(grep -c '^PUT /chunk/.* 200 ' "$work/server.log" || true)
stored=$(du -sb "$work/data/objects" | cut -f1)
server_peak=$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status")

echo
echo "tree: $((v1_bytes / 1000000)) MB in $files files; v2 differs in $changed paths"
echo "object store after both pushes: $chunks chunks uploaded, $((stored / 1000000)) MB"
echo "two cores hashing (SHA-512/256) and compressing (zstd -3) 64 KiB pieces of v1:" \
  "$hc_rate MB/s, ratio $hc_ratio, $hc_cpu CPU s"
echo "checking them (decompress + hash, as qel-server does for each upload and qel for each" \
  "fetch): $check_cpu CPU s"
echo "cores: $(nproc); qel and qel-server share them"
echo
printf "%-24s %8s %8s %8s %8s %8s %8s %9s\n" step MB "wall s" "MB/s" "user s" "sys s" \
  "server s" "peak MiB"
printf '%s\n' "${rows[@]}"
echo
field() { echo "${rows[$1]}" | awk -v k="$2" '{ print $(NF - k) }'; }
awk -v push="$(field 2 4)" -v push_user="$(field 2 3)" -v push_sys="$(field 2 2)" \
    -v push_srv="$(field 2 1)" -v clone="$(field 4 4)" -v clone_user="$(field 4 3)" \
    -v clone_sys="$(field 4 2)" -v clone_srv="$(field 4 1)" -v untar="$(field 1 4)" \
    -v hc="$hc_rate" -v hc_cpu="$hc_cpu" -v check_cpu="$check_cpu" \
    -v mb="$((v1_bytes / 1000000))" 'BEGIN {
  printf "push of new data: %.0f MB/s = %.0f%% of what two cores hash and compress (target 80%%)\n",
         push, 100 * push / hc
  printf "  CPU: qel %.1f s (hashing and compressing alone: %.1f s), qel-server %.1f s;\n",
         push_user + push_sys, hc_cpu, push_srv
  printf "  qel-server: %.2f CPU s per GB of new chunks = %.2fx checking them (target 1.6x)\n",
         push_srv / (mb / 1000), push_srv / check_cpu
  printf "  both on the same two cores need at least %.1f s, %.0f MB/s at most\n",
         (push_user + push_sys + push_srv) / 2, 2 * mb / (push_user + push_sys + push_srv)
  printf "  ceiling for any client while the server checks uploads on the same two cores:\n"
  printf "  hashing, compressing and checking alone allow %.0f MB/s = %.0f%%\n",
         2 * mb / (hc_cpu + check_cpu), 100 * 2 * mb / (hc_cpu + check_cpu) / hc
  printf "clone: %.0f MB/s vs zstd -d | tar x; sync %.0f MB/s = %.2fx (target: at least 1.0x)\n", clone, untar, clone / untar
  printf "  CPU: qel %.1f s, qel-server %.1f s\n", clone_user + clone_sys, clone_srv
}'
peak=0
for row in "${rows[@]:2}"; do
  rss=$(echo "$row" | awk '{ print $NF }')
  peak=$(echo "$rss $peak" | awk '{ print ($1 > $2) ? $1 : $2 }')
done
echo "peak memory of qel with -p $parallel: $peak MiB (target under 100 MiB)"
echo "peak memory of qel-server: $server_peak MiB (target under 256 MiB)"
