/* SPDX-License-Identifier: MIT */
// Every file the library makes for itself (the mirror, its snapshot, its
// journal, the interrupted-commit record) comes into being the same way: a
// fresh temporary beside it, created exclusively and never through a link,
// written and synced, then renamed into place and the directory synced.  A
// reader or a crash sees the old file or the new one, never a part of each,
// and a link planted in the directory is never followed.
//
// Temporaries are named as image/temporary_files.h names them, the tool's
// too.
#pragma once

#include "image/temporary_files.h"
#include "image/unique_fd.h"
#include "internal.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/types.h>

namespace lensunit {

// Creates a new temporary beside final_path for the library's own files
// (read-write, mode 0664 less the umask), its name in temporary
// (kPathCapacity bytes); -1 with errno set.  No message.
inline int create_temporary(const char *final_path, char *temporary) noexcept {
    return create_temporary(final_path, temporary, kPathCapacity, O_RDWR, 0664);
}

// A file being made: write it, then commit() puts it in place.  A file not
// committed is removed when the object goes.
class NewFile {
public:
    // Only the temporary's first byte is set (none to remove yet): clearing
    // whole buffers would cost more than the rest of making a small file,
    // and the final path is read only after create() set it.
    NewFile() noexcept { temporary_[0] = '\0'; }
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
    // The temporary first, as most uses name it: it lies within reach of
    // short offsets.
    char temporary_[kPathCapacity];
    char final_[kPathCapacity];
};

}  // namespace lensunit
