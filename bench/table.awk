# Turns the result lines of bench/run.sh into the table, with the medians,
# the ratios kovrel/peer and the targets of the performance work.
#   relay  TOOL SIZE LINES RUN ELAPSED CPU CHECK
#   syslog TOOL SIZE LINES RUN ELAPSED CPU CHECK
#   mem    NAME VMRSS_KB PSS_KB PRIVATE_KB TICKS RUN_NS
#   start  LABEL MEDIAN_US P10_US P90_US MIN_US

function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
            t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
        }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
# How far the runs lie apart: (slowest - fastest) / median, in percent.
function spread(list,    n, v, i, lo, hi) {
    n = split(list, v, " ")
    lo = hi = v[1] + 0
    for (i = 2; i <= n; i++) {
        if (v[i] + 0 < lo) lo = v[i] + 0
        if (v[i] + 0 > hi) hi = v[i] + 0
    }
    return (hi - lo) / median(list) * 100
}
function thousands(x,    s, out) {
    s = sprintf("%d", x + 0.5)
    out = ""
    while (length(s) > 3) {
        out = "," substr(s, length(s) - 2) out
        s = substr(s, 1, length(s) - 3)
    }
    return s out
}
function add(key, field, value) {
    data[key, field] = (key, field) in data ? data[key, field] " " value : value
}
function note(kind, tool, size) {
    if (!((kind, tool) in seen_tool)) { seen_tool[kind, tool] = 1; tools[kind] = tools[kind] " " tool }
    if (!((kind, size) in seen_size)) { seen_size[kind, size] = 1; sizes[kind] = sizes[kind] " " size }
}

$1 == "relay" || $1 == "syslog" {
    key = $1 SUBSEP $2 SUBSEP $3
    note($1, $2, $3)
    lines[key] = $4
    add(key, "elapsed", $6)
    add(key, "cpu", $7)
    if ($8 != "ok") bad[key]++
}
$1 == "mem" { mem[$2] = $0; mem_order = mem_order " " $2 }
$1 == "start" { start[$2] = $0; start_order = start_order " " $2 }

# Lines per second, and CPU seconds per million lines, of one tool at one size.
function rate(kind, tool, size,    key) {
    key = kind SUBSEP tool SUBSEP size
    if (!((key, "elapsed") in data)) return 0
    return lines[key] / median(data[key, "elapsed"])
}
function cpu_per_million(kind, tool, size,    key) {
    key = kind SUBSEP tool SUBSEP size
    return median(data[key, "cpu"]) / lines[key] * 1e6
}
function spread_of(kind, tool, size) {
    return spread(data[kind SUBSEP tool SUBSEP size, "elapsed"])
}
function check(kind, tool, size,    key) {
    key = kind SUBSEP tool SUBSEP size
    return key in bad ? "DIFF(" bad[key] ")" : "ok"
}

function relay_table(    ns, nt, s, t, i, j, r, c, cr, cc) {
    ns = split(sizes["relay"], s, " "); nt = split(tools["relay"], t, " ")
    print ""
    print "Relay to a file: gen writes N lines of S bytes (newline included) into each tool,"
    print "which stores them in a file (log directory for svlogd, s6-log, multilog: no timestamps)."
    print "cat: cat >> FILE, the reference; kovrel-o: kovrel -f -o FILE; kovrel-stdout: kovrel -P"
    print "PIDFILE with standard output on FILE (the fallback sink)."
    print "CPU is the tool's own (kovrel: invoking process + supervisor; others: the reader only)."
    print "spread: (slowest - fastest run) / median time. Ratios: the tool's lines/s over cat's,"
    print "and its CPU per line over cat's."
    printf "%6s %-14s %9s %12s %8s %7s %12s %7s %9s %9s\n", "S", "tool", "N", "lines/s", "MB/s",
        "spread", "CPU s/Mline", "output", "/cat", "/cat"
    printf "%6s %-14s %9s %12s %8s %7s %12s %7s %9s %9s\n", "", "", "", "", "", "", "", "", "lines/s", "CPU"
    for (i = 1; i <= ns; i++) {
        cr = rate("relay", "cat", s[i]); cc = cpu_per_million("relay", "cat", s[i])
        for (j = 1; j <= nt; j++) {
            r = rate("relay", t[j], s[i])
            if (r == 0) continue
            c = cpu_per_million("relay", t[j], s[i])
            printf "%6d %-14s %9s %12s %8.1f %6.0f%% %12.3f %7s", s[i], t[j],
                thousands(lines["relay" SUBSEP t[j] SUBSEP s[i]]), thousands(r), r * s[i] / 1e6,
                spread_of("relay", t[j], s[i]), c, check("relay", t[j], s[i])
            if (t[j] == "cat" || cr == 0) printf "\n"
            else printf " %8.2fx %8.2fx\n", r / cr, (cc > 0 ? c / cc : 0)
        }
    }
}

