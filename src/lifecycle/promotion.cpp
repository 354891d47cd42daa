// SPDX-License-Identifier: MIT
// On a V2 device, an image last written in the V1 layout has its 16-bit size
// and offset fields carried into the 32-bit ones at start-up.
#include "internal.h"

using namespace lensunit;

namespace lensunit {

namespace {

// Every 16-bit field erased beside an erased version: a header never
// formatted, whose erased V1 fields place no block.  Carried over, they would
// place blocks of 0xFFFF bytes at 0xFFFF on a 128 KiB part, which a commit
// would then write over bytes the part holds.
bool never_formatted(const lensunit_data_header &h) {
    return h.version == 0xFFFF && h.size == 0xFFFF && h.size_dpc == 0xFFFF &&
           h.offset_dpc == 0xFFFF && h.size_accel == 0xFFFF && h.offset_accel == 0xFFFF &&
           h.size_misc == 0xFFFF && h.offset_misc == 0xFFFF;
}

}  // namespace

void promote_v1_fields() noexcept {
    lensunit_data_header &h = eeprom_state.header;
    if (eeprom_state.header_layout == 0 || h.size == 0 || never_formatted(h)) return;
    h.size_v2 = h.size;
    h.size_dpc_v2 = h.size_dpc;
    h.offset_dpc_v2 = h.offset_dpc;
    h.size_accel_v2 = h.size_accel;
    h.offset_accel_v2 = h.offset_accel;
    h.size_misc_v2 = h.size_misc;
    h.offset_misc_v2 = h.offset_misc;
    // Promoted once: the next store records that the image is V2 from now on,
    // so values changed after this start-up are not overwritten by the old
    // V1 ones at the next.  The other V1 fields are kept as they were.
    h.size = 0;
}

}  // namespace lensunit
