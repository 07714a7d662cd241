// Bad input: thousands of random argument vectors (option letters, valid and
// invalid arguments, huge numbers, empty strings, missing operands, bytes
// outside ASCII) against the binary, each in a fresh directory with a
// harmless command (echo, true, sleep, a missing program). A model of the command line and of start-up
// predicts the status and message of each; every run must end as predicted, without a crash or a hang, and
// nothing may appear outside the test's directory.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Expected after every option error, and alone, without the "kovrel: " prefix, when no command is
// left.
const std::string USAGE = "usage: kovrel [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
                          "              [-u user] [-o output_file] [-t title]\n"
                          "              [-l syslog_facility] [-s syslog_priority]\n"
                          "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
                          "              [-C restart_count] [-k kill_after_secs]\n"
                          "command arguments ...\n";

// Long enough that the path table expects ENAMETOOLONG for it, both as an output file and as a
// pidfile.
const std::string LONG_NAME(300, 'a');
const char *const MISSING_PROGRAM = "no-such-program-kovrel";

// A path and what creating it as the output file and claiming it as a
// pidfile give, in a fresh directory.
struct path_case {
    std::string text;
    int open_errno;
    int pidfile_errno;
};

// Built once on first use; both columns hold the same errno for every entry, so the output file
// and the pidfiles are modelled as failing alike, e.g. "" with ENOENT and "." or "d/" with EISDIR.
const std::vector<path_case> &paths()
{
    static const std::vector<path_case> table = {
        {"c.pid", 0, 0},        {"s.pid", 0, 0},
        {"out.log", 0, 0},      {"", ENOENT, ENOENT},
        {".", EISDIR, EISDIR},  {"nodir/x", ENOENT, ENOENT},
        {"d/", EISDIR, EISDIR}, {LONG_NAME, ENAMETOOLONG, ENAMETOOLONG},
        {"\xff\xfe.pid", 0, 0}, {"-", 0, 0},
        {"with space", 0, 0},
    };
    return table;
}

// The pointer refers into the static table and stays valid for the whole run; a text not in the
// table gives nullptr.
const path_case *find_path(const std::string &p)
{
    for (const path_case &c : paths()) {
        if (c.text == p)
            return &c;
    }
    return nullptr;
}

// What creating (pidfile false) or claiming (true) path gives: a name from
// the table, or any other word without a slash, which is a new file unless
// it is longer than a name may be.
int errno_for(const std::string &path, bool pidfile)
{
    // "nodir/x" gives ENOENT from the table, while "foo" is not listed and gives 0; an unlisted
    // name longer than NAME_MAX gives ENAMETOOLONG.
    const path_case *c = find_path(path);
    if (c == nullptr)
        return path.size() > NAME_MAX ? ENAMETOOLONG : 0;
    return pidfile ? c->pidfile_errno : c->open_errno;
}

// The only words the model accepts for -s and -l; matching is exact, so "INFO" or "daemon " count
// as unrecognized.
const std::vector<std::string> PRIORITIES = {"alert", "crit", "debug",  "emerg", "err",  "error",
                                             "info",  "none", "notice", "panic", "warn", "warning"};
const std::vector<std::string> FACILITIES = {"auth",     "authpriv", "console", "cron",   "daemon", "ftp",
                                             "kern",     "lpr",      "mail",    "mark",   "news",   "ntp",
                                             "security", "syslog",   "user",    "uucp",   "local0", "local1",
                                             "local2",   "local3",   "local4",  "local5", "local6", "local7"};

struct prediction {
    int status = 0;
    std::string err;          // exact standard error, for statuses other than 0 and 3
    bool syslog = false;      // parsed settings turn syslog on
    bool reject = false;      // a path argument outside the directory: not to be run
    std::size_t operand = 0;  // index of the first operand in the words
    bool start_fails = false; // the command cannot be started: err is the message
};

bool takes_argument(char c)
{
    return strchr("pPuostlmRT", c) != nullptr;
}
bool is_option(char c)
{
    // The '\0' test is needed because strchr finds the string's terminator, which would otherwise
    // make '\0' a valid option.
    return c != '\0' && strchr("cfSpPruostlmRT", c) != nullptr;
}

std::string message(const std::string &text)
{
    return "kovrel: " + text + "\n";
}

