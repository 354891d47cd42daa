// SPDX-License-Identifier: MIT
#include "image/message.h"
#include "lifecycle/storage/mirror_use.h"

#include "image/durable.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/new_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lensunit {

namespace {

// A temporary is stale once the boot that made it is over, or, made in this
// boot, once its process is gone.  After a reboot another process may hold
// the pid, so the pid alone would keep it for ever.
bool temporary_is_stale(const TemporaryName &name) {
    if (std::strcmp(name.boot, boot_tag()) != 0) return true;
    return ::kill(static_cast<pid_t>(name.pid), 0) != 0 && errno == ESRCH;
}

// Moves the mirror to <mirror>.<UTC time>, never over another file.
bool move_aside(const char *mirror, char *moved) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (::gmtime_r(&now, &parts) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts) == 0) {
        std::memcpy(stamp, "moved", 6);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        int n = attempt == 0
                    ? std::snprintf(moved, kPathCapacity, "%s.%s", mirror, stamp)
                    : std::snprintf(moved, kPathCapacity, "%s.%s.%d", mirror, stamp, attempt);
        if (n < 0 || static_cast<std::size_t>(n) >= kPathCapacity) break;
        if (::renameat2(AT_FDCWD, mirror, AT_FDCWD, moved, RENAME_NOREPLACE) == 0)
            return sync_directory_of(mirror);
        if (errno != EEXIST) {
            fail(Error::io, "Failed to move mirror %s to %s: %s\n", mirror, moved,
                         std::strerror(errno));
            return false;
        }
    }
    fail(Error::io, "Failed to move mirror %s aside: no free name\n", mirror);
    return false;
}

// The mirror's size, from an open that neither blocks, follows a link nor
// takes anything but a regular file.
bool check_openable(const char *mirror, off_t &size) {
    int rc = open_own_file(mirror, O_RDWR, "mirror");
    if (rc == kRefusedFile) return false;
    if (rc < 0) {
        fail(Error::io, "Failed to use mirror %s: %s\n", mirror, std::strerror(errno));
        return false;
    }
    UniqueFd fd(rc);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fail(Error::io, "Failed to use mirror %s: %s\n", mirror, std::strerror(errno));
        return false;
    }
    size = info.st_size;
    return true;
}

}  // namespace

// Read with getdents64 into a buffer on the stack: a directory stream would
// allocate 32 KiB for a directory that holds a handful of names.
void remove_stale_temporaries(const char *mirror) noexcept {
    char directory[kPathCapacity];
    const char *name = nullptr;
    if (!split_path(mirror, directory, name)) return;
    UniqueFd listing(open_retrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;  // the mirror's creation reports what is wrong
    bool removed = false;
    long own = static_cast<long>(::getpid());
    alignas(dirent64) char entries[4096];
    ssize_t got;
    while ((got = ::getdents64(listing.get(), entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            TemporaryName parsed;
            if (!parse_temporary_name(entry->d_name, name, parsed)) continue;
            if (parsed.pid == own && std::strcmp(parsed.boot, boot_tag()) == 0) continue;
            if (!temporary_is_stale(parsed)) continue;
            // Only regular files: anything else of that name is not ours.
            struct stat info {};
            if (::fstatat(listing.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            if (::unlinkat(listing.get(), entry->d_name, 0) == 0) {
                removed = true;
            } else {
                fail(Error::io, "Failed to remove %s/%s: %s\n", directory, entry->d_name,
                             std::strerror(errno));
            }
        }
    }
    listing.close();
    if (removed) sync_directory_of(mirror);
}

bool open_usable_mirror(ImageLock &image, const char *mirror, int bus,
                        uint32_t total_size) noexcept {
    if (entry_at(mirror) != 0) {
        // ENOTDIR: no directory to hold it; the creation says what is wrong.
        if (errno != ENOENT && errno != ENOTDIR) {
            fail(Error::io, "Failed to use mirror %s: %s\n", mirror, std::strerror(errno));
            return false;
        }
        if (!create_mirror(mirror, bus, total_size)) return false;
    }
    off_t size = 0;
    if (!check_openable(mirror, size)) return false;
    if (size != static_cast<off_t>(total_size)) {
        char moved[kPathCapacity];
        if (!move_aside(mirror, moved)) return false;
        notice("Mirror %s holds %lld bytes, not the %u of the EEPROM: moved to %s, copying the "
               "EEPROM anew\n",
               mirror, static_cast<long long>(size), total_size, moved);
        if (!create_mirror(mirror, bus, total_size)) return false;
    }
    return lock_for_reading(image, mirror, O_RDWR);
}

}  // namespace lensunit
