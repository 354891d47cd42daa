/* SPDX-License-Identifier: MIT */
// Every file the library makes for itself (the mirror, its snapshot, its
// journal, the interrupted-commit record) comes into being the same way: a
// fresh temporary beside it, created exclusively and never through a link,
// written and synced, then renamed into place and the directory synced.  A
// reader or a crash sees the old file or the new one, never a part of each,
// and a link planted in the directory is never followed.
//
// Temporaries are named <final>.tmp-<boot>-<pid>-<n>: the boot ties them to
// the running system, so that a sweep after a reboot knows every one of them
// is stale even when another process holds the pid now.
#pragma once

#include "image/unique_fd.h"
#include "internal.h"

#include <cstdint>
#include <sys/types.h>

namespace lensunit {

// Creates a new temporary beside final_path (O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0664 less the umask) and returns its descriptor, its name in
// temporary (kPathCapacity bytes); -1 with errno set.  No message.
int create_temporary(const char *final_path, char *temporary) noexcept;

// The running boot's identity as 8 hex digits ("00000000" when unknown).
const char *boot_tag() noexcept;

// For the stale sweep: when entry is a temporary of one of base's files
// (base itself or base + one of suffixes), the pid and boot tag it carries.
struct TemporaryName {
    long pid = 0;
    char boot[9] = {};
};
bool parse_temporary_name(const char *entry, const char *base, TemporaryName &out) noexcept;

// A file being made: write it, then commit() puts it in place.  A file not
// committed is removed when the object goes.
class NewFile {
public:
    NewFile() noexcept = default;
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile() { abandon(); }

    // Prints "Failed to create <final_path>: <error>" and returns false.
    bool create(const char *final_path) noexcept;
    int fd() const noexcept { return fd_.get(); }
    const char *temporary() const noexcept { return temporary_; }
    // Writes all of length bytes at offset; prints why and returns false.
    bool write(const uint8_t *bytes, std::size_t length, off_t offset) noexcept;
    // Syncs, closes and renames the temporary over the final path, then
    // syncs the directory.  Prints why and returns false (the temporary is
    // then removed).
    bool commit() noexcept;
    // Removes the temporary (nothing when committed).
    void abandon() noexcept;

private:
    UniqueFd fd_;
    char final_[kPathCapacity] = {};
    char temporary_[kPathCapacity] = {};
};

}  // namespace lensunit
