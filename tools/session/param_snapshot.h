/* SPDX-License-Identifier: MIT */
// The parameter block as the image holds it, read through the library's
// export: the parts no getter reaches (the MCU layout marker, the raw optics
// index) and the parameter bytes in use.  Taking one reloads the library's
// in-memory block from the image, so take it before changing fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lensunit_eeprom.h"

namespace lensunit::tool {

struct ParamSnapshot {
    lensunit_param_block block{};
    uint32_t used = 0;  // parameter bytes in use

    uint16_t marker() const {
        return static_cast<uint16_t>(block.mcu_led_marker[1] << 8 | block.mcu_led_marker[0]);
    }
};

// nullopt when the export failed (the library says why).
std::optional<ParamSnapshot> take_param_snapshot();

// "basic", "extended", "unset", or "unknown (0x....)" for the marker.
std::string marker_name(uint16_t marker);

}  // namespace lensunit::tool
