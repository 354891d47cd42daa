// Wiping and formatting the image, and the version queries.
#include "internal.h"

#include <cstring>

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_erase() {
    const char *path = image_path_for("erase EEPROM image");
    if (path == nullptr) return -1;
    Buffer erased = allocate_buffer(eeprom_state.total_size);
    if (!erased) return -1;
    std::memset(erased.get(), 0xFF, eeprom_state.total_size);
    return write_eeprom(erased.get(), 0, static_cast<int32_t>(eeprom_state.total_size), path);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_format() {
    const char *path = image_path_for("format EEPROM image");
    if (path == nullptr) return -1;
    lensunit_data_header &h = eeprom_state.header;
    h = {};
    h.version = kLibraryVersion;
    h.offset_dpc = h.offset_accel = h.offset_misc = DATA_AREA_START;
    h.offset_dpc_v2 = h.offset_accel_v2 = h.offset_misc_v2 = DATA_AREA_START;
    h.reserved_offset = DATA_AREA_START;
    int32_t rc = write_eeprom(reinterpret_cast<const uint8_t *>(&h), 0, HEADER_SIZE, path);
    if (rc < 0) return rc;
    std::memset(&eeprom_state.param, 0xFF, sizeof eeprom_state.param);
    return write_eeprom(reinterpret_cast<const uint8_t *>(&eeprom_state.param), PARAM_BLOCK_OFFSET,
                        PARAM_BLOCK_SIZE, path);
}

extern "C" LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_version() {
    return eeprom_state.header.version;
}

extern "C" LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_libversion() { return kLibraryVersion; }