// The command line as getopt in POSIX mode and the checks of each option
// take it, then start-up's file steps in their order.
prediction predict(const std::vector<std::string> &words)
{
    // Words are taken the way POSIX getopt does: parsing stops at the first word that is not an
    // option, a lone "-" or an empty word counts as the command, and "--" is consumed.
    prediction p;
    std::string out_file, child_pidfile, supervisor_pidfile, user;
    bool has_out = false, has_child = false, has_supervisor = false, has_user = false, restart = false;
    std::size_t i = 0;
    auto fail = [&](int status, const std::string &err) {
        p.status = status;
        p.err = err;
        return p;
    };
    while (i < words.size()) {
        const std::string &w = words[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.size() < 2 || w[0] != '-')
            break;
        // The words generated never name a long option of kovrel's.
        if (w[1] == '-')
            return fail(1, message("unrecognized option '" + w + "'") + USAGE);
        // Letters of a cluster are read left to right: flags continue the cluster, and an
        // argument-taking letter consumes the rest of the word or else the next word, after which
        // the break below ends the cluster; "-cfpX" gives -c, -f and -p "X".
        for (std::size_t j = 1; j < w.size(); ++j) {
            char c = w[j];
            if (!is_option(c))
                return fail(1, message(std::string("invalid option -- '") + c + "'") + USAGE);
            if (!takes_argument(c)) {
                if (c == 'S')
                    p.syslog = true;
                restart = restart || c == 'r';
                continue;
            }
            std::string arg;
            if (j + 1 < w.size())
                arg = w.substr(j + 1);
            else if (i + 1 < words.size())
                arg = words[++i];
            else
                return fail(1, message(std::string("option requires an argument -- '") + c + "'") + USAGE);
            char *end = nullptr;
            // A slash in a path the table does not list cannot be predicted and may point outside
            // the run's directory, so the caller draws another vector.
            if (strchr("pPo", c) != nullptr && find_path(arg) == nullptr &&
                arg.find('/') != std::string::npos)
                p.reject = true;
            switch (c) {
            case 'p':
                child_pidfile = arg;
                has_child = true;
                break;
            case 'P':
                supervisor_pidfile = arg;
                has_supervisor = true;
                break;
            case 'o':
                out_file = arg;
                has_out = true;
                break;
            // The first failing check returns at once, so options after it are never examined;
            // only the status and message of that first failure are predicted.
            case 's':
                if (std::find(PRIORITIES.begin(), PRIORITIES.end(), arg) == PRIORITIES.end())
                    return fail(4, message("unrecognized syslog priority"));
                p.syslog = true;
                break;
            case 'l':
                if (std::find(FACILITIES.begin(), FACILITIES.end(), arg) == FACILITIES.end())
                    return fail(5, message("unrecognized syslog facility"));
                p.syslog = true;
                break;
            case 'T': p.syslog = true; break;
            case 'u':
                user = arg;
                has_user = true;
                break;
            case 'm': {
                // Base 10 with only the start of the number checked, so "3abc" and " 2" are taken
                // as 3 and 2, while "4294967296" or "-1" fail the range.
                long v = strtol(arg.c_str(), &end, 10);
                if (end == arg.c_str() || v < 0 || v > 3)
                    return fail(6, message("unrecognized listening mask"));
                break;
            }
            case 'R': {
                // Base 0 follows C prefixes: "0x10" is 16 and "010" is 8, both accepted; "1e3"
                // parses as 1 and is accepted; "2147483648" exceeds INT_MAX and "-0" gives 0, so
                // both fail.
                long v = strtol(arg.c_str(), &end, 0);
                if (end == arg.c_str() || v <= 0 || v > INT_MAX)
                    return fail(6, message("invalid restart delay"));
                restart = true;
                break;
            }
            default: break;
            }
            break;
        }
        ++i;
    }
    // Reached when the words run out before an operand, including a trailing "--", which yields
    // status 1 with the bare usage text.
    if (i >= words.size())
        return fail(1, USAGE);
    p.operand = i;
    // File steps run in a fixed order (output file, child pidfile, supervisor pidfile, then the
    // two pidfiles compared), so "-o . -p ." predicts the open error only; "-p c.pid -P c.pid"
    // passes each check and ends with EINVAL.
    if (has_out && errno_for(out_file, false) != 0)
        return fail(7, message(std::string("open: ") + strerror(errno_for(out_file, false))));
    if (has_child && errno_for(child_pidfile, true) != 0)
        return fail(
            2, message("pidfile ``" + child_pidfile + "'': " + strerror(errno_for(child_pidfile, true))));
    if (has_supervisor && errno_for(supervisor_pidfile, true) != 0)
        return fail(2, message("ppidfile ``" + supervisor_pidfile +
                               "'': " + strerror(errno_for(supervisor_pidfile, true))));
    if (has_child && has_supervisor && child_pidfile == supervisor_pidfile)
        return fail(2, message("ppidfile ``" + supervisor_pidfile + "'': " + strerror(EINVAL)));
    // A failed first start is said by the invoking kovrel, which ends with
    // status 1, or 0 when a restart keeps the supervisor trying.
    const std::string &command = words[p.operand];
    // The model knows two users; a known user still fails when this process is not root, since its
    // status must then match a failed start.
    bool known_user = user == "nobody" || user == "root";
    std::string why;
    if (has_user && !known_user)
        why = "unknown user: " + user;
    else if (has_user && geteuid() != 0)
        why = "failed to set user environment";
    else if (command.size() > NAME_MAX)
        why = command + ": File name too long";
    else if (command != "echo" && command != "true" && command != "sleep")
        why = command + ": No such file or directory";
    // No start failure: the prediction keeps status 0 and no message, as the command is expected
    // to run.
    if (why.empty())
        return p;
    p.start_fails = true;
    return fail(restart ? 0 : 1, message(why));
}

