/* SPDX-License-Identifier: MIT */
// The kinds of failure a script can tell apart: each has a stable code, given
// as "code" in the JSON form of an error, and an exit status.  The library's
// kinds keep the library's names; the tool's own follow them.
#pragma once

namespace lensunit::tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the operation failed
inline constexpr int kExitUsage = 2;    // the command line or an input was wrong; nothing changed
inline constexpr int kExitBusy = 3;     // another command held the EEPROM; nothing changed
inline constexpr int kExitCheck = 4;    // a check the command makes came out negative

enum class ErrorKind {
    // The library's kinds.
    Io,                 // reading or writing a file, the EEPROM or the mirror failed
    NotInitialised,     // the library was not started
    ReadOnly,           // the EEPROM or the mirror cannot be written
    Conflict,           // another program changed the image meanwhile
    InterruptedCommit,  // a commit was cut short and must be finished first
    LinkRefused,        // a path of the camera tree is a link the library will not follow
    NotFormatted,       // the image has no header yet
    Corrupt,            // the header holds values that lie outside the part
    NoSuchBlock,        // the data block named is absent
    BlockPresent,       // the data block is present already
    TooLarge,           // the data does not fit the space there is
    BadArgument,        // the library refused a value
    Busy,               // another command held the EEPROM for longer than --wait
    VerifyMismatch,     // bytes read back or hashed differ from what they should be
    Mcu,                // the lens MCU could not be read or written
    NoMemory,           // memory ran out
    // The tool's own.
    Usage,           // the command line is wrong
    BadJson,         // a JSON input is not one valid JSON object
    BadInput,        // a JSON input names fields or values that cannot be applied
    ChangesPending,  // diff --exit-code: the mirror differs from the EEPROM
    McuOutOfStep,    // commit --require-mcu: the MCU holds other values
    OtherPart,       // restore: the image carries another part's serial numbers
    Cancelled,       // a confirmation was declined
    UnusableMirror,  // diff: the mirror's size is not the EEPROM's, so it says nothing
    Internal,        // the tool itself went wrong (an exception nothing else caught)
};

// The stable code: "io", "not-formatted", "usage", ...
const char *error_code(ErrorKind kind);
// The exit status a failure of the kind ends the tool with.
int exit_status(ErrorKind kind);

// The kind of a failure whose cause is a library call: the library's last
// error, or the site's own judgement when the library named none.
ErrorKind from_library(ErrorKind judged = ErrorKind::Io);

}  // namespace lensunit::tool
