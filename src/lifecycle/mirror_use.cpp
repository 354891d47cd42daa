#include "lifecycle/mirror_use.h"

#include "image/durable.h"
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

// Splits path into its directory ("." when none) and its last component.
bool split_path(const char *path, char *directory, const char *&name) {
    const char *slash = std::strrchr(path, '/');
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

// The pid of a temporary copy named <name>.tmp<pid> (the mirror's) or
// <name>.snapshot.tmp<pid> (its snapshot's), or 0 when entry is not one.
long temporary_pid(const char *entry, const char *name) {
    std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) != 0) return 0;
    const char *rest = entry + length;
    if (std::strncmp(rest, ".snapshot", 9) == 0) rest += 9;
    if (std::strncmp(rest, ".tmp", 4) != 0) return 0;
    const char *digits = rest + 4;
    if (*digits == '\0') return 0;
    long pid = 0;
    for (const char *c = digits; *c != '\0'; ++c) {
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
            std::fprintf(stderr, "Failed to move mirror %s to %s: %s\n", mirror, moved,
                         std::strerror(errno));
            return false;
        }
    }
    std::fprintf(stderr, "Failed to move mirror %s aside: no free name\n", mirror);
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
        std::fprintf(stderr, "Failed to use mirror %s: %s\n", mirror, std::strerror(errno));
        return false;
    }
    UniqueFd fd(rc);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        std::fprintf(stderr, "Failed to use mirror %s: %s\n", mirror, std::strerror(errno));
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
    struct stat info {};
    if (::lstat(journal, &info) == 0 && !remove_durably(journal)) return false;
    return create_mirror(mirror, bus, total_size);
}

}  // namespace

void remove_stale_temporaries(const char *mirror) noexcept {
    char directory[kPathCapacity];
    const char *name = nullptr;
    if (!split_path(mirror, directory, name)) return;
    DIR *listing = ::opendir(directory);
    if (listing == nullptr) return;  // the mirror's creation reports what is wrong
    bool removed = false;
    long own = static_cast<long>(::getpid());
    while (const dirent *entry = ::readdir(listing)) {
        long pid = temporary_pid(entry->d_name, name);
        if (pid <= 0 || pid == own || !process_is_gone(pid)) continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) {
            removed = true;
        } else {
            std::fprintf(stderr, "Failed to remove %s/%s: %s\n", directory, entry->d_name,
                         std::strerror(errno));
        }
    }
    ::closedir(listing);
    if (removed) sync_directory_of(mirror);
}

bool open_usable_mirror(ImageLock &image, const char *mirror, int bus,
                        uint32_t total_size) noexcept {
    struct stat entry {};
    if (::lstat(mirror, &entry) != 0) {
        // ENOTDIR: no directory to hold it; the creation says what is wrong.
        if (errno != ENOENT && errno != ENOTDIR) {
            std::fprintf(stderr, "Failed to use mirror %s: %s\n", mirror, std::strerror(errno));
            return false;
        }
        if (!make_mirror(mirror, bus, total_size)) return false;
    }
    off_t size = 0;
    if (!check_openable(mirror, size)) return false;
    if (size >= 0 && size != static_cast<off_t>(total_size)) {
        char moved[kPathCapacity];
        if (!move_aside(mirror, moved)) return false;
        std::fprintf(stderr, "Failed to use mirror %s: %lld bytes, expected %u; moved to %s\n",
                     mirror, static_cast<long long>(size), total_size, moved);
        if (!make_mirror(mirror, bus, total_size)) return false;
    }
    return lock_for_reading(image, mirror, O_RDWR);
}

}  // namespace lensunit
