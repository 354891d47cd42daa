#include "image/posix_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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
}  // namespace

int open_retrying(const char *path, int flags, mode_t mode) noexcept {
    return retry_on_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int flock_retrying(int fd, int operation) noexcept {
    return retry_on_eintr([&] { return ::flock(fd, operation); });
}

ssize_t read_retrying(int fd, void *buffer, size_t length) noexcept {
    return retry_on_eintr([&] { return ::read(fd, buffer, length); });
}

ssize_t pread_retrying(int fd, void *buffer, size_t length, off_t offset) noexcept {
    return retry_on_eintr([&] { return ::pread(fd, buffer, length, offset); });
}

ssize_t write_retrying(int fd, const void *buffer, size_t length) noexcept {
    return retry_on_eintr([&] { return ::write(fd, buffer, length); });
}

int fsync_retrying(int fd) noexcept {
    return retry_on_eintr([&] { return ::fsync(fd); });
}

}  // namespace lensunit
