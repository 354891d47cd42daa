// SPDX-License-Identifier: MIT
#include "lifecycle/storage/eeprom_lock.h"

#include "image/message.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lensunit {

namespace {

struct HeldLock {
    StateFd fd;         // the one descriptor the lock lives on; reads -1 while none
    int mode = 0;       // what is held now
    int caller_mode = 0;  // what the caller took with lensunit_eeprom_lock
    int bus = 0;
    pid_t pid = 0;      // the process that opened fd
    char path[kPathCapacity] = {};
};
HeldLock held;

bool unsupported(int error) { return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP; }

// Opens the node for the lock: for writing when it can be, as an exclusive
// record lock needs a descriptor open for writing.
int open_node(const char *path) {
    int fd = open_retrying(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR))
        fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd;
}

void close_held() {
    if (held.fd >= 0) ::close(held.fd);
    held.fd = -1;
    held.mode = 0;
    held.path[0] = '\0';
}

// A child forked while its parent held the lock shares the parent's open
// file description, and with it the lock: anything the child set on it,
// even an unlock, would change the parent's.  The child forgets it (its copy
// of the descriptor closes without touching the lock, which the parent's
// still holds) and starts with no lock, waiting for its parent's like any
// other program.
void forget_inherited() {
    if (held.fd < 0 || held.pid == ::getpid()) return;
    close_held();
    held.caller_mode = 0;
}

// Sets the lock on the held descriptor to mode (0 unlocks).
int set_mode(int mode) {
    if (mode == held.mode) return 0;
    short type = mode == kLockExclusive ? F_WRLCK : mode == kLockShared ? F_RDLCK : F_UNLCK;
    if (ofd_lock_waiting(held.fd, type) != 0) return -1;
    held.mode = mode;
    if (mode == 0) close_held();
    return 0;
}

void report_busy(const char *what, const char *path, int error) {
    errno = error;
    if (error == EWOULDBLOCK) {
        fail_to(Error::busy, "%s: %s is locked by another program (waited %d ms)", what,
                path, lock_wait());
    } else {
        fail_to(Error::io, "%s: cannot lock %s: %s", what, path, std::strerror(error));
    }
}

// A process holds one bus's lock at a time; what it holds of another bus is
// never given up behind its back.
bool holds_other_bus(const char *path, const char *what) {
    if (held.fd < 0 || std::strcmp(held.path, path) == 0) return false;
    fail_to(Error::bad_argument, "%s: this process holds the lock of bus %d; unlock it first",
            what, held.bus);
    return true;
}

// An exclusive lock asked for on a descriptor that holds the shared one
// would wait, holding the shared lock, for every other holder to give its
// up: two such waits never end.  The exclusive lock is taken from the start.
bool would_upgrade(int mode, const char *what) {
    if (mode != kLockExclusive || held.mode != kLockShared) return false;
    fail_to(Error::bad_argument,
            "%s: this process holds the EEPROM lock shared; take it exclusive", what);
    return true;
}

// Holds the lock of bus in mode: 1 done, 0 no lock to be had (no node, or
// one without locks), -1 failed (printed).  The callers have refused
// another bus's lock.
int hold(int bus, int mode, const char *what) {
    char path[kPathCapacity];
    if (!format_device_path(path, bus)) return 0;
    if (held.fd < 0) {
        int fd = open_node(path);
        if (fd < 0) return 0;  // nothing to share; the call itself says what is missing
        held.fd = fd;
        held.bus = bus;
        held.pid = ::getpid();
        std::memcpy(held.path, path, std::strlen(path) + 1);
    }
    if (set_mode(mode) == 0) return 1;
    int error = errno;
    if (held.mode == 0) close_held();
    if (unsupported(error) || error == EBADF) return 0;
    report_busy(what, path, error);
    return -1;
}

}  // namespace

int eeprom_lock_mode() noexcept {
    forget_inherited();
    return held.mode;
}

bool refused_under_shared_lock(const char *what) noexcept {
    forget_inherited();
    return held.caller_mode == kLockShared && would_upgrade(kLockExclusive, what);
}

bool EepromLockScope::take(int bus, int mode, const char *what) noexcept {
    release();
    forget_inherited();
    char path[kPathCapacity];
    if (!format_device_path(path, bus)) return true;
    if (held.fd >= 0 && std::strcmp(held.path, path) != 0) return take_apart(path, mode, what);
    if (held.mode >= mode) return true;
    if (would_upgrade(mode, what)) return false;
    int before = held.mode;
    int rc = hold(bus, mode, what);
    if (rc < 0) return false;
    if (rc > 0) restore_mode_ = before;
    return true;
}

// Another node than the one the caller holds (a tool working on a copy in a
// tree of its own while it holds the camera's): locked on a descriptor of
// the call's own, which conflicts with no lock of this process, for the
// call's length; the caller's lock stays as it is.
bool EepromLockScope::take_apart(const char *path, int mode, const char *what) noexcept {
    int fd = open_node(path);
    if (fd < 0) return true;
    if (ofd_lock_waiting(fd, mode == kLockExclusive ? F_WRLCK : F_RDLCK) == 0) {
        apart_fd_ = fd;
        return true;
    }
    int error = errno;
    ::close(fd);
    if (unsupported(error) || error == EBADF) return true;
    report_busy(what, path, error);
    return false;
}

void EepromLockScope::release() noexcept {
    if (apart_fd_ >= 0) ::close(apart_fd_);  // its only descriptor: the lock goes with it
    apart_fd_ = -1;
    if (restore_mode_ < 0) return;
    if (held.fd >= 0 && held.pid == ::getpid())
        set_mode(restore_mode_ > held.caller_mode ? restore_mode_ : held.caller_mode);
    restore_mode_ = -1;
}

}  // namespace lensunit

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_lock(int bus, int mode) {
    if (mode != LENSUNIT_LOCK_SHARED && mode != LENSUNIT_LOCK_EXCLUSIVE) {
        fail_to(Error::bad_argument, "%s: mode %d is neither shared nor exclusive",
                "lock EEPROM", mode);
        return -1;
    }
    int wanted = mode == LENSUNIT_LOCK_EXCLUSIVE ? kLockExclusive : kLockShared;
    forget_inherited();
    char path[kPathCapacity];
    if (format_device_path(path, bus) && holds_other_bus(path, "lock EEPROM")) return -1;
    // Down at once; up only by giving the shared lock back first, which the
    // caller does, knowing that what it read under it may change meanwhile.
    if (held.mode == kLockShared && wanted == kLockExclusive) {
        fail_to(Error::bad_argument,
                "lock EEPROM: this process holds the lock shared; unlock it first");
        return -1;
    }
    if (held.fd >= 0 && held.mode > wanted) {
        if (set_mode(wanted) != 0) {
            report_busy("lock EEPROM", held.path, errno);
            return -1;
        }
    } else {
        int rc = hold(bus, wanted, "lock EEPROM");
        if (rc < 0) return -1;
        // No lock to be had (no node, a node without locks, or one that
        // opens only for reading, where an exclusive lock cannot be set):
        // the caller holds nothing, so no later call is refused or raised
        // for a mode that was never set.  The calls then say what is wrong.
        if (rc == 0) {
            held.caller_mode = 0;
            return 0;
        }
    }
    held.caller_mode = wanted;
    return 0;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unlock(void) {
    forget_inherited();
    held.caller_mode = 0;
    if (held.fd >= 0) set_mode(0);
    return 0;
}

extern "C" LENSUNIT_EEPROM_API void lensunit_eeprom_set_lock_timeout(int32_t milliseconds) {
    set_lock_wait(milliseconds);
}
