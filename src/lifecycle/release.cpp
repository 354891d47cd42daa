// SPDX-License-Identifier: MIT
#include "internal.h"

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_free() {
    // A forked child gives back nothing of its parent's (see the header).
    leave_inherited_state();
    release_block_buffers();
    // A transaction not ended is dropped with what it held, its erase or
    // restore included: the next one's image is not taken for one whose
    // every byte is known.
    end_transaction();
    return eeprom_eis_enable();
}