function syslog_table(    ns, s, i, kr, lr, kc, lc) {
    ns = split(sizes["syslog"], s, " ")
    print ""
    print "Syslog relay: gen writes N lines of S bytes; kovrel -f -S, or a C loop calling syslog(3)"
    print "per line (same tag, facility, priority), sends them to a datagram socket at /dev/log in a"
    print "private mount namespace. CPU is the sender's own."
    printf "%6s %-14s %9s %11s %7s %12s %7s %12s %10s\n", "S", "sender", "N", "records/s", "spread",
        "CPU us/rec", "output", "kovrel/loop", "kovrel/loop"
    printf "%6s %-14s %9s %11s %7s %12s %7s %12s %10s\n", "", "", "", "", "", "", "", "records/s", "CPU"
    for (i = 1; i <= ns; i++) {
        kr = rate("syslog", "kovrel", s[i]); lr = rate("syslog", "syslog3", s[i])
        kc = cpu_per_million("syslog", "kovrel", s[i]); lc = cpu_per_million("syslog", "syslog3", s[i])
        if (kr > 0)
            printf "%6d %-14s %9s %11s %6.0f%% %12.2f %7s\n", s[i], "kovrel -S",
                thousands(lines["syslog" SUBSEP "kovrel" SUBSEP s[i]]), thousands(kr),
                spread_of("syslog", "kovrel", s[i]), kc, check("syslog", "kovrel", s[i])
        if (lr > 0)
            printf "%6d %-14s %9s %11s %6.0f%% %12.2f %7s %11.2fx %9.2fx\n", s[i], "syslog(3) loop",
                thousands(lines["syslog" SUBSEP "syslog3" SUBSEP s[i]]), thousands(lr),
                spread_of("syslog", "syslog3", s[i]), lc, check("syslog", "syslog3", s[i]), kr / lr,
                (lc > 0 ? kc / lc : 0)
    }
}

function mem_table(    n, names, i, f, g, base) {
    n = split(mem_order, names, " ")
    if (n == 0) return
    base = 0
    if ("runsv" in mem) { split(mem["runsv"], g, " "); base = g[4] }
    print ""
    print "Idle supervisor over sleep (kovrel -f -r -P FILE sleep 3600; peers with a run script that"
    print "execs sleep 3600): memory, and CPU used in 5 idle seconds."
    print "(Pss shares each library page among the processes that map it at that moment, so it moves"
    print "with what else runs; private kB counts the pages only this process holds.)"
    printf "%-18s %9s %8s %11s %11s %9s %10s\n", "supervisor", "VmRSS kB", "Pss kB", "private kB",
        "CPU ticks", "CPU us", "Pss/runsv"
    for (i = 1; i <= n; i++) {
        split(mem[names[i]], f, " ")
        printf "%-18s %9d %8d %11d %11d %9.0f", f[2], f[3], f[4], f[5], f[6], f[7] / 1000
        if (base > 0) printf " %9.2fx", f[4] / base
        printf "\n"
    }
}

