// SPDX-License-Identifier: MIT
#include "image/message.h"
#include "image/durable.h"

#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lensunit {

bool split_path(const char *path, char (&directory)[kPathCapacity], const char *&name) noexcept {
    // The last slash, found without binding strrchr for this alone.
    const char *slash = nullptr;
    for (const char *at = path; *at != '\0'; ++at)
        if (*at == '/') slash = at;
    if (slash == nullptr) {
        std::memcpy(directory, ".", 2);
        name = path;
        return true;
    }
    std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= kPathCapacity) return false;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    name = slash + 1;
    return true;
}

bool sync_directory_of(const char *path) noexcept {
    char directory[kPathCapacity];
    const char *name = nullptr;
    if (!split_path(path, directory, name)) {
        fail_to(Error::bad_argument, "sync directory of %s: path too long", path);
        return false;
    }
    UniqueFd fd(open_retrying(directory, O_RDONLY | O_DIRECTORY));
    // Some file systems cannot sync a directory; their entries are durable
    // by other means.
    if (fd && (fsync_retrying(fd.get()) == 0 || errno == EINVAL || errno == EROFS)) return true;
    fail_to(Error::io, "sync directory %s: %m", directory);
    return false;
}

bool remove_durably(const char *path) noexcept {
    if (::unlinkat(AT_FDCWD, path, 0) != 0 && errno != ENOENT) {
        fail_to(Error::io, "remove %s: %m", path);
        return false;
    }
    return sync_directory_of(path);
}

}  // namespace lensunit
