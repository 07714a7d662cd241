#!/bin/bash
# kovrel's benchmarks, side by side with the tools its users would otherwise
# pick, in one run, printed as one table:
#   relay   kovrel -f -o FILE gen N S, and kovrel -P PIDFILE gen N S > FILE
#           (standard output), against cat >> FILE (the reference), svlogd,
#           s6-log and multilog on the same input; lines/s, MB/s, CPU per
#           million lines, output checked byte for byte
#   syslog  kovrel -f -S gen N S against a C loop calling syslog(3) per line,
#           into a stand-in for /dev/log in a private mount namespace
#   memory  the idle supervisor over sleep (VmRSS, Pss, private memory, CPU
#           ticks in 5 idle seconds) beside runsv, s6-supervise, supervise
#   start   time from invocation until the command has run, in-place mode,
#           beside setsid -f
#
# Usage (as root, from anywhere):  bench/run.sh
# A few minutes on this 2-core machine; more under load.
# It builds kovrel and the helpers in build-bench/ (-DKOVREL_BENCH=ON), installs
# runit, s6 and daemontools from Debian when missing (no service is started),
# and writes the table to standard output and to build-bench/bench-results.txt.
#
# Environment:
#   BENCH_SCALE=1       multiplies every line count (0.2 for a quick look)
#   BENCH_RUNS=3        runs per figure (the median is shown)
#   BENCH_START_RUNS=200  starts timed per way
#   BENCH_BUILD=DIR     build directory (default: build-bench in the checkout)
#   BENCH_TMP=DIR       where files are written (default /dev/shm, a tmpfs)
#   BENCH_INSTALL=0     never install the peers; missing ones are left out
#   BENCH_ONLY="relay syslog memory start"   the parts to run
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
self="$here/run.sh"

# ---------------------------------------------------------------- footprint
# Runs under reap_wait -k (see below), so whatever is left is ended by it.
if [ "${1:-}" = --memory-phase ]; then
  dir=$2
  out=$dir/results
  spids=()
  names=()

  # The supervisor's pid once it has a sleep child running, or "" on time-out.
  wait_child_sleep() {
    local pid=$1 i c
    for i in $(seq 200); do
      for c in $(ps -o pid= --ppid "$pid"); do
        [ "$(cat /proc/"$c"/comm 2>/dev/null)" = sleep ] && return 0
      done
      sleep 0.05
    done
    return 1
  }
  start_kovrel() { # name binary
    "$2" -f -r -P "$dir/$1.pid" sleep 3600
    local pid
    pid=$(cat "$dir/$1.pid")
    names+=("$1"); spids+=("$pid")
  }
  start_peer() { # name command...
    local name=$1; shift
    mkdir -p "$dir/$name"
    printf '#!/bin/sh\nexec sleep 3600\n' > "$dir/$name/run"
    chmod +x "$dir/$name/run"
    "$@" "$dir/$name" < /dev/null > /dev/null 2>&1 &
    names+=("$name"); spids+=("$!")
  }
  start_kovrel kovrel "$KOVREL"
  start_kovrel kovrel-static-rt "$KOVREL_STATIC"
  command -v runsv > /dev/null && start_peer runsv runsv
  command -v s6-supervise > /dev/null && start_peer s6-supervise s6-supervise
  command -v supervise > /dev/null && start_peer supervise supervise
  for i in "${!spids[@]}"; do
    wait_child_sleep "${spids[$i]}" || echo "memory: ${names[$i]} started no sleep" >&2
  done
  sleep 1 # let every supervisor settle into its idle wait
  ticks() { awk '{ sub(/^.*\) /, ""); split($0, f, " "); print f[12] + f[13] }' /proc/"$1"/stat; }
  runns() { awk '{ print $1 }' /proc/"$1"/schedstat; }
  declare -A t0 r0
  for pid in "${spids[@]}"; do t0[$pid]=$(ticks "$pid"); r0[$pid]=$(runns "$pid"); done
  sleep 5 # the idle period measured
  for i in "${!spids[@]}"; do
    pid=${spids[$i]}
    t1=$(ticks "$pid"); r1=$(runns "$pid")
    rss=$(awk '/^VmRSS:/ { print $2 }' /proc/"$pid"/status)
    read -r pss uss < <(awk '/^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
                             END { print p, u }' /proc/"$pid"/smaps_rollup)
    echo "mem ${names[$i]} $rss $pss $uss $((t1 - t0[$pid])) $((r1 - r0[$pid]))" >> "$out"
  done
  # Stop each supervisor and its sleep, by pid.
  for pid in "${spids[@]}"; do
    for c in $(ps -o pid= --ppid "$pid"); do kill "$c" 2>/dev/null || true; done
    kill "$pid" 2>/dev/null || true
  done
  exit 0
fi

# ---------------------------------------------------------------- set-up
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root (syslog namespace, peers)" >&2; exit 1; }
scale=${BENCH_SCALE:-1}
runs=${BENCH_RUNS:-3}
start_runs=${BENCH_START_RUNS:-200}
build=${BENCH_BUILD:-$repo/build-bench}
only=${BENCH_ONLY:-relay syslog memory start}
wants() { case " $only " in *" $1 "*) return 0 ;; esac; return 1; }

