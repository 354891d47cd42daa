// SPDX-License-Identifier: MIT
// Reading the MCU's calibration registers and its layout marker.
#include "image/message.h"
#include "mcu/mcu_bus.h"

#include <cstddef>
#include <cstdio>
#include <iterator>

using namespace lensunit::mcu;

namespace {

// Reads a 16-bit field of the record from two registers, low byte first.
void read_field(McuSession &bus, uint8_t low_reg, lensunit_param_block *record,
                std::size_t field_offset) {
    // The offset counts bytes, so the record is addressed as bytes. With the low byte first,
    // registers holding 0x34 and 0x12 make 0x1234 on a little-endian host.
    uint8_t *field = reinterpret_cast<uint8_t *>(record) + field_offset;
    bus.read(low_reg, &field[0]);
    bus.read(static_cast<uint8_t>(low_reg + 1), &field[1]);
}

uint16_t read_marker(McuSession &bus) {
    // A failed read leaves its byte alone, so starting at zero keeps the marker defined; the
    // failure itself shows up in the session's close.
    uint8_t low = 0, high = 0;
    bus.read(kRegMarker, &low);
    bus.read(kRegMarker + 1, &high);
    return static_cast<uint16_t>(low | high << 8);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t read_mcu_eeprom(lensunit_param_block *record, int16_t dev) {
    if (record == nullptr) {
        report_missing_record("read");
        return -1;
    }
    McuSession bus(dev);
    if (int opened = bus.open(); opened != 0) return opened;

    record->calib_temp = 0;
    read_field(bus, kRegCalibTemp, record, offsetof(lensunit_param_block, calib_temp));
    // The basic layout holds no zoom1 or zoom2: those fields keep what the
    // record held.
    bool extended = read_marker(bus) == MCU_LAYOUT_EXTENDED;
    std::size_t first = extended ? kBasicFieldCount : 0;
    std::size_t end = extended ? std::size(kMcuFields) : kBasicFieldCount;
    for (std::size_t i = first; i < end; ++i)
        read_field(bus, kMcuFields[i].low_reg, record, kMcuFields[i].offset);
    return bus.close();
}

extern "C" LENSUNIT_EEPROM_API int32_t read_mcu_eeprom_magic(uint16_t *marker_out, int16_t dev) {
    if (marker_out == nullptr) {
        lensunit::fail(lensunit::Error::bad_argument, "Failed to read MCU EEPROM marker: nowhere to put it\n");
        return -1;
    }
    McuSession bus(dev);
    if (int opened = bus.open(); opened != 0) {
        *marker_out = 0;
        return opened;
    }
    *marker_out = read_marker(bus);
    // The marker is stored before the close result is known, so it is only meaningful when this
    // returns 0.
    return bus.close();
}
