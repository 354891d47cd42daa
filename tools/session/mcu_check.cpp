// SPDX-License-Identifier: MIT
#include "mcu_check.h"

#include "lensunit_eeprom.h"
#include "output.h"

namespace lensunit::tool {

namespace {

bool extended(uint16_t marker) { return marker == MCU_LAYOUT_EXTENDED; }

std::string value_text(int16_t value) { return value == -1 ? "unset" : std::to_string(value); }

}  // namespace

std::array<int16_t, 5> eeprom_calibration() {
    return {lensunit_eeprom_get_calib_temp(), lensunit_eeprom_get_focus_offset(),
            lensunit_eeprom_get_zoom_offset(), lensunit_eeprom_get_zoom1_offset(),
            lensunit_eeprom_get_zoom2_offset()};
}

const char *mcu_layout_of(uint16_t marker) { return extended(marker) ? "extended" : "basic"; }

McuCheck check_mcu(int16_t dev) {
    McuCheck check;
    check.dev = dev;
    check.eeprom = eeprom_calibration();
    auto &v = check.mcu;
    // The library's line becomes the cause in the tool's own report.
    LibraryLines lines;
    if (lensunit_eeprom_read_mcu_eeprom(&v[0], &v[1], &v[2], &v[3], &v[4], dev) != 0 ||
        lensunit_eeprom_read_mcu_eeprom_magic(&check.marker, dev) != 0) {
        check.cause = lines.text();
        return check;
    }
    check.readable = true;
    // zoom1 and zoom2 live only in the extended layout's registers.
    check.held = extended(check.marker) ? 5 : 3;
    for (std::size_t i = 0; i < check.held; ++i) {
        if (check.mcu[i] != check.eeprom[i]) check.differing.push_back(i);
    }
    return check;
}

nlohmann::json mcu_check_json(const McuCheck &check) {
    if (!check.readable) return {{"dev", check.dev}, {"checked", false}, {"cause", check.cause}};
    nlohmann::json differing = nlohmann::json::array();
    for (std::size_t i : check.differing) differing.push_back(kCalibrationNames[i]);
    return {{"dev", check.dev},
            {"checked", true},
            {"in_step", check.in_step()},
            {"differs", differing}};
}

std::string mcu_differences(const McuCheck &check) {
    std::string list;
    for (std::size_t i : check.differing) {
        if (!list.empty()) list += ", ";
        list += std::string(kCalibrationNames[i]) + " " + value_text(check.eeprom[i]) + " (MCU " +
                std::to_string(check.mcu[i]) + ")";
    }
    return list;
}

void warn_about_mcu(const McuCheck &check, const char *what) {
    if (!check.readable) {
        note("warning: the MCU (dev %d) could not be read, so it was not compared with %s%s%s",
             check.dev, what, check.cause.empty() ? "" : ": ", check.cause.c_str());
        return;
    }
    if (check.in_step()) return;
    std::string advice =
        advice_wanted() ? std::string("; '") + kToolName + " mcu write' brings it in step" : "";
    note("warning: the MCU (dev %d) differs from %s: %s%s", check.dev, what,
         mcu_differences(check).c_str(), advice.c_str());
}

}  // namespace lensunit::tool
