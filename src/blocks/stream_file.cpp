// SPDX-License-Identifier: MIT
// Descriptor and locks of a caller's stdio file.
#include "image/message.h"
#include "blocks/blocks.h"
#include "image/posix_io.h"

#include <cerrno>
#include <cstring>
#include <stdio_ext.h>
#include <sys/file.h>

namespace lensunit {

void report_file_failure(const char *step) noexcept {
    fail_to(Error::io, "%s file: %m", step);
}

int descriptor_of(FILE *file) noexcept {
    // Output the caller wrote but stdio still buffers belongs to the file:
    // the descriptor, fstat and a later write through it must see it.  Input
    // streams are not flushed: that would seek the descriptor back by what
    // stdio read ahead, which fails once the caller moved the descriptor.
    if (::__fpending(file) > 0 && std::fflush(file) != 0) {
        report_file_failure("flush");
        return -1;
    }
    int fd = ::fileno(file);
    // A stream without a descriptor (fmemopen, fopencookie) cannot be locked.
    if (fd < 0) fail_to(Error::bad_argument, "get fd from file: %m");
    return fd;
}

bool lock_file(int fd, int operation) noexcept {
    if (flock_retrying(fd, operation) == 0) return true;
    report_file_failure("lock");
    return false;
}

bool unlock_file(int fd) noexcept {
    if (flock_retrying(fd, LOCK_UN) == 0) return true;
    report_file_failure("unlock");
    return false;
}

}  // namespace lensunit
