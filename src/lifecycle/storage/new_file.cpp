// SPDX-License-Identifier: MIT
#include "lifecycle/storage/new_file.h"

#include "image/durable.h"
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "lifecycle/storage/path_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lensunit {

bool NewFile::create(const char *final_path) noexcept {
    abandon();
    if (!join_path(final_, {final_path})) {
        fail_to(Error::bad_argument, "create %s: path too long", final_path);
        return false;
    }
    int fd = create_temporary(final_path, temporary_);
    if (fd < 0) {
        fail_to(Error::io, "create %s: %m", final_path);
        temporary_[0] = '\0';
        return false;
    }
    fd_ = UniqueFd(fd);
    return true;
}

bool NewFile::write(const uint8_t *bytes, std::size_t length, off_t offset) noexcept {
    if (pwrite_all(fd_.get(), bytes, length, offset)) return true;
    report_write_failure(temporary_, length, 0);
    return false;
}

bool NewFile::commit() noexcept {
    if (fsync_retrying(fd_.get()) != 0 || fd_.close() != 0) {
        fail_to(Error::io, "sync %s: %m", temporary_);
        abandon();
        return false;
    }
    // renameat2 with no flags renames as rename does; the library binds one
    // of the two.
    if (::renameat2(AT_FDCWD, temporary_, AT_FDCWD, final_, 0) != 0) {
        fail_to(Error::io, "rename %s to %s: %m", temporary_, final_);
        abandon();
        return false;
    }
    temporary_[0] = '\0';
    return sync_directory_of(final_);
}

void NewFile::abandon() noexcept {
    fd_.close();
    if (temporary_[0] != '\0') ::unlinkat(AT_FDCWD, temporary_, 0);
    temporary_[0] = '\0';
}

}  // namespace lensunit
