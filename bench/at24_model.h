/* SPDX-License-Identifier: MIT */
// A model of an at24-style EEPROM behind the kernel's driver, fed with the
// transfers a program makes to the EEPROM node: how many bus transactions and
// write cycles they become, and how long they take.
#pragma once

#include <cstdint>
#include <vector>

namespace lensunit::bench {

struct NodeTransfer {
    bool write;
    uint32_t offset;
    uint32_t length;
};

struct Part {
    const char *name;
    uint32_t size;
    uint32_t page;           // bytes one write cycle takes at most (8 to 256)
    uint32_t address_bytes;  // 1 (up to 2 KiB, the rest in the device address) or 2
};

struct Adapter {
    const char *name;
    bool smbus_only;  // the driver then writes one byte per transaction
    uint32_t khz;
};

struct Cost {
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint64_t write_cycles = 0;
    uint64_t read_transactions = 0;
    double ms = 0;
};

inline constexpr double kWriteCycleMs = 5.0;
inline constexpr uint32_t kSmbusReadBlock = 32;  // bytes per SMBus I2C block read
inline constexpr uint32_t kDriverIoLimit = 128;  // the driver's largest plain I2C message

Cost model(const std::vector<NodeTransfer> &transfers, const Part &part, const Adapter &adapter);

}  // namespace lensunit::bench
