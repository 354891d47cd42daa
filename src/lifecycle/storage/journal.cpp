// SPDX-License-Identifier: MIT
#include "lifecycle/storage/journal.h"

#include "image/durable.h"
#include "image/file_check.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/storage/journal_format2.h"
#include "lifecycle/storage/new_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lensunit {

namespace {

// 3: each record carries the bytes it overwrites after those it writes (2
// held only the latter, and is read by journal_format2.cpp).  A journal of
// another version (1) is dropped as one meant for another file.
constexpr char kMagic[8] = {'L', 'U', 'E', 'J', 'R', 'N', 'L', '3'};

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

// Followed by length bytes to write, then the length bytes they replace.
struct RecordHead {
    uint32_t offset;
    uint32_t length;
};

using Check = uint64_t;
constexpr std::size_t kTrailerSize = sizeof(Check);

Check check_of(const uint8_t *journal, std::size_t length) {
    return fold_words(length, journal, length);
}

// The device number is recorded but not compared: the journal lies beside
// the image, on the same file system by construction, and the number that
// file system gets may change from one boot to the next (a loop or mapped
// device, a card enumerated in another order), which would drop the very
// journal a power cut left to be replayed.
bool same_identity(const JournalHead &head, const FileIdentity &id) {
    return head.inode == id.ino && head.birth_seconds == id.birth_sec &&
           head.birth_nanoseconds == id.birth_nsec;
}

// The records of a journal checked well-formed, one at a time.
template <typename Visit>
void for_each_record(const uint8_t *journal, Visit visit) {
    JournalHead head;
    std::memcpy(&head, journal, sizeof head);
    const uint8_t *at = journal + sizeof head;
    for (uint32_t i = 0; i < head.count; ++i) {
        RecordHead record;
        std::memcpy(&record, at, sizeof record);
        at += sizeof record;
        visit(record, at, at + record.length);
        at += 2 * std::size_t{record.length};
    }
}

// The whole journal of changes in one buffer, trailer included; old holds
// the image's present bytes of each change, one after the other.
Buffer build_journal(const FileIdentity &id, const ImageChange *changes, std::size_t count,
                     const uint8_t *old, uint32_t image_size, std::size_t &size) {
    std::size_t payload = 0;
    for (std::size_t i = 0; i < count; ++i) payload += sizeof(RecordHead) + 2 * std::size_t{changes[i].length};
    size = sizeof(JournalHead) + payload + kTrailerSize;
    Buffer journal = allocate_buffer(size);
    if (!journal) return journal;
    JournalHead head{};
    std::memcpy(head.magic, kMagic, sizeof kMagic);
    head.device = id.dev;
    head.inode = id.ino;
    head.birth_seconds = id.birth_sec;
    head.birth_nanoseconds = id.birth_nsec;
    head.image_size = image_size;
    head.count = static_cast<uint32_t>(count);
    head.payload = static_cast<uint32_t>(payload);
    uint8_t *at = journal.get();
    std::memcpy(at, &head, sizeof head);
    at += sizeof head;
    for (std::size_t i = 0; i < count; ++i) {
        RecordHead record{changes[i].offset, changes[i].length};
        std::memcpy(at, &record, sizeof record);
        at += sizeof record;
        if (record.length != 0) {
            std::memcpy(at, changes[i].bytes, record.length);
            std::memcpy(at + record.length, old, record.length);
        }
        at += 2 * std::size_t{record.length};
        old += record.length;
    }
    Check check = check_of(journal.get(), size - kTrailerSize);
    std::memcpy(at, &check, sizeof check);
    return journal;
}

bool write_journal(const char *journal, const uint8_t *bytes, std::size_t size) {
    NewFile file;
    return file.create(journal) && file.write(bytes, size, 0) && file.commit();
}

// Writes the records of a checked journal into the image and syncs it.
bool apply_records(const ImageLock &image, const uint8_t *journal) {
    bool written = true;
    for_each_record(journal, [&](const RecordHead &record, const uint8_t *bytes, const uint8_t *) {
        if (written && !pwrite_all(image.fd(), bytes, record.length, record.offset)) {
            report_write_failure(image.path(), record.length, 0);
            written = false;
        }
    });
    if (!written) return false;
    if (fsync_retrying(image.fd()) == 0) return true;
    fail(Error::io, "Failed to sync device %s: %m\n", image.path());
    return false;
}

// True when journal (size bytes) is meant for the image and each of its
// records lies within it.  The check is not looked at.
bool journal_is_well_formed(const uint8_t *journal, std::size_t size, const FileIdentity &id) {
    if (size < sizeof(JournalHead) + kTrailerSize) return false;
    JournalHead head;
    std::memcpy(&head, journal, sizeof head);
    if (std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 || head.count > kMostJournalRecords ||
        size != sizeof head + head.payload + kTrailerSize || !same_identity(head, id))
        return false;
    std::size_t at = sizeof head;
    std::size_t end = sizeof head + head.payload;
    for (uint32_t i = 0; i < head.count; ++i) {
        RecordHead record;
        if (at + sizeof record > end) return false;
        std::memcpy(&record, journal + at, sizeof record);
        at += sizeof record;
        if (record.length > head.payload || at + 2 * std::size_t{record.length} > end ||
            record.offset > head.image_size || record.length > head.image_size - record.offset)
            return false;
        at += 2 * std::size_t{record.length};
    }
    return at == end;
}

// True when journal (size bytes) is whole, unchanged and meant for the image.
bool journal_is_complete(const uint8_t *journal, std::size_t size, const FileIdentity &id) {
    if (!journal_is_well_formed(journal, size, id)) return false;
    Check check;
    std::memcpy(&check, journal + size - kTrailerSize, sizeof check);
    return check == check_of(journal, size - kTrailerSize);
}

// Whether every byte the journal's records cover holds, in present, either
// what the record writes or what it overwrote: the image is the one the
// journal was made for, before, during or after its replay.
template <typename ReadRange>
bool content_belongs(const uint8_t *journal, ReadRange read_range) {
    bool belongs = true;
    for_each_record(journal, [&](const RecordHead &record, const uint8_t *bytes, const uint8_t *old) {
        if (!belongs || record.length == 0) return;
        Buffer present = allocate_buffer(record.length);
        if (!present || !read_range(present.get(), record.offset, record.length)) {
            belongs = false;
            return;
        }
        for (uint32_t i = 0; i < record.length; ++i) {
            if (present[i] != bytes[i] && present[i] != old[i]) {
                belongs = false;
                return;
            }
        }
    });
    return belongs;
}

// Reads the journal at path whole.  Null without failed when there is none
// or what is there cannot be a journal for an image of image_bytes bytes.
Buffer read_journal(const char *journal, off_t image_bytes, std::size_t &size, bool &failed) {
    size = 0;
    failed = false;
    int rc = open_own_file(journal, O_RDONLY, "journal");
    if (rc == -1 && errno == ENOENT) return nullptr;
    if (rc < 0) {
        if (rc != kRefusedFile) report_open_failure(journal, rc, ",");
        failed = true;
        return nullptr;
    }
    UniqueFd fd(rc);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        failed = true;
        return nullptr;
    }
    // No record writes more than the image holds.
    auto largest = static_cast<uint64_t>(sizeof(JournalHead) + kTrailerSize) +
                   kMostJournalRecords * (sizeof(RecordHead) + 2 * static_cast<uint64_t>(image_bytes));
    if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > largest ||
        static_cast<uint64_t>(info.st_size) > SIZE_MAX / 2)
        return nullptr;
    size = static_cast<std::size_t>(info.st_size);
    Buffer bytes = allocate_buffer(size);
    if (!bytes || !pread_all(fd.get(), bytes.get(), size, 0)) {
        fail(bytes ? Error::io : Error::no_memory, "Failed to read journal %s: %s\n", journal,
             bytes ? std::strerror(errno) : "not enough memory");
        failed = true;
        return nullptr;
    }
    return bytes;
}

