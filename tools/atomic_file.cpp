// SPDX-License-Identifier: MIT
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "temporary_beside.h"

namespace lensunit::tool {

namespace {

// Gives the directory whose entry for path changes on a rename: "/a/b" gives "/a", "/a" gives "/",
// and a bare "a" gives ".".
std::string parent_dir(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mode a new file gets from open(0666) under the process's umask.
mode_t default_mode() {
    // umask can only be read by setting it, so it is set to 0 and put straight back; a mask of 022
    // gives mode 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so done moves on by what was accepted and the
        // loop sends the rest; an interrupted call is simply retried.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads errno, so call it right after the failing call, before any cleanup such as close or unlink
// can change it.
std::string reason(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A rename changes the directory, not the file, so the directory needs its own fsync before the
// new name is sure to survive a power cut.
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
    // Zeroed so that S_ISREG further down is false when stat finds nothing at path.
    struct stat existing {};
    mode_t mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                      ? existing.st_mode & 07777
                      : default_mode();
    remove_stale_temporaries_of(path);
    std::string temp;
    // The temporary sits in the same directory because rename cannot cross file systems, and stays
    // 0600 until fchmod gives it the final mode.
    int fd = create_temporary_beside(path, 0600, temp);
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
        // The data must be durable before the rename; otherwise a crash could leave the new name
        // on a file with missing contents.
        error = reason("cannot sync", temp);
        ok = false;
    }
    // Runs whatever happened before, but reports its own error only if no earlier step has already
    // set one.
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
    // By now the new bytes are already in place under path, so false from here means only that the
    // rename may not be durable.
    return sync_dir(parent_dir(path), error);
}

}  // namespace lensunit::tool
