/* SPDX-License-Identifier: MIT */
// The caller's progress handler, told how a long transfer goes.
#pragma once

#include <cstdint>

namespace lensunit {

// Reports done of total to the handler at the start, at most every quarter
// second, and at the end; costs a clock read per step only while a handler is
// set.
class Progress {
public:
    explicit Progress(uint32_t total) noexcept;
    void advance(uint32_t done) noexcept;
    void finish() noexcept { advance(total_); }

private:
    uint32_t total_;
    int64_t last_ms_ = -1;
    bool finished_ = false;
};

// Reads size bytes of the EEPROM node at device whole, under a shared lock,
// in pieces the kernel's driver accepts, telling the progress handler.
// Prints why and returns false.
bool read_part_whole(const char *device, uint8_t *out, uint32_t size) noexcept;

// As read_part_whole, but only [0, read_end): the header and parameter block
// and what their header uses (read_ranges.h); the rest of out is set to 0xFF.
bool read_part_in_use(const char *device, uint8_t *out, uint32_t size,
                      uint32_t &read_end) noexcept;

}  // namespace lensunit
