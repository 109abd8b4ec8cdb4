#!/bin/bash
# Throughput of `veldra detect` against the pipe it replaces, over the bundled
# corpus repeated to LINES lines (default 1,000,000), with the bundled Sigma
# rules plus RULES generated ones (default 300) and the bundled brute-force
# correlation. Figures: wall-clock lines/s, CPU seconds and peak resident
# memory of
#   detect --jobs 1, detect on every core, and
#   the pipe of three commands that writes the same hits and fires:
#   normalize | tee >(sigma match --jsonl) | sigma correlate --jsonl
# (normalize at its default threads). Output goes to /dev/null. On a busy
# machine the wall-clock figures say little: compare CPU seconds.
#
#   bench/detect_bench.sh [VELDRA] [LINES]
#   RULES=1000 bench/detect_bench.sh      # a larger generated database
#   LINES=10000000 bench/detect_bench.sh  # memory stays flat: compare peaks
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
veldra=${1:-$here/build/veldra}
lines=${2:-${LINES:-1000000}}
rules=${RULES:-300}
rulebase=$here/examples/linux-syslog.rb
[ -x "$veldra" ] || { echo "detect_bench: no veldra at $veldra (build first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "detect_bench: /usr/bin/time is needed for peak memory" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# Generated rules on the fields the corpus lines carry, most of them never
# firing (as in a real database), some firing often.
awk -v n="$rules" 'BEGIN {
  split("sshd su cron ftpd kernel", svc, " ")
  split("root admin test oracle guest nagios ftp www postgres user", who, " ")
  for (i = 0; i < n; i++) {
    printf "---\ntitle: Generated rule %d\nname: gen_%d\ntaxonomy: ecs\nlogsource:\n  product: linux\n  service: %s\n", i, i, svc[i % 5 + 1]
    printf "detection:\n  sel:\n"
    k = i % 6
    if (k == 0) printf "    user.name|contains: %s%d\n", who[i % 10 + 1], i
    else if (k == 1) printf "    user.name|startswith: %s\n    source.ip|cidr: 10.%d.0.0/16\n", who[i % 10 + 1], i % 256
    else if (k == 2) printf "    source.port|gt: %d\n    event.outcome: failure\n", 60000 + i
    else if (k == 3) printf "    source.domain|endswith: .example%d.org\n", i
    else if (k == 4) printf "    event.reason|contains:\n      - Bye%d\n      - timeout %d\n", i, i
    else printf "    process.name: sshd\n    user.name: %s\n", who[i % 10 + 1]
    printf "  condition: sel\nlevel: low\n"
  }
}' > "$tmp/generated.yml"
for f in "$here"/examples/sigma/sshd.yml "$here"/examples/sigma/sigmahq/*.yml "$tmp/generated.yml"; do
  echo ---; cat "$f"
done > "$tmp/rules.yml"
"$veldra" sigma compile "$tmp/rules.yml" -o "$tmp/rules.sigmac" --pipeline ecs_windows --allow-unmapped > /dev/null
sigmac=$tmp/rules.sigmac
corr=$tmp/rules.sigmac.corr.json

for f in "$here"/examples/corpus/OpenSSH_2k.log "$here"/examples/corpus/Linux_2k.log; do
  cat "$f"; [ -n "$(tail -c1 "$f")" ] && echo
done > "$tmp/unit"
unit_lines=$(wc -l < "$tmp/unit")
copies=$(( (lines + unit_lines - 1) / unit_lines ))
i=0; while [ $i -lt $copies ]; do cat "$tmp/unit"; i=$((i + 1)); done | head -n "$lines" > "$tmp/in.log"
input=$tmp/in.log

n_rules=$(grep -c '^title:' "$tmp/rules.yml")
echo "veldra detect: $lines lines, $n_rules Sigma rules + 1 correlation, rulebase $(basename "$rulebase")"
echo "(the machine may be shared: multi-thread figures measured under load are pessimistic)"

report() { # label, file written by /usr/bin/time
  read -r wall user sys rss < "$2"
  awk -v l="$1" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v n="$lines" 'BEGIN {
    if (w <= 0) w = 0.01
    c = u + s; if (c <= 0) c = 0.01
    printf "  %-28s %10.0f lines/s   %6.2f s wall %6.2f s CPU (%8.0f lines/CPU-s)   peak %6.1f MB\n", l, n / w, w, u + s, n / c, r / 1024 }'
}

for jobs in 1 $(nproc); do
  /usr/bin/time -f '%e %U %S %M' -o "$tmp/t" "$veldra" detect -r "$rulebase" --sigmac "$sigmac" \
    --corr "$corr" --source-id linux-sshd -s "$input" -o /dev/null --jobs "$jobs"
  report "detect --jobs $jobs" "$tmp/t"
  [ "$(nproc)" = 1 ] && break
done

# The pipe: the wall time is the whole pipeline's. Its CPU time is the sum of
# its three commands, each timed alone over the events written to a file (a
# shell's children in a process substitution are not counted in its own
# times); its peak memory is the largest of the three.
/usr/bin/time -f '%e %U %S %M' -o "$tmp/t" bash -c '
  "$1" normalize -r "$2" --source-id linux-sshd -s "$3" \
    | tee >("$1" sigma match --sigmac "$4" --events - --jsonl > /dev/null) \
    | "$1" sigma correlate --sigmac "$4" --corr "$5" --events - --jsonl > /dev/null' \
  _ "$veldra" "$rulebase" "$input" "$sigmac" "$corr"
read -r pipe_wall _ < "$tmp/t"
/usr/bin/time -f '%e %U %S %M' -o "$tmp/t1" "$veldra" normalize -r "$rulebase" --source-id linux-sshd \
  -s "$input" -o "$tmp/events.jsonl"
/usr/bin/time -f '%e %U %S %M' -o "$tmp/t2" "$veldra" sigma match --sigmac "$sigmac" \
  --events "$tmp/events.jsonl" --jsonl > /dev/null
/usr/bin/time -f '%e %U %S %M' -o "$tmp/t3" "$veldra" sigma correlate --sigmac "$sigmac" \
  --corr "$corr" --events "$tmp/events.jsonl" --jsonl > /dev/null
cat "$tmp/t1" "$tmp/t2" "$tmp/t3" | awk -v w="$pipe_wall" '
  { u += $2; s += $3; if ($4 > r) r = $4 } END { print w, u, s, r }' > "$tmp/t"
report "normalize | match, correlate" "$tmp/t"
for k in 1 2 3; do
  read -r wall user sys rss < "$tmp/t$k"
  set -- normalize "sigma match" "sigma correlate"
  eval "name=\${$k}"
  awk -v l="$name" -v u="$user" -v s="$sys" -v n="$lines" 'BEGIN {
    printf "    %-26s %6.2f s CPU  (%.0f lines per CPU second)\n", l, u + s, n / (u + s > 0 ? u + s : 0.01) }'
done
echo "Under load compare CPU seconds: lines per CPU second of detect --jobs 1 is its one-core speed."
