// kvfd: archives files into a deduplicated, compressed, optionally
// encrypted and signed archive, and restores, lists, extends and verifies
// such archives. See docs/kvfd.md for the command lines and the format.
#include <exception>
#include <string>
#include <vector>

#include "cleanup.h"
#include "commands.h"
#include "errors.h"
#include "options.h"
#include "output.h"

int main(int argc, char** argv) {
    using namespace kvfd;
    install_termination_handler();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (prints_pid_line(args)) print_pid_line();
    int status = EXIT_ERROR;
    try {
        Options options = parse_options(args);
        for (auto const& line : options.ignored) print_diagnostic(line);
        status = run_command(options);
    } catch (std::exception const& e) {
        print_diagnostic(std::string("error: ") + e.what());
        status = EXIT_ERROR;
    }
    if (status == EXIT_OK || status == EXIT_DEFECT)
        keep_output();
    else
        undo_partial_output();
    return status;
}
