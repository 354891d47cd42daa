// SPDX-License-Identifier: MIT
// The MCU register-layout marker: basic once a focus or zoom offset is set on
// a fresh block, extended for good once a zoom1 or zoom2 offset is.
#include "internal.h"

namespace {

constexpr uint8_t kUnsetByte = 0xFF;
constexpr uint8_t kBasicByte = MCU_LAYOUT_BASIC & 0xFF;
constexpr uint8_t kExtendedByte = MCU_LAYOUT_EXTENDED & 0xFF;

}  // namespace

extern "C" LENSUNIT_EEPROM_API void set_mcu_led_offset(lensunit_param_block *block,
                                                       unsigned int mode) {
    if (block == nullptr) return;
    uint8_t *marker = block->mcu_led_marker;
    switch (mode) {
    case 0:
        if (marker[0] == kUnsetByte && marker[1] == kUnsetByte) marker[0] = marker[1] = kBasicByte;
        break;
    case 1: marker[0] = marker[1] = kExtendedByte; break;
    default: break;
    }
}

extern "C" LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_mcu_layout(void) {
    const uint8_t *marker = lensunit::eeprom_state.param.mcu_led_marker;
    return static_cast<uint16_t>(marker[0] | marker[1] << 8);
}
