/* SPDX-License-Identifier: MIT */
// The lens MCU's register map and one bus transaction with it.
#pragma once

#include "lensunit_eeprom.h"

#include <cstddef>
#include <cstdint>

namespace lensunit::mcu {

inline constexpr uint8_t kSpace = 9;           // calibration registers
inline constexpr uint8_t kControlSpace = 1;
inline constexpr uint8_t kRegMarker = 0;       // 0 low, 1 high
inline constexpr uint8_t kRegCalibTemp = 3;    // 3 low, 4 high
inline constexpr uint8_t kRegBasicFocus = 5;   // then zoom at 7
inline constexpr uint8_t kRegExtendedFocus = 30;  // then zoom, zoom1, zoom2 at 32, 34, 36
inline constexpr uint8_t kRegControl = 11;     // in kControlSpace, written 1 during a write

// The focus and zoom fields the MCU holds, each as its low register and its
// place in the parameter block: the basic layout's two, then the extended
// layout's four.
struct McuField {
    uint8_t low_reg;
    uint8_t offset;
};
inline constexpr McuField kMcuFields[] = {
    {kRegBasicFocus, offsetof(lensunit_param_block, focus_offset)},
    {kRegBasicFocus + 2, offsetof(lensunit_param_block, zoom_offset)},
    {kRegExtendedFocus, offsetof(lensunit_param_block, focus_offset)},
    {kRegExtendedFocus + 2, offsetof(lensunit_param_block, zoom_offset)},
    {kRegExtendedFocus + 4, offsetof(lensunit_param_block, zoom1_offset)},
    {kRegExtendedFocus + 6, offsetof(lensunit_param_block, zoom2_offset)},
};
inline constexpr std::size_t kBasicFieldCount = 2;

// What went wrong first in the calling thread's last MCU sequence, for the
// line that follows a public call's failure line.
struct McuFailure {
    enum class Step { none, open, read, write, close };
    Step step = Step::none;
    int adapter = 0;
    uint8_t dev = 0;
    uint8_t space = 0;
    uint8_t reg = 0;
    int result = 0;  // what the bus library returned
};

// The line after "Failed to read data from MCU eeprom" and the like:
// "MCU failure: adapter 1, device 0, register 30 of space 9: bb_i2c_read
// returned -1".  Prints nothing when the last sequence did not fail.
void report_mcu_failure() noexcept;

// A call given no record: "Failed to <what> MCU EEPROM: no record given".
void report_missing_record(const char *what) noexcept;

// One init-transfers-close sequence.  Transfer failures are collected, not
// acted on: the caller runs every transfer and the close reports whether any
// of them failed.
class McuSession {
public:
    explicit McuSession(int16_t dev) noexcept : dev_(static_cast<uint8_t>(dev)) {}

    // bb_i2c_init's result: 0 when the bus is open.
    int open() noexcept;
    // Stores register reg of the calibration space at *byte; *byte keeps its
    // value when the read fails.
    void read(uint8_t reg, uint8_t *byte) noexcept;
    void write(uint8_t space, uint8_t reg, uint16_t value) noexcept;
    // 0, or -1 when the close or any transfer failed.
    int32_t close() noexcept;

private:
    // Keeps the first failure of the sequence.
    void failed(McuFailure::Step step, uint8_t space, uint8_t reg, int result) noexcept;

    uint8_t dev_;
    int adapter_ = 0;
    bool failed_ = false;
};

// Value arguments of a 16-bit field: the low byte zero-extended, the high byte
// as the field shifted right with its sign carried (0x0000-0x007F or
// 0xFF80-0xFFFF).
inline uint16_t low_byte_value(int16_t field) noexcept {
    return static_cast<uint16_t>(static_cast<uint16_t>(field) & 0xFFu);
}
inline uint16_t high_byte_value(int16_t field) noexcept {
    return static_cast<uint16_t>(field >> 8);
}

inline uint16_t record_marker(const lensunit_param_block &record) noexcept {
    return static_cast<uint16_t>(record.mcu_led_marker[0] | record.mcu_led_marker[1] << 8);
}

}  // namespace lensunit::mcu
