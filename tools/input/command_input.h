/* SPDX-License-Identifier: MIT */
// The input a command takes from a file or standard input (apply's JSON
// document, batch's script): read whole, within a bound, before the command
// locks the EEPROM, so that a slow, endless or writerless source keeps no
// other command waiting and is never read past what such an input can be.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lensunit::tool {

// An input larger than this is no document or script a user writes.
inline constexpr std::size_t kLargestInput = 1 << 20;

// What a source may be besides standard input ("-").
enum class InputSource {
    RegularFile,  // a regular file only (a pipe without a writer is not waited on)
    AnyFile,      // anything that can be read: a FIFO is waited on like cat would
};

// Reads name ("-" for standard input) to its end, at most kLargestInput
// bytes; nullopt after saying why (too-large beyond the bound; what names the
// input in that message: "a script").
std::optional<std::string> read_input(const std::string &name, InputSource source,
                                      const char *what);

// Before the lock: reads the input of the command words name (apply FILE,
// batch FILE) and keeps it for take_input().  Returns kExitSuccess, also for
// a command that takes no such input, or the failure's status.
int read_input_before_lock(const std::vector<std::string> &words);

// The input read before the lock for name, once; else read now.
std::optional<std::string> take_input(const std::string &name, InputSource source,
                                      const char *what);

}  // namespace lensunit::tool