bool journal_exists(const char *journal) {
    return entry_at(journal) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// A journal read whole, with what it is to the image open beside it.
struct FoundJournal {
    Buffer bytes;  // null when there is none to use
    Format2 format2 = Format2::other;
};

// The journal of the image open in fd: a complete one of format 3 that
// belongs to that file by identity (its content is checked apart), or one of
// format 2 with its judgement; bytes stay null otherwise.
FoundJournal journal_for(int fd, const char *journal, off_t image_size, bool &failed) {
    FoundJournal found;
    FileIdentity id;
    if (!identify_file(fd, nullptr, id)) {
        fail(Error::io, "Failed to stat device for %s: %m\n", journal);
        failed = true;
        return found;
    }
    std::size_t size = 0;
    Buffer bytes = read_journal(journal, image_size, size, failed);
    if (!bytes) return found;
    found.format2 = judge_format2(bytes.get(), size, id, static_cast<uint64_t>(image_size));
    bool usable = found.format2 == Format2::other ? journal_is_complete(bytes.get(), size, id)
                                                  : found.format2 == Format2::replay;
    if (usable) found.bytes = std::move(bytes);
    return found;
}

// Writes a format-2 journal's records into the image and syncs it.
bool apply_format2(const ImageLock &image, const uint8_t *journal) {
    ImageChange changes[kMostJournalRecords];
    std::size_t count = format2_changes(journal, changes);
    for (std::size_t i = 0; i < count; ++i) {
        if (!pwrite_all(image.fd(), changes[i].bytes, changes[i].length, changes[i].offset)) {
            report_write_failure(image.path(), changes[i].length, 0);
            return false;
        }
    }
    if (fsync_retrying(image.fd()) == 0) return true;
    fail(Error::io, "Failed to sync device %s: %m\n", image.path());
    return false;
}

// settle_journal with the journal's path already formed.
bool settle_journal_at(const ImageLock &image, const char *journal) {
    if (!journal_exists(journal)) return true;
    struct stat info {};
    if (::fstat(image.fd(), &info) != 0) {
        fail(Error::io, "Failed to stat device %s: %m\n", image.path());
        return false;
    }
    bool failed = false;
    FoundJournal found = journal_for(image.fd(), journal, info.st_size, failed);
    if (failed) return false;
    if (found.format2 == Format2::keep_aside) return keep_format2_aside(journal, image.path());
    if (found.format2 == Format2::replay)
        return apply_format2(image, found.bytes.get()) && remove_durably(journal);
    const Buffer &bytes = found.bytes;
    // A journal cut short by a crash was never applied: the image is as
    // before and the journal goes.  A whole one is applied again, which is
    // harmless when its writes had already reached the image.
    if (bytes && content_belongs(bytes.get(), [&](uint8_t *out, uint32_t offset, uint32_t length) {
            return pread_all(image.fd(), out, length, offset);
        }) &&
        !apply_records(image, bytes.get()))
        return false;
    return remove_durably(journal);
}

// The present bytes of each change, one after the other.
Buffer read_old_bytes(const ImageLock &image, const ImageChange *changes, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += changes[i].length;
    Buffer old = allocate_buffer(total);
    if (!old) {
        fail(Error::no_memory, "Not enough memory (%zu bytes) for the journal of %s\n", total,
             image.path());
        return old;
    }
    uint8_t *at = old.get();
    for (std::size_t i = 0; i < count; ++i) {
        if (!pread_all(image.fd(), at, changes[i].length, changes[i].offset)) {
            fail(Error::io, "Failed to read data from device %s: %m\n", image.path());
            return nullptr;
        }
        at += changes[i].length;
    }
    return old;
}

bool content_is_expected(const ImageLock &image, const ChangeCheck &check) {
    if (check.expected == nullptr) return true;
    Buffer present = allocate_buffer(check.length);
    if (!present || !pread_all(image.fd(), present.get(), check.length, 0)) {
        fail(Error::io, "Failed to read data from device %s: %m\n", image.path());
        return false;
    }
    if (std::memcmp(present.get(), check.expected, check.length) == 0) return true;
    return refuse_changed_by_another_program(check.what, image.path());
}

}  // namespace

