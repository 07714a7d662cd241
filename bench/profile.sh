#!/bin/bash
# Where kovrel's time and memory go, to read beside bench/run.sh's table:
#   1. system calls per line of the relay to a file and to syslog (strace -c)
#   2. the supervisor's CPU by symbol, kernel included (perf, cpu-clock)
#   3. the supervisor's user-space instructions by function (callgrind)
#   4. the idle supervisor's memory by mapping, and the libraries it loads
#
# Usage (as root, after bench/run.sh has built build-bench/):  bench/profile.sh
# Needs perf, strace and valgrind (installed from Debian when missing).
# Environment: BENCH_BUILD=DIR (default build-bench in the checkout),
# BENCH_TMP=DIR (default /dev/shm), PROFILE_SIZE=20 (bytes per line).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${BENCH_BUILD:-$repo/build-bench}
size=${PROFILE_SIZE:-20}
K=$build/kovrel
KS=$build/bench/kovrel_static_rt
G=$build/bench/gen
RW=$build/bench/reap_wait
SINK=$build/bench/log_sink
[ -x "$K" ] && [ -x "$G" ] || { echo "profile.sh: build first with bench/run.sh" >&2; exit 1; }

need=""
command -v perf > /dev/null || need="$need linux-perf"
command -v strace > /dev/null || need="$need strace"
command -v valgrind > /dev/null || need="$need valgrind"
if [ -n "$need" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends $need > /dev/null
fi

W=$(mktemp -d "${BENCH_TMP:-/dev/shm}/kovrel-profile.XXXXXX")
trap 'rm -rf "$W"' EXIT

# Calls per line: the supervisor's system calls divided by the line count.
per_line() { # strace-output lines label
  awk -v n="$2" -v label="$3" '
    $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $4 >= n / 1000 {
      printf "  %-10s %-12s %9d calls  %7.4f per line\n", label, $NF, $4, $4 / n }' "$1"
}

echo "== 1. system calls per line (S=$size, 20000 lines; strace -f -c: kovrel's processes and gen,"
echo "   whose few large writes are among the writes; the loop is counted alone)"
n=20000
rm -f "$W/out"
"$RW" -r "$W/rep" strace -f -c -o "$W/strace.file" -- "$K" -f -o "$W/out" "$G" "$n" "$size"
per_line "$W/strace.file" "$n" "kovrel -o"
(cd "$W" && "$SINK" -o bodies -r sink "$RW" -r rep strace -f -c -o strace.syslog -- \
  "$K" -f -S "$G" "$n" "$size")
per_line "$W/strace.syslog" "$n" "kovrel -S"
(cd "$W" && "$SINK" -o bodies -r sink "$RW" -r rep "$G" "$n" "$size" '|' \
  strace -c -o strace.loop "$build/bench/syslog_loop")
per_line "$W/strace.loop" "$n" "loop"

echo
echo "== 2. supervisor CPU by symbol, relay to a file (perf record -e cpu-clock, 300000 lines)"
rm -f "$W/out"
perf record -q -e cpu-clock -F 2000 -g -o "$W/perf.data" -- \
  "$RW" -r "$W/rep" "$K" -f -o "$W/out" "$G" 300000 "$size" 2> /dev/null
perf report -i "$W/perf.data" --comm kovrel --no-children -g none --percentage relative \
  --sort dso,sym --stdio 2> /dev/null | grep '%' | head -25
echo "  kernel share of the supervisor's samples:"
perf report -i "$W/perf.data" --comm kovrel --no-children -g none --percentage relative \
  --sort sym --stdio 2> /dev/null |
  awk '/%/ { v = $1; sub(/%/, "", v); if ($2 == "[k]") k += v; else u += v }
       END { printf "  kernel %.1f%%, user %.1f%%\n", k, u }'
echo
echo "== 2b. the same for -S (records to a stand-in /dev/log, 100000 lines)"
(cd "$W" && perf record -q -e cpu-clock -F 2000 -g -o perf2.data -- \
  "$SINK" -o bodies -r sink "$RW" -r rep "$K" -f -S "$G" 100000 "$size" 2> /dev/null)
perf report -i "$W/perf2.data" --comm kovrel --no-children -g none --percentage relative \
  --sort dso,sym --stdio 2> /dev/null | grep '%' | head -25

echo
echo "== 3. supervisor user-space instructions by function (callgrind, $n lines)"
rm -f "$W/out"
valgrind -q --tool=callgrind --trace-children=yes --trace-children-skip='*/gen' \
  --callgrind-out-file="$W/cg.%p" "$RW" -r "$W/rep" "$K" -f -o "$W/out" "$G" "$n" "$size" 2> /dev/null
biggest=$(grep -H '^summary:' "$W"/cg.* | sort -t' ' -k2 -n | tail -1 | cut -d: -f1)
callgrind_annotate --threshold=99 "$biggest" 2> /dev/null | sed -n '/PROGRAM TOTALS/,$p' | head -12 |
  awk -v n="$n" '{ print } /PROGRAM TOTALS/ { v = $1; gsub(/,/, "", v); printf "  = %.0f instructions per line\n", v / n }'

echo
echo "== 4. the idle supervisor: libraries, and memory by mapping"
for bin in "$K" "$KS"; do
  echo "-- $bin"
  ldd "$bin" | sed 's/^/  /'
  "$bin" -f -r -P "$W/idle.pid" sleep 600
  pid=$(cat "$W/idle.pid")
  for i in $(seq 100); do [ -n "$(ps -o pid= --ppid "$pid")" ] && break; sleep 0.05; done
  sleep 0.5
  awk '/^[0-9a-f]+-/ { name = $6; if (name == "") name = "[anon]" }
       /^Rss:/ { rss[name] += $2 } /^Pss:/ { pss[name] += $2 }
       /^Private_(Clean|Dirty):/ { prv[name] += $2 }
       END { for (m in rss) if (rss[m] > 0)
               printf "  %-58s Rss %5d  Pss %4d  private %4d kB\n", m, rss[m], pss[m], prv[m] }' \
    /proc/"$pid"/smaps | sort -k7 -n -r
  grep -E '^(Rss|Pss|Private_Clean|Private_Dirty):' /proc/"$pid"/smaps_rollup | sed 's/^/  /' | tr '\n' ' '
  echo
  child=$(ps -o pid= --ppid "$pid" | head -1)
  kill "$pid"
  for i in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
  [ -n "$child" ] && kill "$child" 2> /dev/null || true
done
