#include "image/message.h"
#include "lifecycle/mirror_use.h"

#include "image/durable.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/journal.h"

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

// The pid of a temporary copy named <name>.tmp<pid> (the mirror's) or
// <name>.snapshot.tmp<pid> (its snapshot's), or 0 when entry is not one.
long temporary_pid(const char *entry, const char *name, std::size_t name_length) {
    std::size_t length = std::strlen(entry);
    if (length <= name_length || std::memcmp(entry, name, name_length) != 0) return 0;
    const char *rest = entry + name_length;
    length -= name_length;
    if (length > 9 && std::memcmp(rest, ".snapshot", 9) == 0) {
        rest += 9;
        length -= 9;
    }
    if (length <= 4 || std::memcmp(rest, ".tmp", 4) != 0) return 0;
    long pid = 0;
    for (const char *c = rest + 4; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

bool process_is_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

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

// The mirror's size when it is a regular file (-1 otherwise), from an open
// that neither blocks nor follows into anything but an image.
bool check_openable(const char *mirror, off_t &size) {
    int rc = open_image(mirror, O_RDWR);
    if (rc == kNotAnImage) {
        report_open_failure(mirror, rc, ":");
        return false;
    }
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
    size = S_ISREG(info.st_mode) ? info.st_size : -1;
    return true;
}

// A new mirror starts without a journal: one left over belongs to a file
// that is gone.
bool make_mirror(const char *mirror, int bus, uint32_t total_size) {
    char journal[kPathCapacity];
    if (!journal_path_of(mirror, journal)) return false;
    if (entry_at(journal) == 0 && !remove_durably(journal)) return false;
    return create_mirror(mirror, bus, total_size);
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
    std::size_t name_length = std::strlen(name);
    bool removed = false;
    long own = static_cast<long>(::getpid());
    alignas(dirent64) char entries[4096];
    ssize_t got;
    while ((got = ::getdents64(listing.get(), entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            long pid = temporary_pid(entry->d_name, name, name_length);
            if (pid <= 0 || pid == own || !process_is_gone(pid)) continue;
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
        if (!make_mirror(mirror, bus, total_size)) return false;
    }
    off_t size = 0;
    if (!check_openable(mirror, size)) return false;
    if (size >= 0 && size != static_cast<off_t>(total_size)) {
        char moved[kPathCapacity];
        if (!move_aside(mirror, moved)) return false;
        notice("Failed to use mirror %s: %lld bytes, expected %u; moved to %s\n", mirror,
               static_cast<long long>(size), total_size, moved);
        if (!make_mirror(mirror, bus, total_size)) return false;
    }
    return lock_for_reading(image, mirror, O_RDWR);
}

}  // namespace lensunit
