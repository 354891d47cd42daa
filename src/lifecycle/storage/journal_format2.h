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

// The head of a journal, the same in formats 2 and 3 (little-endian, no
// padding).
struct JournalHead {
    char magic[8];
    uint64_t device;
    uint64_t inode;
    int64_t birth_seconds;
    uint32_t birth_nanoseconds;
    uint32_t image_size;
    uint32_t count;
    uint32_t payload;  // bytes of the records that follow, their own heads included
};
static_assert(sizeof(JournalHead) == 48);

// The device number is recorded but not compared: the journal lies beside
// the image, on the same file system by construction, and the number that
// file system gets may change from one boot to the next (a loop or mapped
// device, a card enumerated in another order), which would drop the very
// journal a power cut left to be replayed.
bool same_identity(const JournalHead &head, const FileIdentity &id) noexcept;

enum class Format2 {
    replay,      // its records are to be written when its identity is the image's
    keep_aside,  // the file system records no birth times
    drop,        // of another image
};

// What a complete format-2 journal with this head is to the image of
// identity id and image_size bytes.
Format2 judge_format2(const JournalHead &head, const FileIdentity &id,
                      uint64_t image_size) noexcept;

// Moves the journal to <journal>.format2 durably, with a notice.
bool keep_format2_aside(const char *journal, const char *image) noexcept;

}  // namespace lensunit
