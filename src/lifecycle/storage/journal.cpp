// SPDX-License-Identifier: MIT
#include "lifecycle/storage/journal.h"

#include "image/durable.h"
#include "image/file_check.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/storage/journal_format2.h"
#include "lifecycle/storage/new_file.h"
#include "lifecycle/storage/path_text.h"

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
// held only the latter; journal_format2.h).  A journal of another version
// (1) is dropped as one meant for another file.
constexpr char kMagic[8] = {'L', 'U', 'E', 'J', 'R', 'N', 'L', '3'};

// Followed by length bytes to write, then (format 3) the length bytes they
// replace.
struct RecordHead {
    uint32_t offset;
    uint32_t length;
};

using Check = uint64_t;
constexpr std::size_t kTrailerSize = sizeof(Check);

Check check_of(const uint8_t *journal, std::size_t length) {
    return fold_words(length, journal, length);
}

// The records of a journal into out, their bytes pointing into journal;
// each carries its length in bytes to write and, when old_copies is 1
// (format 3), as many it replaces.  The count, or -1 when journal (size
// bytes, its head into head) is not whole and unchanged or a record lies
// outside the payload or the image it names.
int records_of(const uint8_t *journal, std::size_t size, uint32_t old_copies, JournalHead &head,
               ImageChange *out) {
    if (size < sizeof head + kTrailerSize) return -1;
    std::memcpy(&head, journal, sizeof head);
    if (head.count > kMostJournalRecords || size != sizeof head + head.payload + kTrailerSize)
        return -1;
    std::size_t at = sizeof head;
    std::size_t end = sizeof head + head.payload;
    for (uint32_t i = 0; i < head.count; ++i) {
        RecordHead record;
        if (at + sizeof record > end) return -1;
        std::memcpy(&record, journal + at, sizeof record);
        at += sizeof record;
        if (record.length > (end - at) >> old_copies || record.offset > head.image_size ||
            record.length > head.image_size - record.offset)
            return -1;
        out[i] = ImageChange{record.offset, record.length, journal + at};
        at += std::size_t{record.length} << old_copies;
    }
    Check check;
    std::memcpy(&check, journal + end, sizeof check);
    if (at != end || check != check_of(journal, end)) return -1;
    return static_cast<int>(head.count);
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

// Writes the changes into the image and syncs it.
bool write_changes(const ImageLock &image, const ImageChange *changes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!pwrite_all(image.fd(), changes[i].bytes, changes[i].length, changes[i].offset)) {
            report_write_failure(image.path(), changes[i].length, 0);
            return false;
        }
    }
    if (fsync_retrying(image.fd()) == 0) return true;
    fail_to(Error::io, "sync device %s: %m", image.path());
    return false;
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
    struct stat info;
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
        fail_to(bytes ? Error::io : Error::no_memory, "read journal %s: %s", journal,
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
    Buffer bytes;                // null when there is none to replay
    bool keep_aside = false;     // a format-2 journal to be kept aside
    uint32_t old_copies = 0;     // 1 when records carry the bytes they replace (format 3)
    ImageChange changes[kMostJournalRecords];
    std::size_t count = 0;
};

// The journal of the image open in fd: a complete one of format 3 that
// belongs to that file by identity (its content is checked apart), or one of
// format 2 judged to be replayed; bytes stay null otherwise.
FoundJournal journal_for(int fd, const char *journal, off_t image_size, bool &failed) {
    FoundJournal found;
    FileIdentity id;
    if (!identify_file(fd, nullptr, id)) {
        fail_to(Error::io, "stat device for %s: %m", journal);
        failed = true;
        return found;
    }
    std::size_t size = 0;
    Buffer bytes = read_journal(journal, image_size, size, failed);
    if (!bytes) return found;
    if (size < sizeof kMagic || std::memcmp(bytes.get(), kMagic, sizeof kMagic - 1) != 0)
        return found;
    char version = static_cast<char>(bytes[sizeof kMagic - 1]);
    if (version != '2' && version != kMagic[sizeof kMagic - 1]) return found;
    found.old_copies = version == '2' ? 0 : 1;
    JournalHead head;
    int count = records_of(bytes.get(), size, found.old_copies, head, found.changes);
    if (count < 0) return found;
    Format2 use = found.old_copies != 0
                      ? Format2::replay
                      : judge_format2(head, id, static_cast<uint64_t>(image_size));
    found.keep_aside = use == Format2::keep_aside;
    if (use != Format2::replay || !same_identity(head, id)) return found;
    found.count = static_cast<std::size_t>(count);
    found.bytes = std::move(bytes);
    return found;
}