echo "building in $build ..." >&2
mkdir -p "$build"
cmake -S "$repo" -B "$build" -DKOVREL_BENCH=ON -DKOVREL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/bench-cmake.log" 2>&1 ||
  { cat "$build/bench-cmake.log" >&2; exit 1; }
cmake --build "$build" -j2 > "$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log" >&2; exit 1; }
export KOVREL=$build/kovrel KOVREL_STATIC=$build/bench/kovrel_static_rt
G=$build/bench/gen
RW=$build/bench/reap_wait
SINK=$build/bench/log_sink
ST=$build/bench/start_time
SL=$build/bench/syslog_loop

# Peers from Debian's archive, with policy-rc.d refusing every service start.
install_peers() {
  local missing=0 t
  for t in svlogd runsv s6-log s6-supervise multilog supervise; do
    command -v "$t" > /dev/null || missing=1
  done
  [ "$missing" = 1 ] && [ "${BENCH_INSTALL:-1}" != 0 ] || return 0
  echo "installing runit, s6, daemontools (no service is started) ..." >&2
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod +x "$policy"
    made_policy=1
  fi
  local before
  before=$(pgrep -x 'runsvdir|svscan|s6-svscan|runsv|supervise|s6-supervise' || true)
  export DEBIAN_FRONTEND=noninteractive
  { apt-get -o DPkg::Lock::Timeout=300 update -qq &&
    apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
      runit s6 daemontools; } > "$build/bench-apt.log" 2>&1 ||
    echo "run.sh: installing the peers failed (see $build/bench-apt.log); going on without them" >&2
  if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi
  # Should anything have been started all the same, stop it by its pid.
  local p
  for p in $(pgrep -x 'runsvdir|svscan|s6-svscan|runsv|supervise|s6-supervise' || true); do
    case " $(echo $before) " in *" $p "*) ;; *) echo "run.sh: stopping $p started by the install" >&2
      kill "$p" ;; esac
  done
}
install_peers

W=$(mktemp -d "${BENCH_TMP:-/dev/shm}/kovrel-bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
RES=$W/results
: > "$RES"
lines_for() { awk -v n="$1" -v s="$scale" 'BEGIN { v = int(n * s); print (v < 1 ? 1 : v) }'; }

# "ELAPSED CPU" from a reap_wait report; CPU adds the reaped processes' own
# time, all of them (all) or all but the feeding generator, stage 0 (peer).
figures() {
  awk -v mode="$2" '
    $1 == "proc" { t = $8; if (t < 0) t = $6 + $7; if (mode == "all" || $2 != "0") cpu += t }
    $1 == "elapsed" { e = $2 }
    END { printf "%s %.6f\n", e, cpu }' "$1"
}

# What a log directory stores: the rotated files in order, then current.
dir_content() {
  (cd "$1" && cat $(ls | grep '^@' | sort) current)
}

# ---------------------------------------------------------------- relay
# cat is the reference: a relay that must look at every byte can go no faster.
relay_tools="cat kovrel-o kovrel-stdout"
for t in svlogd s6-log multilog; do command -v "$t" > /dev/null && relay_tools="$relay_tools $t"; done

relay_one() { # tool size lines run
  local tool=$1 size=$2 n=$3 r=$4 o=$W/relay
  rm -rf "$o"; mkdir "$o"
  local rep=$o/report mode=peer ok=ok
  case $tool in
    kovrel-o) mode=all; "$RW" -r "$rep" "$KOVREL" -f -o "$o/file" "$G" "$n" "$size" ;;
    # Supervised (a pidfile), no -o, -S or -f: the output goes to the
    # supervisor's standard output, the file.
    kovrel-stdout) mode=all; "$RW" -r "$rep" -a "$o/file" "$KOVREL" -P "$o/pid" "$G" "$n" "$size" ;;
    cat) "$RW" -r "$rep" -a "$o/file" "$G" "$n" "$size" '|' cat ;;
    svlogd) mkdir "$o/log"; printf 's0\nn0\n' > "$o/log/config"
      "$RW" -r "$rep" "$G" "$n" "$size" '|' svlogd "$o/log" ;;
    s6-log) "$RW" -r "$rep" "$G" "$n" "$size" '|' s6-log -l 0 n1000 s268435455 "$o/log" ;;
    multilog) "$RW" -r "$rep" "$G" "$n" "$size" '|' multilog s16777215 n1000 "$o/log" ;;
  esac || ok=FAIL
  if [ -d "$o/log" ]; then
    dir_content "$o/log" | "$G" -c "$n" "$size" 2> "$o/check" || ok=DIFF
  else
    "$G" -c "$n" "$size" < "$o/file" 2> "$o/check" || ok=DIFF
  fi
  [ "$ok" = FAIL ] && echo "relay $tool $size: exit status not 0" >&2
  [ "$ok" = ok ] || echo "relay $tool $size: $(cat "$o/check")" >&2
  echo "relay $tool $size $n $r $(figures "$rep" $mode) $ok" >> "$RES"
}

