#include "image/posix_io.h"

#include "image/io_port.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lensunit {

namespace {
template <typename Call>
auto retry_on_eintr(Call call) noexcept {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

int system_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr IoPort kSystemIo{system_open, ::read, ::pread, ::write, ::fsync};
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
    struct statx info {};
    return ::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info);
}

}  // namespace lensunit
