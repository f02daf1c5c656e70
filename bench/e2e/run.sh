#!/usr/bin/env bash
# Whole-command benchmark: push, clone and pull of a generated tree through a real qel-server on
# loopback, next to tar + zstd on the same data in the same run. Builds nothing.
#
#   bench/e2e/run.sh <build-dir> [tree-bytes]
#
# <build-dir> must hold the targets qel, qel-server, qel_e2e_datagen and qel_e2e_hashcompress
# (a Release build for meaningful figures). tree-bytes defaults to 1 GiB. Needs GNU time
# (Debian package "time") for wall time, CPU time and peak memory, and tar and zstd. Work files go
# to a temporary directory under $TMPDIR (default /tmp), removed at the end. QEL_BENCH_PAIRS
# (default 5) sets how many times the push of new data, its floor and the clone are measured.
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
# How many times the push of new data, its floor and the clone are measured (see below).
pairs=${QEL_BENCH_PAIRS:-5}
[[ $pairs =~ ^[1-9][0-9]*$ ]] || die "QEL_BENCH_PAIRS must be a whole number of at least 1"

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
# The trees belong to another user than the one who pulls, as they usually do: a download gives
# its files to whoever runs it, so only what it recorded knows the archived owners.
if [[ $(id -u) -eq 0 ]]; then
  chown -R 12345:12345 "$work/v1" "$work/v2"
fi
v1_bytes=$(tree_size "$work/v1")
v2_bytes=$(tree_size "$work/v2")
files=$(find "$work/v1" -type f | wc -l)
changed=$(diff -rq --no-dereference "$work/v1" "$work/v2" | wc -l || true)

