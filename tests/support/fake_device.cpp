// SPDX-License-Identifier: MIT
#include "support/fake_device.h"

#include "image/io_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lensunit::testing {

namespace {
// The port's functions are static and get no context argument, so they find the installed device
// through this pointer.
FakeDevice *active = nullptr;
}

FakeDevice::FakeDevice(std::string path, DeviceFault fault, off_t fault_offset)
    : path_(std::move(path)), fault_(fault), fault_offset_(fault_offset) {
    // A second device would take over the port and, when destroyed, leave the first one
    // disconnected, so this stops the program at once.
    if (active != nullptr) std::abort();
    active = this;
    set_io_port(IoPort{open, read, pread, write, fsync});
}

FakeDevice::~FakeDevice() {
    set_io_port(system_io_port());
    active = nullptr;
}

std::size_t FakeDevice::bytes_read() const {
    std::size_t n = 0;
    for (const Transfer &t : transfers_) n += t.write ? 0 : t.length;
    return n;
}

std::size_t FakeDevice::bytes_written() const {
    std::size_t n = 0;
    for (const Transfer &t : transfers_) n += t.write ? t.length : 0;
    return n;
}

// Every open goes to the real file system, but only a descriptor whose path equals path_ character
// for character is tracked. Another spelling of the same file would bypass the recording and the
// faults.
int FakeDevice::open(const char *path, int flags, mode_t mode) {
    int fd = ::open(path, flags, mode);
    auto &fds = active->fds_;
    // A descriptor number closed elsewhere may come back for another file.
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    if (fd >= 0 && active->path_ == path) fds.push_back(fd);
    return fd;
}

static bool on_node(const std::vector<int> &fds, int fd) {
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

// Goes through pread so that sequential reads meet the same faults and log. As pread leaves the
// file position alone, it is moved here by the bytes actually returned.
ssize_t FakeDevice::read(int fd, void *buffer, size_t length) {
    if (!on_node(active->fds_, fd)) return ::read(fd, buffer, length);
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    ssize_t n = pread(fd, buffer, length, at);
    if (n > 0) ::lseek(fd, at + n, SEEK_SET);
    return n;
}

ssize_t FakeDevice::pread(int fd, void *buffer, size_t length, off_t offset) {
    if (!on_node(active->fds_, fd)) return ::pread(fd, buffer, length, offset);
    FakeDevice &self = *active;
    // Compares the blocks of the first and last byte: 10 bytes at 246 end at 255 and pass, 10 at
    // 250 end at 259 and fail. An empty read has no last byte, so it is let through.
    if (self.fault_ == DeviceFault::refuses_block_crossing_reads && length > 0 &&
        offset / 256 != (offset + static_cast<off_t>(length) - 1) / 256) {
        // The refused attempt is logged with length 0, so it appears in transfers() but adds
        // nothing to bytes_read().
        self.transfers_.push_back({false, offset, 0});
        errno = ETIMEDOUT;
        return -1;
    }
    if (self.fault_ == DeviceFault::sink) length = 0;
    if (self.fault_ == DeviceFault::short_read) {
        // With the fault at 100, a read of 32 bytes at 90 is cut to 10. Testing the offset first
        // keeps the subtraction from going negative and turning into a huge size_t.
        length = offset >= self.fault_offset_
                     ? 0
                     : std::min<size_t>(length, static_cast<size_t>(self.fault_offset_ - offset));
    }
    ssize_t n = length == 0 ? 0 : ::pread(fd, buffer, length, offset);
    // Flips the byte only if it lies within the bytes really read: a fault at 100 in a read from
    // 96 changes buffer[4]. The file keeps its true value.
    if (n > 0 && self.fault_ == DeviceFault::flips_on_read && self.fault_offset_ >= offset &&
        self.fault_offset_ < offset + n) {
        static_cast<uint8_t *>(buffer)[self.fault_offset_ - offset] ^= 0xFF;
    }
    self.transfers_.push_back({false, offset, n > 0 ? static_cast<std::size_t>(n) : 0});
    return n;
}

ssize_t FakeDevice::write(int fd, const void *buffer, size_t length) {
    if (!on_node(active->fds_, fd)) return ::write(fd, buffer, length);
    FakeDevice &self = *active;
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    ssize_t n = static_cast<ssize_t>(length);
    // The caller is told that everything was written, and the position still advances, so later
    // sequential transfers start where they would after a real write.
    if (self.fault_ == DeviceFault::sink || self.fault_ == DeviceFault::ignores_writes) {
        ::lseek(fd, at + n, SEEK_SET);
    } else {
        n = ::write(fd, buffer, length);
    }
    self.transfers_.push_back({true, at, n > 0 ? static_cast<std::size_t>(n) : 0});
    return n;
}

int FakeDevice::fsync(int fd) { return ::fsync(fd); }

}  // namespace lensunit::testing
