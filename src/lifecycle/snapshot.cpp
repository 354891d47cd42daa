#include "lifecycle/snapshot.h"

#include "image/durable.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/path_text.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace lensunit;

namespace {

constexpr char kMagic[8] = {'L', 'U', 'E', 'S', 'N', 'A', 'P', '\0'};
// 2: the check is a 64-bit fold of words (1 held an MD5); a snapshot of
// another version is not used, and the commit reads the device instead.
constexpr uint32_t kVersion = 2;

struct __attribute__((packed)) Trailer {
    char magic[8];
    uint32_t version;
    uint32_t total_size;
    uint64_t mirror_dev;
    uint64_t mirror_ino;
    int64_t birth_sec;
    uint32_t birth_nsec;
    uint64_t check;  // of the image and the fields above
};
static_assert(sizeof(Trailer) == 52, "snapshot trailer layout");

struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t birth_sec = 0;
    uint32_t birth_nsec = 0;
};

// The st_dev encoding of glibc's makedev, computed here rather than through
// its out-of-line function: the stored value must match what stat gives.
uint64_t device_number(uint64_t major, uint64_t minor) {
    return ((major & 0x00000fffu) << 8) | ((major & 0xfffff000u) << 32) | (minor & 0x000000ffu) |
           ((minor & 0xffffff00u) << 12);
}

// Device and inode, and the birth time where the file system keeps one: an
// inode number a deleted mirror gave back may be reused by a new file.
bool identify(const char *path, FileIdentity &out) {
    struct statx info {};
    if (::statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &info) == 0) {
        out.dev = device_number(info.stx_dev_major, info.stx_dev_minor);
        out.ino = info.stx_ino;
        if (info.stx_mask & STATX_BTIME) {
            out.birth_sec = info.stx_btime.tv_sec;
            out.birth_nsec = info.stx_btime.tv_nsec;
        }
        return true;
    }
    if (errno != ENOSYS) return false;
    struct stat plain {};
    if (::stat(path, &plain) != 0) return false;
    out.dev = plain.st_dev;
    out.ino = plain.st_ino;
    return true;
}

// The check folds the bytes in a word at a time.  Each step is, for a given
// word, a one-to-one map of the running value (an odd multiplier, then a
// shift folding the high bits down), so a change within one 8-byte word
// always changes the result, and any other goes unseen with a chance of about
// 2^-64.  Enough for what can befall a file written whole and synced before
// its rename (a torn or damaged snapshot); a cryptographic digest would only
// add cost, as nothing here guards against someone forging one.
uint64_t fold_word(uint64_t h, uint64_t word) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 29);
}

uint64_t fold(uint64_t h, const void *bytes, std::size_t length) {
    auto *p = static_cast<const uint8_t *>(bytes);
    uint64_t word;
    // Two words a turn halve the loop's own instructions; the result is the
    // same as one at a time.
    for (; length >= 2 * sizeof word; p += 2 * sizeof word, length -= 2 * sizeof word) {
        uint64_t next;
        std::memcpy(&word, p, sizeof word);
        std::memcpy(&next, p + sizeof word, sizeof next);
        h = fold_word(fold_word(h, word), next);
    }
    for (; length >= sizeof word; p += sizeof word, length -= sizeof word) {
        std::memcpy(&word, p, sizeof word);
        h = fold_word(h, word);
    }
    if (length == 0) return h;
    word = 0;  // the last few bytes, padded
    std::memcpy(&word, p, length);
    return fold_word(h, word);
}

uint64_t check_of(const uint8_t *image, uint32_t size, const Trailer &trailer) {
    return fold(fold(size, image, size), &trailer, offsetof(Trailer, check));
}

bool write_all(int fd, const void *bytes, std::size_t length) {
    auto *p = static_cast<const uint8_t *>(bytes);
    while (length > 0) {
        ssize_t n = write_retrying(fd, p, length);
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *bytes, std::size_t length) {
    auto *p = static_cast<uint8_t *>(bytes);
    while (length > 0) {
        ssize_t n = read_retrying(fd, p, length);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_file_synced(const char *path, const uint8_t *image, uint32_t size,
                       const Trailer &trailer) {
    UniqueFd fd(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0664));
    return fd && write_all(fd.get(), image, size) &&
           write_all(fd.get(), &trailer, sizeof trailer) && fsync_retrying(fd.get()) == 0 &&
           fd.close() == 0;
}

}  // namespace

namespace lensunit {

bool format_snapshot_path(char *out, const char *mirror_path) noexcept {
    return join_path(out, {mirror_path, ".snapshot"});
}

bool write_snapshot(const char *snapshot_path, const uint8_t *image, uint32_t size,
                    const char *tied_to) noexcept {
    Trailer trailer{};
    std::memcpy(trailer.magic, kMagic, sizeof kMagic);
    trailer.version = kVersion;
    trailer.total_size = size;
    FileIdentity identity;
    if (!identify(tied_to, identity)) {
        std::fprintf(stderr, "Failed to write EEPROM snapshot %s: %s: %s\n", snapshot_path, tied_to,
                     std::strerror(errno));
        return false;
    }
    trailer.mirror_dev = identity.dev;
    trailer.mirror_ino = identity.ino;
    trailer.birth_sec = identity.birth_sec;
    trailer.birth_nsec = identity.birth_nsec;
    trailer.check = check_of(image, size, trailer);
    char temporary[kPathCapacity];
    if (!join_path(temporary, {snapshot_path, ".tmp", DecimalText(::getpid()).text()})) {
        std::fprintf(stderr, "Failed to write EEPROM snapshot %s: path too long\n", snapshot_path);
        return false;
    }
    if (!write_file_synced(temporary, image, size, trailer) ||
        ::rename(temporary, snapshot_path) != 0) {
        std::fprintf(stderr, "Failed to write EEPROM snapshot %s: %s\n", snapshot_path,
                     std::strerror(errno));
        ::unlink(temporary);
        return false;
    }
    return sync_directory_of(snapshot_path);
}

bool load_snapshot(const char *mirror_path, uint8_t *out, uint32_t size) noexcept {
    char path[kPathCapacity];
    if (!format_snapshot_path(path, mirror_path)) return false;
    UniqueFd fd(open_retrying(path, O_RDONLY));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 ||
        info.st_size != static_cast<off_t>(size) + static_cast<off_t>(sizeof(Trailer))) {
        return false;
    }
    Trailer trailer{};
    if (!read_all(fd.get(), out, size) || !read_all(fd.get(), &trailer, sizeof trailer)) {
        return false;
    }
    if (std::memcmp(trailer.magic, kMagic, sizeof kMagic) != 0 || trailer.version != kVersion ||
        trailer.total_size != size) {
        return false;
    }
    if (check_of(out, size, trailer) != trailer.check) return false;
    FileIdentity mirror;
    return identify(mirror_path, mirror) && mirror.dev == trailer.mirror_dev &&
           mirror.ino == trailer.mirror_ino && mirror.birth_sec == trailer.birth_sec &&
           mirror.birth_nsec == trailer.birth_nsec;
}

bool remove_snapshot(const char *mirror_path) noexcept {
    char path[kPathCapacity];
    if (!format_snapshot_path(path, mirror_path)) {
        std::fprintf(stderr, "Failed to remove snapshot of %s: path too long\n", mirror_path);
        return false;
    }
    return remove_durably(path);
}

}  // namespace lensunit
