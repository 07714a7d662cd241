// The entry: keeps the argument vector's memory free for the process title,
// parses the command line and starts up.
#include "cli/options.h"
#include "platform/proctitle.h"
#include "supervisor/start_up.h"

int main(int argc, char **argv)
{
    platform::proctitle_init(argc, argv);
    run_state state;
    state.settings = parse_options(argc, argv);
    start_up(state);
}
