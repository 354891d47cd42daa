/* SPDX-License-Identifier: MIT */
// Changes the setters cannot make: unsetting a field and setting the MCU
// layout marker.  Both change the library's in-memory block, as the setters
// do, so that the command's one store carries them with the rest.
#pragma once

#include <cstdint>
#include <string>

#include "fields.h"

namespace lensunit::tool {

// Makes field unset (0xFF bytes) in the image at mirror, taking its bytes out
// of the count.  False after saying why.
bool unset_field(const Field &field, const std::string &mirror);

// Writes marker (MCU_LAYOUT_BASIC or MCU_LAYOUT_EXTENDED) into the image.
bool set_marker(uint16_t marker, const std::string &mirror);

}  // namespace lensunit::tool
