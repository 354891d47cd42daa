/* SPDX-License-Identifier: MIT */
// The EEPROM's lock, one protocol for every program that uses the library
// and for the tool: an open-file-description record lock on the whole EEPROM
// node of the bus, shared while a program reads the image, exclusive while
// it changes the mirror or commits it.  A process holds at most one such
// descriptor, so it never waits for a lock it holds itself (two opens of one
// file would conflict even in one process); a call that needs the lock while
// the caller holds it (lensunit_eeprom_lock) works under the caller's.
//
// The node rather than the mirror carries the lock: the mirror is deleted and
// made anew, and a lock on a deleted file protects nothing.
#pragma once

namespace lensunit {

inline constexpr int kLockShared = 1;
inline constexpr int kLockExclusive = 2;

// Takes the lock of bus in mode for the length of one library call, unless
// the process holds it in that mode (or exclusively) already; gives back
// what it took when it goes.  A node that does not exist or takes no record
// locks is used without one.  Never upgrades: the exclusive lock asked for
// while the shared one is held fails at once (see refused_under_shared_lock).
// Another node than the one the process holds is locked apart, on a
// descriptor of the call's own, leaving the held lock as it is.
class EepromLockScope {
public:
    EepromLockScope() noexcept = default;
    EepromLockScope(const EepromLockScope &) = delete;
    EepromLockScope &operator=(const EepromLockScope &) = delete;
    ~EepromLockScope() { release(); }

    // Prints "Failed to <what>: <node> is locked by another program" (busy)
    // when the wait runs out, or the system error, and returns false.
    bool take(int bus, int mode, const char *what) noexcept;
    void release() noexcept;

private:
    bool take_apart(const char *path, int mode, const char *what) noexcept;

    int restore_mode_ = -1;  // -1: nothing taken here
    int apart_fd_ = -1;      // another node's lock, taken here
};

// The mode the process holds: 0 none, kLockShared or kLockExclusive.
int eeprom_lock_mode() noexcept;

// True, with "Failed to <what>: this process holds the EEPROM lock shared;
// take it exclusive" (bad argument), when the caller holds the lock shared
// (lensunit_eeprom_lock): for a changing call to refuse before it changes
// anything.
bool refused_under_shared_lock(const char *what) noexcept;

}  // namespace lensunit
