#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lensunit::tool {

namespace {

std::string parent_dir(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mode a new file gets from open(0666) under the process's umask.
mode_t default_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The running boot's identity as 8 hex digits, as the library names its own
// temporaries: a sweep after a reboot knows every one of an earlier boot is
// stale whatever process holds its pid now.
std::string boot_tag() {
    char id[9] = "00000000";
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::read(fd, id, 8) != 8) std::memcpy(id, "00000000", 8);
        ::close(fd);
    }
    return std::string(id, 8);
}

// A new temporary beside path, made as the library makes its own: created
// exclusively, never through a link, named <path>.tmp-<boot>-<pid>-<n>.
int create_temporary(const std::string &path, std::string &temp) {
    static unsigned sequence = 0;
    static const std::string boot = boot_tag();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        temp = path + ".tmp-" + boot + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(sequence++);
        int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string reason(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool sync_dir(const std::string &dir, std::string &error) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = reason("cannot open", dir);
        return false;
    }
    bool synced = ::fsync(fd) == 0;
    if (!synced) error = reason("cannot sync", dir);
    ::close(fd);
    return synced;
}

}  // namespace

bool write_file_atomically(const std::string &path, std::span<const uint8_t> bytes,
                           std::string &error) {
    struct stat existing {};
    mode_t mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                      ? existing.st_mode & 07777
                      : default_mode();
    std::string temp;
    int fd = create_temporary(path, temp);
    if (fd < 0) {
        error = reason("cannot create a temporary file beside", path);
        return false;
    }
    bool ok = true;
    bool existed = S_ISREG(existing.st_mode);
    if (::fchmod(fd, mode) != 0) {
        error = reason("cannot set the mode of", temp);
        ok = false;
    } else if (existed && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
               ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        error = reason("cannot give the owner of the file to", temp);
        ok = false;
    } else if (!write_all(fd, bytes)) {
        error = reason("cannot write", temp);
        ok = false;
    } else if (::fsync(fd) != 0) {
        error = reason("cannot sync", temp);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = reason("cannot write", temp);
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = reason("cannot rename " + temp + " to", path);
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    return sync_dir(parent_dir(path), error);
}

}  // namespace lensunit::tool
