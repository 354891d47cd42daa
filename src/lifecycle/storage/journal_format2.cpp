// SPDX-License-Identifier: MIT
#include "lifecycle/storage/journal_format2.h"

#include "image/durable.h"
#include "image/message.h"
#include "internal.h"
#include "lifecycle/storage/path_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace lensunit {

bool same_identity(const JournalHead &head, const FileIdentity &id) noexcept {
    return head.inode == id.ino && head.birth_seconds == id.birth_sec &&
           head.birth_nanoseconds == id.birth_nsec;
}

Format2 judge_format2(const JournalHead &head, const FileIdentity &id,
                      uint64_t image_size) noexcept {
    // Made for an image of another size, it is not this mirror's.
    if (head.image_size != image_size) return Format2::drop;
    // Without birth times the inode alone may be a later mirror's that
    // reuses the number, and the journal carries no bytes to tell.
    if (id.birth_sec == 0 && id.birth_nsec == 0) return Format2::keep_aside;
    // Its identity decides, the device number not compared, as for format 3.
    return Format2::replay;
}

bool keep_format2_aside(const char *journal, const char *image) noexcept {
    char aside[kPathCapacity];
    if (!join_path(aside, {journal, ".format2"})) {
        fail_to(Error::bad_argument, "keep journal %s aside: path too long", journal);
        return false;
    }
    if (::renameat2(AT_FDCWD, journal, AT_FDCWD, aside, 0) != 0) {
        fail_to(Error::io, "keep journal %s aside as %s: %m", journal, aside);
        return false;
    }
    if (!sync_directory_of(aside)) return false;
    notice("Kept the journal %s of an older build aside as %s, not replayed: this file system "
           "records no birth times, so nothing tells that it belongs to %s\n",
           journal, aside, image);
    return true;
}

}  // namespace lensunit
