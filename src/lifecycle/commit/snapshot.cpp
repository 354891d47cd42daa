// SPDX-License-Identifier: MIT
#include "image/message.h"
#include "lifecycle/commit/snapshot.h"

#include "image/durable.h"
#include "image/file_check.h"
#include "image/image_file.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/storage/new_file.h"
#include "lifecycle/storage/path_text.h"
#include "lifecycle/storage/read_ranges.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// Keeps a copy of an image beside the mirror, so that a later commit can learn what the EEPROM
// holds without reading it whole. The file is the image followed by a trailer with the identity of
// the mirror and a check over both. write_snapshot fills the trailer and writes the two parts
// through NewFile. load_snapshot accepts the copy only when file length, trailer, check and mirror
// identity all agree; otherwise it returns false and the commit reads the device.
constexpr char kMagic[8] = {'L', 'U', 'E', 'S', 'N', 'A', 'P', '\0'};
// 2: the check is a 64-bit fold of words (1 held an MD5); a snapshot of
// another version is not used, and the commit reads the device instead.
constexpr uint32_t kVersion = 2;

// Packed because the bytes go to the file as they lie in memory: the fields add up to 52, while
// natural 8-byte alignment would pad before check and give 56.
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

constexpr std::size_t kIdentityAt = identity_at<Trailer>();  // the mirror's, as bytes

// The result of folding the image goes into a second fold over the 44 trailer bytes before check,
// so the other fields must be filled in before this is called.
uint64_t check_of(const uint8_t *image, uint32_t size, const Trailer &trailer) {
    return fold_words(fold_words(size, image, size), &trailer, offsetof(Trailer, check));
}

// Without one the inode alone may be a later file's that took the number of
// the mirror the snapshot was made for: nothing ties the snapshot to this
// mirror, and the part it shows may have changed since.
bool has_birth_time(const FileIdentity &file) {
    return file.birth_sec != 0 || file.birth_nsec != 0;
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

}  // namespace

namespace lensunit {

bool format_snapshot_path(char *out, const char *mirror_path) noexcept {
    return path_beside_mirror(out, mirror_path, ".snapshot");
}

bool write_snapshot(const char *snapshot_path, const uint8_t *image, uint32_t size,
                    const char *tied_to) noexcept {
    Trailer trailer;  // every field set below
    std::memcpy(trailer.magic, kMagic, sizeof kMagic);
    trailer.version = kVersion;
    trailer.total_size = size;
    FileIdentity identity;
    if (!identify_file(-1, tied_to, identity)) {
        fail_to(Error::io, "write EEPROM snapshot %s: %s: %m", snapshot_path, tied_to);
        return false;
    }
    std::memcpy(reinterpret_cast<uint8_t *>(&trailer) + kIdentityAt, &identity, kIdentityBytes);
    trailer.check = check_of(image, size, trailer);
    NewFile file;
    if (!file.create(snapshot_path) || !file.write(image, size, 0) ||
        !file.write(reinterpret_cast<const uint8_t *>(&trailer), sizeof trailer, size) ||
        !file.commit()) {
        fail_to(Error::io, "write EEPROM snapshot %s", snapshot_path);
        return false;
    }
    return true;
}

bool load_snapshot(const char *mirror_path, uint8_t *out, uint32_t size) noexcept {
    char path[kPathCapacity];
    if (!format_snapshot_path(path, mirror_path)) return false;
    int rc = open_own_file(path, O_RDONLY, "snapshot");
    UniqueFd fd(rc >= 0 ? rc : -1);
    struct stat info;  // filled by fstat before use
    if (!fd || ::fstat(fd.get(), &info) != 0 ||
        info.st_size != static_cast<off_t>(size) + static_cast<off_t>(sizeof(Trailer))) {
        return false;
    }
    Trailer trailer;  // read whole before use
    if (!read_all(fd.get(), out, size) || !read_all(fd.get(), &trailer, sizeof trailer)) {
        return false;
    }
    if (std::memcmp(trailer.magic, kMagic, sizeof kMagic) != 0 || trailer.version != kVersion ||
        trailer.total_size != size) {
        return false;
    }
    if (check_of(out, size, trailer) != trailer.check) return false;
    FileIdentity mirror;
    return identify_file(-1, mirror_path, mirror) && has_birth_time(mirror) &&
           std::memcmp(&mirror, reinterpret_cast<const uint8_t *>(&trailer) + kIdentityAt,
                       kIdentityBytes) == 0;
}

bool remove_snapshot(const char *mirror_path) noexcept {
    return remove_beside_mirror(mirror_path, ".snapshot", "snapshot");
}

}  // namespace lensunit
