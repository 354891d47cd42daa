/* SPDX-License-Identifier: MIT */
// Every line the library prints goes through here: to standard error (or
// standard output for the two validation messages) as it always has, or to
// the caller's handler when one is set.  A failure also records why, for
// lensunit_eeprom_last_error().
#pragma once

#include "lensunit_eeprom.h"

#include <cstdint>

namespace lensunit {

enum class Error : int32_t {
    none = LENSUNIT_ERROR_NONE,
    io = LENSUNIT_ERROR_IO,
    not_initialised = LENSUNIT_ERROR_NOT_INITIALISED,
    read_only = LENSUNIT_ERROR_READ_ONLY,
    conflict = LENSUNIT_ERROR_CONFLICT,
    interrupted_commit = LENSUNIT_ERROR_INTERRUPTED_COMMIT,
    link_refused = LENSUNIT_ERROR_LINK_REFUSED,
    not_formatted = LENSUNIT_ERROR_NOT_FORMATTED,
    corrupt = LENSUNIT_ERROR_CORRUPT,
    no_such_block = LENSUNIT_ERROR_NO_SUCH_BLOCK,
    block_present = LENSUNIT_ERROR_BLOCK_PRESENT,
    too_large = LENSUNIT_ERROR_TOO_LARGE,
    bad_argument = LENSUNIT_ERROR_BAD_ARGUMENT,
    busy = LENSUNIT_ERROR_BUSY,
    verify_mismatch = LENSUNIT_ERROR_VERIFY_MISMATCH,
    mcu = LENSUNIT_ERROR_MCU,
    no_memory = LENSUNIT_ERROR_NO_MEMORY,
};

// One failure line (format ends with "\n", as printed).  The system error
// in errno at the call is recorded with it for the kinds that come from a
// system call (io, busy, link_refused, no_memory); 0 for the others.  %m in
// the format prints that system error (as strerror does), with no call at
// the caller's site.
__attribute__((format(printf, 2, 3))) void fail(Error error, const char *format, ...) noexcept;
// As fail, for the lines that read "Failed to <format>": the format holds
// neither those words nor the line end.
__attribute__((format(printf, 2, 3))) void fail_to(Error error, const char *format,
                                                  ...) noexcept;
// perror's line, "<prefix>: <system error>".
void fail_perror(Error error, const char *prefix) noexcept;
// A line printed on success, such as a mirror set aside.
__attribute__((format(printf, 1, 2))) void notice(const char *format, ...) noexcept;
// A refusal that goes to standard output without a line end.
void fail_on_stdout(Error error, const char *text) noexcept;

// Records error as the thread's last without printing (a line was printed
// by a lower layer, or the failure has no line of its own).
void record_error(Error error, int system_error = 0) noexcept;

}  // namespace lensunit
