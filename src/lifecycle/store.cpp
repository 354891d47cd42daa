// Writing the in-memory header, parameter block and held data blocks to the
// image, as one change that a crash cannot tear.
#include "image/message.h"
#include "internal.h"
#include "lifecycle/storage/journal.h"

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

// The change that writes the held block of kind, or false when its recorded
// place cannot be written.
bool block_change(int kind, ImageChange &change) {
    const HeldBlock &block = block_buffer(kind);
    BlockKeys keys = block_keys(kind);
    uint32_t size = get_header_field(keys.size_key);
    uint32_t offset = get_header_field(keys.offset_key);
    // A corrupted header must not steer a write onto the header, the
    // parameter block or past the end of the device.
    if (!block_range_in_data_area(offset, size) || size > block.length) {
        fail(Error::corrupt, "Failed to store %s block: %u bytes at %u lie outside the data area\n",
                     block_name(kind), size, offset);
        return false;
    }
    change = {offset, size, block.bytes.get()};
    return true;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_store() {
    const char *path = image_path_for("store EEPROM image");
    if (path == nullptr) return -1;
    ImageChange changes[5];
    std::size_t count = 0;
    changes[count++] = {0, HEADER_SIZE, reinterpret_cast<const uint8_t *>(&eeprom_state.header)};
    changes[count++] = {PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE,
                        reinterpret_cast<const uint8_t *>(&eeprom_state.param)};
    // A block that cannot be placed is left out and fails the store, while
    // the rest is still written.
    bool refused = false;
    for (int kind : {BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC}) {
        if (!block_buffer(kind)) continue;
        if (block_change(kind, changes[count])) {
            ++count;
        } else {
            refused = true;
        }
    }
    if (!apply_changes(path, changes, count, eeprom_state.total_size) || refused) return -1;
    // As each part used to be written on its own, the result is the last
    // part's byte count.
    return static_cast<int32_t>(changes[count - 1].length);
}
