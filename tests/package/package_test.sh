#!/bin/sh
# What a Debian user installs and reads, checked with the real tools:
#   package_test.sh CASE SOURCE_DIR BUILD_DIR KOVREL_BINARY
# Exit status 0 passed, 1 failed, 77 skipped (the reason on standard output).
# Every case works in its own temporary directory and ends, by id, every
# process it started. Nothing is installed on the machine itself: installs go
# to a prefix in the temporary directory, and the package into a scratch root
# with a dpkg database of its own. KOVREL_SANITIZED=1 in the environment
# tells that the build is a sanitizer build.
set -u

case_name=$1
src=$2
build=$3
kovrel=$4

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kovrel-package.XXXXXX") || exit 1
pids=""
# Installs from the build tree record what they put outside a DESTDIR here,
# not in the build tree's own record.
KOVREL_INSTALL_RECORD=$tmp/install-record
export KOVREL_INSTALL_RECORD
unset SOURCE_DATE_EPOCH

cleanup() {
    for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null
    done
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

# Installs the build tree under the prefix $tmp/root, as `cmake --install`.
install_scratch() {
    cmake --install "$build" --prefix "$tmp/root" >"$tmp/install-scratch.log" 2>&1 ||
        fail "cmake --install --prefix $tmp/root: $(cat "$tmp/install-scratch.log")"
}

# Makes the Debian package into $tmp/pkg and sets deb to its path. cpack
# first brings the build tree up to date; bounded here, so that a slow build
# fails the case.
make_deb() {
    for tool in cpack dpkg-deb timeout; do
        have "$tool" || skip "$tool is not installed"
    done
    timeout 40 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" \
        >"$tmp/cpack.log" 2>&1 || fail "cpack -G DEB: $(tail -20 "$tmp/cpack.log")"
    set -- "$tmp"/pkg/kovrel_*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single kovrel .deb: $*"
    deb=$1
}

# dpkg acting on the scratch root $tmp/sroot with the database $tmp/admin,
# never on the machine's: its own lock, log and status file.
scratch_dpkg() {
    dpkg --instdir="$tmp/sroot" --admindir="$tmp/admin" --log="$tmp/dpkg.log" \
        --force-not-root "$@"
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
    # --help gives the same text on standard output, --version the build's version.
    "$kovrel" --help >"$tmp/help" 2>&1 || fail "kovrel --help did not exit with status 0"
    cmp -s "$tmp/usage" "$tmp/help" || fail "kovrel --help does not print the usage text"
    version=$(sed -n 's/^project(kovrel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
    [ "$("$kovrel" --version)" = "kovrel $version" ] || fail "kovrel --version: $("$kovrel" --version)"
}

# The files an install puts under a prefix, one a line, relative to it.
installed_files() {
    printf '%s\n' sbin/kovrel share/man/man8/kovrel.8.gz \
        share/bash-completion/completions/kovrel \
        share/doc/kovrel/copyright share/doc/kovrel/changelog.gz \
        share/doc/kovrel/examples/kovrel.service share/doc/kovrel/examples/kovrel.init \
        share/doc/kovrel/examples/kovrel.logrotate
}

# Checks the files installed under the prefix $2, found in the directory $1
# (the prefix itself, or where a DESTDIR or dpkg put it); $3 says by what.
check_installed() {
    for f in $(installed_files); do
        [ -f "$1/$f" ] || fail "$3: $2/$f is missing"
    done
    [ -x "$1/sbin/kovrel" ] || fail "$3: the installed kovrel is not executable"
    gzip -dc "$1/share/man/man8/kovrel.8.gz" | cmp -s - "$src/docs/kovrel.8" ||
        fail "$3: the installed manual page is not docs/kovrel.8"
    cmp -s "$1/share/bash-completion/completions/kovrel" "$build/kovrel.bash-completion" ||
        fail "$3: the installed completion differs from the generated one"
    grep -q '^License: BSD-2-Clause$' "$1/share/doc/kovrel/copyright" ||
        fail "$3: the copyright file names no BSD-2-Clause licence"
    gzip -dc "$1/share/doc/kovrel/changelog.gz" | head -1 | grep -q '^kovrel (' ||
        fail "$3: changelog.gz does not start with a kovrel entry"
    # The examples name the kovrel of this prefix.
    examples=$1/share/doc/kovrel/examples
    grep -qx "ExecStart=$2/sbin/kovrel .*" "$examples/kovrel.service" ||
        fail "$3: the unit starts [$(sed -n 's/^ExecStart=//p' "$examples/kovrel.service")]"
    grep -qx "KOVREL=$2/sbin/kovrel" "$examples/kovrel.init" ||
        fail "$3: the init script names [$(sed -n 's/^KOVREL=//p' "$examples/kovrel.init")]"
    grep -q '@' "$examples/kovrel.service" "$examples/kovrel.init" &&
        fail "$3: a placeholder is left in the examples"
    return 0
}

case_install_honours_prefix_and_destdir() {
    have gzip || skip "gzip is not installed"
    DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
        fail "cmake --install with DESTDIR: $(cat "$tmp/install.log")"
    check_installed "$tmp/stage/usr" /usr "DESTDIR=stage --prefix /usr"
    outside=$(find "$tmp/stage" -mindepth 1 -maxdepth 1 ! -name usr)
    [ -z "$outside" ] || fail "installed outside the prefix: $outside"
    [ -e "$KOVREL_INSTALL_RECORD" ] && fail "an install into a DESTDIR was recorded for uninstall"

    # A directory the install puts files under, there before it and empty.
    mkdir -p "$tmp/opt/share/doc"
    before=$(cd "$tmp/opt" && find . | sort)
    cmake --install "$build" --prefix "$tmp/opt" >"$tmp/install2.log" 2>&1 ||
        fail "cmake --install --prefix: $(cat "$tmp/install2.log")"
    check_installed "$tmp/opt" "$tmp/opt" "--prefix $tmp/opt"
    "$tmp/opt/sbin/kovrel" >/dev/null 2>"$tmp/usage.installed"
    [ $? -eq 1 ] || fail "the installed kovrel without a command did not exit 1"
    usage_text "$tmp/usage"
    cmp -s "$tmp/usage" "$tmp/usage.installed" || fail "the installed kovrel prints another usage text"

    # Uninstall removes what the install recorded, the directories it made
    # included, and nothing else: not the staged files, not a file of the
    # user's beside them nor the directories that hold it, not a directory
    # that was there before.
    { installed_files && printf '%s/\n' sbin share/man share/man/man8 share/bash-completion \
        share/bash-completion/completions share/doc/kovrel share/doc/kovrel/examples; } |
        sed "s|^|$tmp/opt/|" | sort >"$tmp/expected-record"
    sort "$KOVREL_INSTALL_RECORD" | cmp -s - "$tmp/expected-record" ||
        fail "the install recorded [$(cat "$KOVREL_INSTALL_RECORD")]"
    : >"$tmp/opt/share/man/man8/other.8"
    cmake -P "$src/cmake/uninstall.cmake" >"$tmp/uninstall.log" 2>&1 ||
        fail "uninstall: $(cat "$tmp/uninstall.log")"
    left=$(cd "$tmp/opt" && find . | sort)
    expected=$(printf '%s\n' "$before" ./share/man ./share/man/man8 ./share/man/man8/other.8 | sort)
    [ "$left" = "$expected" ] || fail "after uninstall the prefix holds [$(echo $left)], not [$(echo $expected)]"
    [ -e "$KOVREL_INSTALL_RECORD" ] && fail "uninstall left its record"
    check_installed "$tmp/stage/usr" /usr "the staged install after uninstall"
    # With nothing recorded, uninstall says so and removes nothing.
    cmake -P "$src/cmake/uninstall.cmake" >"$tmp/uninstall2.log" 2>&1 ||
        fail "uninstall with nothing recorded: $(cat "$tmp/uninstall2.log")"
    grep -q 'Nothing to remove' "$tmp/uninstall2.log" ||
        fail "uninstall with nothing recorded says: $(cat "$tmp/uninstall2.log")"
    [ -f "$tmp/opt/share/man/man8/other.8" ] || fail "uninstall removed a file it never installed"
}

case_deb_installs_runs_and_removes() {
    for tool in dpkg dpkg-query gzip readelf; do
        have "$tool" || skip "$tool is not installed"
    done
    make_deb
    [ "$(dpkg-deb -f "$deb" Package)" = kovrel ] || fail "package name is not kovrel"
    [ "$(dpkg-deb -f "$deb" Section)" = admin ] || fail "package section is not admin"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "package architecture differs from dpkg's"
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    case $maintainer in
    *" <"*@*.*">") ;;
    *) fail "the Maintainer field [$maintainer] is no name and address" ;;
    esac
    case $maintainer in
    *@localhost* | *.localdomain*) fail "the Maintainer field [$maintainer] is a local address" ;;
    esac
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "package does not depend on libc6"

    # A scratch root whose database knows the machine's own copies of the
    # packages depended on, so that dpkg checks the dependencies for real.
    mkdir -p "$tmp/sroot" "$tmp/admin/info" "$tmp/admin/updates"
    : >"$tmp/admin/status"
    for dep in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/:.*//' | tr -d ' '); do
        dpkg-query -s "$dep" >>"$tmp/admin/status" 2>/dev/null ||
            skip "$dep, which the package depends on, is not installed here"
        echo >>"$tmp/admin/status"
        : >"$tmp/admin/info/$(dpkg-query -W -f='${binary:Package}' "$dep").list"
    done
    scratch_dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg-i.log")"
    check_installed "$tmp/sroot/usr" /usr "the package"
    scratch_dpkg -L kovrel | grep -qx /usr/sbin/kovrel || fail "dpkg -L does not list /usr/sbin/kovrel"
    readelf -S "$tmp/sroot/usr/sbin/kovrel" | grep -Eq '\.symtab|\.debug_' &&
        fail "the packaged binary is not stripped"

    packaged=$tmp/sroot/usr/sbin/kovrel
    "$packaged" >/dev/null 2>"$tmp/usage.installed"
    [ $? -eq 1 ] || fail "the packaged kovrel without a command did not exit 1"
    usage_text "$tmp/usage"
    cmp -s "$tmp/usage" "$tmp/usage.installed" || fail "the packaged kovrel prints another usage text"

    # The packaged binary supervises: output to the file, pidfile ready on return.
    (cd "$tmp" && "$packaged" -f -P s.pid -o out.log sh -c 'echo from the package') \
        >/dev/null 2>"$tmp/run.err" || fail "the packaged kovrel failed: $(cat "$tmp/run.err")"
    track "$tmp/s.pid"
    wait_for 10 "[ ! -e '$tmp/s.pid' ]" || fail "the packaged supervisor did not end"
    [ "$(cat "$tmp/out.log")" = "from the package" ] || fail "out.log holds [$(cat "$tmp/out.log")]"

    scratch_dpkg --purge kovrel >"$tmp/dpkg-r.log" 2>&1 || fail "dpkg --purge: $(cat "$tmp/dpkg-r.log")"
    left=$(find "$tmp/sroot" -mindepth 1)
    [ -z "$left" ] || fail "dpkg --purge left behind: $left"
    status=$(dpkg-query --admindir="$tmp/admin" -W -f='${Status}' kovrel 2>/dev/null)
    case $status in
    "" | *not-installed) ;;
    *) fail "after dpkg --purge the package is in state [$status]" ;;
    esac
}

