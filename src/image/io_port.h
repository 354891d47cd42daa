/* SPDX-License-Identifier: MIT */
// The system calls behind the library's transfers, replaceable as one table so
// tests can stand a faulty device in for a file and the benchmark can record
// the exact transfers to the EEPROM node.
#pragma once

#include <sys/types.h>

namespace lensunit {

struct IoPort {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void *buffer, size_t length);
    ssize_t (*pread)(int fd, void *buffer, size_t length, off_t offset);
    ssize_t (*write)(int fd, const void *buffer, size_t length);
    int (*fsync)(int fd);
};

const IoPort &system_io_port() noexcept;
const IoPort &current_io_port() noexcept;
void set_io_port(const IoPort &port) noexcept;

}  // namespace lensunit