template <typename T> const T &pick(std::mt19937_64 &rng, const std::vector<T> &v)
{
    // v must be non-empty; the modulo picks an index from the raw random value.
    return v[rng() % v.size()];
}

std::string pick_path(std::mt19937_64 &rng, const std::string &usual)
{
    // Two draws in three keep the usual name, and the third takes any table entry, valid or not.
    return rng() % 3 != 0 ? usual : pick(rng, paths()).text;
}

// Valid and invalid arguments are mixed per letter so that each check of predict is reached;
// letters without a list of their own, such as -t and -T, take the free texts.
std::string argument_for(char c, std::mt19937_64 &rng)
{
    static const std::vector<std::string> users = {"nobody",   "root", "", "no-such-user-kovrel",
                                                   "\xff\xfe", "65534"};
    static const std::vector<std::string> bad_priorities = {"",          "INFO",  "Info",   "7",
                                                            "debug\xff", "warn ", LONG_NAME};
    static const std::vector<std::string> bad_facilities = {"",       "Daemon",  "local8",
                                                            "LOCAL0", "daemon ", "\xe9"};
    static const std::vector<std::string> texts = {"title", "", "\xff\xc3\xa9", LONG_NAME, "-x", "%s%n"};
    static const std::vector<std::string> masks = {
        "0",    "1",    "2",          "3",          "4",  "-1",  "",
        "x",    "3abc", "4294967296", "4294967299", " 2", "0x3", "99999999999999999999",
        "\xff", "+3",   "-4294967293"};
    static const std::vector<std::string> delays = {
        "1",          "2",          "0",  "-5",  "abc", "0x10",
        "4294967297", "2147483648", "",   "  7", "1e3", "99999999999999999999",
        "010",        "0x",         "-0", "+1",  "\xff"};
    switch (c) {
    case 'p': return pick_path(rng, "c.pid");
    case 'P': return pick_path(rng, "s.pid");
    case 'o': return pick_path(rng, "out.log");
    case 'u': return pick(rng, users);
    case 's': return rng() % 2 ? pick(rng, PRIORITIES) : pick(rng, bad_priorities);
    case 'l': return rng() % 2 ? pick(rng, FACILITIES) : pick(rng, bad_facilities);
    case 'm': return pick(rng, masks);
    case 'R': return pick(rng, delays);
    default: return pick(rng, texts);
    }
}

