// SPDX-License-Identifier: MIT
#include "param_edit.h"

#include "lensunit_eeprom.h"
#include "output.h"

namespace lensunit::tool {

// Both change the library's in-memory block, like the setters, so that the
// command's one store carries every change together.
bool unset_field(const Field &field, const std::string &) {
    if (lensunit_eeprom_unset_field(field.name) == 0) return true;
    failure("cannot unset %s", field.name);
    return false;
}

bool set_marker(uint16_t marker, const std::string &) {
    if (lensunit_eeprom_set_mcu_layout(marker) == 0) return true;
    failure("cannot set the MCU layout");
    return false;
}

}  // namespace lensunit::tool
