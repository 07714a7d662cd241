// The command line: defaults, every option's effect, the numeric edge cases of
// -m and -R, the stop at the first operand, and every error exit with its exact
// message and status. Each parse starts getopt afresh (optind = 0 on glibc).
#include "cli/options.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Exact bytes show_usage writes to standard error. The usage tests compare the whole stream with
// this text, and the first test pins its size at 321, so any edit here must match the program and
// that count.
const std::string USAGE_TEXT = "usage: kovrel [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
                               "              [-u user] [-o output_file] [-t title]\n"
                               "              [-l syslog_facility] [-s syslog_priority]\n"
                               "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
                               "              [-C restart_count] [-k kill_after_secs]\n"
                               "command arguments ...\n";

// An argument vector whose strings outlive the settings that borrow them.
struct arg_vector {
    // Owns the argument strings; ptrs points into their buffers. Nothing may be added to words
    // after construction, because a reallocation would leave every pointer in ptrs and in the
    // parsed settings dangling.
    std::vector<std::string> words;
    // A null-terminated argv built over words; parse_options receives it, and settings such as
    // command keep pointers into it.
    std::vector<char *> ptrs;

    // The program name goes in as argv[0], so argument i of the list sits at ptrs[i + 1]; for
    // example {"-p", "c.pid"} puts "c.pid" at ptrs[2].
    explicit arg_vector(std::vector<std::string> args) : words(std::move(args))
    {
        // Must happen before any pointer is taken, since inserting at the front moves every
        // string.
        words.insert(words.begin(), "kovrel");
        for (std::string &w : words)
            ptrs.push_back(w.data());
        // Terminator that getopt and command_of both rely on to find the end of the vector.
        ptrs.push_back(nullptr);
    }

    run_settings parse()
    {
        // Setting optind to 0 makes glibc reinitialize getopt completely, including its position
        // inside a cluster such as "-cfrS". Setting it to 1 would carry state from the previous
        // parse in the same process.
        optind = 0;
        // argc counts the inserted program name as well as the arguments.
        return parse_options(static_cast<int>(words.size()), ptrs.data());
    }

    // Copies the command words up to the null entry; a null command gives an empty list.
    std::vector<std::string> command_of(const run_settings &s) const
    {
        std::vector<std::string> out;
        for (char **p = s.command; p != nullptr && *p != nullptr; ++p)
            out.emplace_back(*p);
        return out;
    }
};

// The error exits print "kovrel: " like the real binary does.
void parse_as_kovrel(std::vector<std::string> args)
{
    // The error exits prefix their messages with this glibc global. Setting it keeps the expected
    // "kovrel: " text independent of the test binary's own name.
    program_invocation_short_name = const_cast<char *>("kovrel");
    arg_vector v(std::move(args));
    // The result is discarded; callers run this inside EXPECT_EXIT, where the parse is expected to
    // end the process.
    v.parse();
}

// Matches a captured standard error that ends with the usage text.
class ends_with_usage : public testing::MatcherInterface<const std::string &> {
  public:
    // Checks only the tail of the stream, so the getopt complaint printed before the usage text
    // may have any wording.
    bool MatchAndExplain(const std::string &s, testing::MatchResultListener *) const override
    {
        return s.size() >= USAGE_TEXT.size() &&
               s.compare(s.size() - USAGE_TEXT.size(), USAGE_TEXT.size(), USAGE_TEXT) == 0;
    }
    void DescribeTo(std::ostream *os) const override { *os << "ends with the usage text"; }
};

testing::Matcher<const std::string &> EndsWithUsage()
{
    // MakeMatcher takes ownership of the interface allocated here.
    return testing::MakeMatcher(new ends_with_usage);
}

} // namespace

TEST(Options, UsageTextIsExactly321Bytes)
{
    EXPECT_EQ(USAGE_TEXT.size(), 321u);
    // --help after a valid flag exits with status 0 and prints nothing, before the unknown -x that
    // follows it is reached.
    EXPECT_EXIT(parse_as_kovrel({"-f", "--help", "-x"}), testing::ExitedWithCode(0), testing::Eq(""));
    // Called directly, show_usage exits with status 1 and writes only the usage text.
    EXPECT_EXIT(show_usage(), testing::ExitedWithCode(1), testing::Eq(USAGE_TEXT));
}

