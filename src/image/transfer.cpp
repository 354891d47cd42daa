// SPDX-License-Identifier: MIT
// Locked transfers between memory and an image file: the EEPROM node, the
// mirror, or any file with the same layout.  Each call opens the path afresh,
// holds a whole-file lock for the transfer and closes again, so processes that
// share a device serialise through the locks.  A FIFO or socket at the path is
// refused rather than waited on.  A read of a file beside which an
// interrupted change left its journal sees that change whole, as every
// reader of the image does.
#include "image/message.h"
#include "image/image_file.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/storage/journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// A null buffer is refused without a line, as it always was.
bool refuse_missing_buffer(const void *buffer) {
    if (buffer != nullptr) return false;
    record_error(Error::bad_argument);
    return true;
}

bool refuse_missing_path(const char *path) {
    if (path != nullptr) return false;
    fail_to(Error::bad_argument, "open device: no path given");
    return true;
}

bool refuse_negative_offset(int32_t offset, const char *path) {
    if (offset >= 0) return false;
    fail_to(Error::bad_argument, "seek device %s: negative offset %d", path,
                 static_cast<int>(offset));
    return true;
}

// Takes the lock; on failure closes the descriptor and reports.
bool lock_or_report(UniqueFd &fd, int operation, const char *path) {
    if (flock_waiting(fd.get(), operation) == 0) return true;
    int error = errno;
    fd.close();
    errno = error;
    report_lock_failure(path);
    return false;
}

bool unlock_or_report(UniqueFd &fd, const char *path) {
    if (flock_retrying(fd.get(), LOCK_UN) == 0) return true;
    int error = errno;
    fd.close();
    fail_to(Error::io, "unlock device %s: %s", path, std::strerror(error));
    return false;
}

// The checks and the open both transfers start with: the descriptor, locked
// with operation, or -1 after the failure's line.  A reader's open line
// differs from a writer's, as it always did.
int open_locked(const void *buffer, int32_t offset, const char *path, int flags, mode_t mode,
                int operation) {
    if (refuse_missing_buffer(buffer) || refuse_missing_path(path)) return -1;
    if (refuse_negative_offset(offset, path)) return -1;
    int opened = open_image(path, flags, mode);
    if (opened < 0) {
        report_open_failure(path, opened, flags == O_RDONLY ? "," : ":");
        return -1;
    }
    UniqueFd fd(opened);
    if (!lock_or_report(fd, operation, path)) return -1;
    return fd.release();
}

bool seek_or_report(UniqueFd &fd, int32_t offset, const char *path) {
    if (::lseek(fd.get(), offset, SEEK_SET) >= 0) return true;
    fail_to(Error::io, "seek device %s: %m", path);
    return false;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t read_eeprom(uint8_t *buffer, int32_t offset,
                                                   int32_t length, const char *path) {
    UniqueFd fd(open_locked(buffer, offset, path, O_RDONLY, 0, LOCK_SH));
    if (!fd) return -1;
    bool failed = !seek_or_report(fd, offset, path);
    int32_t count = 0;
    while (!failed && count < length) {
        ssize_t n = read_retrying(fd.get(), buffer + count,
                                  read_piece(int64_t{offset} + count,
                                             static_cast<size_t>(length - count)));
        if (n < 0) {
            fail_to(Error::io, "read data from device %s: %m", path);
            failed = true;
        } else if (n == 0) {
            break;  // end of file: a short read is not an error
        } else {
            count += static_cast<int32_t>(n);
        }
    }
    // Under the shared lock no change is being written: a journal seen now
    // stands (the next changing opener replays it), and the bytes in place
    // may hold only part of it.  The look for it leaves errno as the read
    // left it, for the caller that reports a short read.
    int read_errno = errno;
    if (!failed) {
        if (overlay_journal_on_range(path, fd.get(), buffer, static_cast<uint32_t>(offset),
                                     static_cast<uint32_t>(count)))
            errno = read_errno;
        else
            failed = true;
    }
    if (!unlock_or_report(fd, path)) return -1;
    return failed ? -1 : count;
}

extern "C" LENSUNIT_EEPROM_API int32_t write_eeprom(const uint8_t *buffer, int32_t offset,
                                                    int32_t length, const char *path) {
    UniqueFd fd(open_locked(buffer, offset, path, O_WRONLY | O_CREAT, 0664, LOCK_EX));
    if (!fd) return -1;
    bool failed = !seek_or_report(fd, offset, path);
    int32_t count = 0;
    while (!failed && count < length) {
        ssize_t n =
            write_retrying(fd.get(), buffer + count, static_cast<size_t>(length - count));
        if (n < 0) {
            report_write_failure(path, static_cast<std::size_t>(length),
                                 static_cast<std::size_t>(count));
            failed = true;
        } else if (n == 0) {
            break;  // the device takes no more; the caller sees the short count
        } else {
            count += static_cast<int32_t>(n);
        }
    }
    if (!unlock_or_report(fd, path)) return -1;
    return failed ? -1 : count;
}
