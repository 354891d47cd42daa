/* SPDX-License-Identifier: MIT */
// What ties the library's side files (the snapshot, the journal) to the
// mirror they belong to, and the check that tells a whole one from a torn or
// damaged one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lensunit {

// Device and inode, and the birth time where the file system keeps one (0
// where it does not): an inode number a deleted mirror gave back may be reused
// by a new file, so the number alone does not name a file.
struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t birth_sec = 0;
    uint32_t birth_nsec = 0;

    bool operator==(const FileIdentity &) const = default;
};

// A side file keeps the identity as FileIdentity lays it out, up to its
// padding, in fields mirror_dev, mirror_ino, birth_sec and birth_nsec: it is
// copied and compared as these bytes, from identity_at(Record).
constexpr std::size_t kIdentityBytes = offsetof(FileIdentity, birth_nsec) + sizeof(uint32_t);

template <typename Record>
constexpr std::size_t identity_at() {
    constexpr std::size_t at = offsetof(Record, mirror_dev);
    static_assert(offsetof(Record, mirror_ino) - at == offsetof(FileIdentity, ino) &&
                      offsetof(Record, birth_sec) - at == offsetof(FileIdentity, birth_sec) &&
                      offsetof(Record, birth_nsec) - at == offsetof(FileIdentity, birth_nsec),
                  "identity layout");
    return at;
}

// Of the file at path, or (path null) of the open descriptor fd.  dev is
// encoded as stat's st_dev.  False with errno set.
bool identify_file(int fd, const char *path, FileIdentity &out) noexcept;

// Carries the running check h over length bytes, a 64-bit word at a time.
// Each step is, for a given word, a one-to-one map of h (an odd multiplier,
// then a shift folding the high bits down), so a change within one 8-byte word
// always changes the result, and any other goes unseen with a chance of about
// 2^-64.  Enough for what can befall a file written whole and synced before it
// is used (torn or damaged); a cryptographic digest would only add cost, as
// nothing here guards against someone forging one.
uint64_t fold_words(uint64_t h, const void *bytes, std::size_t length) noexcept;

}  // namespace lensunit
