// SPDX-License-Identifier: MIT
#include "image/message.h"
#include "lifecycle/storage/mirror_use.h"

#include "image/durable.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/new_file.h"
#include "lifecycle/storage/path_text.h"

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

void report_failed_removal(const char *directory, const char *entry, int error, void *) {
    fail_to(Error::io, "remove %s/%s: %s", directory, entry, std::strerror(error));
}

// Moves the mirror to <mirror>.<UTC time>, never over another file.
bool move_aside(const char *mirror, char *moved) {
    char stamp[32];
    // The clock the lock waits read already, rather than time() as well.
    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    std::time_t now = clock.tv_sec;
    std::tm parts;
    if (::gmtime_r(&now, &parts) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts) == 0) {
        std::memcpy(stamp, "moved", 6);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // <mirror>.<stamp>, then <mirror>.<stamp>.<attempt>.
        DecimalText number(attempt);
        int n = std::snprintf(moved, kPathCapacity, "%s.%s%s%s", mirror, stamp,
                              attempt == 0 ? "" : ".", attempt == 0 ? "" : number.text());
        if (n < 0 || static_cast<std::size_t>(n) >= kPathCapacity) break;
        if (::renameat2(AT_FDCWD, mirror, AT_FDCWD, moved, RENAME_NOREPLACE) == 0)
            return sync_directory_of(mirror);
        if (errno != EEXIST) {
            fail_to(Error::io, "move mirror %s to %s: %m", mirror, moved);
            return false;
        }
    }
    fail_to(Error::io, "move mirror %s aside: no free name", mirror);
    return false;
}

// The mirror's size, from an open that neither blocks, follows a link nor
// takes anything but a regular file.
bool check_openable(const char *mirror, off_t &size) {
    int rc = open_own_file(mirror, O_RDWR, "mirror");
    if (rc == kRefusedFile) return false;
    if (rc < 0) {
        fail_to(Error::io, "use mirror %s: %m", mirror);
        return false;
    }
    UniqueFd fd(rc);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        fail_to(Error::io, "use mirror %s: %m", mirror);
        return false;
    }
    size = info.st_size;
    return true;
}

}  // namespace

void remove_stale_temporaries(const char *mirror) noexcept {
    char directory[kPathCapacity];
    const char *name = nullptr;
    if (!split_path(mirror, directory, name)) return;
    if (remove_stale_temporaries_in(directory, name, report_failed_removal, nullptr))
        sync_directory_of(mirror);
}

bool open_usable_mirror(ImageLock &image, const char *mirror, int bus,
                        uint32_t total_size) noexcept {
    if (entry_at(mirror) != 0) {
        // ENOTDIR: no directory to hold it; the creation says what is wrong.
        if (errno != ENOENT && errno != ENOTDIR) {
            fail_to(Error::io, "use mirror %s: %m", mirror);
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
