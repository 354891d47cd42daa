// SPDX-License-Identifier: MIT
#include "image/posix_io.h"

#include "image/io_port.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

namespace lensunit {

namespace {
// Repeats system calls that a signal cut short and bounds the wait for file locks. The wrappers
// pass their call as a lambda to retry_on_eintr, which leaves the final errno to the caller.
// Opening, reading, write and fsync go through the replaceable io_port table, while locks, pwrite
// and statx go straight to the system. The two waiting lock functions make one blocking call when
// lock_wait_ms is negative, and otherwise poll through wait_for.
template <typename Call>
auto retry_on_eintr(Call call) noexcept {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// open is variadic, so its address does not fit the table's three-argument pointer; this gives it
// a fixed signature.
int system_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr IoPort kSystemIo{system_open, ::read, ::pread, ::write, ::fsync};
// A copy, so replacing it leaves kSystemIo intact and set_io_port(system_io_port()) restores the
// defaults.
IoPort io_port = kSystemIo;
}  // namespace

const IoPort &system_io_port() noexcept { return kSystemIo; }
const IoPort &current_io_port() noexcept { return io_port; }
void set_io_port(const IoPort &port) noexcept { io_port = port; }

int open_retrying(const char *path, int flags, mode_t mode) noexcept {
    return retry_on_eintr([&] { return io_port.open(path, flags | O_CLOEXEC, mode); });
}

int flock_retrying(int fd, int operation) noexcept {
    return retry_on_eintr([&] { return ::flock(fd, operation); });
}

namespace {

int lock_wait_ms = -1;

// The milliseconds in a clock's nanoseconds (0 to 999,999,999), by
// multiplication: code made for size divides through a libgcc routine on
// 32-bit ARM, which the library would carry for this one use.
long whole_milliseconds(long nanoseconds) {
    return static_cast<long>((static_cast<uint64_t>(static_cast<uint32_t>(nanoseconds)) *
                              0x431BDE83u) >> 50);
}

// Tries the lock until it is had or the wait runs out, sleeping a little
// longer each time.  A blocking call cannot be bounded without a signal,
// which a library must not take from its caller.  One loop for both kinds
// of lock: try_lock(fd, what) makes one attempt that does not block.
int wait_for(int (*try_lock)(int fd, int what), int fd, int what) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ms = 1;
    for (;;) {
        if (try_lock(fd, what) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES && errno != EINTR) return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000 + whole_milliseconds(now.tv_nsec) -
                      whole_milliseconds(start.tv_nsec);
        if (waited >= lock_wait_ms) {
            errno = EWOULDBLOCK;
            return -1;
        }
        long left = lock_wait_ms - waited;
        long sleep_ms = pause_ms < left ? pause_ms : left;
        // Under a second: pause_ms stops doubling past 50.
        timespec pause{0, sleep_ms * 1000000};
        ::nanosleep(&pause, nullptr);
        if (pause_ms < 50) pause_ms *= 2;
    }
}

int ofd_lock(int fd, short type, bool wait) {
    // The zeroed start and length cover the whole file, however far it grows, and
    // open-file-description locks require the zeroed l_pid.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
}

int try_flock(int fd, int operation) { return ::flock(fd, operation | LOCK_NB); }
int try_ofd_lock(int fd, int type) { return ofd_lock(fd, static_cast<short>(type), false); }

}  // namespace

void set_lock_wait(int milliseconds) noexcept { lock_wait_ms = milliseconds < 0 ? -1 : milliseconds; }
int lock_wait() noexcept { return lock_wait_ms; }

int flock_waiting(int fd, int operation) noexcept {
    if (lock_wait_ms < 0 || (operation & LOCK_UN)) return flock_retrying(fd, operation);
    return wait_for(try_flock, fd, operation);
}

int ofd_lock_waiting(int fd, short type) noexcept {
    if (lock_wait_ms < 0 || type == F_UNLCK)
        return retry_on_eintr([&] { return ofd_lock(fd, type, true); });
    return wait_for(try_ofd_lock, fd, type);
}

ssize_t read_retrying(int fd, void *buffer, size_t length) noexcept {
    return retry_on_eintr([&] { return io_port.read(fd, buffer, length); });
}

ssize_t pread_retrying(int fd, void *buffer, size_t length, off_t offset) noexcept {
    return retry_on_eintr([&] { return io_port.pread(fd, buffer, length, offset); });
}

ssize_t pwrite_retrying(int fd, const void *buffer, size_t length, off_t offset) noexcept {
    return retry_on_eintr([&] { return ::pwrite(fd, buffer, length, offset); });
}

ssize_t write_retrying(int fd, const void *buffer, size_t length) noexcept {
    return retry_on_eintr([&] { return io_port.write(fd, buffer, length); });
}

int fsync_retrying(int fd) noexcept {
    return retry_on_eintr([&] { return io_port.fsync(fd); });
}

int entry_at(const char *path) noexcept {
    struct statx info;  // only the result counts
    return ::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info);
}

int entry_reached(const char *path) noexcept {
    struct statx info;  // only the result counts
    return ::statx(AT_FDCWD, path, 0, STATX_TYPE, &info);
}

}  // namespace lensunit
