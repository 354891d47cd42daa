/* SPDX-License-Identifier: MIT */
// Journals of format 2 ("LUEJRNL2"), written by an earlier build: the same
// head as format 3, but each record carries only the bytes it writes, so
// the journal names its image by identity alone.  A crash between making one
// durable and the in-place writes leaves a complete journal and a half
// written mirror, which is replayed rather than lost.
#pragma once

#include "image/file_check.h"
#include "lifecycle/storage/journal.h"

#include <cstddef>
#include <cstdint>

namespace lensunit {

enum class Format2 {
    other,       // not a format-2 journal
    replay,      // complete, of this file: its records are to be written
    keep_aside,  // complete, but the file system records no birth times
    drop,        // torn, damaged or of another file
};

// What the journal (size bytes) is to the image of identity id and
// image_size bytes.
Format2 judge_format2(const uint8_t *journal, std::size_t size, const FileIdentity &id,
                      uint64_t image_size) noexcept;

// The records of a journal judged replay, into out (kMostJournalRecords);
// their bytes point into journal.  The count.
std::size_t format2_changes(const uint8_t *journal, ImageChange *out) noexcept;

// Moves the journal to <journal>.format2 durably, with a notice.
bool keep_format2_aside(const char *journal, const char *image) noexcept;

}  // namespace lensunit
