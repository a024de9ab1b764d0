#!/usr/bin/env bash
# The cluster failover test: a fresh three-node cluster with two service hosts (scripts/cluster),
# links shortened on one app read on the other, a short link taken down through app1's operator
# listener answering 410 on app2 once app2's redirect cache has let it go (within its cache
# time), then, under a steady load of shortens and reads
# on both apps: the writer node is killed, brought back, then cut off the network with nftables
# and let back. The load generator (load.py) judges every answer: each link shortened on one app
# is read at once on the other, and no link that got a short link may ever answer 404 (503 is
# allowed while a fault lasts); it also watches that no proxy puts a node in service before the
# node is synced. Afterwards every link that got a short link must resolve to exactly its long
# link on both apps, all three nodes must hold the same rows and counter, and both services must
# still be the processes that were started. Last, the load phase (throughput.py): a minute of
# redirects at full speed on both apps, in which every answer must be a 303 or a 503 with
# Retry-After and neither app may collapse.
# Run through scripts/test-cluster, as root. Exits non-zero on any failure; the cluster is taken
# down at the end whatever happens.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
C="$ROOT/scripts/cluster"
PY=/usr/bin/python3
LOAD="$ROOT/tests/cluster/load.py"
THROUGHPUT="$ROOT/tests/cluster/throughput.py"
# The state directory and the namespaces' prefix (SHORTENER_CLUSTER_PREFIX, see scripts/cluster).
CL=$("$C" dir)
export SHORTENER_CLUSTER_DIR="$CL"
PREFIX=${SHORTENER_CLUSTER_PREFIX:-shc}
DBS=(db1 db2 db3)
STEADY_S=6  # load between events, so each event starts from a serving cluster

# A signal (the time bound of scripts/test-cluster, say) still runs the EXIT trap.
trap 'exit 143' TERM INT
trap '"$C" down >/dev/null 2>&1 || true' EXIT
"$C" down >/dev/null 2>&1 || true
"$C" up

work="$CL/test"
mkdir -p "$work"
state="$work/links.json"
stop="$work/stop"
events="$work/events"
: >"$events"

event() {
  echo "$(date +%s.%N) $*" >>"$events"
  echo "[$(date +%T)] $*"
}

pids_before="$(cat "$CL/app1/shortener.pid") $(cat "$CL/app2/shortener.pid")"

echo "== links shortened on one app resolve on the other"
"$C" client "$PY" "$LOAD" cross "$state"

