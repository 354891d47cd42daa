// SPDX-License-Identifier: MIT
#include "state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace lensunit_comm {

namespace {

// Shares registers between processes through a text file, using flock on a separate lock file to
// order access. Loading parses the file under a shared lock; storing holds an exclusive lock
// across the read, the change and the replacement, so concurrent writers do not lose each other's
// registers. Fd closes its descriptor on every exit path, which is also how StateLock lets go of
// the lock.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Returns the result that the destructor has to drop. Clearing fd_ stops the destructor from
    // closing the number again, when it may already belong to another file.
    int close() noexcept {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

int open_retrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Holds the lock file's lock for its lifetime; the lock goes with the descriptor.
class StateLock {
public:
    // The lock has a file of its own because replace_file renames a new file over path, and a lock
    // on path itself would stay with the replaced one.
    StateLock(const char *path, int operation)
        : fd_(open_retrying((std::string(path) + ".lock").c_str(), O_RDWR | O_CREAT, 0644)) {
        if (!fd_) return;
        int rc;
        do rc = ::flock(fd_.get(), operation);
        while (rc < 0 && errno == EINTR);
        held_ = rc == 0;
    }
    bool held() const noexcept { return held_; }

private:
    Fd fd_;
    bool held_ = false;
};

bool read_text(const char *path, std::string &text) {
    text.clear();
    Fd fd(open_retrying(path, O_RDONLY));
    // An absent file succeeds with empty text, which parses to a fresh MCU; any other open error
    // fails.
    if (!fd) return errno == ENOENT;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // write may take only part: if 60 of 100 bytes went out, the next pass sends the other 40.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a complete copy beside path and renames it over path.  Only other
// processes need to see it, not a power cut: no fsync.
bool replace_file(const char *path, const std::string &text) {
    std::string temp = std::string(path) + ".tmp";
    Fd fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd) return false;
    bool written = write_all(fd.get(), text);
    // Closed before the rename because close can report a late write error, in which case the old
    // file must stay.
    if (fd.close() != 0) written = false;
    if (!written || ::rename(temp.c_str(), path) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool load_unlocked(const char *path, RegisterFile &registers) {
    std::string text;
    return read_text(path, text) && registers.parse(text);
}

}  // namespace

const char *state_file_path() noexcept {
    const char *path = std::getenv("LENSUNIT_COMM_SIM_STATE");
    return path != nullptr && *path != '\0' ? path : nullptr;
}

bool load_state(const char *path, RegisterFile &registers) {
    StateLock lock(path, LOCK_SH);
    return lock.held() && load_unlocked(path, registers);
}

bool store_register(const char *path, uint8_t space, uint8_t reg, uint8_t dev, uint8_t value,
                    RegisterFile &registers) {
    StateLock lock(path, LOCK_EX);
    RegisterFile current;
    // Starts from the file, not from the caller's registers, which may lack what another process
    // has written since they were loaded.
    if (!lock.held() || !load_unlocked(path, current)) return false;
    current.set(space, reg, dev, value);
    if (!replace_file(path, current.format())) return false;
    // Updated only once the file is replaced, so a failed store leaves the caller's registers as
    // they were.
    registers = std::move(current);
    return true;
}

bool remove_state(const char *path) {
    StateLock lock(path, LOCK_EX);
    if (!lock.held()) return false;
    // A file already gone counts as removed. The lock file stays, so that processes waiting on it
    // and later ones lock the same file.
    return ::unlink(path) == 0 || errno == ENOENT;
}

}  // namespace lensunit_comm
