// SPDX-License-Identifier: MIT
// The public MCU calls: bring the MCU in step with the in-memory parameter
// block, and read its values and marker back.
#include "image/message.h"
#include "internal.h"
#include "mcu/mcu_bus.h"

#include <cstdio>
#include <cstring>

using lensunit::eeprom_state;

namespace {

// A record read from the MCU.  It starts erased, so the fields the basic
// layout does not hold (zoom1, zoom2) read back as unset (-1).
lensunit_param_block erased_record() {
    lensunit_param_block record;
    std::memset(&record, 0xFF, sizeof record);
    return record;
}

bool calibration_matches(const lensunit_param_block &block, const lensunit_param_block &mcu) {
    return block.calib_temp == mcu.calib_temp && block.focus_offset == mcu.focus_offset &&
           block.zoom_offset == mcu.zoom_offset && block.zoom1_offset == mcu.zoom1_offset &&
           block.zoom2_offset == mcu.zoom2_offset;
}

// "Failed to <what> MCU eeprom", then the line on what the bus did.
void report_failed(const char *what) {
    lensunit::fail(lensunit::Error::mcu, "Failed to %s MCU eeprom\n", what);
    lensunit::mcu::report_mcu_failure();
}

void report_failed_read() { report_failed("read data from"); }

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_write_mcu_eeprom(int16_t dev) {
    if (lensunit::refused_read_only("write MCU EEPROM")) return -1;
    lensunit_param_block mcu = erased_record();
    // Any non-zero result is a failure: a failing bus open may report other
    // negative values than -1.
    if (read_mcu_eeprom(&mcu, dev) != 0) {
        report_failed_read();
        return -1;
    }
    if (calibration_matches(eeprom_state.param, mcu)) return 0;
    if (write_mcu_eeprom(&eeprom_state.param, dev) != 0) {
        report_failed("write data to");
        return -1;
    }
    return 0;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_read_mcu_eeprom(
    int16_t *calib_temp, int16_t *focus, int16_t *zoom, int16_t *zoom1, int16_t *zoom2,
    int16_t dev) {
    lensunit_param_block mcu = erased_record();
    int32_t result = read_mcu_eeprom(&mcu, dev);
    if (result != 0) {
        report_failed_read();
        return result;
    }
    const struct {
        int16_t *out;
        int16_t value;
    } outputs[] = {{calib_temp, mcu.calib_temp},
                   {focus, mcu.focus_offset},
                   {zoom, mcu.zoom_offset},
                   {zoom1, mcu.zoom1_offset},
                   {zoom2, mcu.zoom2_offset}};
    for (const auto &output : outputs) {
        if (output.out != nullptr) *output.out = output.value;
    }
    return 0;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_read_mcu_eeprom_magic(uint16_t *marker,
                                                                            int16_t dev) {
    uint16_t value = 0;
    int32_t result = read_mcu_eeprom_magic(&value, dev);
    if (result != 0) {
        report_failed("read magic number from");
        return result;
    }
    if (marker != nullptr) *marker = value;
    return 0;
}
