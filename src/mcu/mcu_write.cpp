// SPDX-License-Identifier: MIT
// Writing a parameter block's calibration values to the MCU.
#include "image/message.h"
#include "mcu/mcu_bus.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

using namespace lensunit::mcu;

namespace {

void write_field(McuSession &bus, uint8_t low_reg, const lensunit_param_block *record,
                 std::size_t offset) {
    int16_t field;
    std::memcpy(&field, reinterpret_cast<const uint8_t *>(record) + offset, sizeof field);
    bus.write(kSpace, low_reg, low_byte_value(field));
    bus.write(kSpace, static_cast<uint8_t>(low_reg + 1), high_byte_value(field));
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t write_mcu_eeprom(lensunit_param_block *record,
                                                        int16_t dev) {
    if (record == nullptr) {
        report_missing_record("write");
        return -1;
    }
    McuSession bus(dev);
    if (bus.open() != 0) return -1;

    // A block that never had an offset set still tells the MCU a layout; the
    // caller's record keeps the marker so the image records it too.
    if (record_marker(*record) == 0xFFFF) {
        record->mcu_led_marker[0] = MCU_LAYOUT_BASIC & 0xFF;
        record->mcu_led_marker[1] = MCU_LAYOUT_BASIC >> 8;
    }
    bus.write(kSpace, kRegMarker, record->mcu_led_marker[0]);
    bus.write(kSpace, kRegMarker + 1, record->mcu_led_marker[1]);
    // Both layouts' focus and zoom registers, whichever the MCU uses.
    for (const McuField &field : kMcuFields) write_field(bus, field.low_reg, record, field.offset);
    bus.write(kControlSpace, kRegControl, 1);
    write_field(bus, kRegCalibTemp, record, offsetof(lensunit_param_block, calib_temp));
    return bus.close();
}
