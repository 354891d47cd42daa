// Writing the in-memory header, parameter block and held data blocks to the
// image.
#include "internal.h"

#include <cstdio>

using namespace lensunit;

namespace {

const char *block_name(int kind) {
    switch (kind) {
    case BLOCK_DPC: return "dpc";
    case BLOCK_ACC_CAL: return "acc-cal";
    default: return "misc";
    }
}

int32_t store_block(int kind, const char *path) {
    const HeldBlock &block = block_buffer(kind);
    BlockKeys keys = block_keys(kind);
    uint32_t size = get_header_field(keys.size_key);
    uint32_t offset = get_header_field(keys.offset_key);
    // A corrupted header must not steer a write onto the header, the
    // parameter block or past the end of the device.
    if (!block_range_in_data_area(offset, size) || size > block.length) {
        std::fprintf(stderr, "Failed to store %s block: %u bytes at %u lie outside the data area\n",
                     block_name(kind), size, offset);
        return -1;
    }
    return write_eeprom(block.bytes.get(), static_cast<int32_t>(offset),
                        static_cast<int32_t>(size), path);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_store() {
    const char *path = image_path_for("store EEPROM image");
    if (path == nullptr) return -1;
    write_eeprom(reinterpret_cast<const uint8_t *>(&eeprom_state.header), 0, HEADER_SIZE, path);
    int32_t result = write_eeprom(reinterpret_cast<const uint8_t *>(&eeprom_state.param),
                                  PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE, path);
    for (int kind : {BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC}) {
        if (block_buffer(kind)) result = store_block(kind, path);
    }
    return result;
}