bool journal_path_of(const char *path, char *out) noexcept {
    constexpr char kSuffix[] = ".journal";
    std::size_t length = std::strlen(path);
    if (length < kPathCapacity - (sizeof kSuffix - 1)) {
        std::memcpy(out, path, length);
        std::memcpy(out + length, kSuffix, sizeof kSuffix);
        return true;
    }
    fail(Error::bad_argument, "Failed to use journal of %s: path too long\n", path);
    return false;
}

bool settle_journal(const ImageLock &image) noexcept {
    char journal[kPathCapacity];
    return journal_path_of(image.path(), journal) && settle_journal_at(image, journal);
}

bool apply_changes(const char *path, const ImageChange *changes, std::size_t count,
                   uint32_t image_size, const ChangeCheck &check) noexcept {
    char journal[kPathCapacity];
    if (count > kMostJournalRecords || !journal_path_of(path, journal)) return false;
    ImageLock image;
    if (!image.acquire(path, O_RDWR, LOCK_EX, "mirror") || !settle_journal_at(image, journal))
        return false;
    if (!content_is_expected(image, check)) return false;
    FileIdentity id;
    if (!identify_file(image.fd(), nullptr, id)) {
        fail(Error::io, "Failed to stat device %s: %m\n", path);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (changes[i].offset > image_size || changes[i].length > image_size - changes[i].offset) {
            fail(Error::bad_argument, "Failed to write journal %s: change outside the image\n",
                 journal);
            return false;
        }
    }
    Buffer old = read_old_bytes(image, changes, count);
    if (!old) return false;
    std::size_t size = 0;
    Buffer bytes = build_journal(id, changes, count, old.get(), image_size, size);
    if (!bytes) {
        fail(Error::no_memory, "Not enough memory (%zu bytes) for the journal of %s\n", size, path);
        return false;
    }
    if (!write_journal(journal, bytes.get(), size)) {
        // Renamed into place but its directory not synced: the next opener
        // replays it all the same, so the change stands.
        if (check.journalled != nullptr && journal_exists(journal)) *check.journalled = true;
        return false;
    }
    if (check.journalled != nullptr) *check.journalled = true;
    // From here on the journal holds the change: a failure leaves it for the
    // next opener to replay.
    if (!apply_records(image, bytes.get())) return false;
    return remove_durably(journal);
}

