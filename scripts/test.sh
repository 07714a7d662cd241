#!/bin/sh
# Builds kovrel twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both.
# Installs what the tests need from Debian's archive when it is missing.
# Ends with the tests each build skipped and the reason each gave, also when
# a test failed (the status is then ctest's, not 0).
set -eu
cd "$(dirname "$0")/.."

"$(pwd)/scripts/deps.sh" test

jobs=$(nproc 2>/dev/null || echo 2)
ran=""

# Prints the skipped tests of ctest's JUnit report $1, one a line with its
# reason: what a gtest case said after "Skipped", a package case's "SKIP:"
# line, or else ctest's own word for it.
list_skipped() {
    awk '
    function attr(name,    s) {
        s = $0
        if (!sub(".*[ \t]" name "=\"", "", s))
            return ""
        sub(/".*/, "", s)
        return text(s)
    }
    function text(s) {
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
        gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
        return s
    }
    function take(line) {
        line = text(line)
        if (after_skipped) {
            if (line == "" || line ~ /^\[  SKIPPED \]/) {
                after_skipped = 0
                return
            }
            reason = reason == "" ? line : reason " " line
        } else if (line ~ /: Skipped$/ && reason == "") {
            after_skipped = 1
        } else if (line ~ /^SKIP: / && reason == "") {
            reason = substr(line, 7)
        }
    }
    /<testcase / { name = attr("name"); skipped = 0; reason = ""; word = ""; in_out = 0; after_skipped = 0 }
    /<skipped/ { skipped = 1; word = attr("message") }
    /<system-out>/ { in_out = 1; sub(/.*<system-out>/, "") }
    in_out {
        line = $0
        last = sub(/<\/system-out>.*/, "", line)
        take(line)
        if (last)
            in_out = 0
    }
    /<\/testcase>/ && skipped {
        count++
        printf "  %s: %s\n", name, reason != "" ? reason : word != "" ? word : "no reason given"
    }
    END { if (!count) print "  none" }
    ' "$1"
}

report_skipped() {
    for tree in $ran; do
        echo "Skipped in $tree:"
        if [ -f "$tree/ctest-junit.xml" ]; then
            list_skipped "$tree/ctest-junit.xml"
        else
            echo "  (ctest wrote no report)"
        fi
    done
}
trap report_skipped EXIT

# Runs the whole suite in the build tree $1. A failure ends the script (set
# -e), with the skipped list of each tree run so far.
run_suite() {
    rm -f "$1/ctest-junit.xml"
    ran="$ran $1"
    (cd "$1" && ctest --output-on-failure -j"$jobs" --timeout 300 --output-junit "$(pwd)/ctest-junit.xml")
}

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_WERROR=ON
cmake --build build-test -j"$jobs"
run_suite build-test

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKOVREL_WERROR=ON -DKOVREL_SANITIZE=ON
cmake --build build-asan -j"$jobs"
run_suite build-asan
