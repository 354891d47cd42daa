/* SPDX-License-Identifier: MIT */
// Replacing a file in one step: the new bytes go to a temporary file beside
// it, are made durable, and are renamed over it, so that a reader or a crash
// sees the old file or the new one, never a part of each.  A temporary that
// a crash left beside it goes with the next replacement of the same file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lensunit::tool {

// Writes bytes to path atomically; an existing file keeps its mode.  False
// with the reason in error (the temporary file is removed).
bool write_file_atomically(const std::string &path, std::span<const uint8_t> bytes,
                           std::string &error);

// Writes bytes to a file a user named as a command's output.  A regular file
// (or a new one) is replaced atomically, at the target of a link that names
// it; anything else that exists (a FIFO, a terminal, /dev/stdout, a device)
// is opened and written in place, as a shell's redirection would, and never
// renamed over.  False with the reason in error.
bool write_output_file(const std::string &path, std::span<const uint8_t> bytes,
                       std::string &error);

// A dry run writes no file at all: while held, commands report the output
// files they would write instead of writing them.
void hold_output_files(bool held);
bool output_files_held();

}  // namespace lensunit::tool
