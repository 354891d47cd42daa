// SPDX-License-Identifier: MIT
// Whether a transaction is open: what a caller asks after an end that failed.
#include "internal.h"

extern "C" LENSUNIT_EEPROM_API int lensunit_eeprom_transaction_open(void) {
    return lensunit::eeprom_state.in_transaction ? 1 : 0;
}