// Whether every byte a journal's records cover holds, in present, either
// what the record writes or what it overwrote: the image is the one the
// journal was made for, before, during or after its replay.  Present is
// read from image when it is not null (its records lie within it), else
// from the file open in fd.
bool content_belongs(const FoundJournal &found, int fd, const uint8_t *image) {
    // Format 2 carries no bytes to tell its image by: its identity decided.
    if (found.old_copies == 0) return true;
    for (std::size_t i = 0; i < found.count; ++i) {
        const ImageChange &change = found.changes[i];
        if (change.length == 0) continue;
        Buffer present = allocate_buffer(change.length);
        if (!present) return false;
        if (image != nullptr)
            std::memcpy(present.get(), image + change.offset, change.length);
        else if (!pread_all(fd, present.get(), change.length, change.offset))
            return false;
        const uint8_t *old = change.bytes + change.length;
        for (uint32_t j = 0; j < change.length; ++j) {
            if (present[j] != change.bytes[j] && present[j] != old[j]) return false;
        }
    }
    return true;
}

// settle_journal with the journal's path already formed.
bool settle_journal_at(const ImageLock &image, const char *journal) {
    if (!journal_exists(journal)) return true;
    struct stat info;
    if (::fstat(image.fd(), &info) != 0) {
        fail_to(Error::io, "stat device %s: %m", image.path());
        return false;
    }
    bool failed = false;
    FoundJournal found = journal_for(image.fd(), journal, info.st_size, failed);
    if (failed) return false;
    if (found.keep_aside) return keep_format2_aside(journal, image.path());
    // A journal cut short by a crash was never applied: the image is as
    // before and the journal goes.  A whole one is applied again, which is
    // harmless when its writes had already reached the image.
    if (found.bytes && content_belongs(found, image.fd(), nullptr) &&
        !write_changes(image, found.changes, found.count))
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
            report_read_failure(image.path());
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
        report_read_failure(image.path());
        return false;
    }
    if (std::memcmp(present.get(), check.expected, check.length) == 0) return true;
    return refuse_changed_by_another_program(check.what, image.path());
}

}  // namespace

bool journal_path_of(const char *path, char *out) noexcept {
    if (join_path(out, {path, ".journal"})) return true;
    fail_to(Error::bad_argument, "use journal of %s: path too long", path);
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
        fail_to(Error::io, "stat device %s: %m", path);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (changes[i].offset > image_size || changes[i].length > image_size - changes[i].offset) {
            fail_to(Error::bad_argument, "write journal %s: change outside the image",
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
    if (!write_changes(image, changes, count)) return false;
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
    if (!found.bytes) return true;
    for (std::size_t i = 0; i < found.count; ++i) {
        const ImageChange &change = found.changes[i];
        if (change.length != 0 && (change.offset > size || change.length > size - change.offset))
            return true;
    }
    if (!content_belongs(found, -1, image)) return true;
    for (std::size_t i = 0; i < found.count; ++i) {
        const ImageChange &change = found.changes[i];
        std::memcpy(image + change.offset, change.bytes, change.length);
    }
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
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        fail_to(Error::io, "stat device %s: %m", path);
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
        report_read_failure(path);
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
    if (!journal_exists(journal)) return true;
    return remove_durably(journal);
}

}  // namespace lensunit
