// SPDX-License-Identifier: MIT
// Importing DPC, acc-cal, misc and whole parameter blocks from callers' files.
#include "blocks/blocks.h"
#include "image/message.h"

using namespace lensunit;

namespace lensunit {

// A block is added once, after the blocks already present; the header is
// changed only when at least one byte came in.  The import sets the last
// error itself, so that 0 from an empty file never carries an earlier kind.
int32_t import_block(int kind, FILE *file) noexcept {
    record_error(Error::none);
    if (refused_read_only("import block")) return -1;
    if (block_size(kind) != 0) {
        record_error(Error::block_present);  // 0 alone would read as an empty file
        return 0;
    }
    int32_t n = read_file_to_block(kind, file);
    if (n < 1) return n;
    uint32_t imported = static_cast<uint32_t>(n);
    add_header_field(kKeySize, imported);
    add_header_field(size_key_of(kind), imported);
    add_header_field(offset_key_of(kind), other_block_sizes(kind));
    create_checksum(checksum_field(kind), file);
    return n;
}

}  // namespace lensunit

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_dpc_data(FILE *file) {
    return import_block(BLOCK_DPC, file);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_acc_cal_data(FILE *file) {
    return import_block(BLOCK_ACC_CAL, file);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_misc_data(FILE *file) {
    return import_block(BLOCK_MISC, file);
}

// The imported block replaces every named field at once, so the bytes in use
// become what the caller counts for it plus the data blocks (none on a header
// never formatted, whose erased sizes would wrap the count round).
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_param_data(FILE *file, uint32_t used) {
    record_error(Error::none);
    if (refused_read_only("import parameter block")) return -1;
    int32_t n = read_file_to_block(BLOCK_PARAM, file);
    if (n < 0) return n;
    add_header_field(kKeySize, used + counted_block_sizes() - get_header_field(kKeySize));
    return n;
}
