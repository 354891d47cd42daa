// Thin wrappers over the system calls the library uses, retrying the ones an
// interrupting signal cuts short.
#pragma once

#include <sys/types.h>

namespace lensunit {

int open_retrying(const char *path, int flags, mode_t mode = 0) noexcept;
int flock_retrying(int fd, int operation) noexcept;
ssize_t read_retrying(int fd, void *buffer, size_t length) noexcept;
ssize_t pread_retrying(int fd, void *buffer, size_t length, off_t offset) noexcept;
// The mirror's own files only: the device goes through write_retrying.
ssize_t pwrite_retrying(int fd, const void *buffer, size_t length, off_t offset) noexcept;
ssize_t write_retrying(int fd, const void *buffer, size_t length) noexcept;
int fsync_retrying(int fd) noexcept;
// Whether a directory entry is at path, a symbolic link not followed (as
// lstat, through the statx call the library uses anyway): 0, or -1 and errno.
int entry_at(const char *path) noexcept;

}  // namespace lensunit
