#!/usr/bin/env bash
# What a large legitimate version and a hostile one cost qel: wall time and peak memory of clone,
# verify and reset --force (a download over the directory, with its record) of each, and the size of the entry record each leaves. The hostile
# version's index lists the stream of a tiny tree (a root and one file) over and over, so the
# stream goes on after its root's end again and again. Prints figures; builds nothing.
#
#   bench/hostile/run.sh <build-dir> [tree-bytes] [hostile-index-bytes]
#
# <build-dir> must hold the targets qel, qel-server and qel_e2e_datagen (a Release build for
# meaningful figures). tree-bytes defaults to 1 GiB (the tree of bench/e2e), hostile-index-bytes
# to 80 MB (two million chunks). Needs GNU time (Debian package "time") and python3. Work files
# go to a temporary directory under $TMPDIR (default /tmp), removed at the end.
set -euo pipefail

die() {
  echo "run.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 ]] || die "usage: bench/hostile/run.sh <build-dir> [tree-bytes] [hostile-index-bytes]"
build=$(cd "$1" && pwd)
tree_bytes=${2:-1073741824}
index_bytes=${3:-80000000}
qel=$build/src/qel/qel
server=$build/src/server/qel-server
datagen=$build/bench/qel_e2e_datagen
for program in "$qel" "$server" "$datagen"; do
  [[ -x $program ]] || die "$program is missing: build qel qel-server qel_e2e_datagen"
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing: install the Debian package 'time'"
command -v python3 >/dev/null || die "python3 is missing"
here=$(cd "$(dirname "$0")" && pwd)
repo=bench.hostile.tree
parallel=10

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-bench-hostile-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The hostile index is far larger than the server takes by default.
printf 'limits:\n  index_body_bytes: %d\n' $((index_bytes + (1 << 20))) >"$work/server.yaml"
mkfifo "$work/port"
"$server" --listen 127.0.0.1:0 --data "$work/data" --config "$work/server.yaml" \
  >"$work/port" 2>"$work/server.log" &
server_pid=$!
read -r port <"$work/port" || die "qel-server did not start: $(cat "$work/server.log")"
address=http://127.0.0.1:$port
printf 'server: %s\n' "$address" >"$work/qel.yaml"
mkdir -p "$work/home"
q() { HOME=$work/home "$qel" -c "$work/qel.yaml" "$@"; }

echo "generating $tree_bytes bytes in $work ..." >&2
"$datagen" gen "$work/tree" "$tree_bytes"
mkdir "$work/tiny"
echo "tiny" >"$work/tiny/a"
q push "$repo" 1.0.0 "$work/tree" --yes -b prod -p "$parallel" --quiet
q push "$repo" tiny "$work/tiny" --yes -b prod --quiet
chunks=$(python3 "$here/craft.py" "$address" "$repo" tiny hostile "$index_bytes")

rows=()
# measure <name> <directory whose record to size, or -> <command...>: runs the command under GNU
# time and records a table row. verify exits 1 when it finds differences, which is no failure.
measure() {
  local name=$1 dir=$2
  shift 2
  local status=0
  HOME=$work/home /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || status=$?
  if ((status > 1)); then
    cat "$work/out.txt" >&2
    die "$name failed"
  fi
  local record=-
  if [[ $dir != - && -f $dir/.qel/entries ]]; then
    record=$(stat -c %s "$dir/.qel/entries")
  fi
  rows+=("$(awk -v name="$name" -v record="$record" '
    /Elapsed \(wall clock\)/ {
      n = split($NF, p, ":"); wall = 0
      for (i = 1; i <= n; i++) wall = wall * 60 + p[i]
    }
    /Maximum resident set size/ { rss = $NF / 1024 }
    END { printf "%-28s %9.2f %10.1f %14s\n", name, wall, rss, record }' "$work/time.txt")")
}

echo "measuring ..." >&2
measure "clone legitimate" "$work/legit" \
  "$qel" -c "$work/qel.yaml" clone "$repo" 1.0.0 -d "$work/legit" -p "$parallel" --quiet
measure "verify legitimate" - \
  "$qel" -c "$work/qel.yaml" verify -d "$work/legit" -p "$parallel" --quiet
measure "reset --force legitimate" "$work/legit" \
  "$qel" -c "$work/qel.yaml" reset 1.0.0 --force -d "$work/legit" -p "$parallel" --quiet
measure "clone hostile" "$work/hostile" \
  "$qel" -c "$work/qel.yaml" clone "$repo" hostile -d "$work/hostile" -p "$parallel" --quiet
measure "verify hostile" - \
  "$qel" -c "$work/qel.yaml" verify -d "$work/hostile" -p "$parallel" --quiet
measure "reset --force hostile" "$work/hostile" \
  "$qel" -c "$work/qel.yaml" reset hostile --force -d "$work/hostile" -p "$parallel" --quiet

legit_chunks=$(q info "$repo" 1.0.0 --detail --json |
  python3 -c 'import json, sys; print(len(json.load(sys.stdin)["chunks"]))')
echo
echo "legitimate version: $(du -sb "$work/tree" | cut -f1) bytes in $(find "$work/tree" -type f | wc -l) files," \
  "an index of $legit_chunks chunks ($((104 + 40 * legit_chunks)) bytes)"
echo "hostile version: an index of $chunks chunks ($((104 + 40 * chunks)) bytes) repeating the" \
  "stream of a tree of one file"
echo
printf "%-28s %9s %10s %14s\n" step "wall s" "peak MiB" "record bytes"
printf '%s\n' "${rows[@]}"
