// SPDX-License-Identifier: MIT
// Wiping and formatting the image, and the version queries.
#include "image/message.h"
#include "internal.h"
#include "lifecycle/commit/commit_record.h"
#include "lifecycle/storage/journal.h"

#include <cstring>

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_erase() {
    if (refused_read_only("erase EEPROM")) return -1;
    if (!is_initialised("erase EEPROM image")) return -1;
    Buffer erased = allocate_buffer(eeprom_state.total_size);
    if (!erased) {
        record_error(Error::no_memory);
        return -1;
    }
    std::memset(erased.get(), 0xFF, eeprom_state.total_size);
    // Named before the change, as a restored image is.
    ImageChange change{0, eeprom_state.total_size, erased.get()};
    if (!change_whole_image(&change, 1, erased.get(), eeprom_state.total_size, true,
                            "erase EEPROM"))
        return -1;
    return static_cast<int32_t>(eeprom_state.total_size);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_format() {
    if (refused_read_only("format EEPROM")) return -1;
    if (!is_initialised("format EEPROM image")) return -1;
    lensunit_data_header &h = eeprom_state.header;
    h = {};
    h.version = kLibraryVersion;
    h.offset_dpc = h.offset_accel = h.offset_misc = DATA_AREA_START;
    h.offset_dpc_v2 = h.offset_accel_v2 = h.offset_misc_v2 = DATA_AREA_START;
    h.reserved_offset = DATA_AREA_START;
    // Header and parameter block change together; after a failure the
    // parameter block, in memory and in the image, is as it was.
    // A formatted image holds no block: its first 688 bytes are all of it.
    // Named before the change, as a restored image is.
    uint8_t head[DATA_AREA_START];
    std::memcpy(head, &h, HEADER_SIZE);
    std::memset(head + HEADER_SIZE, 0xFF, PARAM_BLOCK_SIZE);
    ImageChange changes[] = {
        {0, HEADER_SIZE, reinterpret_cast<const uint8_t *>(&h)},
        {PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE, head + HEADER_SIZE},
    };
    if (!change_whole_image(changes, 2, head, sizeof head, false, "format EEPROM")) return -1;
    std::memcpy(&eeprom_state.param, head + HEADER_SIZE, PARAM_BLOCK_SIZE);
    eeprom_state.erase_from = eeprom_state.erase_to = 0;
    return PARAM_BLOCK_SIZE;
}

// Answers from the header held in memory, without reading mirror or device.
extern "C" LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_version() {
    return eeprom_state.header.version;
}

extern "C" LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_libversion() { return kLibraryVersion; }