mkfifo "$work/port"
mkdir -p "$work/home"
# start_server: a qel-server over an empty data directory, with a log of its own.
start_server() {
  rm -rf "$work/data"
  "$server" --listen 127.0.0.1:0 --data "$work/data" >"$work/port" 2>"$work/server.log" &
  server_pid=$!
  read -r port <"$work/port" || die "qel-server did not start: $(cat "$work/server.log")"
  printf 'server: http://127.0.0.1:%s\n' "$port" >"$work/qel.yaml"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
start_server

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

# The machine may be shared: another tenant's load can slow one step by a quarter. The push of
# new data and the clone are therefore measured $pairs times, each right after the tool they are
# compared with, and the median of each is kept; the walls of all runs are printed too.
# median_row <rows...>: the row with the median wall time (the lower one of an even count).
median_row() {
  printf '%s\n' "$@" | awk '{ print $(NF - 5) "\t" $0 }' | LC_ALL=C sort -n -k 1,1 |
    awk -F '\t' -v n="$#" 'NR == int((n + 1) / 2) { print $2 }'
}
# walls <rows...>: their wall times, in the order measured.
walls() { printf '%s\n' "$@" | awk '{ printf "%s%s", sep, $(NF - 5); sep = " " }'; }
# take_row: moves the row measure just added from the table into $taken.
take_row() {
  local last=$((${#rows[@]} - 1))
  taken=${rows[$last]}
  unset "rows[$last]"
}

echo "measuring ..." >&2
# Everything read below comes from the page cache: the trees were just written.
tarzstd_rows=()
push1_rows=()
floors=()
for ((pair = 1; pair <= pairs; pair++)); do
  measure "tar | zstd -3 -T2" "$v1_bytes" \
    bash -c "tar -C '$work/v1' -cf - . | zstd -3 -T2 -q -c >'$work/v1.tar.zst'"
  take_row
  tarzstd_rows+=("$taken")
  # Each push of new data goes to a new server; the last one stays for the steps below.
  if ((pair > 1)); then
    stop_server
    start_server
  fi
  measure "qel push v1" "$v1_bytes" \
    "$qel" -c "$work/qel.yaml" push "$repo" 1.0.0 "$work/v1" --yes -b prod -p "$parallel"
  take_row
  push1_rows+=("$taken")
  # The floor qel's CPU is held against, measured in every pair too: measured once, a disturbed
  # minute made it a third too high.
  floors+=("$("$hashcompress" "$work/v1" 2)")
done

# Each figure of the floor is the median of its runs.
read -r hc_rate hc_ratio hc_cpu check_cpu read_cpu chunk_cpu hash_cpu hash_many_cpu < <(
  for ((field = 1; field <= 8; field++)); do
    printf '%s\n' "${floors[@]}" | awk -v f="$field" '{ print $f }' | LC_ALL=C sort -g |
      awk '{ v[NR] = $1 } END { printf "%s ", v[int((NR + 1) / 2)] }'
  done
  echo
)

# log_mark: the number of lines qel-server has logged so far. The server writes its access log in
# batches at least every 100 ms, so the lines of the step just ended are waited for first.
log_mark() {
  sleep 0.3
  wc -l <"$work/server.log"
}
# chunk_gets <from> <to>: "path bytes" of the chunk GETs logged between two marks.
chunk_gets() {
  sed -n "$(($1 + 1)),$2p" "$work/server.log" | awk '$1 == "GET" && $2 ~ /^\/chunk\// && $3 == 200 { print $2, $4 }'
}

m0=$(log_mark)
measure "qel push v2" "$v2_bytes" \
  "$qel" -c "$work/qel.yaml" push "$repo" 2.0.0 "$work/v2" --yes -b prod -p "$parallel"
m1=$(log_mark)
# The chunks v2 has and v1 lacks: those its push uploaded.
sed -n "$((m0 + 1)),${m1}p" "$work/server.log" |
  awk '$1 == "PUT" && $2 ~ /^\/chunk\// && $3 == 200 { print $2 }' | sort -u >"$work/new-in-v2"
untar_rows=()
clone1_rows=()
for ((pair = 1; pair <= pairs; pair++)); do
  mkdir "$work/untar"
  # A clone flushes its files to disk before its manifest names the version, so the reference
  # flushes too.
  measure "zstd -d | tar x; sync" "$v1_bytes" \
    bash -c "zstd -d -q -c '$work/v1.tar.zst' | tar -C '$work/untar' -xf - && sync"
  take_row
  untar_rows+=("$taken")
  rm -rf "$work/untar"
  # The requests of the last clone are the ones counted below.
  rm -rf "$work/clone"
  m1=$(log_mark)
  measure "qel clone v1" "$v1_bytes" \
    "$qel" -c "$work/qel.yaml" clone "$repo" 1.0.0 -d "$work/clone" -p "$parallel" --quiet
  take_row
  clone1_rows+=("$taken")
done
m2=$(log_mark)
diff -r --no-dereference --exclude=.qel "$work/v1" "$work/clone" >/dev/null || die "the clone differs from v1"
measure "qel clone v2" "$v2_bytes" \
  "$qel" -c "$work/qel.yaml" clone "$repo" 2.0.0 -d "$work/clone2" -p "$parallel" --quiet
m3=$(log_mark)
rm -rf "$work/clone2"
measure "qel pull v1 -> v2" "$v2_bytes" \
  bash -c "cd '$work/clone' && '$qel' -c '$work/qel.yaml' pull -p $parallel --quiet"
m4=$(log_mark)
# Files that v2 removed stay in the pulled directory; anything else must match.
if diff -r --no-dereference --exclude=.qel "$work/v2" "$work/clone" | grep -v "^Only in $work/clone"; then
  die "the pulled tree differs from v2"
fi
measure "qel reset v2 -> v1" "$v1_bytes" \
  "$qel" -c "$work/qel.yaml" reset 1.0.0 -d "$work/clone" -p "$parallel" --quiet
m5=$(log_mark)
# Files that v2 added stay after the reset; anything else must match v1.
if diff -r --no-dereference --exclude=.qel "$work/v1" "$work/clone" | grep -v "^Only in $work/clone"; then
  die "the reset tree differs from v1"
fi
# verify of the reset directory (the files v2 added are extra, which only --strict reports), then
# again after one byte of one large file changed with its time kept.
measure "qel verify v1" "$v1_bytes" \
  "$qel" -c "$work/qel.yaml" verify -d "$work/clone" -p "$parallel" --quiet
m6=$(log_mark)
victim=$(find "$work/clone" -path "$work/clone/.qel" -prune -o -type f -size +1M -print | head -n 1)
[[ -n $victim ]] || die "no file of more than 1 MiB to change"
victim_time=$(stat -c %y "$victim")
printf 'X' | dd of="$victim" bs=1 seek=$(($(stat -c %s "$victim") / 2)) conv=notrunc status=none
touch -d "$victim_time" "$victim"
measure "qel verify, 1 change" "$v1_bytes" \
  bash -c "'$qel' -c '$work/qel.yaml' verify -d '$work/clone' -p $parallel --quiet >'$work/verify.txt'; [[ \$? -eq 1 ]]"
m7=$(log_mark)
expected="changed ${victim#"$work/clone/"} (content)"
[[ $(cat "$work/verify.txt") == "$expected" ]] || die "verify said $(cat "$work/verify.txt"), not $expected"
chunk_gets "$m1" "$m2" | sort -u >"$work/gets-clone1"
chunk_gets "$m2" "$m3" | sort -u >"$work/gets-clone2"
# The chunks v1 has and v2 lacks, with the bytes a fresh clone of v1 fetched for them.
join -v 1 <(sort "$work/gets-clone1") <(cut -d' ' -f1 "$work/gets-clone2" | sort -u) >"$work/v1-only"
# The bytes of the chunks new in v2, as a fresh clone of v2 fetched them.
new_v2=$(join "$work/new-in-v2" "$work/gets-clone2" | awk '{ n++; b += $2 } END { printf "%d %d", n, b }')
v1_only=$(awk '{ n++; b += $2 } END { printf "%d %d", n, b }' "$work/v1-only")
sum_gets() { chunk_gets "$1" "$2" | awk '{ n++; b += $2 } END { printf "%d %d", n, b }'; }
distinct_gets() { chunk_gets "$1" "$2" | cut -d' ' -f1 | sort -u | wc -l; }
pull_gets=$(sum_gets "$m3" "$m4")
verify_clean_gets=$(sum_gets "$m5" "$m6")
verify_change_gets=$(sum_gets "$m6" "$m7")
reset_gets=$(sum_gets "$m4" "$m5")
clone1_requests="$(sum_gets "$m1" "$m2" | cut -d' ' -f1) $(distinct_gets "$m1" "$m2")"
clone2_requests="$(sum_gets "$m2" "$m3" | cut -d' ' -f1) $(distinct_gets "$m2" "$m3")"

# Each new chunk is uploaded once (a HEAD first finds those already stored).
chunks=$(grep -c '^PUT /chunk/.* 200 ' "$work/server.log" || true)
stored=$(du -sb "$work/data/objects" | cut -f1)
server_peak=$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status")

# The table in the usual order: the medians of the paired steps in their places.
rows=("$(median_row "${tarzstd_rows[@]}")" "$(median_row "${untar_rows[@]}")"
  "$(median_row "${push1_rows[@]}")" "${rows[0]}" "$(median_row "${clone1_rows[@]}")"
  "${rows[@]:1}")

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
echo "tar | zstd, zstd -d | tar x, qel push v1 and qel clone v1: the medians of $pairs runs, each" \
  "qel run right after the reference run it is compared with; wall times of all runs:"
echo "  tar | zstd -3 -T2: $(walls "${tarzstd_rows[@]}"); qel push v1: $(walls "${push1_rows[@]}")"
echo "  hashing and compressing alone, CPU s (the median is the floor below):" \
  "$(printf '%s\n' "${floors[@]}" | awk '{ printf "%s%s", sep, $3; sep = " " }')"
echo "  zstd -d | tar x; sync: $(walls "${untar_rows[@]}"); qel clone v1: $(walls "${clone1_rows[@]}")"
# paired <reference walls> <qel walls>: the ratio of each pair, as the summary states them.
paired() {
  awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x, " "); split(b, y, " ")
    for (i = 1; i <= n; i++) printf "%s%.2fx", (i > 1 ? " " : ""), x[i] / y[i] }'
}
echo "  pair by pair: push v1 $(paired "$(walls "${tarzstd_rows[@]}")" "$(walls "${push1_rows[@]}")")," \
  "clone $(paired "$(walls "${untar_rows[@]}")" "$(walls "${clone1_rows[@]}")")"
echo
field() { echo "${rows[$1]}" | awk -v k="$2" '{ print $(NF - k) }'; }
awk -v push="$(field 2 4)" -v push_user="$(field 2 3)" -v push_sys="$(field 2 2)" \
    -v push_srv="$(field 2 1)" -v clone="$(field 4 4)" -v clone_user="$(field 4 3)" \
    -v clone_sys="$(field 4 2)" -v clone_srv="$(field 4 1)" -v untar="$(field 1 4)" \
    -v hc="$hc_rate" -v hc_cpu="$hc_cpu" -v check_cpu="$check_cpu" \
    -v read_cpu="$read_cpu" -v chunk_cpu="$chunk_cpu" -v push_wall="$(field 2 5)" \
    -v hash_cpu="$hash_cpu" -v hash_many_cpu="$hash_many_cpu" \
    -v push2="$(field 3 4)" -v tarzstd="$(field 0 4)" \
    -v mb="$((v1_bytes / 1000000))" 'BEGIN {
  printf "push of new data: %.0f MB/s = %.0f%% of what two cores hash and compress (target 80%%)\n",
         push, 100 * push / hc
  printf "  CPU: qel %.1f s (hashing and compressing alone: %.1f s), qel-server %.1f s;\n",
         push_user + push_sys, hc_cpu, push_srv
  floor = read_cpu + chunk_cpu + hc_cpu
  printf "  qel CPU = %.2fx its floor of %.2f s: reading %.2f + chunking %.2f + hashing and " \
         "compressing %.2f (target at most 1.2x)\n", (push_user + push_sys) / floor, floor,
         read_cpu, chunk_cpu, hc_cpu
  floor_many = floor - hash_cpu + hash_many_cpu
  printf "  with the hashing done sixteen chunks at a time, as qel does (%.2f s instead of " \
         "%.2f), the floor is %.2f s: qel CPU = %.2fx\n", hash_many_cpu, hash_cpu, floor_many,
         (push_user + push_sys) / floor_many
  printf "  wall %.2f s = %.2fx (qel CPU + qel-server CPU) / 2 (target at most 1.1x)\n",
         push_wall, push_wall / ((push_user + push_sys + push_srv) / 2)
  printf "  against tar | zstd -3 -T2: push v1 %.2fx (target 0.55x), push v2 %.2fx (target 1.5x)\n",
         push / tarzstd, push2 / tarzstd
  printf "  qel-server: %.2f CPU s per GB of new chunks = %.2fx checking them (target 1.6x)\n",
         push_srv / (mb / 1000), push_srv / check_cpu
  check_many = check_cpu - hash_cpu + hash_many_cpu
  printf "  with the hashing of that check done sixteen chunks at a time (%.2f s instead of " \
         "%.2f s): %.2fx\n", check_many, check_cpu, push_srv / check_many
  printf "  both on the same two cores need at least %.1f s, %.0f MB/s at most\n",
         (push_user + push_sys + push_srv) / 2, 2 * mb / (push_user + push_sys + push_srv)
  printf "  ceiling for any client while the server checks uploads on the same two cores:\n"
  printf "  hashing, compressing and checking alone allow %.0f MB/s = %.0f%%\n",
         2 * mb / (hc_cpu + check_cpu), 100 * 2 * mb / (hc_cpu + check_cpu) / hc
  printf "clone: %.0f MB/s vs zstd -d | tar x; sync %.0f MB/s = %.2fx (target: at least 1.0x)\n", clone, untar, clone / untar
  printf "  CPU: qel %.1f s, qel-server %.1f s\n", clone_user + clone_sys, clone_srv
}'
wall() { field "$1" 5; }
awk -v pull_gets="$pull_gets" -v new_v2="$new_v2" -v reset_gets="$reset_gets" \
    -v v1_only="$v1_only" -v clone1="$clone1_requests" -v clone2="$clone2_requests" \
    -v clone1_s="$(wall 4)" -v clone2_s="$(wall 5)" \
    -v pull_s="$(wall 6)" -v reset_s="$(wall 7)" 'BEGIN {
  split(pull_gets, pg, " "); split(new_v2, nv, " "); split(reset_gets, rg, " ")
  split(v1_only, vo, " "); split(clone1, c1, " "); split(clone2, c2, " ")
  printf "pull v1 -> v2: downloaded %.1f MB in %d chunks; v2 has %d chunks (%.1f MB) v1 lacks: " \
         "%.2fx (target at most 1.2x)\n", pg[2] / 1e6, pg[1], nv[1], nv[2] / 1e6,
         (nv[2] > 0 ? pg[2] / nv[2] : 0)
  printf "  wall %.2f s = %.2fx a fresh clone of v2 (%.2f s) (target at most 0.6x)\n",
         pull_s, pull_s / clone2_s, clone2_s
  printf "reset v2 -> v1: downloaded %.1f MB in %d chunks; v1 has %d chunks (%.1f MB) v2 lacks: " \
         "%.2fx (target at most 1.2x)\n", rg[2] / 1e6, rg[1], vo[1], vo[2] / 1e6,
         (vo[2] > 0 ? rg[2] / vo[2] : 0)
  printf "  wall %.2f s = %.2fx a fresh clone of v1 (%.2f s) (target at most 0.6x)\n",
         reset_s, reset_s / clone1_s, clone1_s
  printf "fresh clones: v1 %d chunk requests for %d distinct chunks, v2 %d for %d " \
         "(target: each distinct chunk at most once)\n", c1[1], c1[2], c2[1], c2[2]
}'
awk -v clean="$verify_clean_gets" -v change="$verify_change_gets" -v clean_s="$(wall 8)" \
    -v change_s="$(wall 9)" -v clone1_s="$(wall 4)" -v chunks1="$clone1_requests" 'BEGIN {
  split(clean, vc, " "); split(change, vg, " "); split(chunks1, c1, " ")
  printf "verify v1: %d chunk requests (%.1f MB) of the %d a clone fetches, wall %.2f s = %.2fx " \
         "a fresh clone of v1\n", vc[1], vc[2] / 1e6, c1[2], clean_s, clean_s / clone1_s
  printf "  after one byte changed: %d chunk requests (%.1f MB), wall %.2f s\n", vg[1],
         vg[2] / 1e6, change_s
}'
peak=0
for row in "${rows[@]:2}" "${push1_rows[@]}" "${clone1_rows[@]}"; do
  rss=$(echo "$row" | awk '{ print $NF }')
  peak=$(echo "$rss $peak" | awk '{ print ($1 > $2) ? $1 : $2 }')
done
echo "peak memory of qel with -p $parallel: $peak MiB (target under 100 MiB)"
echo "peak memory of qel-server: $server_peak MiB (target under 256 MiB)"
