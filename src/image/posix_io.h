/* SPDX-License-Identifier: MIT */
// Thin wrappers over the system calls the library uses, retrying the ones an
// interrupting signal cuts short.
#pragma once

#include <sys/types.h>

namespace lensunit {

int open_retrying(const char *path, int flags, mode_t mode = 0) noexcept;
int flock_retrying(int fd, int operation) noexcept;
// How long a lock may be waited for: -1 without bound (the default), 0 not
// at all, else milliseconds.
void set_lock_wait(int milliseconds) noexcept;
int lock_wait() noexcept;
// flock's LOCK_SH or LOCK_EX, waiting no longer than lock_wait(); -1 with
// errno EWOULDBLOCK when the time ran out.
int flock_waiting(int fd, int operation) noexcept;
// An open-file-description record lock on the whole file (F_RDLCK, F_WRLCK
// or F_UNLCK), waiting no longer than lock_wait(); -1 with errno
// EWOULDBLOCK when the time ran out.
int ofd_lock_waiting(int fd, short type) noexcept;
ssize_t read_retrying(int fd, void *buffer, size_t length) noexcept;
ssize_t pread_retrying(int fd, void *buffer, size_t length, off_t offset) noexcept;
// The mirror's own files only: the device goes through write_retrying.
ssize_t pwrite_retrying(int fd, const void *buffer, size_t length, off_t offset) noexcept;
ssize_t write_retrying(int fd, const void *buffer, size_t length) noexcept;
int fsync_retrying(int fd) noexcept;
// Whether a directory entry is at path, a symbolic link not followed (as
// lstat, through the statx call the library uses anyway): 0, or -1 and errno.
int entry_at(const char *path) noexcept;
// Whether anything is at path, a symbolic link followed (as access with
// F_OK, through the same statx call): 0, or -1 and errno.
int entry_reached(const char *path) noexcept;

}  // namespace lensunit
