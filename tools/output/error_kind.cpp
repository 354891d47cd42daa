// SPDX-License-Identifier: MIT
#include "error_kind.h"

#include <cerrno>
#include <cstdint>

#include "lensunit_eeprom.h"

namespace lensunit::tool {

const char *error_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Io: return "io";
        case ErrorKind::NotInitialised: return "not-initialised";
        case ErrorKind::ReadOnly: return "read-only";
        case ErrorKind::Conflict: return "conflict";
        case ErrorKind::InterruptedCommit: return "interrupted-commit";
        case ErrorKind::LinkRefused: return "link-refused";
        case ErrorKind::NotFormatted: return "not-formatted";
        case ErrorKind::Corrupt: return "corrupt";
        case ErrorKind::NoSuchBlock: return "no-such-block";
        case ErrorKind::BlockPresent: return "block-present";
        case ErrorKind::TooLarge: return "too-large";
        case ErrorKind::BadArgument: return "bad-argument";
        case ErrorKind::Busy: return "busy";
        case ErrorKind::VerifyMismatch: return "verify-mismatch";
        case ErrorKind::Mcu: return "mcu";
        case ErrorKind::NoMemory: return "no-memory";
        case ErrorKind::Usage: return "usage";
        case ErrorKind::BadJson: return "bad-json";
        case ErrorKind::BadInput: return "bad-input";
        case ErrorKind::ChangesPending: return "changes-pending";
        case ErrorKind::McuOutOfStep: return "mcu-out-of-step";
        case ErrorKind::OtherPart: return "other-part";
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::UnusableMirror: return "unusable-mirror";
        case ErrorKind::Internal: return "internal";
    }
    return "io";
}

int exit_status(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Usage:
        case ErrorKind::BadJson:
        case ErrorKind::BadInput: return kExitUsage;
        case ErrorKind::Busy: return kExitBusy;
        case ErrorKind::VerifyMismatch:
        case ErrorKind::ChangesPending:
        case ErrorKind::UnusableMirror:
        case ErrorKind::McuOutOfStep: return kExitCheck;
        default: return kExitFailure;
    }
}

ErrorKind from_library(ErrorKind judged) {
    // The library's codes, in its order (LENSUNIT_ERROR_IO is 1).
    static constexpr ErrorKind kLibrary[] = {
        ErrorKind::Io,          ErrorKind::NotInitialised, ErrorKind::ReadOnly,
        ErrorKind::Conflict,    ErrorKind::InterruptedCommit, ErrorKind::LinkRefused,
        ErrorKind::NotFormatted, ErrorKind::Corrupt,      ErrorKind::NoSuchBlock,
        ErrorKind::BlockPresent, ErrorKind::TooLarge,     ErrorKind::BadArgument,
        ErrorKind::Busy,        ErrorKind::VerifyMismatch, ErrorKind::Mcu,
        ErrorKind::NoMemory,
    };
    int32_t code = lensunit_eeprom_last_error();
    if (code < LENSUNIT_ERROR_IO || code > LENSUNIT_ERROR_NO_MEMORY) return judged;
    // A file the system will not let be written (a read-only node, mount or
    // persistent directory) is the read-only kind, not a failing device.
    if (code == LENSUNIT_ERROR_IO) {
        int system_error = lensunit_eeprom_last_errno();
        if (system_error == EROFS || system_error == EACCES || system_error == EPERM)
            return ErrorKind::ReadOnly;
    }
    return kLibrary[code - LENSUNIT_ERROR_IO];
}

}  // namespace lensunit::tool
