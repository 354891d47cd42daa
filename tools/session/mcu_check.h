/* SPDX-License-Identifier: MIT */
// The lens MCU's five calibration registers beside the values the library
// holds in memory (the mirror's, or the image file's).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lensunit::tool {

inline constexpr std::array<const char *, 5> kCalibrationNames = {
    "calib_temp", "focus_offset", "zoom_offset", "zoom1_offset", "zoom2_offset"};

struct McuCheck {
    int16_t dev = 0;
    bool readable = false;  // false: the MCU could not be read
    std::string cause;      // then the library's line saying why, when it gave one
    uint16_t marker = 0;
    std::array<int16_t, 5> mcu{};
    std::array<int16_t, 5> eeprom{};
    std::size_t held = 0;                // values the MCU's layout holds
    std::vector<std::size_t> differing;  // indices into kCalibrationNames

    bool in_step() const { return readable && differing.empty(); }
};

// The values of the library's in-memory parameter block.
std::array<int16_t, 5> eeprom_calibration();
// Reads the MCU and compares; readable is false when it could not be read.
McuCheck check_mcu(int16_t dev);
// "basic" or "extended" for an MCU's marker.
const char *mcu_layout_of(uint16_t marker);

nlohmann::json mcu_check_json(const McuCheck &check);
// "calib_temp 25 (MCU 20), ..." for the values that differ.
std::string mcu_differences(const McuCheck &check);
// A warning on standard error when the MCU differs from what (e.g. "the
// committed values"), or that it could not be read, with the library's
// line as the cause.
void warn_about_mcu(const McuCheck &check, const char *what);

}  // namespace lensunit::tool
