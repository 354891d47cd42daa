// SPDX-License-Identifier: MIT
#include "image/message.h"
#include "image/image_file.h"

#include "image/posix_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lensunit {

namespace {

// A directory is let through: its reads and writes fail with the system's own
// text.  What could block (a FIFO, a socket) is refused.
bool is_image_kind(mode_t mode) {
    return S_ISREG(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISDIR(mode);
}

// A FIFO without a reader or a socket refuses a non-blocking open with ENXIO;
// it is refused for what it is, not for that error.
bool refused_by_kind(const char *path) {
    struct stat info;  // read only when the call filled it
    return ::fstatat(AT_FDCWD, path, &info, 0) == 0 && !is_image_kind(info.st_mode);
}

// "Failed to use <role> <path>: a symbolic link" (or "not a regular file").
int refuse_own_file(const char *role, const char *path, bool link) {
    fail_to(Error::link_refused, "use %s %s: %s", role, path,
            link ? "a symbolic link" : "not a regular file");
    return kRefusedFile;
}

}  // namespace

int open_image(const char *path, int flags, mode_t mode) noexcept {
    UniqueFd fd(open_retrying(path, flags | O_NONBLOCK, mode));
    if (!fd) {
        int error = errno;
        if (error == ENXIO && refused_by_kind(path)) return kNotAnImage;
        errno = error;
        return -1;
    }
    struct stat info;  // read only when the call filled it
    if (::fstat(fd.get(), &info) != 0) return -1;
    if (!is_image_kind(info.st_mode)) return kNotAnImage;
    // F_SETFL changes only the status flags (O_APPEND, O_NONBLOCK and the
    // like), which are then exactly those asked for: no F_GETFL is needed.
    if (::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

int open_own_file(const char *path, int flags, const char *role, mode_t mode) noexcept {
    int rc = open_retrying(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (rc < 0) {
        int error = errno;
        struct stat info;  // read only when the call filled it
        bool link = (error == ELOOP || error == ENXIO || error == EISDIR || error == EWOULDBLOCK) &&
                    ::fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (link) return refuse_own_file(role, path, S_ISLNK(info.st_mode));
        errno = error;
        return -1;
    }
    UniqueFd fd(rc);
    struct stat info;  // read only when the call filled it
    if (::fstat(fd.get(), &info) != 0) return -1;
    if (!S_ISREG(info.st_mode)) return refuse_own_file(role, path, false);
    if (::fcntl(fd.get(), F_SETFL, flags & ~(O_NONBLOCK | O_CREAT | O_EXCL | O_TRUNC)) != 0)
        return -1;
    return fd.release();
}

void report_open_failure(const char *path, int rc, const char *separator) noexcept {
    if (rc == kNotAnImage) {
        errno = 0;  // the library refuses it, not the system
        fail_to(Error::link_refused, "open device %s: not a regular file or device", path);
    } else {
        fail_to(Error::io, "open device %s%s %m", path, separator);
    }
}

void report_write_failure(const char *path, std::size_t to_write, std::size_t count) noexcept {
    fail_to(Error::io,
                 "write data to device %s bytes_to_write: %zi current count: %zi: %m",
                 path, static_cast<ssize_t>(to_write), static_cast<ssize_t>(count));
}

// Each turn resumes where the last one stopped: if 10 bytes at offset 100 get only 4 written, the
// next call writes 6 bytes at 104. A length of 0 succeeds without a system call.
bool pwrite_all(int fd, const uint8_t *bytes, std::size_t length, off_t offset) noexcept {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite_retrying(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0) return false;
        // Without this exit a write that keeps returning 0 would loop forever.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool pread_all(int fd, uint8_t *bytes, std::size_t length, off_t offset) noexcept {
    std::size_t done = 0;
    while (done < length) {
        off_t at = offset + static_cast<off_t>(done);
        // 300 bytes at offset 200 are read as 56 bytes up to the boundary at 256, then the
        // remaining 244 from there.
        ssize_t n = pread_retrying(fd, bytes + done, read_piece(at, length - done), at);
        if (n < 0) return false;
        if (n == 0) {
            errno = ENODATA;  // the file ends first: no system error
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void report_lock_failure(const char *path) noexcept {
    fail_to(errno == EWOULDBLOCK ? Error::busy : Error::io, "lock device %s: %m", path);
}

bool ImageLock::acquire(const char *path, int flags, int operation, const char *role) noexcept {
    release();
    path_ = path;
    int rc = role != nullptr ? open_own_file(path, flags, role) : open_image(path, flags);
    if (rc < 0) {
        // The reader's and the writer's open lines differ, as read_eeprom's
        // and write_eeprom's do.
        const char *separator = (flags & O_ACCMODE) == O_RDONLY ? "," : ":";
        if (rc != kRefusedFile) report_open_failure(path, rc, separator);
        return false;
    }
    fd_ = UniqueFd(rc);
    if (flock_waiting(fd_.get(), operation) == 0) return true;
    report_lock_failure(path);
    fd_.close();
    return false;
}

// Needs a descriptor from a successful acquire. On failure the descriptor stays open, but flock
// gives up the old lock before taking the new one, so the caller cannot count on still holding it.
bool ImageLock::relock(int operation) noexcept {
    if (flock_waiting(fd_.get(), operation) == 0) return true;
    report_lock_failure(path_);
    return false;
}

// Does nothing when no file is open, so it may be called repeatedly. The explicit unlock matters
// because a flock lock belongs to the open file description: closing alone would leave it held by
// a duplicate, such as one inherited across fork.
void ImageLock::release() noexcept {
    if (!fd_) return;
    flock_retrying(fd_.get(), LOCK_UN);
    fd_.close();
}

}  // namespace lensunit