case_deb_passes_lintian() {
    [ "${KOVREL_SANITIZED:-0}" = 1 ] &&
        skip "a sanitizer build's package is no release (no _FORTIFY_SOURCE); the plain build's is checked"
    have lintian || skip "lintian is not installed (scripts/deps.sh test installs it)"
    make_deb
    # Every tag counts, down to pedantic, informational and experimental ones.
    as_root=""
    [ "$(id -u)" = 0 ] && as_root=--allow-root
    timeout 50 lintian $as_root --pedantic --display-info --display-experimental \
        --fail-on error,warning,info,pedantic "$deb" >"$tmp/lintian.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ] || [ -s "$tmp/lintian.log" ]; then
        fail "lintian (status $rc): $(cat "$tmp/lintian.log")"
    fi
    return 0
}

case_binary_is_hardened() {
    [ "${KOVREL_SANITIZED:-0}" = 1 ] &&
        skip "a sanitizer build is not hardened as the release is; the plain build checks it"
    have hardening-check || skip "hardening-check is not installed (devscripts; scripts/deps.sh test)"
    have readelf || skip "readelf is not installed"
    # Every unit of ours is compiled with the protections and optimised, as
    # _FORTIFY_SOURCE needs (GCC records its switches in the debug information).
    readelf --debug-dump=info "$kovrel" 2>/dev/null | grep 'DW_AT_producer' |
        grep 'GNU C++' >"$tmp/producers"
    [ -s "$tmp/producers" ] || skip "$kovrel has no debug information to read its flags from"
    for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection ' -O[123s]'; do
        grep -v -e "$flag" "$tmp/producers" >"$tmp/unprotected" &&
            fail "compiled without $flag: $(head -1 "$tmp/unprotected")"
    done

    # hardening-check reads control-flow protection from a marking that the
    # linker gives a program only when every object in it has one, the C
    # library's start files included. Where those lack it (Debian 12), no
    # program has it, and the check leaves it out.
    nocf=""
    start_file=$(cc -print-file-name=Scrt1.o 2>/dev/null)
    if ! readelf -n "$start_file" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
        nocf=--nocfprotection
        echo "note: $start_file has no IBT and SHSTK marking: control-flow protection not checked"
    fi
    hardening-check $nocf "$kovrel" >"$tmp/hardening.log" 2>&1
    rc=$?
    cat "$tmp/hardening.log"
    [ $rc -eq 0 ] || fail "hardening-check: status $rc"
    for what in 'Position Independent Executable' 'Stack protected' \
        'Fortify Source functions' 'Read-only relocations' 'Immediate binding'; do
        grep -q "^ $what: yes" "$tmp/hardening.log" || fail "hardening-check: $what is not yes"
    done
}

