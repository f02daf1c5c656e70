#!/usr/bin/env bash
# qel-server at scale next to the embedded default, in one run on loopback: push and clone of a
# generated tree through one server on SQLite and local objects, then through two instances on
# PostgreSQL and a Ceph gateway behind nginx; and a metadata query (the latest version) under
# wrk with 64 connections against both. Starts every component itself (a throw-away PostgreSQL
# cluster, a one-node Ceph cluster, nginx) and stops them at the end. Builds nothing.
#
#   bench/server/scale.sh <build-dir> [tree-bytes]
#
# <build-dir> must hold qel, qel-server and qel_e2e_datagen (a Release build for meaningful
# figures). tree-bytes defaults to 256 MiB. Needs postgresql, ceph-mon, ceph-osd, radosgw,
# ceph-common, nginx-light, wrk and GNU time; run as root (PostgreSQL then runs as postgres).
set -euo pipefail

die() {
  echo "scale.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 ]] || die "usage: bench/server/scale.sh <build-dir> [tree-bytes]"
build=$(cd "$1" && pwd)
tree_bytes=${2:-268435456}
qel=$build/src/qel/qel
server=$build/src/server/qel-server
datagen=$build/bench/qel_e2e_datagen
for program in "$qel" "$server" "$datagen" /usr/bin/time /usr/sbin/nginx /usr/bin/wrk \
  /usr/bin/ceph-mon /usr/bin/ceph-osd /usr/bin/radosgw; do
  [[ -x $program ]] || die "$program is missing"
done
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
[[ -x $pg_bin/initdb ]] || die "PostgreSQL is not installed"
[[ $(id -u) -eq 0 ]] || die "run as root"

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-scale-XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  # In reverse order of start: the gateway before the OSD and the monitor, or it waits for them.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [[ -f $work/pg/data/postmaster.pid ]]; then
    su postgres -c "$pg_bin/pg_ctl -D $work/pg/data -m immediate stop" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() {
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.2
  done
  die "nothing answers on port $1"
}

echo "generating $tree_bytes bytes ..." >&2
"$datagen" gen "$work/tree" "$tree_bytes"
files=$(find "$work/tree" -type f | wc -l)

# PostgreSQL
pg_port=$(free_port)
mkdir -p "$work/pg" && chown postgres "$work/pg"
su postgres -c "$pg_bin/initdb -D $work/pg/data -U qel --auth=trust -E UTF8 --locale=C \
  --no-instructions" >"$work/pg.log" 2>&1
su postgres -c "$pg_bin/pg_ctl -D $work/pg/data -l $work/pg/log -w -o '-p $pg_port \
  -c listen_addresses=127.0.0.1 -c unix_socket_directories=$work/pg -c max_connections=200' \
  start" >>"$work/pg.log" 2>&1
psql -q -h 127.0.0.1 -p "$pg_port" -U qel -d postgres -c "CREATE DATABASE qel" >/dev/null

# Ceph: a monitor, one OSD with BlueStore on a sparse file, the gateway.
c=$work/ceph
mkdir -p "$c/run" "$c/mon" "$c/osd" "$c/rgw"
mon_port=$(free_port)
rgw_port=$(free_port)
fsid=$(cat /proc/sys/kernel/random/uuid)
cat >"$c/ceph.conf" <<EOF
[global]
fsid = $fsid
mon_host = v2:127.0.0.1:$mon_port
run_dir = $c/run
log_file = $c/\$name.log
admin_socket = $c/run/\$name.asok
mon_data = $c/mon
osd_data = $c/osd
keyring = $c/\$name.keyring
osd_objectstore = bluestore
bluestore_block_create = true
bluestore_block_size = 34359738368
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
mon_max_pg_per_osd = 1000
paxos_propose_interval = 0.05
mon_warn_on_pool_no_redundancy = false
mon_data_avail_warn = 1
mon_data_avail_crit = 0
auth_allow_insecure_global_id_reclaim = false
osd_memory_target = 1073741824
[client.rgw]
rgw_frontends = beast endpoint=127.0.0.1:$rgw_port
rgw_data = $c/rgw
EOF
(
  cd "$c"
  ceph-authtool --create-keyring mon.a.keyring --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool --create-keyring client.admin.keyring --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool mon.a.keyring --import-keyring client.admin.keyring >/dev/null
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" monmap >/dev/null
  ceph-mon --mkfs -i a --monmap monmap -c ceph.conf
) >>"$work/ceph.log" 2>&1
(cd "$c" && exec ceph-mon -i a -c ceph.conf -f) >>"$work/ceph.log" 2>&1 &
pids+=($!)
osd_uuid=$(cat /proc/sys/kernel/random/uuid)
(
  cd "$c"
  ceph -c ceph.conf osd new "$osd_uuid"
  ceph -c ceph.conf auth get-or-create osd.0 mon 'allow profile osd' osd 'allow *' \
    mgr 'allow profile osd' -o osd.0.keyring
  ceph-osd -i 0 --mkfs --osd-uuid "$osd_uuid" -c ceph.conf
  ceph -c ceph.conf auth get-or-create client.rgw mon 'allow rw' osd 'allow rwx' \
    -o client.rgw.keyring
) >>"$work/ceph.log" 2>&1
(cd "$c" && exec ceph-osd -i 0 -c ceph.conf -f) >>"$work/ceph.log" 2>&1 &
pids+=($!)
(cd "$c" && exec radosgw -c ceph.conf -n client.rgw -f) >>"$work/ceph.log" 2>&1 &
pids+=($!)
wait_http "$rgw_port"
radosgw-admin -c "$c/ceph.conf" -n client.admin user create --uid=qel --display-name=qel \
  --access-key=AKBENCH --secret-key=SKBENCH >/dev/null

start_server() { # <name> <args...>; sets port
  local name=$1
  shift
  mkfifo "$work/$name.port"
  "$server" --listen 127.0.0.1:0 "$@" >"$work/$name.port" 2>"$work/$name.log" &
  pids+=($!)
  read -r port <"$work/$name.port" || die "qel-server $name did not start: $(cat "$work/$name.log")"
}

# The embedded default.
start_server single --data "$work/single"
single_port=$port

# Two instances behind nginx.
lb_port=$(free_port)
cat >"$work/scale.yaml" <<EOF
database: postgresql://qel@127.0.0.1:$pg_port/qel
objects:
  s3_endpoint: http://127.0.0.1:$rgw_port
  bucket: qel
  access_key: AKBENCH
  secret_key: SKBENCH
services:
  meta_address: http://127.0.0.1:$lb_port
  index_address: http://127.0.0.1:$lb_port
  chunk_address: http://127.0.0.1:$lb_port
EOF
start_server a --config "$work/scale.yaml"
a_port=$port
start_server b --config "$work/scale.yaml"
b_port=$port
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
error_log stderr warn;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  access_log off;
  upstream qel {
    server 127.0.0.1:$a_port;
    server 127.0.0.1:$b_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$lb_port;
    client_max_body_size 0;
    location / {
      proxy_pass http://qel;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
    }
  }
}
EOF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
  2>"$work/nginx.log" &
