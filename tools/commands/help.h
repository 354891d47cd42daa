/* SPDX-License-Identifier: MIT */
// Help and version texts.
#pragma once

#include "commands.h"

namespace lensunit::tool {

void print_global_help();
void print_command_help(const Command &command);
void print_version();

}  // namespace lensunit::tool
