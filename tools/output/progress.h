/* SPDX-License-Identifier: MIT */
// A progress line on a terminal while a step reads or writes the whole of a
// large part, which takes seconds to minutes on a real bus: percentage,
// bytes, rate and time left, drawn from the library's progress reports.
#pragma once

#include <cstdint>

#include "lensunit_eeprom.h"

namespace lensunit::tool {

// Draws the library's progress reports from now on, when standard error is
// a terminal and wanted is true (not --json, not --quiet); nothing
// otherwise.  Steps that take under a second on a part of their size are
// never drawn.
void start_progress_line(bool wanted);

// Names the whole-part steps from now on ("copying the EEPROM into the
// mirror"); null for a general name.
void announce_whole_part(const char *what);

// --verbose: what a commit read and wrote, as far as it got.
void verbose_commit(const lensunit_commit_report &report);

// One report of a step the tool runs itself (a backup's read), drawn as the
// library's are.
void report_progress(uint32_t done, uint32_t total);

}  // namespace lensunit::tool
