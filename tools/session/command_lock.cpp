// SPDX-License-Identifier: MIT
#include "command_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "lensunit_eeprom.h"
#include "output.h"
#include "session.h"

namespace lensunit::tool {

namespace {

void interrupt_wait(int) {}

// Arms a one-shot timer whose signal ends a waiting fcntl with EINTR, and
// puts the old handler back afterwards.
class WaitTimer {
  public:
    explicit WaitTimer(unsigned seconds) {
        struct sigaction action {};
        action.sa_handler = interrupt_wait;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: the wait must end
        ::sigaction(SIGALRM, &action, &previous_);
        itimerval timer{};
        timer.it_value.tv_sec = seconds;
        ::setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~WaitTimer() {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }
    WaitTimer(const WaitTimer &) = delete;
    WaitTimer &operator=(const WaitTimer &) = delete;

  private:
    struct sigaction previous_ {};
};

// Locks the whole file; false with errno set (EINTR when the time ran out,
// EAGAIN when it was not to wait at all).
bool lock_whole_file(int fd, short type, unsigned wait_seconds) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (wait_seconds == 0) return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    WaitTimer timer(wait_seconds);
    return ::fcntl(fd, F_OFD_SETLKW, &lock) == 0;
}

}  // namespace

namespace {
CommandLock *held_lock = nullptr;  // the running command's
}  // namespace

CommandLock::~CommandLock() {
    release();
    if (held_lock == this) held_lock = nullptr;
}

void CommandLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (library_lock_) lensunit_eeprom_unlock();
    library_lock_ = false;
}

void release_command_lock() {
    if (held_lock != nullptr) held_lock->release();
}

namespace {

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

int busy(const std::string &path, unsigned wait) {
    return failure(ErrorKind::Busy, "cannot lock %s: another command is using it (waited %u s; give --wait "
                   "SECONDS to wait longer); nothing was changed",
                   path.c_str(), wait);
}

}  // namespace

int CommandLock::take(const Command &command, const Options &options) {
    if (!command.uses_camera) return kExitSuccess;
    const std::string path = target_path(options);
    // Commands that never change the EEPROM share it; every other one takes
    // the lock exclusively.
    bool shared = only_reads(options.words);
    // Every wait of the library, on this lock and on the transfers' locks,
    // ends with --wait.
    lensunit_eeprom_set_lock_timeout(static_cast<int32_t>(options.wait * 1000));
    if (options.image.empty()) {
        // The EEPROM's own lock, which every program using the library takes
        // part in; the library's calls in this process then work under it.
        if (lensunit_eeprom_set_root(without_trailing_slashes(options.root).c_str()) != 0)
            return kExitSuccess;  // the session says what is wrong with the root
        if (lensunit_eeprom_lock(options.bus, shared ? LENSUNIT_LOCK_SHARED : LENSUNIT_LOCK_EXCLUSIVE) == 0) {
            library_lock_ = true;
            held_lock = this;
            return kExitSuccess;
        }
        if (lensunit_eeprom_last_error() == LENSUNIT_ERROR_BUSY) return busy(path, options.wait);
        return failure("cannot lock %s", path.c_str());
    }
    held_lock = this;
    return lock_image_file(path, shared, options.wait);
}

namespace {

// Opens the image file to lock it; a dump without write bits (or one this
// user may not write) is opened to read and locked shared, as no command
// writes it.  -1 when it cannot be opened.
int open_to_lock(const std::string &path, bool &shared) {
    int fd = ::open(path.c_str(), (shared ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 || shared || errno != EACCES) return fd;
    shared = true;
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

bool path_names(const std::string &path, int fd) {
    struct stat locked {}, named {};
    return ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

}  // namespace

// A changing command replaces an image file by rename, so the inode it locked
// is no longer the file once it is done: a command that waited on the old
// inode, or locked the new one while the other still worked, would run beside
// it.  So the lock counts only once the path still names the locked inode;
// otherwise it is taken again on what the path names now, within one --wait.
// The path changes only when another command replaced the file: a few
// attempts, never endless ones.
int CommandLock::lock_image_file(const std::string &path, bool shared, unsigned wait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    for (unsigned left = wait, attempt = 0; attempt < 1000; ++attempt) {
        bool read_lock = shared;
        fd_ = open_to_lock(path, read_lock);
        // Without the file there is nothing to share; the command itself says
        // what is missing.
        if (fd_ < 0) return kExitSuccess;
        if (!lock_whole_file(fd_, read_lock ? F_RDLCK : F_WRLCK, left)) {
            int error = errno;
            ::close(fd_);
            fd_ = -1;
            if (error == EINTR || error == EAGAIN || error == EACCES) return busy(path, wait);
            // A file that takes no record locks (a FIFO, some device nodes) is
            // used without one, as before.
            if (error == EINVAL || error == ENOLCK) return kExitSuccess;
            return failure("cannot lock %s: %s", path.c_str(), std::strerror(error));
        }
        if (path_names(path, fd_)) return kExitSuccess;
        ::close(fd_);
        fd_ = -1;
        auto remaining =
            std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (wait != 0 && remaining.count() <= 0) break;
        left = wait == 0 ? 0 : static_cast<unsigned>(remaining.count());
    }
    return busy(path, wait);
}

}  // namespace lensunit::tool