std::vector<std::string> random_words(std::mt19937_64 &rng)
{
    // p, P and o appear twice, so path options are drawn more often than the others.
    static const std::string arg_letters = "pPuostlmRTpPom";
    static const std::vector<std::string> invalid = {"-x",    "-h",     "-?",  "-:",      "-+", "-W",
                                                     "-\xe9", "--long", "---", "-c\xffS", "-fZ"};
    static const std::vector<std::string> extra = {"-f", "", "\xff", "x", "--", "-p"};
    std::vector<std::string> words;
    // Zero to six option groups: 55 in 100 are an argument option (glued to its argument one time
    // in five), 30 a flag cluster that may end in an argument letter, 8 an invalid word, and 7
    // "--".
    int options = static_cast<int>(rng() % 7);
    for (int k = 0; k < options; ++k) {
        int kind = static_cast<int>(rng() % 100);
        if (kind < 55) {
            char c = arg_letters[rng() % arg_letters.size()];
            std::string arg = argument_for(c, rng);
            if (rng() % 5 == 0) {
                words.push_back(std::string("-") + c + arg);
            } else {
                words.push_back(std::string("-") + c);
                words.push_back(arg);
            }
        } else if (kind < 85) {
            std::string w = "-";
            int n = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < n; ++f)
                w += "cfSr"[rng() % 4];
            if (rng() % 4 == 0) {
                char c = arg_letters[rng() % arg_letters.size()];
                w += c;
                words.push_back(w);
                words.push_back(argument_for(c, rng));
            } else {
                words.push_back(w);
            }
        } else if (kind < 93) {
            words.push_back(pick(rng, invalid));
        } else {
            words.push_back("--");
        }
    }
    // Of 100 draws, 6 end without a command, 29 run echo, 15 true, 8 sleep, 32 the missing
    // program, and 10 an empty word; extra words may follow the command.
    int command = static_cast<int>(rng() % 100);
    if (command < 6) {
        // no command, or an option left without its argument
        if (rng() % 2)
            words.push_back(std::string("-") + arg_letters[rng() % arg_letters.size()]);
        return words;
    }
    if (command < 35) {
        static const std::vector<std::string> words_to_say = {"hi", "", "\xff\xfe", "-n", "a b"};
        words.push_back("echo");
        int n = static_cast<int>(rng() % 3);
        for (int s = 0; s < n; ++s)
            words.push_back(pick(rng, words_to_say));
    } else if (command < 50) {
        words.push_back("true");
    } else if (command < 58) {
        words.push_back("sleep");
        words.push_back("0.05");
    } else if (command < 90) {
        words.push_back(MISSING_PROGRAM);
    } else {
        words.push_back("");
    }
    int n = static_cast<int>(rng() % 3);
    for (int s = 0; s < n; ++s)
        words.push_back(pick(rng, extra));
    return words;
}

// Makes sure the program run is a harmless one: an operand that would be
// searched for in PATH under some other name is replaced by a missing one.
void make_command_harmless(std::vector<std::string> &words, const prediction &p)
{
    // p.operand is where predict saw the command start, which may be a word drawn as an option
    // argument, such as "x" or "title"; only names the model knows, empty words, words starting
    // with '-' and words with bytes from 0x80 are kept.
    if (p.operand >= words.size())
        return;
    std::string &w = words[p.operand];
    bool harmless =
        w == "echo" || w == "true" || w == "sleep" || w == MISSING_PROGRAM || w.empty() || w[0] == '-' ||
        std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!harmless)
        w = MISSING_PROGRAM;
}

std::string shown(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words) {
        std::string q;
        for (unsigned char c : w) {
            // Bytes below 0x20 or from 0x7f are written as \xNN so failure reports stay readable;
            // each quoted word is then cut to 60 characters with "..." added.
            if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                q += hex;
            } else {
                q += static_cast<char>(c);
            }
        }
        s += " '" + q.substr(0, 60) + (q.size() > 60 ? "...'" : "'");
    }
    return s;
}

// Stops whatever the run left detached and checks how each kovrel process
// of it ended: status 1, or SIGTERM before it ran the command.
std::string stop_detached()
{
    // The exe link is read before SIGTERM is sent, so the binary's processes are recorded while
    // they still exist; any child reaped is checked for a sanitizer status, but only recorded ones
    // for their exit status.
    std::set<pid_t> kovrels;
    std::string failure;
    long deadline = ts::now_ms() + ts::patience(3000);
    for (;;) {
        std::vector<pid_t> left = ts::descendants();
        for (pid_t pid : left) {
            if (ts::proc_link(pid, "exe") == ts::kovrel_bin())
                kovrels.insert(pid);
            kill(pid, SIGTERM);
        }
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            bool ours = kovrels.count(pid) != 0;
            if (ours && !(ts::exit_code(status) == 1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)))
                failure +=
                    "a detached kovrel process ended with wait status " + std::to_string(status) + "; ";
            if (ts::exit_code(status) == ts::SANITIZER_STATUS)
                failure += "sanitizer report from pid " + std::to_string(pid) + "; ";
        }
        // The loop ends only when a pass finds no descendants left, or at the deadline, when the
        // survivors are named in the failure.
        if (left.empty())
            return failure;
        if (ts::now_ms() >= deadline)
            return failure + ts::wait_descendants_gone(0) + " survived SIGTERM";
        ts::sleep_us(2000);
    }
}