# Copies the project's files (those git knows and does not ignore) from the
# source tree to $1.
copy_sources() {
    git -C "$src" ls-files --cached --others --exclude-standard >"$tmp/files" ||
        fail "git ls-files in $src failed"
    while IFS= read -r f; do
        [ -e "$src/$f" ] || continue
        mkdir -p "$1/$(dirname "$f")"
        cp -p "$src/$f" "$1/$f" || fail "copying $f"
    done <"$tmp/files"
}

# Configures, builds and packages the sources in $1 in the build tree $2.
build_release() {
    { cmake -S "$1" -B "$2" -DKOVREL_TESTS=OFF -DKOVREL_WERROR=ON &&
        cmake --build "$2" -j2 &&
        (cd "$2" && cpack -G DEB); } >"$2.log" 2>&1 ||
        fail "building $1 in $2: $(tail -20 "$2.log")"
}

case_builds_are_reproducible() {
    [ "${KOVREL_SANITIZED:-0}" = 1 ] && skip "checked once, beside the plain build"
    for tool in git cmake cpack dpkg-deb; do
        have "$tool" || skip "$tool is not installed"
    done
    git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || skip "$src is not a git checkout"
    # Source trees of different names and depths; one build tree inside its
    # source tree, the other beside it.
    one=$tmp/a/src/build
    two=$tmp/second/elsewhere
    copy_sources "$tmp/a/src"
    copy_sources "$tmp/second/kovrel-sources"
    build_release "$tmp/a/src" "$one"
    build_release "$tmp/second/kovrel-sources" "$two"
    cmp "$one/kovrel" "$two/kovrel" || fail "the two builds made different binaries"
    for path in "$tmp/a" "$tmp/second"; do
        grep -q "$path" "$one/kovrel" "$two/kovrel" && fail "a binary holds the path $path"
    done
    set -- "$one"/kovrel_*.deb "$two"/kovrel_*.deb
    [ $# -eq 2 ] && [ -f "$1" ] && [ -f "$2" ] || fail "the builds did not make one package each: $*"
    cmp "$1" "$2" || fail "the two builds made different packages"
    return 0
}

case_completion_offers_the_syslog_keywords() {
    have bash || skip "bash is not installed"
    [ -f "$build/kovrel.bash-completion" ] || fail "the build made no kovrel.bash-completion"
    expect_completion "$(printf 'local%d\n' 0 1 2 3 4 5 6 7)" kovrel -l lo
    expect_completion "$(printf '%s\n' warn warning)" kovrel -s wa
    expect_completion "$(printf 'local%d\n' 0 1 2 3 4 5 6 7)" kovrel -cfl lo
    expect_completion "$(printf '%s\n' -swarn -swarning)" kovrel -f -swa
    expect_completion "$(printf '%s\n' 0 1 2 3)" kovrel -S -m ''
    # Long names, with the argument in the next word, after '=' or split from it there.
    expect_completion "$(printf '%s\n' warn warning)" kovrel --syslog-priority wa
    expect_completion "$(printf -- '--syslog-priority=%s\n' warn warning)" kovrel --syslog-priority=wa
    expect_completion "$(printf '%s\n' warn warning)" kovrel --syslog-priority = wa
    expect_completion "$(printf -- '%s\n' --restart --restart-count --restart-delay)" kovrel -f --resta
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
    # The installed script, which names the kovrel installed beside it.
    install_scratch
    mkdir "$tmp/default" "$tmp/run"
    sed "s|/etc/default/|$tmp/default/|g" "$tmp/root/share/doc/kovrel/examples/kovrel.init" >"$tmp/mysvc"
    cat >"$tmp/default/mysvc" <<EOF
DAEMON=/bin/sleep
DAEMON_ARGS=60
KOVREL_OPTS="-f -o $tmp/out.log"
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
    [ "$(readlink "/proc/$super_pid/exe")" = "$tmp/root/sbin/kovrel" ] ||
        fail "the supervisor is not the installed kovrel: $(readlink "/proc/$super_pid/exe")"
    [ "$(awk '/^PPid:/ { print $2 }' "/proc/$child_pid/status")" = "$super_pid" ] ||
        fail "the command is not the supervisor's child"

    sh "$tmp/mysvc" status >"$tmp/status.out" 2>&1 || fail "status while running: $(cat "$tmp/status.out")"
    grep -q 'mysvc is running' "$tmp/status.out" || fail "status says: $(cat "$tmp/status.out")"

    sh "$tmp/mysvc" start >"$tmp/start2.out" 2>&1 || fail "second start: $(cat "$tmp/start2.out")"
    [ "$(cat "$super")" = "$super_pid" ] || fail "a second start replaced the supervisor"

    sh "$tmp/mysvc" stop >"$tmp/stop.out" 2>&1 || fail "stop: $(cat "$tmp/stop.out")"
    # The supervisor removes its pidfiles only once the command has been
    # collected, so the command is gone when stop returns: a start now would
    # run it alone. start-stop-daemon sees the stop done when the pidfile
    # goes, a moment before the supervisor's own exit is over.
    alive "$child_pid" && fail "the command outlived stop"
    [ -e "$super" ] && fail "stop left $super"
    [ -e "$child" ] && fail "stop left $child"
    wait_for 10 "! alive $super_pid" || fail "the supervisor did not end after stop"

    sh "$tmp/mysvc" status >"$tmp/status.out" 2>&1
    [ $? -eq 3 ] || fail "status after stop: $(cat "$tmp/status.out")"
    grep -qx 'mysvc is not running' "$tmp/status.out" || fail "status after stop says: $(cat "$tmp/status.out")"

    # A program that is not there, as the README's placeholder: start says so,
    # and the service runs, its supervisor trying again every second.
    printf 'DAEMON=%s\nKOVREL_OPTS="-f -r -o %s"\n' "$tmp/nosuch" "$tmp/out.log" >>"$tmp/default/mysvc"
    sh "$tmp/mysvc" start >"$tmp/start3.out" 2>&1 || fail "start with no program: $(cat "$tmp/start3.out")"
    track "$super"
    grep -qx "kovrel: $tmp/nosuch: No such file or directory" "$tmp/start3.out" ||
        fail "start with no program says: $(cat "$tmp/start3.out")"
    sh "$tmp/mysvc" status >"$tmp/status.out" 2>&1 || fail "status with no program: $(cat "$tmp/status.out")"
    sh "$tmp/mysvc" stop >"$tmp/stop.out" 2>&1 || fail "stop with no program: $(cat "$tmp/stop.out")"
}

case_systemd_unit_verifies() {
    # The installed unit, which names the kovrel installed beside it.
    install_scratch
    unit="$tmp/root/share/doc/kovrel/examples/kovrel.service"
    grep -qx 'Type=forking' "$unit" || fail "the unit is not Type=forking"
    # A supervisor's every end is status 1; only one killed by a signal it
    # does not handle, or dumping core, is restarted.
    grep -qx 'SuccessExitStatus=1' "$unit" || fail "the unit does not take status 1 as success"
    grep -qx 'Restart=on-abnormal' "$unit" || fail "the unit does not restart a supervisor that dies"
    pidfile=$(sed -n 's/^PIDFile=//p' "$unit")
    [ -n "$pidfile" ] || fail "the unit has no PIDFile="
    grep '^ExecStart=' "$unit" | grep -q -- "-P $pidfile " ||
        fail "PIDFile= is not the supervisor pidfile (-P) of ExecStart"
    grep '^ExecStart=' "$unit" | grep -q -- " -p " || fail "ExecStart has no child pidfile (-p)"
    have systemd-analyze || skip "systemd-analyze is not installed (systemd; scripts/deps.sh test)"
    cp "$unit" "$tmp/mysvc.service"
    systemd-analyze verify "$tmp/mysvc.service" >"$tmp/verify.log" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
    grep -q mysvc "$tmp/verify.log" && fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
    # The check has teeth: the same unit naming a kovrel that is not there fails it.
    sed "s|^ExecStart=$tmp/root/sbin/kovrel|ExecStart=$tmp/nowhere/kovrel|" "$unit" >"$tmp/broken.service"
    systemd-analyze verify "$tmp/broken.service" >"$tmp/verify-broken.log" 2>&1 &&
        fail "systemd-analyze verify passed a unit whose kovrel is missing"
    grep -q "$tmp/nowhere/kovrel" "$tmp/verify-broken.log" ||
        fail "systemd-analyze verify on the broken unit: $(cat "$tmp/verify-broken.log")"
    return 0
}

# The installed logrotate file: a new file is created and its postrotate
# sends SIGHUP through the supervisor pidfile; the supervisor (-H) reopens,
# and the new file goes on at the line after the old one's last.
case_logrotate_create_and_hup_keep_appending() {
    have logrotate || skip "logrotate is not installed"
    have pkill || skip "pkill is not installed"
    install_scratch
    log="$tmp/mysvc.log"
    sed -e "s|/var/log/mysvc.log|$log|" -e "s|/run/mysvc.pid|$tmp/s.pid|g" \
        "$tmp/root/share/doc/kovrel/examples/kovrel.logrotate" >"$tmp/rotate.conf"
    chmod 644 "$tmp/rotate.conf"
    (cd "$tmp" && "$kovrel" -f -H -P s.pid -p c.pid -o "$log" \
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
    [ "$first_new" -eq $((last_old + 1)) ] || fail "the rotated file ends at $last_old, the new one starts at $first_new"
}

case "$case_name" in
man_page_lints_clean | man_page_synopsis_is_the_usage_text | \
    install_honours_prefix_and_destdir | deb_installs_runs_and_removes | \
    deb_passes_lintian | binary_is_hardened | builds_are_reproducible | \
    completion_offers_the_syslog_keywords | completion_offers_files_users_and_commands | \
    init_script_starts_reports_and_stops | systemd_unit_verifies | \
    logrotate_create_and_hup_keep_appending)
    "case_$case_name"
    ;;
*)
    fail "no case $case_name"
    ;;
esac
exit 0