function start_table(    n, names, i, f, g, base) {
    n = split(start_order, names, " ")
    if (n == 0) return
    base = 0
    if ("setsid-f" in start) { split(start["setsid-f"], g, " "); base = g[3] }
    print ""
    print "Start, in-place mode: from invocation until the command (gen, writing to a fifo) has run."
    print "direct: fork and exec of the command alone; setsid-f: setsid -f command; kovrel: kovrel"
    print "command; kovrel-f: kovrel -f command; kovrel-static-rt: the build with a static C++ runtime."
    printf "%-18s %11s %9s %9s %9s %13s\n", "way", "median us", "p10 us", "p90 us", "min us", "vs setsid -f"
    for (i = 1; i <= n; i++) {
        split(start[names[i]], f, " ")
        printf "%-18s %11.0f %9.0f %9.0f %9.0f", f[2], f[3], f[4], f[5], f[6]
        if (base > 0) printf " %12.2fx", f[3] / base
        printf "\n"
    }
}

function verdict(ok) { return ok ? "met" : "NOT met" }

function targets(    ns, s, i, k, r, c, kt, kr, lr, kc, lc, f, g) {
    print ""
    print "Targets (ratios within this run):"
    ns = split(sizes["relay"], s, " ")
    for (k = 1; k <= 2; k++) {
        kt = k == 1 ? "kovrel-o" : "kovrel-stdout"
        if (!((("relay" SUBSEP "cat") in seen_tool) && (("relay" SUBSEP kt) in seen_tool))) continue
        for (i = 1; i <= ns; i++) {
            r = rate("relay", kt, s[i]) / rate("relay", "cat", s[i])
            c = cpu_per_million("relay", kt, s[i]) / cpu_per_million("relay", "cat", s[i])
            printf "  relay S=%-5d %s/cat lines/s %.2fx (target >= 0.9x), CPU %.2fx (target <= 1.2x): %s\n",
                s[i], kt, r, c, verdict(r >= 0.9 && c <= 1.2)
        }
    }
    if (("relay" SUBSEP "s6-log") in seen_tool) {
        for (i = 1; i <= ns; i++) {
            r = rate("relay", "kovrel-o", s[i]) / rate("relay", "s6-log", s[i])
            printf "  relay S=%-5d kovrel-o/s6-log lines/s %.2fx (target >= 1.5x): %s\n", s[i], r, verdict(r >= 1.5)
        }
    }
    if (("kovrel" in mem) && ("runsv" in mem)) {
        split(mem["kovrel"], f, " "); split(mem["runsv"], g, " ")
        printf "  idle Pss kovrel %d kB vs runsv %d kB (target <=): %s; CPU ticks in 5 s %d (target 0): %s\n",
            f[4], g[4], verdict(f[4] <= g[4]), f[6], verdict(f[6] == 0)
    }
    if (("kovrel" in start) && ("setsid-f" in start)) {
        split(start["kovrel"], f, " "); split(start["setsid-f"], g, " ")
        printf "  start kovrel/setsid -f median %.2fx (target <= 1.1x): %s\n", f[3] / g[3], verdict(f[3] / g[3] <= 1.1)
    }
    ns = split(sizes["syslog"], s, " ")
    for (i = 1; i <= ns; i++) {
        kr = rate("syslog", "kovrel", s[i]); lr = rate("syslog", "syslog3", s[i])
        kc = cpu_per_million("syslog", "kovrel", s[i]); lc = cpu_per_million("syslog", "syslog3", s[i])
        if (kr == 0 || lr == 0) continue
        printf "  syslog S=%-4d loop/kovrel records/s time %.2fx, kovrel/loop CPU %.2fx (target <= 1.2x): %s\n",
            s[i], lr / kr, kc / lc, verdict(lr / kr <= 1.2 && kc / lc <= 1.2)
    }
}

END {
    relay_table()
    syslog_table()
    mem_table()
    start_table()
    targets()
}
