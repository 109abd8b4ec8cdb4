#!/bin/sh
# End-to-end throughput of `veldra sigma match` on one core: generated rule
# sets of 426 and 1,000 rules (ECS fields, shared logsources, contains /
# startswith / endswith / equality lists, filters, some regular expressions,
# CIDR and numeric tests; bench/sigma_cmd_gen.py) compiled with `sigma
# compile`, against EVENTS generated JSON Lines events (default 1,000,000).
# Hits are streamed (--jsonl) to /dev/null. Printed per rule set: events/s by
# wall clock and by CPU time (user + sys; the figure to trust on a shared
# machine), and peak resident memory.
#
#   bench/sigma_cmd_bench.sh [VELDRA] [EVENTS]
#   CPU=3 bench/sigma_cmd_bench.sh     # pin to another core (default 0)
#   CPU=0,1 JOBS=2 bench/sigma_cmd_bench.sh   # two cores, --jobs 2 (default 1)
#   REAL=set.sigmac bench/sigma_cmd_bench.sh  # also a compiled rule set of your
#                                             # own, against the same events
#   CALLGRIND=1 bench/sigma_cmd_bench.sh build/veldra 10000
#       # instructions executed instead (valgrind --tool=callgrind, one job):
#       # the figure to compare on a busy machine; use fewer events
#   SIGMAHQ=1 bench/sigma_cmd_bench.sh     # only the SigmaHQ repository as
#       published (tests/sigma/sigmahq-repo, every rule that compiles without
#       a pipeline) in one database, against EVENTS Windows events in their
#       nested form, Sysmon-shaped (bench/sigma_sysmon_gen.py)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
veldra=${1:-$here/build/veldra}
events=${2:-1000000}
cpu=${CPU:-0}
jobs=${JOBS:-1}
real=${REAL:-}
callgrind=${CALLGRIND:-}
sigmahq=${SIGMAHQ:-}
[ -x "$veldra" ] || { echo "sigma_cmd_bench: no veldra at $veldra (build first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "sigma_cmd_bench: /usr/bin/time is needed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
run() { # NAME SIGMAC EVENTS-FILE
  if [ -n "$callgrind" ]; then
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" "$veldra" sigma match --sigmac "$2" \
      --events "$3" --jsonl --jobs 1 >/dev/null 2>"$tmp/cg.log"
    ir=$(sed -n 's/.*Collected : *//p' "$tmp/cg.log")
    echo "sigma match, $1, $events events, 1 job: $ir instructions (callgrind)"
    return
  fi
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/time" taskset -c "$cpu" \
    "$veldra" sigma match --sigmac "$2" --events "$3" --jsonl --jobs "$jobs" >/dev/null
  read -r wall user sys rss < "$tmp/time"
  awk -v r="$1" -v n="$events" -v j="$jobs" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" 'BEGIN {
    cpu = u + s; if (w <= 0) w = 0.01; if (cpu <= 0) cpu = 0.01
    printf "sigma match, %s, %d events, %d jobs: %.0f events/s wall (%.2f s), %.0f events/s CPU (%.2f s), peak %.0f MB\n",
      r, n, j, n / w, w, n / cpu, cpu, m / 1024 }'
}
if [ -n "$sigmahq" ]; then
  python3 "$here/bench/sigma_sysmon_gen.py" --rules "$here/tests/sigma/sigmahq-repo" "$tmp/rules.yml"
  "$veldra" sigma compile "$tmp/rules.yml" -o "$tmp/rules.sigmac" >/dev/null
  python3 "$here/bench/sigma_sysmon_gen.py" "$events" "$tmp/events.jsonl" 42
  run "SigmaHQ repository, nested Sysmon events" "$tmp/rules.sigmac" "$tmp/events.jsonl"
  exit 0
fi
for rules in 426 1000; do
  python3 "$here/bench/sigma_cmd_gen.py" "$rules" "$events" "$tmp/rules.yml" "$tmp/events.jsonl" 42
  "$veldra" sigma compile "$tmp/rules.yml" -o "$tmp/rules.sigmac" >/dev/null
  run "$rules generated rules" "$tmp/rules.sigmac" "$tmp/events.jsonl"
done
[ -z "$real" ] || run "$(basename "$real")" "$real" "$tmp/events.jsonl"