relay_sizes="20 100 1000 10000"
# About a quarter of a second for cat at every size: shorter runs measure the
# start of the tools more than their relay.
declare -A relay_lines=([20]=$(lines_for 4000000) [100]=$(lines_for 2000000)
  [1000]=$(lines_for 400000) [10000]=$(lines_for 40000))
if wants relay; then
  echo "relay: $relay_tools; $runs runs ..." >&2
  for r in $(seq "$runs"); do
    for s in $relay_sizes; do
      for t in $relay_tools; do relay_one "$t" "$s" "${relay_lines[$s]}" "$r"; done
    done
  done
  rm -rf "$W/relay"
fi

# ---------------------------------------------------------------- syslog
syslog_one() { # tool size lines run
  local tool=$1 size=$2 n=$3 r=$4 o=$W/syslog
  rm -rf "$o"; mkdir "$o"
  local mode=all ok=ok records
  # Relative paths: inside log_sink's namespace /dev (and so /dev/shm) is covered.
  (cd "$o" && case $tool in
    kovrel) "$SINK" -o bodies -r sink "$RW" -r report "$KOVREL" -f -S "$G" "$n" "$size" ;;
    syslog3) "$SINK" -o bodies -r sink "$RW" -r report "$G" "$n" "$size" '|' "$SL" ;;
  esac) || ok=FAIL
  [ "$tool" = kovrel ] || mode=peer
  records=$(awk '$1 == "records" { print $2 }' "$o/sink")
  "$G" -c "$n" "$size" < "$o/bodies" 2> "$o/check" || ok=DIFF
  [ "$records" = "$n" ] || ok=DIFF
  [ "$ok" = ok ] || echo "syslog $tool $size: $records records; $(cat "$o/check")" >&2
  echo "syslog $tool $size $n $r $(figures "$o/report" $mode) $ok" >> "$RES"
}

syslog_sizes="20 100 1000"
declare -A syslog_lines=([20]=$(lines_for 100000) [100]=$(lines_for 100000) [1000]=$(lines_for 50000))
if wants syslog; then
  echo "syslog: $runs runs ..." >&2
  for r in $(seq "$runs"); do
    for s in $syslog_sizes; do
      for t in kovrel syslog3; do syslog_one "$t" "$s" "${syslog_lines[$s]}" "$r"; done
    done
  done
  rm -rf "$W/syslog"
fi

# ---------------------------------------------------------------- memory
if wants memory; then
  echo "memory: 5 idle seconds ..." >&2
  mkdir "$W/memory"
  "$RW" -k -t 90 -r "$W/memory/reap" bash "$self" --memory-phase "$W/memory" ||
    echo "run.sh: the memory phase failed" >&2
  cat "$W/memory/results" >> "$RES" 2> /dev/null || true
fi

# ---------------------------------------------------------------- start
if wants start; then
  echo "start: $start_runs starts per way ..." >&2
  f=$W/start.fifo
  "$ST" -n "$start_runs" -f "$f" \
    direct "$G" -o "$f" 1 2 ';' \
    setsid-f setsid -f "$G" -o "$f" 1 2 ';' \
    kovrel "$KOVREL" "$G" -o "$f" 1 2 ';' \
    kovrel-f "$KOVREL" -f "$G" -o "$f" 1 2 ';' \
    kovrel-static-rt "$KOVREL_STATIC" "$G" -o "$f" 1 2 >> "$RES"
fi

# ---------------------------------------------------------------- table
rev=$(git -C "$repo" rev-parse --short HEAD 2> /dev/null || echo unknown)
git -C "$repo" diff --quiet HEAD -- cli supervisor relay platform 2> /dev/null || rev="$rev+changes"
{
  echo "kovrel $rev, $(uname -r), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" \
    "at the end; median of $runs runs"
  awk -f "$here/table.awk" "$RES"
} | tee "$build/bench-results.txt"
