// SPDX-License-Identifier: MIT
#include "image/file_check.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace lensunit {

namespace {

// The st_dev encoding of glibc's makedev, computed here rather than through
// its out-of-line function: the value must match what stat gives.
uint64_t device_number(uint64_t major, uint64_t minor) {
    return ((major & 0x00000fffu) << 8) | ((major & 0xfffff000u) << 32) | (minor & 0x000000ffu) |
           ((minor & 0xffffff00u) << 12);
}

uint64_t fold_word(uint64_t h, uint64_t word) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 29);
}

}  // namespace

bool identify_file(int fd, const char *path, FileIdentity &out) noexcept {
    out = FileIdentity{};
    int dirfd = path ? AT_FDCWD : fd;
    const char *name = path ? path : "";
    int flags = path ? AT_STATX_SYNC_AS_STAT : AT_EMPTY_PATH;
    struct statx info;  // read only when the call filled it
    if (::statx(dirfd, name, flags, STATX_INO | STATX_BTIME, &info) == 0) {
        out.dev = device_number(info.stx_dev_major, info.stx_dev_minor);
        out.ino = info.stx_ino;
        if (info.stx_mask & STATX_BTIME) {
            out.birth_sec = info.stx_btime.tv_sec;
            out.birth_nsec = info.stx_btime.tv_nsec;
        }
        return true;
    }
    // A kernel older than statx.
    if (errno != ENOSYS) return false;
    struct stat plain;  // read only when the call filled it
    if (::fstatat(dirfd, name, &plain, path ? 0 : AT_EMPTY_PATH) != 0) return false;
    out.dev = plain.st_dev;
    out.ino = plain.st_ino;
    return true;
}

uint64_t fold_words(uint64_t h, const void *bytes, std::size_t length) noexcept {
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

}  // namespace lensunit
