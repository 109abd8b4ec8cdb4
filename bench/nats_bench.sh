#!/bin/sh
# Lines per second of `veldra normalize` as workers of a JetStream stream on
# loopback, one and two workers, against the same work from a file, and what
# the acknowledgements cost per message.
#
#   bench/nats_bench.sh [BUILD_DIR] [LINES]     (defaults: build, 200000)
#
# Each worker runs one lane (-j 1), so two workers are two lanes. A run is
# timed from the start of the workers to the moment the output stream holds
# every result (or, for --from with a file output, the consumer has nothing
# left unacknowledged); the workers' start-up (loading the rulebase) is part
# of every figure, the file run's included. Rows:
#   file            -s FILE -o /dev/null
#   from, file out  --from ... -o /dev/null: fetch and acknowledge the input
#   from, to        --from ... --to ...: also publish and wait for the
#                   server's acknowledgement of every result
# The cost per message of the acknowledgements is the difference of the
# seconds per line of two rows.
set -eu
BUILD=${1:-build}
LINES=${2:-200000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VELDRA=$ROOT/$BUILD/veldra
RB=$ROOT/examples/linux-syslog.rb
CORPUS=$ROOT/examples/corpus/OpenSSH_2k.log
SERVER=$(command -v nats-server || echo /usr/sbin/nats-server)
[ -x "$SERVER" ] || { echo "nats-server is not installed (make deps)" >&2; exit 1; }
[ -x "$VELDRA" ] || { echo "build veldra first ($VELDRA)" >&2; exit 1; }

T=$(mktemp -d)
SRV=
cleanup() {
  [ -n "$SRV" ] && kill "$SRV" 2>/dev/null && wait "$SRV" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
g++ -O2 -std=c++20 -o "$T/feed" "$ROOT/bench/nats_feed.cpp" -lnats

now() { date +%s.%N; }
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
URL=nats://127.0.0.1:$PORT

fresh_server() {
  [ -n "$SRV" ] && kill "$SRV" && wait "$SRV" 2>/dev/null || true
  rm -rf "$T/store"
  "$SERVER" -js -a 127.0.0.1 -p "$PORT" -sd "$T/store" >"$T/server.log" 2>&1 &
  SRV=$!
  until "$T/feed" "$URL" setup 2>/dev/null; do sleep 0.1; done
  "$T/feed" "$URL" publish "$CORPUS" "$LINES"
}

# The same lines as a file.
awk -v n="$LINES" 'NF { a[k++] = $0 } END { for (i = 0; i < n; ++i) print a[i % k] }' "$CORPUS" >"$T/lines.log"

row() { # NAME SECONDS
  awk -v name="$1" -v s="$2" -v n="$LINES" \
    'BEGIN { printf "%-28s %8.3f s %10.0f lines/s %8.2f us/line\n", name, s, n / s, s * 1e6 / n }'
}

workers() { # N ARGS...: N workers, timed until done (wait-out or wait-acked in $WAIT)
  n=$1
  shift
  t0=$(now)
  pids=
  i=0
  while [ "$i" -lt "$n" ]; do
    "$VELDRA" normalize -r "$RB" -j 1 --from "$URL/IN/workers" "$@" 2>>"$T/worker.log" &
    pids="$pids $!"
    i=$((i + 1))
  done
  "$T/feed" "$URL" $WAIT >/dev/null
  t1=$(now)
  kill -TERM $pids
  wait $pids
  echo "$t1 - $t0" | bc -l
}

echo "veldra normalize, $LINES lines of OpenSSH_2k.log, one lane per worker, loopback"
t0=$(now)
"$VELDRA" normalize -r "$RB" -j 1 -s "$T/lines.log" -o /dev/null
t1=$(now)
row "file" "$(echo "$t1 - $t0" | bc -l)"

for n in 1 2; do
  fresh_server
  WAIT=wait-acked
  row "from, file out, $n worker(s)" "$(workers "$n" -o /dev/null)"
  fresh_server
  WAIT="wait-out $LINES"
  row "from, to, $n worker(s)" "$(workers "$n" --to "$URL/out")"
done
