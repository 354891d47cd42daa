/* SPDX-License-Identifier: MIT */
// A stand-in EEPROM node at the library's I/O layer: the node stays a real
// file, but the transfers to it are recorded and can be made to misbehave the
// ways real parts do.  Free of the test framework, so the benchmark uses it too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lensunit::testing {

enum class DeviceFault {
    none,
    ignores_writes,  // acknowledges every write and keeps nothing (write-protected)
    sink,            // takes every write, reads as empty (like /dev/null)
    flips_on_read,   // returns the byte at fault_offset inverted
    short_read,      // ends at fault_offset, as an unplugged part that answers part-way
    // a part on several I2C addresses behind the kernel's driver: a read that
    // runs across a 256-byte block fails with ETIMEDOUT
    refuses_block_crossing_reads,
};

struct Transfer {
    bool write;
    off_t offset;
    std::size_t length;  // bytes the call moved
};

// Installs itself as the library's I/O port while it lives; one at a time.
class FakeDevice {
public:
    explicit FakeDevice(std::string path, DeviceFault fault = DeviceFault::none,
                        off_t fault_offset = 0);
    ~FakeDevice();
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    // Every read and write on the node since construction or clear().
    const std::vector<Transfer> &transfers() const { return transfers_; }
    std::size_t bytes_read() const;
    std::size_t bytes_written() const;
    void clear() { transfers_.clear(); }
    void set_fault(DeviceFault fault, off_t offset = 0) {
        fault_ = fault;
        fault_offset_ = offset;
    }

private:
    static int open(const char *path, int flags, mode_t mode);
    static ssize_t read(int fd, void *buffer, size_t length);
    static ssize_t pread(int fd, void *buffer, size_t length, off_t offset);
    static ssize_t write(int fd, const void *buffer, size_t length);
    static int fsync(int fd);

    std::string path_;
    DeviceFault fault_;
    off_t fault_offset_;
    std::vector<int> fds_;  // descriptors open on the node
    std::vector<Transfer> transfers_;
};

}  // namespace lensunit::testing
