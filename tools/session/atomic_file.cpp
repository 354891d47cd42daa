// SPDX-License-Identifier: MIT
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "temporary_beside.h"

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
    // A rename replaces whatever the name holds: only a regular file or
    // nothing may stand there.
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        errno = EEXIST;
        error = path + ": not a regular file, so not replaced";
        return false;
    }
    mode_t mode = S_ISREG(existing.st_mode) ? existing.st_mode & 07777 : default_mode();
    remove_stale_temporaries_of(path);
    std::string temp;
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

namespace {

bool files_held = false;

}  // namespace

void hold_output_files(bool held) { files_held = held; }
bool output_files_held() { return files_held; }

namespace {

// Writes into what path names as it is: no temporary, no rename, no sync
// (a FIFO or a terminal takes none).
bool write_in_place(const std::string &path, std::span<const uint8_t> bytes, std::string &error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = reason("cannot open", path);
        return false;
    }
    bool ok = write_all(fd, bytes);
    if (!ok) error = reason("cannot write", path);
    if (::close(fd) != 0 && ok) {
        error = reason("cannot write", path);
        ok = false;
    }
    return ok;
}

// The descriptor a name like /dev/stdout or /dev/fd/N stands for: written
// through as it is, at its own offset and flags (a shell's >> appends), as
// cat would; reopening it would start over at offset 0.
std::optional<int> named_descriptor(std::string_view path) {
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix)) continue;
        std::string_view number = path.substr(prefix.size());
        int fd = -1;
        auto [end, code] = std::from_chars(number.data(), number.data() + number.size(), fd);
        if (code == std::errc() && end == number.data() + number.size() && fd >= 0) return fd;
    }
    return std::nullopt;
}

}  // namespace

bool write_output_file(const std::string &path, std::span<const uint8_t> bytes,
                       std::string &error) {
    if (auto fd = named_descriptor(path)) {
        // What the tool itself printed before goes first.
        std::fflush(stdout);
        if (write_all(*fd, bytes)) return true;
        error = reason("cannot write", path);
        return false;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
            error = path + ": a directory";
            return false;
        }
        return write_in_place(path, bytes, error);
    }
    // A regular file, or none yet: replaced, or made, where the last link
    // in the path leads, so that a link stays a link.
    std::error_code code;
    std::filesystem::path target = std::filesystem::weakly_canonical(path, code);
    if (code) {
        error = path + ": " + code.message();
        return false;
    }
    return write_file_atomically(target.string(), bytes, error);
}

}  // namespace lensunit::tool