stress::outcome bad_input_once(std::mt19937_64 &rng, const std::string &dir, bool allow_syslog,
                               bool leak_check)
{
    std::vector<std::string> words;
    prediction p;
    // Vectors are redrawn while a path is unpredictable, and, without a private log socket, while
    // they would reach the system log with status 0, 2 or 3.
    do {
        words = random_words(rng);
        p = predict(words);
    } while (p.reject || (!allow_syslog && p.syslog && (p.status == 0 || p.status == 2 || p.status == 3)));
    make_command_harmless(words, p);
    // Predicted again because replacing the command changes the expected start-up message.
    p = predict(words);
    stress::outcome o;
    ts::spawn_options opts;
    opts.leak_check = leak_check;
    pid_t inv = ts::start_kovrel(dir, "kovrel", words, opts);
    int status = -1;
    // A run that does not end in time is killed and reported as a hang; detached processes are
    // still stopped, but what stop_detached reports is not added.
    if (!ts::wait_exit(inv, &status, ts::patience(10000))) {
        kill(inv, SIGKILL);
        ts::wait_exit(inv, &status, 2000);
        o.failure = "hang:" + shown(words);
        stop_detached();
        return o;
    }
    int code = ts::exit_code(status);
    o.category = "status " + std::to_string(code);
    std::string err = ts::read_file(dir + "/kovrel.err");
    if (WIFSIGNALED(status))
        o.failure = "killed by signal " + std::to_string(WTERMSIG(status));
    else if (code != p.status)
        o.failure = "status " + std::to_string(code) + ", expected " + std::to_string(p.status);
    else if (code == 3 && err.rfind("kovrel: process already running, pid: ", 0) != 0)
        o.failure = "message for status 3";
    else if ((code != 0 || p.start_fails) && code != 3 && err != p.err)
        o.failure = "message";
    // Only status 0 may leave processes running detached; they are stopped and their endings
    // checked, while any other status must leave no descendants at all.
    if (code == 0)
        o.failure += stop_detached();
    else if (!ts::descendants().empty())
        o.failure += "something detached although it failed; ";
    if (!o.failure.empty())
        o.failure += " for" + shown(words) + "; stderr: " + err.substr(0, 300) +
                     (p.err.empty() ? "" : " expected: " + p.err.substr(0, 120));
    return o;
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty set.
    while (d != nullptr) {
        dirent *e = readdir(d);
        if (e == nullptr)
            break;
        out.insert(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

} // namespace

TEST(BadInput, RandomArgumentVectorsEndAsDocumented)
{
    ts::scope sc;
    std::string reason;
    // With root, records of vectors that turn syslog on go to a socket of
    // ours in a private mount namespace, which the parent keeps draining.
    int log = ts::private_dev_log(sc.dir, &reason);
    // A log of -1 means no private socket exists, and reason says why.
    bool allow_syslog = log != -1;
    if (!allow_syslog)
        stress::figure("bad input: vectors that would reach the system log are left out (" + reason + ")");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Snapshots of / and the current directory taken before the runs are compared afterwards, so
    // any file a run created outside its own directory shows up as a difference.
    std::set<std::string> root_before = entries("/"), cwd_before = entries(cwd);
    std::string runs = sc.path("runs");
    mkdir(runs.c_str(), 0755);

    int total = stress::part_count("bad input", 5000, 1000);
    bool leak_check = stress::leak_check_for("bad input");
    auto drain = [&] { ts::drain_records(log); };
    stress::tally t = stress::run_parallel(
        runs, total,
        [&](int, std::mt19937_64 &rng, const std::string &dir) {
            return bad_input_once(rng, dir, allow_syslog, leak_check);
        },
        ts::patience(240000), drain);

    std::set<std::string> root_after = entries("/"), cwd_after = entries(cwd);
    std::set<std::string> top = entries(sc.dir);
    EXPECT_EQ(root_after, root_before) << "something appeared in or vanished from /";
    EXPECT_EQ(cwd_after, cwd_before) << "something appeared in or vanished from " << cwd;
    // Besides the runs directory, the test directory may hold only the entries the scope and the
    // private log set up.
    for (const std::string &name : top)
        EXPECT_TRUE(name == "." || name == ".." || name == "runs" || name == "log" || name == "null" ||
                    name == ".keep")
            << "unexpected entry in the test directory: " << name;
    stress::figure("bad input (random argument vectors, model-predicted status and message): " + t.summary());
    t.report(total);
    // The socket stays open until all runs, and the draining with them, have ended.
    if (log != -1)
        close(log);
}
