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

namespace {

constexpr char kMagic2[8] = {'L', 'U', 'E', 'J', 'R', 'N', 'L', '2'};

// The layout as format 2 wrote it (little-endian, no padding).
struct Head2 {
    char magic[8];
    uint64_t device;
    uint64_t inode;
    int64_t birth_seconds;
    uint32_t birth_nanoseconds;
    uint32_t image_size;
    uint32_t count;
    uint32_t payload;  // the records that follow, their heads included
};
static_assert(sizeof(Head2) == 48);

struct Record2 {
    uint32_t offset;
    uint32_t length;
};

constexpr std::size_t kTrailer2 = sizeof(uint64_t);

// Each record lies within the payload and the image.
bool well_formed(const uint8_t *journal, std::size_t size) {
    if (size < sizeof(Head2) + kTrailer2) return false;
    Head2 head;
    std::memcpy(&head, journal, sizeof head);
    if (head.count > kMostJournalRecords || size != sizeof head + head.payload + kTrailer2)
        return false;
    std::size_t at = sizeof head;
    std::size_t end = sizeof head + head.payload;
    for (uint32_t i = 0; i < head.count; ++i) {
        Record2 record;
        if (at + sizeof record > end) return false;
        std::memcpy(&record, journal + at, sizeof record);
        at += sizeof record;
        if (record.length > end - at || record.offset > head.image_size ||
            record.length > head.image_size - record.offset)
            return false;
        at += record.length;
    }
    return at == end;
}

bool check_holds(const uint8_t *journal, std::size_t size) {
    uint64_t check;
    std::memcpy(&check, journal + size - kTrailer2, sizeof check);
    return check == fold_words(size - kTrailer2, journal, size - kTrailer2);
}

}  // namespace

Format2 judge_format2(const uint8_t *journal, std::size_t size, const FileIdentity &id,
                      uint64_t image_size) noexcept {
    if (size < sizeof kMagic2 || std::memcmp(journal, kMagic2, sizeof kMagic2) != 0)
        return Format2::other;
    if (!well_formed(journal, size) || !check_holds(journal, size)) return Format2::drop;
    Head2 head;
    std::memcpy(&head, journal, sizeof head);
    // Made for an image of another size, it is not this mirror's.
    if (head.image_size != image_size) return Format2::drop;
    // Without birth times the inode alone may be a later mirror's that
    // reuses the number, and the journal carries no bytes to tell.
    if (id.birth_sec == 0 && id.birth_nsec == 0) return Format2::keep_aside;
    // The device number is not compared, as for format 3.
    bool same = head.inode == id.ino && head.birth_seconds == id.birth_sec &&
                head.birth_nanoseconds == id.birth_nsec;
    return same ? Format2::replay : Format2::drop;
}

std::size_t format2_changes(const uint8_t *journal, ImageChange *out) noexcept {
    Head2 head;
    std::memcpy(&head, journal, sizeof head);
    const uint8_t *at = journal + sizeof head;
    for (uint32_t i = 0; i < head.count; ++i) {
        Record2 record;
        std::memcpy(&record, at, sizeof record);
        at += sizeof record;
        out[i] = ImageChange{record.offset, record.length, at};
        at += record.length;
    }
    return head.count;
}

bool keep_format2_aside(const char *journal, const char *image) noexcept {
    char aside[kPathCapacity];
    if (!join_path(aside, {journal, ".format2"})) {
        fail(Error::bad_argument, "Failed to keep journal %s aside: path too long\n", journal);
        return false;
    }
    if (::renameat2(AT_FDCWD, journal, AT_FDCWD, aside, 0) != 0) {
        fail(Error::io, "Failed to keep journal %s aside as %s: %m\n", journal, aside);
        return false;
    }
    if (!sync_directory_of(aside)) return false;
    notice("Kept the journal %s of an older build aside as %s, not replayed: this file system "
           "records no birth times, so nothing tells that it belongs to %s\n",
           journal, aside, image);
    return true;
}

}  // namespace lensunit
