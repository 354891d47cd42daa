#include "image/message.h"
#include "lifecycle/storage/journal.h"

#include "image/durable.h"
#include "image/file_check.h"
#include "image/posix_io.h"
#include "internal.h"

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

// 2: the check is a 64-bit fold of words (1 held a CRC-32).  A journal of
// another version is dropped as one meant for another file.
constexpr char kMagic[8] = {'L', 'U', 'E', 'J', 'R', 'N', 'L', '2'};
// Store writes at most header, parameter block and three data blocks.
constexpr uint32_t kMostRecords = 8;

// The journal's fixed head.  The image is named by its identity so that a
// journal never lands on a file made after the crash in the image's place.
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

struct RecordHead {
    uint32_t offset;
    uint32_t length;
};

using Check = uint64_t;
constexpr std::size_t kTrailerSize = sizeof(Check);

// Of the journal's first length bytes, all but its trailer.
Check check_of(const uint8_t *journal, std::size_t length) {
    return fold_words(length, journal, length);
}

bool same_identity(const JournalHead &head, const FileIdentity &id) {
    return head.device == id.dev && head.inode == id.ino && head.birth_seconds == id.birth_sec &&
           head.birth_nanoseconds == id.birth_nsec;
}

// The whole journal of changes in one buffer, trailer included.
Buffer build_journal(const FileIdentity &id, const ImageChange *changes, std::size_t count,
                     uint32_t image_size, std::size_t &size) {
    std::size_t payload = 0;
    for (std::size_t i = 0; i < count; ++i) payload += sizeof(RecordHead) + changes[i].length;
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
        if (changes[i].length != 0) std::memcpy(at, changes[i].bytes, changes[i].length);
        at += changes[i].length;
    }
    Check check = check_of(journal.get(), size - kTrailerSize);
    std::memcpy(at, &check, sizeof check);
    return journal;
}

bool write_journal(const char *journal, const uint8_t *bytes, std::size_t size) {
    int rc = open_image(journal, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0664);
    if (rc < 0) {
        report_open_failure(journal, rc, ":");
        return false;
    }
    UniqueFd fd(rc);
    if (!pwrite_all(fd.get(), bytes, size, 0) || fsync_retrying(fd.get()) != 0 ||
        fd.close() != 0) {
        fail(Error::io, "Failed to write journal %s: %s\n", journal, std::strerror(errno));
        ::unlink(journal);
        return false;
    }
    return sync_directory_of(journal);
}

// Writes the records of a checked journal into the image and syncs it.
bool apply_records(const ImageLock &image, const uint8_t *journal) {
    JournalHead head;
    std::memcpy(&head, journal, sizeof head);
    const uint8_t *at = journal + sizeof head;
    for (uint32_t i = 0; i < head.count; ++i) {
        RecordHead record;
        std::memcpy(&record, at, sizeof record);
        at += sizeof record;
        if (!pwrite_all(image.fd(), at, record.length, record.offset)) {
            report_write_failure(image.path(), record.length, 0);
            return false;
        }
        at += record.length;
    }
    if (fsync_retrying(image.fd()) == 0) return true;
    fail(Error::io, "Failed to sync device %s: %s\n", image.path(), std::strerror(errno));
    return false;
}

// True when journal (size bytes) is meant for the image and each of its
// records lies within it.  The check is not looked at.
bool journal_is_well_formed(const uint8_t *journal, std::size_t size, const FileIdentity &id) {
    if (size < sizeof(JournalHead) + kTrailerSize) return false;
    JournalHead head;
    std::memcpy(&head, journal, sizeof head);
    if (std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 || head.count > kMostRecords ||
        size != sizeof head + head.payload + kTrailerSize || !same_identity(head, id))
        return false;
    std::size_t at = sizeof head;
    for (uint32_t i = 0; i < head.count; ++i) {
        RecordHead record;
        if (at + sizeof record > sizeof head + head.payload) return false;
        std::memcpy(&record, journal + at, sizeof record);
        at += sizeof record;
        if (record.length > head.payload || at + record.length > sizeof head + head.payload ||
            record.offset > head.image_size || record.length > head.image_size - record.offset)
            return false;
        at += record.length;
    }
    return at == sizeof head + head.payload;
}

