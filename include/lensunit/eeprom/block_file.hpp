// SPDX-License-Identifier: MIT
// Block bytes handed to and taken from the C calls, which work on streams,
// through an anonymous file that no path names.
#pragma once

#include <lensunit_eeprom.h>

#include "error.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace lensunit::eeprom::detail {

// A stream on an anonymous file, closed at scope end.
class anonymous_file {
public:
    anonymous_file() {
        int fd = ::memfd_create("lensunit-eeprom-block", MFD_CLOEXEC);
        if (fd >= 0) {
            stream_ = ::fdopen(fd, "w+");
            if (stream_ == nullptr) ::close(fd);
        } else {
            stream_ = std::tmpfile();  // a kernel without memfd: unlinked at once
        }
        if (stream_ == nullptr) errno_ = errno;
    }
    anonymous_file(const anonymous_file &) = delete;
    anonymous_file &operator=(const anonymous_file &) = delete;
    ~anonymous_file() {
        if (stream_ != nullptr) std::fclose(stream_);
    }

    // The call's failure when no file could be made.
    failure why() const noexcept {
        report("Failed to create an anonymous file for the block: " +
               std::string(std::strerror(errno_)));
        return {make_error_code(errc::io), errno_};
    }
    explicit operator bool() const noexcept { return stream_ != nullptr; }
    FILE *&stream() noexcept { return stream_; }

    // Writes bytes at the start; false with errno set when a write fails.
    bool fill(std::span<const std::byte> bytes) noexcept {
        int fd = ::fileno(stream_);
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The first length bytes; false with errno set when a read fails.
    bool read(std::vector<std::byte> &out, std::size_t length) {
        out.resize(length);
        int fd = ::fileno(stream_);
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    FILE *stream_ = nullptr;
    int errno_ = 0;
};

inline failure io_failure(const char *what) {
    int saved = errno;
    report(std::string("Failed to ") + what + " the block's anonymous file: " +
           std::strerror(saved));
    return {make_error_code(errc::io), saved};
}

}  // namespace lensunit::eeprom::detail
