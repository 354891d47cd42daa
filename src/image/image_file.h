/* SPDX-License-Identifier: MIT */
// Opening an image file without ever blocking on it, and holding one
// whole-file lock on it across several transfers.
#pragma once

#include "image/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace lensunit {

// What open_image returns for a path that is neither a regular file nor a
// device (a FIFO, a socket, a directory): nothing may block on or write to it.
inline constexpr int kNotAnImage = -2;

// Opens path with flags (O_CLOEXEC added) without blocking, and refuses what
// is not a regular file or a device.  Returns the descriptor in blocking mode,
// -1 with errno set, or kNotAnImage.
int open_image(const char *path, int flags, mode_t mode = 0) noexcept;

// What open_own_file returns for a symbolic link or a file that is not a
// regular one; the refusal is printed.
inline constexpr int kRefusedFile = -3;

// Opens one of the library's own files (the mirror, its snapshot, journal
// or interrupted-commit record) with flags: never through a symbolic link
// at its last component, and only when it is a regular file.  role names it
// in the refusal: "Failed to use <role> <path>: a symbolic link" (or "not a
// regular file").  Returns the descriptor (blocking), -1 with errno set and
// nothing printed (ENOENT when there is none), or kRefusedFile.
int open_own_file(const char *path, int flags, const char *role, mode_t mode = 0) noexcept;

// Prints the open failure of open_image's result rc: "Failed to open device
// <path><separator> <error>", the separator being "," or ":".
void report_open_failure(const char *path, int rc, const char *separator) noexcept;

// Prints a failed write to path (errno): "Failed to write data to device
// <path> bytes_to_write: <to_write> current count: <count>: <error>".
void report_write_failure(const char *path, std::size_t to_write, std::size_t count) noexcept;

// Prints a lock on path that could not be had (errno): "Failed to lock
// device <path>: <error>", as busy when the wait for it ran out.
void report_lock_failure(const char *path) noexcept;

// How many of the remaining bytes at offset one read may ask for.  The
// kernel's driver for a part that answers on several I2C addresses refuses a
// read running across two of its 256-byte blocks unless it happens to start on
// one of its own 128-byte pieces (it retries until "Connection timed out"), so
// no read runs past the next block boundary.
inline std::size_t read_piece(int64_t offset, std::size_t remaining) noexcept {
    constexpr int64_t kDeviceBlock = 256;
    // Every offset is an image's, never negative: its low bits are its place
    // in the block, with none of the sign handling a remainder needs.
    auto to_boundary = static_cast<std::size_t>(kDeviceBlock - (offset & (kDeviceBlock - 1)));
    return remaining < to_boundary ? remaining : to_boundary;
}

// Writes or reads all of length bytes at offset, retrying interruptions and
// partial transfers.  A write that makes no progress fails with ENOSPC; a read
// that meets the end of the file fails with ENODATA, which a failure records
// as no system error.
bool pwrite_all(int fd, const uint8_t *bytes, std::size_t length, off_t offset) noexcept;
bool pread_all(int fd, uint8_t *bytes, std::size_t length, off_t offset) noexcept;

// A whole-file advisory lock held on an open image for as long as the object
// lives.  Messages name the path as the transfers do.
class ImageLock {
public:
    ImageLock() noexcept = default;
    ImageLock(const ImageLock &) = delete;
    ImageLock &operator=(const ImageLock &) = delete;
    ~ImageLock() { release(); }

    // Opens path (O_RDONLY or O_RDWR) and takes the lock operation (LOCK_SH or
    // LOCK_EX), waiting for it as long as lock waits may last.  With role,
    // path is one of the library's own files, opened as open_own_file does.
    // Prints the failure and returns false.
    bool acquire(const char *path, int flags, int operation, const char *role = nullptr) noexcept;
    // Changes a shared lock to an exclusive one or back.  The change is not
    // atomic: another process may take the lock in between.
    bool relock(int operation) noexcept;
    void release() noexcept;

    int fd() const noexcept { return fd_.get(); }
    bool fd_open() const noexcept { return static_cast<bool>(fd_); }
    const char *path() const noexcept { return path_; }

private:
    UniqueFd fd_;
    const char *path_ = "";
};

}  // namespace lensunit