// True when journal (size bytes) is whole, unchanged and meant for the image.
bool journal_is_complete(const uint8_t *journal, std::size_t size, const FileIdentity &id) {
    if (!journal_is_well_formed(journal, size, id)) return false;
    Check check;
    std::memcpy(&check, journal + size - kTrailerSize, sizeof check);
    return check == check_of(journal, size - kTrailerSize);
}

// Reads the journal at path whole.  Null without failed when there is none
// or what is there cannot be a journal for an image of image_bytes bytes.
Buffer read_journal(const char *journal, off_t image_bytes, std::size_t &size, bool &failed) {
    size = 0;
    failed = false;
    int rc = open_image(journal, O_RDONLY | O_NOFOLLOW);
    if (rc == -1 && errno == ENOENT) return nullptr;
    if (rc < 0) {
        report_open_failure(journal, rc, ",");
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
                   kMostRecords * (sizeof(RecordHead) + static_cast<uint64_t>(image_bytes));
    if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > largest ||
        static_cast<uint64_t>(info.st_size) > SIZE_MAX / 2)
        return nullptr;
    size = static_cast<std::size_t>(info.st_size);
    Buffer bytes = allocate_buffer(size);
    if (!bytes || !pread_all(fd.get(), bytes.get(), size, 0)) {
        fail(Error::io, "Failed to read journal %s: %s\n", journal,
                     bytes ? std::strerror(errno) : "not enough memory");
        failed = true;
        return nullptr;
    }
    return bytes;
}

bool journal_exists(const char *journal) {
    return entry_at(journal) == 0 || (errno != ENOENT && errno != ENOTDIR);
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

namespace {

// settle_journal with the journal's path already formed.
bool settle_journal_at(const ImageLock &image, const char *journal) {
    if (!journal_exists(journal)) return true;
    FileIdentity id;
    struct stat info {};
    if (!identify_file(image.fd(), nullptr, id) || ::fstat(image.fd(), &info) != 0) {
        fail(Error::io, "Failed to stat device %s: %s\n", image.path(), std::strerror(errno));
        return false;
    }
    std::size_t size = 0;
    bool failed = false;
    Buffer bytes = read_journal(journal, info.st_size, size, failed);
    if (failed) return false;
    // A journal cut short by a crash was never applied: the image is as
    // before and the journal goes.  A whole one is applied again, which is
    // harmless when its writes had already reached the image.
    if (bytes && journal_is_complete(bytes.get(), size, id) && !apply_records(image, bytes.get()))
        return false;
    return remove_durably(journal);
}

}  // namespace

bool settle_journal(const ImageLock &image) noexcept {
    char journal[kPathCapacity];
    return journal_path_of(image.path(), journal) && settle_journal_at(image, journal);
}

bool apply_changes(const char *path, const ImageChange *changes, std::size_t count,
                   uint32_t image_size) noexcept {
    char journal[kPathCapacity];
    if (count > kMostRecords || !journal_path_of(path, journal)) return false;
    ImageLock image;
    if (!image.acquire(path, O_RDWR, LOCK_EX) || !settle_journal_at(image, journal)) return false;
    FileIdentity id;
    if (!identify_file(image.fd(), nullptr, id)) {
        fail(Error::io, "Failed to stat device %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::size_t size = 0;
    Buffer bytes = build_journal(id, changes, count, image_size, size);
    if (!bytes) {
        fail(Error::no_memory, "Not enough memory (%zu bytes) for the journal of %s\n", size, path);
        return false;
    }
    // Its check was just taken over these very bytes; what the test
    // adds is that every record lies within the image.
    if (!journal_is_well_formed(bytes.get(), size, id)) {
        fail(Error::io, "Failed to write journal %s: change outside the image\n", journal);
        return false;
    }
    if (!write_journal(journal, bytes.get(), size)) return false;
    // From here on the journal holds the change: a failure leaves it for the
    // next opener to replay.
    if (!apply_records(image, bytes.get())) return false;
    return remove_durably(journal);
}

bool lock_for_reading(ImageLock &image, const char *path, int flags) noexcept {
    if (!image.acquire(path, flags, LOCK_SH)) return false;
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
    return image.acquire(path, O_RDWR, LOCK_EX) && settle_journal_at(image, journal);
}

}  // namespace lensunit
