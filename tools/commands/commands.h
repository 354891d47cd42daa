/* SPDX-License-Identifier: MIT */
// The commands: their names, help texts, the options they take and the
// functions that run them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace lensunit::tool {

struct Invocation {
    const Options &options;
    std::vector<std::string> args;  // the words after the command's name
};

struct Command {
    const char *name;
    const char *synopsis;  // the arguments, after the name
    const char *summary;   // one line for the global help
    const char *details;   // the command's own help
    unsigned options;      // CommandOption bits it takes
    bool uses_camera;      // works on an EEPROM (--bus, --size, --root, --image apply)
    int (*run)(const Invocation &);
};

std::span<const Command> all_commands();
const Command *find_command(std::string_view name);

int run_show(const Invocation &);
int run_get(const Invocation &);
int run_set(const Invocation &);
int run_apply(const Invocation &);
int run_dump(const Invocation &);
int run_stat(const Invocation &);
int run_map(const Invocation &);
int run_format(const Invocation &);
int run_erase(const Invocation &);
int run_commit(const Invocation &);
int run_discard(const Invocation &);
int run_remove(const Invocation &);
int run_diff(const Invocation &);
int run_backup(const Invocation &);
int run_restore(const Invocation &);
int run_import(const Invocation &);
int run_export(const Invocation &);
int run_checksum(const Invocation &);
int run_verify(const Invocation &);
int run_mcu(const Invocation &);
int run_sim(const Invocation &);
int run_batch(const Invocation &);
// Usage error for an option the command does not take, or --root/--image
// given to a command that works on no EEPROM; kExitSuccess otherwise.
int check_command_options(const Command &command, const Options &options);
int run_help(const Invocation &);
// Usage error for an MCU command (what: "mcu", "batch --mcu-write") on an
// image file with no simulated MCU named; kExitSuccess otherwise.
int check_mcu_beside_image(const Options &options, const char *what);

}  // namespace lensunit::tool
