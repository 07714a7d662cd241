#!/bin/sh
# What a Debian user installs and reads, checked with the real tools:
#   package_test.sh CASE SOURCE_DIR BUILD_DIR KOVREL_BINARY
# Exit status 0 passed, 1 failed, 77 skipped (the reason on standard output).
# Every case works in its own temporary directory and ends, by id, every
# process it started; the package case removes what it installed.
set -u

case_name=$1
src=$2
build=$3
kovrel=$4

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kovrel-package.XXXXXX") || exit 1
pids=""
package_installed=0

cleanup() {
    for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null
    done
    if [ "$package_installed" = 1 ]; then
        dpkg --purge kovrel >/dev/null 2>&1
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}

have() {
    command -v "$1" >/dev/null 2>&1
}

# Runs the shell condition in $2 every 50 ms until it holds or $1 seconds
# have passed; false when time ran out.
wait_for() {
    tries=$(($1 * 20))
    while [ "$tries" -gt 0 ]; do
        eval "$2" && return 0
        sleep 0.05
        tries=$((tries - 1))
    done
    eval "$2"
}

alive() {
    [ -n "$1" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null
}

# Remembers the ids in the given pidfiles, so that cleanup can end them.
track() {
    for f in "$@"; do
        [ -s "$f" ] && pids="$pids $(cat "$f")"
    done
}

# The usage text kovrel prints, for comparison.
usage_text() {
    "$kovrel" >/dev/null 2>"$1"
    [ $? -eq 1 ] || fail "kovrel without a command did not exit with status 1"
}

# Completions the generated script offers for a command line whose last word
# is the one being completed; sorted, one a line.
complete_words() {
    bash --norc --noprofile -c '
        . "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        _kovrel
        ((${#COMPREPLY[@]})) && printf "%s\n" "${COMPREPLY[@]}"
        exit 0' completion "$build/kovrel.bash-completion" "$@" | sort -u
}

expect_completion() {
    expected=$1
    shift
    got=$(complete_words "$@")
    [ "$got" = "$expected" ] ||
        fail "completing '$*' gave [$(echo $got)], expected [$(echo $expected)]"
}

case_man_page_lints_clean() {
    have mandoc || skip "mandoc is not installed (scripts/deps.sh test installs it)"
    mandoc -T lint -W warning "$src/docs/kovrel.8" >"$tmp/lint" 2>&1
    rc=$?
    if [ $rc -ne 0 ] || [ -s "$tmp/lint" ]; then
        cat "$tmp/lint" >&2
        fail "mandoc -T lint -W warning: status $rc"
    fi
    # man(1) renders it through groff, which has its own warnings.
    if have man && have groff; then
        MANWIDTH=80 man --warnings -E UTF-8 -l "$src/docs/kovrel.8" >"$tmp/man.out" 2>"$tmp/man.err" ||
            fail "man -l failed: $(cat "$tmp/man.err")"
        [ -s "$tmp/man.err" ] && fail "man -l warns: $(cat "$tmp/man.err")"
        grep -q 'EXIT STATUS' "$tmp/man.out" || fail "man -l rendered no EXIT STATUS section"
    fi
    return 0
}

case_man_page_synopsis_is_the_usage_text() {
    have mandoc || skip "mandoc is not installed (scripts/deps.sh test installs it)"
    usage_text "$tmp/usage"
    usage=$(sed 's/^usage: //' "$tmp/usage" | tr -s ' \n' '  ' | sed 's/^ *//; s/ *$//')
    synopsis=$(mandoc -T ascii "$src/docs/kovrel.8" | sed 's/.\x08//g' |
        sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | sed '1d;$d' |
        tr -s ' \t\n' '   ' | sed 's/^ *//; s/ *$//')
    [ "$usage" = "$synopsis" ] ||
        fail "SYNOPSIS [$synopsis] differs from the usage text [$usage]"
}

case_install_honours_prefix_and_destdir() {
    DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
        fail "cmake --install with DESTDIR: $(cat "$tmp/install.log")"
    for f in usr/sbin/kovrel usr/share/man/man8/kovrel.8 \
        usr/share/bash-completion/completions/kovrel; do
        [ -f "$tmp/stage/$f" ] || fail "$f was not installed under DESTDIR"
    done
    [ -x "$tmp/stage/usr/sbin/kovrel" ] || fail "the installed kovrel is not executable"
    cmp -s "$tmp/stage/usr/share/man/man8/kovrel.8" "$src/docs/kovrel.8" ||
        fail "the installed manual page differs from docs/kovrel.8"
    cmp -s "$tmp/stage/usr/share/bash-completion/completions/kovrel" \
        "$build/kovrel.bash-completion" ||
        fail "the installed completion differs from the generated one"
    outside=$(find "$tmp/stage" -mindepth 1 -maxdepth 1 ! -name usr)
    [ -z "$outside" ] || fail "installed outside the prefix: $outside"

    cmake --install "$build" --prefix "$tmp/opt" >"$tmp/install2.log" 2>&1 ||
        fail "cmake --install --prefix: $(cat "$tmp/install2.log")"
    [ -x "$tmp/opt/sbin/kovrel" ] || fail "sbin/kovrel missing under the prefix"
    [ -f "$tmp/opt/share/man/man8/kovrel.8" ] || fail "man8/kovrel.8 missing under the prefix"
    "$tmp/opt/sbin/kovrel" >/dev/null 2>"$tmp/usage.installed"
    [ $? -eq 1 ] || fail "the installed kovrel without a command did not exit 1"
    usage_text "$tmp/usage"
    cmp -s "$tmp/usage" "$tmp/usage.installed" || fail "the installed kovrel prints another usage text"
}

case_deb_installs_runs_and_removes() {
    [ "$(id -u)" = 0 ] || skip "installing a package needs root"
    for tool in dpkg dpkg-deb dpkg-query cpack timeout; do
        have "$tool" || skip "$tool is not installed"
    done
    status=$(dpkg-query -W -f='${Status}' kovrel 2>/dev/null)
    case $status in
    *" installed" | *config-files*) skip "a kovrel package is already on this machine ($status)" ;;
    esac
    for f in /usr/sbin/kovrel /usr/share/man/man8/kovrel.8 \
        /usr/share/bash-completion/completions/kovrel; do
        [ -e "$f" ] && skip "$f exists already; not touching it"
    done

    # cpack first brings the build tree up to date; bounded here, so that a
    # slow build fails this case before anything is installed.
    timeout 40 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" \
        >"$tmp/cpack.log" 2>&1 || fail "cpack -G DEB: $(tail -20 "$tmp/cpack.log")"
    set -- "$tmp"/pkg/kovrel_*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single kovrel .deb: $*"
    deb=$1
    [ "$(dpkg-deb -f "$deb" Package)" = kovrel ] || fail "package name is not kovrel"
    [ "$(dpkg-deb -f "$deb" Section)" = admin ] || fail "package section is not admin"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "package architecture differs from dpkg's"
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "package does not depend on libc6"

    package_installed=1
    dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg-i.log")"
    for f in /usr/sbin/kovrel /usr/share/man/man8/kovrel.8 \
        /usr/share/bash-completion/completions/kovrel; do
        [ -f "$f" ] || fail "$f missing after dpkg -i"
    done

    /usr/sbin/kovrel >/dev/null 2>"$tmp/usage.installed"
    [ $? -eq 1 ] || fail "/usr/sbin/kovrel without a command did not exit 1"
    usage_text "$tmp/usage"
    cmp -s "$tmp/usage" "$tmp/usage.installed" || fail "/usr/sbin/kovrel prints another usage text"

    # The packaged binary supervises: output to the file, pidfile ready on return.
    (cd "$tmp" && /usr/sbin/kovrel -f -P s.pid -o out.log sh -c 'echo from the package') \
        >/dev/null 2>"$tmp/run.err" || fail "/usr/sbin/kovrel failed: $(cat "$tmp/run.err")"
    track "$tmp/s.pid"
    wait_for 10 "[ ! -e '$tmp/s.pid' ]" || fail "the packaged supervisor did not end"
    [ "$(cat "$tmp/out.log")" = "from the package" ] || fail "out.log holds [$(cat "$tmp/out.log")]"

    dpkg -r kovrel >"$tmp/dpkg-r.log" 2>&1 || fail "dpkg -r: $(cat "$tmp/dpkg-r.log")"
    for f in /usr/sbin/kovrel /usr/share/man/man8/kovrel.8 \
        /usr/share/bash-completion/completions/kovrel; do
        [ -e "$f" ] && fail "$f left behind by dpkg -r"
    done
    status=$(dpkg-query -W -f='${Status}' kovrel 2>/dev/null)
    case $status in
    "" | *not-installed) ;;
    *) fail "after dpkg -r the package is in state [$status]" ;;
    esac
    package_installed=0
}

case_completion_offers_the_syslog_keywords() {
    have bash || skip "bash is not installed"
    [ -f "$build/kovrel.bash-completion" ] || fail "the build made no kovrel.bash-completion"
    expect_completion "$(printf 'local%d\n' 0 1 2 3 4 5 6 7)" kovrel -l lo
    expect_completion "$(printf '%s\n' warn warning)" kovrel -s wa
    expect_completion "$(printf 'local%d\n' 0 1 2 3 4 5 6 7)" kovrel -cfl lo
    expect_completion "$(printf '%s\n' -swarn -swarning)" kovrel -f -swa
    expect_completion "$(printf '%s\n' 0 1 2 3)" kovrel -S -m ''
    # Options end at the command: its own words are not kovrel's.
    [ -z "$(complete_words kovrel sleep -l lo)" ] || fail "completed -l after the command"

    # Every keyword offered is one that kovrel accepts, and all of them are offered.
    facilities=$(complete_words kovrel -l '')
    priorities=$(complete_words kovrel -s '')
    [ "$(echo "$facilities" | wc -l)" -eq 24 ] || fail "offered facilities: $(echo $facilities)"
    [ "$(echo "$priorities" | wc -l)" -eq 12 ] || fail "offered priorities: $(echo $priorities)"
    for word in $facilities; do
        "$kovrel" -l "$word" >/dev/null 2>&1
        [ $? -eq 1 ] || fail "kovrel refuses the offered facility $word"
    done
    for word in $priorities; do
        "$kovrel" -s "$word" >/dev/null 2>&1
        [ $? -eq 1 ] || fail "kovrel refuses the offered priority $word"
    done
}

case_completion_offers_files_users_and_commands() {
    have bash || skip "bash is not installed"
    [ -f "$build/kovrel.bash-completion" ] || fail "the build made no kovrel.bash-completion"
    : >"$tmp/alpha.pid"
    : >"$tmp/alpha.log"
    for opt in -p -P -o; do
        expect_completion "$(printf '%s\n' "$tmp/alpha.log" "$tmp/alpha.pid")" kovrel "$opt" "$tmp/al"
    done
    user=$(id -un)
    complete_words kovrel -u "$(echo "$user" | cut -c1-2)" | grep -qx "$user" ||
        fail "-u does not offer the user $user"
    complete_words kovrel -r -T tag slee | grep -qx sleep || fail "the command position does not offer sleep"
    complete_words kovrel -- slee | grep -qx sleep || fail "after -- the command position does not offer sleep"
    complete_words kovrel -P x.pid - | grep -qx -- -R || fail "no options offered for -"
}

case_init_script_starts_reports_and_stops() {
    have start-stop-daemon || skip "start-stop-daemon is not installed"
    mkdir "$tmp/default" "$tmp/run"
    sed "s|/etc/default/|$tmp/default/|g" "$src/examples/kovrel.init" >"$tmp/mysvc"
    cat >"$tmp/default/mysvc" <<EOF
DAEMON=/bin/sleep
DAEMON_ARGS=60
KOVREL_OPTS="-f -o $tmp/out.log"
KOVREL=$kovrel
RUNDIR=$tmp/run
EOF
    super="$tmp/run/mysvc.pid"
    child="$tmp/run/mysvc-child.pid"

    sh "$tmp/mysvc" status >"$tmp/status.out" 2>&1
    [ $? -eq 3 ] || fail "status before start: $(cat "$tmp/status.out")"

    sh "$tmp/mysvc" start >"$tmp/start.out" 2>&1 || fail "start: $(cat "$tmp/start.out")"
    track "$super" "$child"
    # Both pidfiles are there the moment start returns.
    super_pid=$(cat "$super" 2>/dev/null)
    child_pid=$(cat "$child" 2>/dev/null)
    alive "$super_pid" || fail "no supervisor behind $super ($super_pid)"
    alive "$child_pid" || fail "no command behind $child ($child_pid)"
    [ "$(awk '/^PPid:/ { print $2 }' "/proc/$child_pid/status")" = "$super_pid" ] ||
        fail "the command is not the supervisor's child"

    sh "$tmp/mysvc" status >"$tmp/status.out" 2>&1 || fail "status while running: $(cat "$tmp/status.out")"
    grep -q 'mysvc is running' "$tmp/status.out" || fail "status says: $(cat "$tmp/status.out")"

    sh "$tmp/mysvc" start >"$tmp/start2.out" 2>&1 || fail "second start: $(cat "$tmp/start2.out")"
    [ "$(cat "$super")" = "$super_pid" ] || fail "a second start replaced the supervisor"

    sh "$tmp/mysvc" stop >"$tmp/stop.out" 2>&1 || fail "stop: $(cat "$tmp/stop.out")"
    alive "$super_pid" && fail "the supervisor outlived stop"
    [ -e "$super" ] && fail "stop left $super"
    [ -e "$child" ] && fail "stop left $child"
    wait_for 10 "! alive $child_pid" || fail "the command did not end after stop"

    sh "$tmp/mysvc" status >"$tmp/status.out" 2>&1
    [ $? -eq 3 ] || fail "status after stop: $(cat "$tmp/status.out")"
}

case_systemd_unit_verifies() {
    unit="$src/examples/kovrel.service"
    grep -qx 'Type=forking' "$unit" || fail "the unit is not Type=forking"
    pidfile=$(sed -n 's/^PIDFile=//p' "$unit")
    [ -n "$pidfile" ] || fail "the unit has no PIDFile="
    grep '^ExecStart=' "$unit" | grep -q -- "-P $pidfile " ||
        fail "PIDFile= is not the supervisor pidfile (-P) of ExecStart"
    grep '^ExecStart=' "$unit" | grep -q -- " -p " || fail "ExecStart has no child pidfile (-p)"
    have systemd-analyze || skip "systemd-analyze is not installed"
    sed "s|^ExecStart=/usr/sbin/kovrel|ExecStart=$kovrel|" "$unit" >"$tmp/mysvc.service"
    systemd-analyze verify "$tmp/mysvc.service" >"$tmp/verify.log" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
    grep -q mysvc "$tmp/verify.log" && fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
    return 0
}

case_logrotate_copytruncate_keeps_appending() {
    have logrotate || skip "logrotate is not installed"
    log="$tmp/mysvc.log"
    sed "s|/var/log/mysvc.log|$log|" "$src/examples/kovrel.logrotate" >"$tmp/rotate.conf"
    chmod 644 "$tmp/rotate.conf"
    (cd "$tmp" && "$kovrel" -f -P s.pid -p c.pid -o "$log" \
        sh -c 'i=0; while :; do i=$((i + 1)); echo "line $i"; sleep 0.02; done') \
        >/dev/null 2>"$tmp/run.err" || fail "kovrel: $(cat "$tmp/run.err")"
    track "$tmp/s.pid" "$tmp/c.pid"
    wait_for 10 "[ \$(wc -l <'$log') -ge 10 ]" || fail "no lines reached $log"

    logrotate -f -s "$tmp/state" "$tmp/rotate.conf" >"$tmp/rotate.log" 2>&1 ||
        fail "logrotate: $(cat "$tmp/rotate.log")"
    [ -s "$log.1" ] || fail "logrotate made no $log.1"
    wait_for 10 "[ \$(wc -l <'$log') -ge 10 ]" || fail "no lines after the rotation"
    kill -TERM "$(cat "$tmp/s.pid")"
    wait_for 10 "[ ! -e '$tmp/s.pid' ]" || fail "the supervisor did not end"

    for f in "$log.1" "$log"; do
        tr -d '\000' <"$f" | cmp -s - "$f" || fail "$f holds zero bytes"
        bad=$(grep -cvx 'line [0-9][0-9]*' "$f")
        [ "$bad" -eq 0 ] || fail "$f holds $bad lines that are not whole: $(head -3 "$f")"
    done
    [ "$(head -1 "$log.1")" = "line 1" ] || fail "$log.1 does not start with the first line"
    last_old=$(tail -1 "$log.1" | cut -d' ' -f2)
    first_new=$(head -1 "$log" | cut -d' ' -f2)
    [ "$first_new" -gt "$last_old" ] || fail "the rotated file ends at $last_old, the new one starts at $first_new"
}

case "$case_name" in
man_page_lints_clean | man_page_synopsis_is_the_usage_text | \
    install_honours_prefix_and_destdir | deb_installs_runs_and_removes | \
    completion_offers_the_syslog_keywords | completion_offers_files_users_and_commands | \
    init_script_starts_reports_and_stops | systemd_unit_verifies | \
    logrotate_copytruncate_keeps_appending)
    "case_$case_name"
    ;;
*)
    fail "no case $case_name"
    ;;
esac
exit 0