TEST(Options, DefaultsWithOnlyACommand)
{
    arg_vector v({"prog"});
    run_settings s = v.parse();
    EXPECT_EQ(s.keep_cwd, 1);
    EXPECT_EQ(s.keep_stdio, 1);
    EXPECT_EQ(s.use_syslog, 0);
    // The default facility equals the code that "-l daemon" produces in the syslog table below.
    EXPECT_EQ(s.syslog_facility, 24);
    EXPECT_EQ(s.syslog_priority, 5);
    EXPECT_STREQ(s.syslog_tag, "kovrel");
    EXPECT_EQ(s.output_mask, 3);
    EXPECT_EQ(s.restart_delay_secs, 0);
    EXPECT_EQ(s.child_pidfile, nullptr);
    EXPECT_EQ(s.supervisor_pidfile, nullptr);
    EXPECT_EQ(s.output_file, nullptr);
    EXPECT_EQ(s.user, nullptr);
    // With no -t, the title is the first command word.
    EXPECT_STREQ(s.title, "prog");
}

TEST(Options, StringOptionsAreBorrowedFromTheArgumentVector)
{
    // Every string option appears once, so each setting's pointer can be checked against the exact
    // argv slot it came from.
    arg_vector v({"-p", "c.pid", "-P", "s.pid", "-u", "nobody", "-o", "out.log", "-t", "name", "-T", "tag",
                  "prog", "a"});
    run_settings s = v.parse();
    // Pointer equality, not string equality: it shows the settings borrow argv and do not copy it.
    EXPECT_EQ(s.child_pidfile, v.ptrs[2]);
    EXPECT_EQ(s.supervisor_pidfile, v.ptrs[4]);
    EXPECT_EQ(s.user, v.ptrs[6]);
    EXPECT_EQ(s.output_file, v.ptrs[8]);
    EXPECT_EQ(s.title, v.ptrs[10]);
    EXPECT_EQ(s.syslog_tag, v.ptrs[12]);
    // "prog" is argument 12 and therefore ptrs[13]; command starts at the first operand.
    EXPECT_EQ(s.command, v.ptrs.data() + 13);
    // Two command words, "prog" and "a", so the third entry is argv's terminator.
    EXPECT_EQ(s.command[2], nullptr);
}

// Flags, clustered flags, attached arguments, and later options overwriting earlier ones.
TEST(Options, FlagsAndOverwrites)
{
    struct row {
        std::vector<std::string> args;
        // restart holds the expected restart_delay_secs; the rows show that -r alone sets it to 1.
        int keep_cwd, keep_stdio, use_syslog, restart;
        const char *output_file;
    };
    const row rows[] = {
        {{"-c", "prog"}, 0, 1, 0, 0, nullptr},
        {{"-f", "prog"}, 1, 0, 0, 0, nullptr},
        {{"-S", "prog"}, 1, 1, 1, 0, nullptr},
        {{"-r", "prog"}, 1, 1, 0, 1, nullptr},
        {{"-cfrS", "prog"}, 0, 0, 1, 1, nullptr},
        {{"-oout.log", "prog"}, 1, 1, 0, 0, "out.log"},
        {{"-o", "a", "-o", "b", "prog"}, 1, 1, 0, 0, "b"},
        {{"-fo", "x", "prog"}, 1, 0, 0, 0, "x"},
        // Every option has a long name; its argument comes after '=' or as the next word.
        {{"--chdir", "--null-stdio", "--syslog", "--restart", "--output-file=o", "prog"}, 0, 0, 1, 1, "o"},
        {{"--output-file", "o", "--restart-delay", "3", "prog"}, 1, 1, 0, 3, "o"},
    };
    for (const row &r : rows) {
        arg_vector v(r.args);
        run_settings s = v.parse();
        std::string where = testing::PrintToString(r.args);
        EXPECT_EQ(s.keep_cwd, r.keep_cwd) << where;
        EXPECT_EQ(s.keep_stdio, r.keep_stdio) << where;
        EXPECT_EQ(s.use_syslog, r.use_syslog) << where;
        EXPECT_EQ(s.restart_delay_secs, r.restart) << where;
        // A null expectation is checked by pointer, because EXPECT_STREQ cannot say that a pointer
        // is null.
        if (r.output_file == nullptr) {
            EXPECT_EQ(s.output_file, nullptr) << where;
        } else {
            EXPECT_STREQ(s.output_file, r.output_file) << where;
        }
        // Every row ends with "prog", so option handling must never consume or skip the operand.
        EXPECT_EQ(v.command_of(s), std::vector<std::string>{"prog"}) << where;
    }
}

