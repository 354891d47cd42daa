// SPDX-License-Identifier: MIT
// Exporting DPC, acc-cal, misc and whole parameter blocks to callers' files.
#include "blocks/blocks.h"
#include "params/fields.h"

using namespace lensunit;

// Passes each export to write_block_to_file with its block kind and returns that result; the
// parameter export can also report a byte count from the header.
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_dpc_data(FILE **out) {
    return write_block_to_file(BLOCK_DPC, out);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_acc_cal_data(FILE **out) {
    return write_block_to_file(BLOCK_ACC_CAL, out);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_misc_data(FILE **out) {
    return write_block_to_file(BLOCK_MISC, out);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_param_data(FILE **out,
                                                                      uint32_t *used_out) {
    if (used_out != nullptr) *used_out = params::bytes_in_use() - counted_block_sizes();
    return write_block_to_file(BLOCK_PARAM, out);
}