echo "== a takedown through app1 reaches app2 within app2's cache time"
declare -A APP_ADDR=([app1]=10.251.0.21 [app2]=10.251.0.22)
# get APP PATH: the status of a GET through APP, from the switch namespace ("000": no answer).
get() {
  "$C" client curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
    "http://${APP_ADDR[$1]}:5252$2" || true
}
takedown_check() {
  local cache_s link short token app i start waited
  cache_s=$(sed -n 's/^SHORTENER_CACHE_SECONDS=//p' "$CL/app2/shortener.env")
  [[ "$cache_s" =~ ^[0-9]+$ ]] || { echo "FAIL: no cache time in app2/shortener.env"; return 1; }
  link="https://cluster.test/takedown/$(date +%s%N)"
  short=$("$C" client curl -sS --fail --max-time 10 --data-binary "$link" \
    "http://${APP_ADDR[app1]}:5252/api/shorten") || { echo "FAIL: shorten on app1"; return 1; }
  token=${short#app1:5252/}
  # Followed twice on each app: the second answer comes from its redirect cache.
  for app in app1 app2; do
    for i in 1 2; do
      [ "$(get "$app" "/$token")" = 303 ] || { echo "FAIL: /$token on $app is not 303"; return 1; }
    done
  done
  "$C" host app1 "$ROOT/scripts/links" disable "$token" "cluster test" ||
    { echo "FAIL: the takedown through app1's operator listener"; return 1; }
  start=$(date +%s%N)
  # The instance that took it down drops it from its cache at once.
  [ "$(get app1 "/$token")" = 410 ] || { echo "FAIL: app1 does not answer 410 at once"; return 1; }
  # The other one within its cache time; what it answers until then is not checked. The bound
  # leaves room for a slow machine; the time taken is reported.
  until [ "$(get app2 "/$token")" = 410 ]; do
    if [ $(($(date +%s%N) - start)) -gt $(((cache_s + 10) * 1000000000)) ]; then
      echo "FAIL: app2 does not answer 410 $((cache_s + 10)) s after the takedown"
      return 1
    fi
    sleep 0.1
  done
  waited=$(($(date +%s%N) - start))
  printf 'app2 answers 410 after %d.%03d s (its cache time: %s s)\n' \
    $((waited / 1000000000)) $((waited / 1000000 % 1000)) "$cache_s"
  [ "$(get app2 "/api/unshorten/$token")" = 410 ] || { echo "FAIL: unshorten on app2"; return 1; }
  # Lifted, it redirects again on both at once: a gone answer is never cached.
  "$C" host app1 "$ROOT/scripts/links" enable "$token" ||
    { echo "FAIL: lifting the takedown"; return 1; }
  for app in app1 app2; do
    [ "$(get "$app" "/$token")" = 303 ] || { echo "FAIL: $app after the takedown was lifted"; return 1; }
  done
}
takedown_check

echo "== steady load on both apps through three faults"
"$C" client "$PY" "$LOAD" load "$state" "$stop" "$events" >"$work/load.out" 2>&1 &
load_pid=$!
# If a step below fails, the load is stopped so its report still comes out.
finish_load() {
  touch "$stop"
  local rc=0
  wait "$load_pid" || rc=$?
  cat "$work/load.out"
  return $rc
}
trap 'touch "$stop"; wait "$load_pid" 2>/dev/null; cat "$work/load.out" 2>/dev/null;
  "$C" down >/dev/null 2>&1 || true' EXIT

sleep "$STEADY_S"
event "SIGKILL db1 (the writer)"
"$C" kill-node db1
"$C" wait-size 2 db2 db3
event "db2 and db3 form the primary cluster; db2 is the writer"
sleep "$STEADY_S"
ist_before=$(grep -c 'IST received' "$CL/db1/mysqld.err" || true)
event "db1 restarted"
"$C" start-node db1
"$C" wait-size 3 "${DBS[@]}"
if [ "$(grep -c 'IST received' "$CL/db1/mysqld.err" || true)" -gt "$ist_before" ]
then how="incremental transfer (IST)"; else how="full transfer (SST)"; fi
event "db1 rejoined by $how; cluster size 3"
sleep "$STEADY_S"
event "db1 cut off with nftables (the writer again)"
"$C" cut db1
"$C" wait-size 2 db2 db3
event "db2 and db3 form the primary cluster without db1"
sleep "$STEADY_S"
event "db1 let back on the network"
"$C" heal db1
"$C" wait-size 3 "${DBS[@]}"
event "db1 rejoined; cluster size 3"
sleep "$STEADY_S"

trap '"$C" down >/dev/null 2>&1 || true' EXIT
status=0
finish_load || status=1

echo "== every link on both apps"
"$C" client "$PY" "$LOAD" verify "$state" || status=1

echo "== the nodes agree"
first=""
for db in "${DBS[@]}"; do
  # Rows, the trigger-kept counter, and a checksum of the rows, per node.
  line=$("$C" sql "$db" pravink --batch --skip-column-names -e \
    "SELECT COUNT(*), (SELECT total FROM TotalSaved), (SELECT variable_value FROM
       information_schema.global_status WHERE variable_name = 'wsrep_cluster_size')
     FROM redirects; CHECKSUM TABLE redirects" | tr '\t\n' '  ')
  read -r rows total size _ sum <<<"$line"
  echo "$db: $rows rows, TotalSaved $total, wsrep_cluster_size $size, checksum $sum"
  [ "$rows" = "$total" ] || { echo "FAIL: $db counts $total saved links for $rows rows"; status=1; }
  [ "$size" = 3 ] || { echo "FAIL: $db sees a cluster of $size"; status=1; }
  [ -z "$first" ] && first="$rows $sum"
  [ "$rows $sum" = "$first" ] || { echo "FAIL: $db holds other rows than db1"; status=1; }
done

echo "== a minute of redirects at full speed on both apps"
"$PY" "$THROUGHPUT" "$CL" "$PREFIX" || status=1

echo "== the services are the processes started at the beginning, and answer"
pids_after="$(cat "$CL/app1/shortener.pid") $(cat "$CL/app2/shortener.pid")"
[ "$pids_before" = "$pids_after" ] || { echo "FAIL: a service was restarted"; status=1; }
"$C" status || status=1

if [ $status -eq 0 ]; then echo "cluster test passed"; else echo "cluster test FAILED"; fi
exit $status
