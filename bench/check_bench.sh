#!/bin/sh
# What `check` and `extract` cost beside the two engines they run, on one
# corpus, whole processes: the walker alone (`normalize --engine legacy`),
# VaderAD alone (`normalize --engine vaderad`), `check --summary-only -f json`
# and `extract`, all on one job, and the ratios of check and extract to the
# two engines together; then `check` on 1 and 2 jobs, the speed-up and the
# ratio of their CPU times (1.00: two lanes do the work of one at no extra
# cost, and only the serial part keeps the speed-up below 2).
# Every figure is the median of RUNS runs (default 3). The ratios use CPU
# seconds (user + system; instructions with CALLGRIND=1), which a busy
# machine disturbs less than wall time; the speed-up of --jobs needs wall time and is pessimistic when other
# work shares the cores.
#
#   bench/check_bench.sh [VELDRA] [LINES]
#     LINES: the corpus repeated to that many lines (default 1,000,000);
#            0 runs the corpus once as it is
#   CORPUS=examples/corpus/Linux_2k.log RULES=examples/linux-syslog.rb RUNS=5 bench/check_bench.sh
#   CALLGRIND=1 bench/check_bench.sh build/veldra 0
#     instructions executed (valgrind's callgrind) instead of seconds, for a
#     busy machine or a corpus too small to time; no --jobs figures then
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
veldra=${1:-$here/build/veldra}
lines=${2:-1000000}
corpus=${CORPUS:-$here/examples/corpus/OpenSSH_2k.log}
rulebase=${RULES:-$here/examples/linux-syslog.rb}
runs=${RUNS:-3}
[ -x "$veldra" ] || { echo "check_bench: no veldra at $veldra (build first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "check_bench: /usr/bin/time is needed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
# The corpus with a line feed after every line, repeated to LINES lines.
{ cat "$corpus"; [ -n "$(tail -c1 "$corpus")" ] && echo; } > "$tmp/unit"
if [ "$lines" -gt 0 ]; then
  unit_lines=$(wc -l < "$tmp/unit")
  copies=$(( (lines + unit_lines - 1) / unit_lines ))
  i=0; while [ $i -lt $copies ]; do cat "$tmp/unit"; i=$((i + 1)); done | head -n "$lines" > "$tmp/in.log"
else
  cp "$tmp/unit" "$tmp/in.log"
fi
n=$(wc -l < "$tmp/in.log")

# median WALL CPU of RUNS runs of the command; with CALLGRIND=1, "- Ir" once
measure() {
  if [ "${CALLGRIND:-0}" = 1 ]; then
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" > /dev/null 2> "$tmp/cg" || true
    echo "- $(sed -n 's/.*refs: *//p' "$tmp/cg" | tr -d ,)"
    return
  fi
  : > "$tmp/runs"
  r=0
  while [ $r -lt "$runs" ]; do
    /usr/bin/time -f '%e %U %S' -o "$tmp/t" "$@" > /dev/null 2>&1 || true
    # check exits 1 or 4 on findings: time then writes a line before its figures
    tail -n 1 "$tmp/t" | awk '{ printf "%s %.2f\n", $1, $2 + $3 }' >> "$tmp/runs"
    r=$((r + 1))
  done
  w=$(cut -d' ' -f1 "$tmp/runs" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  c=$(cut -d' ' -f2 "$tmp/runs" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  echo "$w $c"
}
if [ "${CALLGRIND:-0}" = 1 ]; then
  row() { printf '  %-28s %14s instructions\n' "$1" "$3"; }
  runs=1
else
  row() { printf '  %-28s %8s s wall %8s s CPU\n' "$1" "$2" "$3"; }
fi

echo "check_bench: $n lines of $(basename "$corpus"), rulebase $(basename "$rulebase"), median of $runs runs"
set -- $(measure "$veldra" normalize -r "$rulebase" -s "$tmp/in.log" -o /dev/null --engine legacy --jobs 1)
wl_w=$1 wl_c=$2; row "walker alone" "$1" "$2"
set -- $(measure "$veldra" normalize -r "$rulebase" -s "$tmp/in.log" -o /dev/null --engine vaderad --jobs 1)
va_w=$1 va_c=$2; row "VaderAD alone" "$1" "$2"
set -- $(measure "$veldra" check -r "$rulebase" -s "$tmp/in.log" --summary-only -f json --jobs 1)
c1_w=$1 c1_c=$2; row "check --jobs 1" "$1" "$2"
set -- $(measure "$veldra" extract -r "$rulebase" -s "$tmp/in.log" -o /dev/null)
ex_w=$1 ex_c=$2; row "extract" "$1" "$2"
c2_w=0 c2_c=0
if [ "${CALLGRIND:-0}" != 1 ]; then
  set -- $(measure "$veldra" check -r "$rulebase" -s "$tmp/in.log" --summary-only -f json --jobs 2)
  c2_w=$1 c2_c=$2; row "check --jobs 2" "$1" "$2"
fi
awk -v wl="$wl_c" -v va="$va_c" -v c="$c1_c" -v e="$ex_c" -v w1="$c1_w" -v w2="$c2_w" -v c2="$c2_c" 'BEGIN {
  both = wl + va; if (both <= 0) both = 0.01
  printf "  check / (walker + VaderAD)    %.2f\n", c / both
  printf "  extract / (walker + VaderAD)  %.2f\n", e / both
  if (w2 > 0) printf "  check --jobs 2 speed-up       %.2fx (wall)\n", w1 / w2
  if (c2 > 0 && c > 0) printf "  check --jobs 2 / 1 CPU        %.2f (above 1: what the second lane costs beside its share)\n", c2 / c }'