pids+=($!)
sleep 0.5

# <label> <command...>: wall and CPU seconds of the command.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/cmd.log" 2>&1 ||
    die "$label failed: $(tail -5 "$work/cmd.log")"
  read -r wall user sys rss <"$work/time"
  printf '  %-8s %7.2f s wall, %6.2f s CPU, %4d MB peak\n' "$label" "$wall" \
    "$(echo "$user + $sys" | bc)" $((rss / 1024))
}

mb=$(echo "scale=0; $tree_bytes / 1048576" | bc)
echo "tree: $mb MiB in $files files, parallel 10"
for setup in single scale; do
  if [[ $setup == single ]]; then
    address=http://127.0.0.1:$single_port
    echo "one qel-server, SQLite and local objects:"
  else
    address=http://127.0.0.1:$lb_port
    echo "two qel-server instances, PostgreSQL and the Ceph gateway, behind nginx:"
  fi
  mkdir -p "$work/$setup/home"
  printf 'server: %s\n' "$address" >"$work/$setup/qel.yaml"
  export HOME=$work/$setup/home
  timed push "$qel" -c "$work/$setup/qel.yaml" push bench.scale.tree 1 "$work/tree" -b prod \
    --yes -p 10
  timed clone "$qel" -c "$work/$setup/qel.yaml" clone bench.scale.tree 1 -d "$work/$setup/clone" \
    -p 10 --quiet
  diff -rq "$work/tree" "$work/$setup/clone" --exclude=.qel >/dev/null ||
    die "the clone of $setup differs from the tree"
done

# Where the time goes: what the server spent on each kind of request (its access log).
echo "time in the server per request (mean):"
for log in single a b; do
  printf '  %-8s ' "$log"
  awk '$2 ~ /^\/chunk\// || $2 ~ /^\/index\// || $2 ~ /^\/meta\// {
      kind = $1 " " ($2 ~ /^\/chunk\// ? "chunk" : $2 ~ /^\/index\// ? "index" : $2)
      sub(/ms$/, "", $5); n[kind]++; t[kind] += $5 }
    END { for (k in n) if (k ~ /chunk|commit/) printf "%s %.2f ms (%d), ", k, t[k] / n[k], n[k] }' \
    "$work/$log.log"
  echo
done

query="/meta/get_repo_version?name=bench.scale.tree&branch=prod&system=linux.amd64&version="
echo "latest version, wrk -t2 -c64 -d10s:"
for target in "single:$single_port" "scale:$lb_port" "scale-a:$a_port"; do
  label=${target%%:*}
  port=${target#*:}
  printf '  %-8s ' "$label"
  wrk -t2 -c64 -d10s "http://127.0.0.1:$port$query" | awk '/Requests\/sec/ { printf "%s req/s", $2 }
    /Latency/ && !lat { printf "latency avg %s, ", $2; lat = 1 }'
  echo
done
