/* SPDX-License-Identifier: MIT */
// One checked assignment carried out on the image the library has loaded,
// whichever way the field needs: its setter, or for what no setter does
// (unsetting a field, the MCU layout marker) a rewrite of its bytes.
#pragma once

#include <string>

#include "fields.h"

namespace lensunit::tool {

// False after saying why.  mirror is the image file the library works on.
bool carry_out(const Assignment &assignment, const std::string &mirror);

// The note for a field unset by giving -1, which readers get back as -1.
void note_minus_one(const Assignment &assignment);

}  // namespace lensunit::tool