bool lock_for_reading(ImageLock &image, const char *path, int flags) noexcept {
    if (!image.acquire(path, flags, LOCK_SH, "mirror")) return false;
    char journal[kPathCapacity];
    if (!journal_path_of(path, journal)) return false;
    // A shared lock is never held while a journal is being written, so one
    // seen now was left by a process that died.
    if (!journal_exists(journal)) return true;
    return image.relock(LOCK_EX) && settle_journal_at(image, journal) && image.relock(LOCK_SH);
}

bool settle_pending_journal(const char *path) noexcept {
    char journal[kPathCapacity];
    if (!journal_path_of(path, journal)) return false;
    if (!journal_exists(journal)) return true;
    ImageLock image;
    return image.acquire(path, O_RDWR, LOCK_EX, "mirror") && settle_journal_at(image, journal);
}

bool overlay_journal(const char *path, int fd, uint8_t *image, uint32_t size,
                     bool &applied) noexcept {
    applied = false;
    char journal[kPathCapacity];
    if (!journal_path_of(path, journal)) return false;
    if (!journal_exists(journal)) return true;
    bool failed = false;
    FoundJournal found = journal_for(fd, journal, size, failed);
    if (failed) return false;
    const Buffer &bytes = found.bytes;
    if (!bytes) return true;
    if (found.format2 == Format2::replay) {
        ImageChange changes[kMostJournalRecords];
        std::size_t count = format2_changes(bytes.get(), changes);
        for (std::size_t i = 0; i < count; ++i) {
            if (changes[i].offset > size || changes[i].length > size - changes[i].offset) return true;
        }
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(image + changes[i].offset, changes[i].bytes, changes[i].length);
        applied = true;
        return true;
    }
    auto from_image = [&](uint8_t *out, uint32_t offset, uint32_t length) {
        if (offset > size || length > size - offset) return false;
        std::memcpy(out, image + offset, length);
        return true;
    };
    if (!content_belongs(bytes.get(), from_image)) return true;
    for_each_record(bytes.get(), [&](const RecordHead &record, const uint8_t *data, const uint8_t *) {
        std::memcpy(image + record.offset, data, record.length);
    });
    applied = true;
    return true;
}

bool overlay_journal_on_range(const char *path, int fd, uint8_t *out, uint32_t offset,
                              uint32_t length) noexcept {
    constexpr char kSuffix[] = ".journal";
    // A path with no room for the suffix has no journal beside it.
    if (length == 0 || std::strlen(path) >= kPathCapacity - (sizeof kSuffix - 1)) return true;
    char journal[kPathCapacity];
    if (!journal_path_of(path, journal) || !journal_exists(journal)) return true;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail(Error::io, "Failed to stat device %s: %m\n", path);
        return false;
    }
    // A journal only ever belongs to a mirror of an EEPROM's size.
    if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > UINT32_MAX) return true;
    auto size = static_cast<uint32_t>(info.st_size);
    if (offset > size || length > size - offset) return true;
    Buffer whole = allocate_buffer(size);
    if (!whole) {
        fail(Error::no_memory, "Not enough memory (%u bytes) to read %s\n", size, path);
        return false;
    }
    if (!pread_all(fd, whole.get(), size, 0)) {
        fail(Error::io, "Failed to read data from device %s: %m\n", path);
        return false;
    }
    bool applied = false;
    if (!overlay_journal(path, fd, whole.get(), size, applied)) return false;
    if (applied) std::memcpy(out, whole.get() + offset, length);
    return true;
}

bool remove_journal_of(const char *path) noexcept {
    char journal[kPathCapacity];
    if (!journal_path_of(path, journal)) return false;
    if (entry_at(journal) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
    return remove_durably(journal);
}

}  // namespace lensunit