// -l, -s and -T each turn the log on; the codes are the wire codes.
TEST(Options, SyslogOptionsTurnTheLogOn)
{
    struct row {
        std::vector<std::string> args;
        int facility, priority;
        const char *tag;
    };
    // Facility codes are stepped by 8 ("local3" gives 152), so adding a priority yields a record's
    // pri. A later -l or -s replaces an earlier one.
    const row rows[] = {
        {{"-l", "daemon"}, 24, 5, "kovrel"},
        {{"-l", "kern"}, 0, 5, "kovrel"},
        {{"-l", "local3", "-s", "err"}, 152, 3, "kovrel"},
        {{"-s", "error"}, 24, 3, "kovrel"},
        {{"-s", "none"}, 24, 16, "kovrel"},
        {{"-s", "panic"}, 24, 0, "kovrel"},
        {{"-T", "mytag"}, 24, 5, "mytag"},
        {{"-l", "mail", "-l", "mark"}, 192, 5, "kovrel"},
        {{"-s", "debug", "-s", "warning"}, 24, 4, "kovrel"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args = r.args;
        // The rows list only options, so the operand that every parse needs is appended here.
        args.push_back("prog");
        arg_vector v(args);
        run_settings s = v.parse();
        std::string where = testing::PrintToString(r.args);
        EXPECT_EQ(s.use_syslog, 1) << where;
        EXPECT_EQ(s.syslog_facility, r.facility) << where;
        EXPECT_EQ(s.syslog_priority, r.priority) << where;
        EXPECT_STREQ(s.syslog_tag, r.tag) << where;
    }
}

// -m: strtol base 10, 0 to 3; a number beyond an int is refused, never cut to 32 bits.
TEST(Options, OutputMaskAcceptedValues)
{
    // strtol base 10 accepts a leading blank or '+' and stops at the first non-digit. That is why
    // "3abc" gives 3 and "0x3" gives 0.
    const std::pair<const char *, int> rows[] = {
        {"0", 0},
        {"3", 3},
        {"3abc", 3},
        {"2x", 2},
        {" 1", 1},
        {"+2", 2},
        {"0x3", 0},
    };
    for (auto [arg, value] : rows) {
        arg_vector v({"-m", arg, "prog"});
        EXPECT_EQ(v.parse().output_mask, value) << '"' << arg << '"';
    }
}

TEST(Options, OutputMaskRejectedValues)
{
    // The check works on strtol's long result: 4294967296 and 4294967297 would become 0 and 1 if
    // cut to 32 bits, and -4294967295 would become 1, yet all are refused. Empty and "x" contain
    // no digits.
    for (const char *arg : {"", "x", "-1", "4", " ", "2147483648", "99999999999999999999", "4294967300", "4294967296",
                            "4294967297", "-4294967295", "-99999999999999999999"}) {
        SCOPED_TRACE(std::string("-m \"") + arg + "\"");
        EXPECT_EXIT(parse_as_kovrel({"-m", arg, "prog"}), testing::ExitedWithCode(6),
                    testing::Eq("kovrel: unrecognized listening mask\n"));
    }
}

// -R, -k and -C: strtol base 0, must be positive and fit an int.
TEST(Options, RestartDelayAcceptedValues)
{
    // Base 0 reads "0x1e" as hexadecimal 30; the long form takes its argument after '=', and -H
    // turns on reopen_on_hup.
    arg_vector counts({"-k", "0x1e", "--restart-count=2", "-H", "prog"});
    run_settings c = counts.parse();
    EXPECT_EQ(c.kill_after_secs, 30);
    EXPECT_EQ(c.restart_count, 2);
    EXPECT_EQ(c.reopen_on_hup, 1);
    arg_vector defaults({"prog"});
    run_settings d = defaults.parse();
    EXPECT_EQ(d.kill_after_secs, 10);
    // A restart count of -1 is the default when -C is not given.
    EXPECT_EQ(d.restart_count, -1);
    EXPECT_EQ(d.reopen_on_hup, 0);
    // Base 0 also reads a leading 0 as octal ("036" is 30), ignores a leading blank and trailing
    // text (" 9s" is 9), and the last of -r and -R wins.
    const std::pair<std::vector<std::string>, int> rows[] = {
        {{"-R", "7"}, 7},    {{"-R", "0x10"}, 16},      {{"-R", "0x1e"}, 30},
        {{"-R", "036"}, 30}, {{"-R", "2147483647"}, 2147483647},
        {{"-R", " 9s"}, 9},  {{"-r", "-R", "7"}, 7},    {{"-R", "7", "-r"}, 1},
    };
    for (const auto &[args, value] : rows) {
        std::vector<std::string> a = args;
        a.push_back("prog");
        arg_vector v(a);
        EXPECT_EQ(v.parse().restart_delay_secs, value) << testing::PrintToString(args);
    }
}

TEST(Options, RestartDelayRejectedValues)
{
    // One table serves all three numeric options. "0x" parses as 0, which fails the positive test,
    // and the overflowing values exceed an int.
    for (const char *arg : {"0", "-5", "abc", "", "2147483648", "4294967296", "4294967297", "0x", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("-R \"") + arg + "\"");
        EXPECT_EXIT(parse_as_kovrel({"-R", arg, "prog"}), testing::ExitedWithCode(6),
                    testing::Eq("kovrel: invalid restart delay\n"));
        EXPECT_EXIT(parse_as_kovrel({"--kill-after", arg, "prog"}), testing::ExitedWithCode(6),
                    testing::Eq("kovrel: invalid kill delay\n"));
        EXPECT_EXIT(parse_as_kovrel({"-C", arg, "prog"}), testing::ExitedWithCode(6),
                    testing::Eq("kovrel: invalid restart count\n"));
    }
}

TEST(Options, UnknownKeywordsFailWithTheirOwnStatus)
{
    // Names match case-sensitively and in full: a trailing space fails, and "none" is a priority
    // name but not a facility.
    for (const char *arg : {"Daemon", "", "daemon ", "user1", "none"}) {
        SCOPED_TRACE(std::string("-l \"") + arg + "\"");
        EXPECT_EXIT(parse_as_kovrel({"-l", arg, "prog"}), testing::ExitedWithCode(5),
                    testing::Eq("kovrel: unrecognized syslog facility\n"));
    }
    // Priorities are accepted only by name, so the digit string "8" is refused.
    for (const char *arg : {"Err", "", "daemon", "warn ", "8"}) {
        SCOPED_TRACE(std::string("-s \"") + arg + "\"");
        EXPECT_EXIT(parse_as_kovrel({"-s", arg, "prog"}), testing::ExitedWithCode(4),
                    testing::Eq("kovrel: unrecognized syslog priority\n"));
    }
}

// Each option is checked as it is met: the first bad one in argument order decides.
TEST(Options, FirstBadOptionDecides)
{
    struct row {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // Status 4 is the priority error and 5 the facility error; the range errors use 6. Whichever
    // bad option comes first is the one reported.
    const row rows[] = {
        {{"-s", "bad", "-l", "bad", "prog"}, 4, "kovrel: unrecognized syslog priority\n"},
        {{"-l", "bad", "-s", "bad", "prog"}, 5, "kovrel: unrecognized syslog facility\n"},
        {{"-m", "9", "-R", "0", "prog"}, 6, "kovrel: unrecognized listening mask\n"},
        {{"-R", "0", "-m", "9", "prog"}, 6, "kovrel: invalid restart delay\n"},
        {{"-R", "0", "-s", "bad", "prog"}, 6, "kovrel: invalid restart delay\n"},
        {{"-l", "bad", "-x", "prog"}, 5, "kovrel: unrecognized syslog facility\n"},
        // A bad option is reported before the missing command is noticed.
        {{"-s", "bad"}, 4, "kovrel: unrecognized syslog priority\n"},
        {{"-f", "-m", "x"}, 6, "kovrel: unrecognized listening mask\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        EXPECT_EXIT(parse_as_kovrel(r.args), testing::ExitedWithCode(r.status), testing::Eq(r.message));
    }
}

// No command at all: the usage text alone. Unknown options and missing
// arguments: getopt's complaint (wording is ours to choose), then the usage text.
TEST(Options, UsageExits)
{
    // Flags alone, or "--" with nothing after it, leave no command, so only the usage text is
    // printed, with status 1.
    const std::vector<std::string> usage_only[] = {{}, {"-f"}, {"--"}, {"-c", "--"}, {"-S", "-r"}};
    for (const auto &args : usage_only) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EXIT(parse_as_kovrel(args), testing::ExitedWithCode(1), testing::Eq(USAGE_TEXT));
    }
    const std::vector<std::string> complaint_then_usage[] = {
        {"-x", "prog"}, {"-f", "-Z", "prog"}, {"-x", "-s", "bad", "prog"}, {"-o"},
        {"-f", "-m"},   {"-:", "prog"},       {"--no-such", "prog"},       {"--chdir=x", "prog"},
        {"--title"},
    };
    for (const auto &args : complaint_then_usage) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EXIT(parse_as_kovrel(args), testing::ExitedWithCode(1), EndsWithUsage());
    }
}

// Parsing stops at the first operand, at a lone "-", or after "--"; the title
// defaults to the first operand exactly as typed.
TEST(Options, OperandsEndTheOptions)
{
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> command;
        int keep_stdio;
        const char *title;
    };
    // Options after the first operand belong to the command, and a lone "-" counts as an operand.
    // Only the first "--" ends the options; a second one is kept as a command word.
    const row rows[] = {
        {{"prog", "-f"}, {"prog", "-f"}, 1, "prog"},
        {{"prog", "-s", "bad", "-x"}, {"prog", "-s", "bad", "-x"}, 1, "prog"},
        {{"-f", "prog", "-f", "--"}, {"prog", "-f", "--"}, 0, "prog"},
        {{"--", "-f", "x"}, {"-f", "x"}, 1, "-f"},
        {{"-f", "--", "--"}, {"--"}, 0, "--"},
        {{"-", "-f"}, {"-", "-f"}, 1, "-"},
        {{"-f", "-"}, {"-"}, 0, "-"},
        {{"/usr/local/bin/prog", "x"}, {"/usr/local/bin/prog", "x"}, 1, "/usr/local/bin/prog"},
        {{"-t", "named", "/bin/prog"}, {"/bin/prog"}, 1, "named"},
        {{"./prog", ""}, {"./prog", ""}, 1, "./prog"},
    };
    for (const row &r : rows) {
        arg_vector v(r.args);
        run_settings s = v.parse();
        std::string where = testing::PrintToString(r.args);
        EXPECT_EQ(v.command_of(s), r.command) << where;
        EXPECT_EQ(s.keep_stdio, r.keep_stdio) << where;
        EXPECT_STREQ(s.title, r.title) << where;
    }
}

// glibc would otherwise permute arguments: even with POSIXLY_CORRECT unset an
// option after the command is left to the command.
TEST(Options, NoPermutationWithoutPosixlyCorrect)
{
    // The variable is saved and removed so that glibc's default permuting mode is the one tested,
    // then put back for later tests.
    const char *saved = getenv("POSIXLY_CORRECT");
    std::string keep = saved != nullptr ? saved : "";
    unsetenv("POSIXLY_CORRECT");
    arg_vector v({"prog", "-c", "-o", "f"});
    run_settings s = v.parse();
    if (saved != nullptr)
        setenv("POSIXLY_CORRECT", keep.c_str(), 1);
    EXPECT_EQ(s.keep_cwd, 1);
    EXPECT_EQ(s.output_file, nullptr);
    // "-c" and "-o f" after "prog" reach the command unparsed.
    EXPECT_EQ(v.command_of(s), (std::vector<std::string>{"prog", "-c", "-o", "f"}));
    // Checks that argv was not reordered in place, since glibc permutation would move the options
    // ahead of "prog".
    EXPECT_STREQ(v.words[1].c_str(), "prog");
}
