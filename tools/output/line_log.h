/* SPDX-License-Identifier: MIT */
// --log FILE: every line the tool and the library print, on standard output
// and standard error, appended to FILE with its time, and printed as ever.
#pragma once

#include <string>

namespace lensunit::tool {

// Starts the log before anything is printed: a line with the command line,
// then standard output and standard error pass through a process of their
// own that writes each line to FILE as well.  kExitSuccess, or the failure's
// exit status after saying why.
int start_line_log(const std::string &path, int argc, char **argv);
// True while the log runs.
bool line_log_active();
// Hands the last lines over and waits until they are in the file.
void finish_line_log();

}  // namespace lensunit::tool
