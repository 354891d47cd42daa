// SPDX-License-Identifier: MIT
// lensunit-eeprom: the command-line tool for the lens unit's EEPROM.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "command_input.h"
#include "command_lock.h"
#include "line_log.h"
#include "commands/commands.h"
#include "commands/help.h"
#include "options.h"
#include "output.h"
#include "session.h"

using namespace lensunit::tool;


namespace lensunit::tool {

// Runs one invocation of the tool from arguments to exit status. main parses the options, settles
// help and version requests, finds the command, checks its options, takes the lock and only then
// runs it; the first step that fails ends the run with its own status. run_help looks its topic up
// with the same find_command that main uses.
int run_help(const Invocation &invocation) {
    if (invocation.args.empty()) {
        print_global_help();
        return kExitSuccess;
    }
    if (invocation.args.size() > 1) return usage_error("help takes one command");
    const Command *command = find_command(invocation.args[0]);
    if (command == nullptr) {
        // The hint points at the list of topics, not at help's own help.
        set_usage_command("");
        return usage_error("unknown help topic '%s': no such command",
                           printable(invocation.args[0]).c_str());
    }
    print_command_help(*command);
    return kExitSuccess;
}

}  // namespace lensunit::tool

namespace {

int run_tool(int argc, char **argv) {
    // Messages are JSON from the first one on, parse errors included.
    set_usage_command("");
    set_json_messages(false);
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        if (std::string_view(argv[i]) == "--json") set_json_messages(true);
    }
    auto options = parse_options(argc, argv);
    if (!options) return kExitUsage;
    set_advice_wanted(!options->quiet);
    set_verbose(options->verbose);
    if (!options->log.empty()) {
        if (int status = start_line_log(options->log, argc, argv); status != kExitSuccess)
            return status;
    }
    if (options->version) {
        print_version();
        return kExitSuccess;
    }
    if (options->words.empty()) {
        if (options->help) {
            print_global_help();
            return kExitSuccess;
        }
        return usage_error("no command given");
    }
    const Command *command = find_command(options->words[0]);
    if (command == nullptr)
        return usage_error("unknown command '%s'", printable(options->words[0]).c_str());
    set_usage_command(command->name);
    if (options->help) {
        print_command_help(*command);
        return kExitSuccess;
    }
    if (int status = check_command_options(*command, *options); status != kExitSuccess) return status;
    if (int status = read_input_before_lock(options->words); status != kExitSuccess) return status;
    CommandLock lock;
    if (int status = lock.take(*command, *options); status != kExitSuccess) return status;
    Invocation invocation{*options, {options->words.begin() + 1, options->words.end()}};
    int status = command->run(invocation);
    std::fflush(stdout);
    if (!std::ferror(stdout)) return status;
    // The report is lost, not the work: a change made is stored by now.
    if (status == kExitSuccess && command->uses_camera && !only_reads(options->words)) {
        return failure("cannot write to standard output: the change was made and stored all the "
                       "same; only its report is lost");
    }
    return failure("cannot write to standard output");
}

// Whatever still escapes is the tool's own fault: said as such, never an
// abort that a script would take for a crash of the camera software.
int run_caught(int argc, char **argv) {
    try {
        return run_tool(argc, argv);
    } catch (const std::exception &error) {
        return failure(ErrorKind::Internal, "internal error: %s", error.what());
    } catch (...) {
        return failure(ErrorKind::Internal, "internal error: an unknown exception");
    }
}

}  // namespace

int main(int argc, char **argv) {
    int status = run_caught(argc, argv);
    verbose("end: exit status %d", status);
    finish_line_log();
    return status;
}
