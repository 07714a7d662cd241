// Writes kovrel's bash completion script to the file named by its one
// argument. The options come from the table the program itself parses its
// command line with, the syslog facility and priority keywords from the name
// tables it parses -l and -s with.
#include "cli/options.h"
#include "cli/syslog_names.h"

#include <cstdio>
#include <cstdlib>
#include <err.h>

namespace {

constexpr char SCRIPT_HEAD[] =
    R"(# bash completion for kovrel(8)                           -*- shell-script -*-
# Generated at build time; the syslog keywords are kovrel's own tables.

# Completes the argument of option $1: $2 is what goes in front of each match
# (the option itself when the argument is attached to it), $3 the part typed.
_kovrel_argument()
{
    local prefix=$2 typed=$3 words=
    case $1 in
    l) words=')";

constexpr char SCRIPT_PRIORITIES[] = R"(' ;;
    s) words=')";

// @A stands for the letters that take an argument, @W for every option word,
// @L for a case label a long option that takes one, with its letter.
constexpr char SCRIPT_TAIL[] = R"(' ;;
    m) words='0 1 2 3' ;;
    u)
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -u -- "$typed")
        return ;;
    [pPo])
        [[ -z $prefix ]] && compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$typed")
        return ;;
    *) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$words" -- "$typed")
}

# The letter of long option $1 when it takes an argument.
_kovrel_long_argument()
{
    case $1 in
@L    esac
}

_kovrel()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local word opt rest prefix want= cmd=0 i=1
    COMPREPLY=()

    # Walk the words before the cursor as getopt does: clusters of flags, an
    # option argument attached or in the next word, "--", and the first
    # operand, which is the command.
    while (( i < COMP_CWORD )); do
        word=${COMP_WORDS[i]}
        if [[ -n $want ]]; then
            # bash may split --name=value at the '='.
            [[ $word == = ]] || want=
        elif [[ $word == -- ]]; then
            cmd=$(( i + 1 ))
            break
        elif [[ $word == --* ]]; then
            [[ $word != *=* ]] && want=$(_kovrel_long_argument "$word")
        elif [[ $word != -?* ]]; then
            cmd=$i
            break
        else
            rest=${word#-}
            while [[ -n $rest ]]; do
                opt=${rest:0:1}
                rest=${rest:1}
                case $opt in
                [@A])
                    [[ -z $rest ]] && want=$opt
                    break ;;
                esac
            done
        fi
        (( i++ ))
    done

    if (( cmd > 0 && COMP_CWORD > cmd )); then
        if declare -F _command_offset >/dev/null; then
            _command_offset "$cmd"
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return
    fi
    if (( cmd == 0 )) && [[ -n $want ]]; then
        [[ $cur == = ]] && cur=
        _kovrel_argument "$want" "" "$cur"
        return
    fi
    if (( cmd == 0 )) && [[ $cur == --*=* ]]; then
        opt=$(_kovrel_long_argument "${cur%%=*}")
        [[ -n $opt ]] && _kovrel_argument "$opt" "${cur%%=*}=" "${cur#*=}"
        return
    fi
    if (( cmd == 0 )) && [[ $cur == -* && $cur != --* ]]; then
        rest=${cur#-}
        prefix=-
        while [[ -n $rest ]]; do
            opt=${rest:0:1}
            rest=${rest:1}
            prefix+=$opt
            case $opt in
            [@A])
                if [[ -n $rest ]]; then
                    _kovrel_argument "$opt" "$prefix" "$rest"
                    return
                fi ;;
            esac
        done
    fi
    if (( cmd == 0 )) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '@W' -- "$cur")
        return
    fi
    compopt -o filenames 2>/dev/null
    if [[ $cur == */* ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -c -- "$cur")
    fi
}
complete -F _kovrel kovrel
)";

void put(FILE *out, const char *text)
{
    if (fputs(text, out) == EOF)
        err(1, "write");
}

// The keywords of a name table, separated by blanks, up to its sentinel row.
void put_keywords(FILE *out, const syslog_name *table)
{
    for (const syslog_name *row = table; row->keyword != nullptr; ++row) {
        if (row != table)
            put(out, " ");
        put(out, row->keyword);
    }
}

// The script's text with its markers filled in from OPTION_TABLE.
void put_tail(FILE *out)
{
    for (const char *at = SCRIPT_TAIL; *at != '\0'; ++at) {
        if (*at != '@') {
            if (fputc(*at, out) == EOF)
                err(1, "write");
            continue;
        }
        char marker = *++at;
        for (const option_row &row : OPTION_TABLE) {
            bool letter = row.key <= 0xff;
            if (marker == 'A' && letter && row.takes_argument) {
                fputc(row.key, out);
            } else if (marker == 'W') {
                if (letter)
                    fprintf(out, "-%c ", row.key);
                fprintf(out, "--%s ", row.name);
            } else if (marker == 'L' && letter && row.takes_argument) {
                fprintf(out, "    --%s) echo %c ;;\n", row.name, row.key);
            }
        }
        if (marker == 'W')
            put(out, "--");
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        errx(1, "usage: completion_gen output_file");
    // Written beside the target and renamed, so a failed run leaves no
    // half-written script that the build would take as up to date.
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", argv[1]) >= static_cast<int>(sizeof tmp))
        errx(1, "%s: name too long", argv[1]);
    FILE *out = fopen(tmp, "w");
    if (out == nullptr)
        err(1, "%s", tmp);
    put(out, SCRIPT_HEAD);
    put_keywords(out, facility_names);
    put(out, SCRIPT_PRIORITIES);
    put_keywords(out, priority_names);
    put_tail(out);
    if (fclose(out) == EOF)
        err(1, "%s", tmp);
    if (rename(tmp, argv[1]) == -1)
        err(1, "%s", argv[1]);
    return 0;
}
