// SPDX-License-Identifier: MIT
#include "lifecycle/storage/eeprom_lock.h"

#include "image/message.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace lensunit {

namespace {

struct HeldLock {
    StateFd fd;         // the one descriptor the lock lives on; reads -1 while none
    int mode = 0;       // what is held now
    int caller_mode = 0;  // what the caller took with lensunit_eeprom_lock
    char path[kPathCapacity] = {};
};
HeldLock held;

bool unsupported(int error) { return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP; }

// Opens the node for the lock: for writing when it can be, as an exclusive
// record lock needs a descriptor open for writing.
int open_node(const char *path) {
    int fd = open_retrying(path, O_RDWR | O_NONBLOCK);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR))
        fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
    return fd;
}

void close_held() {
    if (held.fd >= 0) ::close(held.fd);
    held.fd = -1;
    held.mode = 0;
    held.path[0] = '\0';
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
        fail(Error::busy, "Failed to %s: %s is locked by another program (waited %d ms)\n", what,
             path, lock_wait());
    } else {
        fail(Error::io, "Failed to %s: cannot lock %s: %s\n", what, path, std::strerror(error));
    }
}

// Holds the lock of bus in mode: 1 done, 0 no lock to be had (no node, or
// one without locks), -1 failed (printed).
int hold(int bus, int mode, const char *what) {
    char path[kPathCapacity];
    if (!format_device_path(path, bus)) return 0;
    if (held.fd >= 0 && std::strcmp(held.path, path) != 0) {
        // Another bus's lock: a process works on one EEPROM at a time.
        held.caller_mode = 0;
        set_mode(0);
    }
    if (held.fd < 0) {
        int fd = open_node(path);
        if (fd < 0) return 0;  // nothing to share; the call itself says what is missing
        held.fd = fd;
        std::memcpy(held.path, path, sizeof path);
    }
    if (set_mode(mode) == 0) return 1;
    int error = errno;
    if (unsupported(error) || error == EBADF) {
        if (held.mode == 0) close_held();
        return 0;
    }
    if (held.mode == 0) close_held();
    report_busy(what, path, error);
    return -1;
}

}  // namespace

int eeprom_lock_mode() noexcept { return held.mode; }

bool EepromLockScope::take(int bus, int mode, const char *what) noexcept {
    release();
    if (held.mode >= mode) return true;
    int before = held.mode;
    int rc = hold(bus, mode, what);
    if (rc < 0) return false;
    if (rc > 0) restore_mode_ = before;
    return true;
}

void EepromLockScope::release() noexcept {
    if (restore_mode_ < 0) return;
    if (held.fd >= 0) set_mode(restore_mode_ > held.caller_mode ? restore_mode_ : held.caller_mode);
    restore_mode_ = -1;
}

}  // namespace lensunit

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_lock(int bus, int mode) {
    if (mode != LENSUNIT_LOCK_SHARED && mode != LENSUNIT_LOCK_EXCLUSIVE) {
        fail(Error::bad_argument, "Failed to lock EEPROM: mode %d is neither shared nor exclusive\n",
             mode);
        return -1;
    }
    int wanted = mode == LENSUNIT_LOCK_EXCLUSIVE ? kLockExclusive : kLockShared;
    // A change of mode is the caller's to make, down as well as up.
    if (held.fd >= 0 && held.mode > wanted) {
        if (set_mode(wanted) != 0) {
            report_busy("lock EEPROM", held.path, errno);
            return -1;
        }
    } else if (hold(bus, wanted, "lock EEPROM") < 0) {
        return -1;
    }
    held.caller_mode = wanted;
    return 0;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unlock(void) {
    held.caller_mode = 0;
    if (held.fd >= 0) set_mode(0);
    return 0;
}

extern "C" LENSUNIT_EEPROM_API void lensunit_eeprom_set_lock_timeout(int32_t milliseconds) {
    set_lock_wait(milliseconds);
}
