// SPDX-License-Identifier: MIT
// The setters' count of the bytes in use, in the header's live size field.
#include "params/fields.h"

namespace lensunit::params {

namespace {

// The version and the live count a part never formatted holds: erased
// bytes, or on a V2 part the erased 16-bit count that start-up carried into
// the 32-bit one.
bool count_is_erased() {
    uint32_t count = get_header_field(kKeySize);
    return eeprom_state.header.version == 0xFFFF && (count == 0xFFFFu || count == 0xFFFFFFFFu);
}

}  // namespace

uint32_t bytes_in_use() noexcept { return count_is_erased() ? 0 : get_header_field(kKeySize); }

void count_bytes(uint32_t delta) noexcept {
    if (delta == 0) return;
    if (count_is_erased()) {
        // A decrease below nothing counted leaves the erased count as it was.
        if (delta > 0x7FFFFFFFu) return;
        add_header_field(kKeySize, 0u - get_header_field(kKeySize));
    }
    add_header_field(kKeySize, delta);
}

}  // namespace lensunit::params
