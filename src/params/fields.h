/* SPDX-License-Identifier: MIT */
// Internals shared by the parameter-field setters: byte access to the
// in-memory parameter block and the bytes-in-use accounting.
#pragma once

#include "internal.h"

#include <cstddef>
#include <cstdint>

namespace lensunit::params {

// The block is packed; fields are reached through byte offsets rather than
// member references.
inline uint8_t *param_bytes() noexcept { return reinterpret_cast<uint8_t *>(&eeprom_state.param); }

// The bytes in use as the setters count them.  A header never formatted
// holds the erased count (all ones) beside the erased version: nothing is
// counted there yet, so it counts as 0, where adding to it would wrap round
// to a few bytes.
uint32_t bytes_in_use() noexcept;

// Adds delta (two's complement for a decrease) to the bytes in use; on the
// erased count of a header never formatted, the count starts from 0 and a
// decrease leaves it there.
void count_bytes(uint32_t delta) noexcept;

// The 16-bit fields, optics included.
enum class Word : uint8_t {
    optics,
    calib_temp,
    focus_offset,
    zoom_offset,
    zoom1_offset,
    zoom2_offset,
    image_center_x,
    image_center_y,
};

uint16_t read_word(Word word) noexcept;
// Counts 2 bytes when the field was unset (takes them out when value is
// 0xFFFF, which unsets it), stores value and applies the field's marker rule.
void write_word(Word word, uint16_t value) noexcept;

}  // namespace lensunit::params
