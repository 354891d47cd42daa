// SPDX-License-Identifier: MIT
// Writing the in-memory header, parameter block and held data blocks to the
// image, as one change that a crash cannot tear.
#include "blocks/blocks.h"
#include "image/message.h"
#include "internal.h"
#include "lifecycle/storage/journal.h"

#include <algorithm>
#include <cstring>

#include <cstdio>

using namespace lensunit;

namespace {

// The change that writes the held block of kind, or false when its recorded
// place cannot be written.
bool block_change(int kind, ImageChange &change) {
    const HeldBlock &block = block_buffer(kind);
    uint32_t size = block_size(kind);
    uint32_t offset = block_offset(kind);
    // A corrupted header must not steer a write onto the header, the
    // parameter block or past the end of the device.
    if (!block_range_in_data_area(offset, size) || size > block.length) {
        fail_to(Error::corrupt, "store %s block: %u bytes at %u lie outside the data area",
                     block_name(kind), size, offset);
        return false;
    }
    change = {offset, size, block.bytes.get()};
    return true;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_store() {
    constexpr const char *kWhat = "store EEPROM";
    if (refused_read_only(kWhat)) return -1;
    if (!is_initialised("store EEPROM image")) return -1;
    ImageChange changes[6];
    std::size_t count = 0;
    changes[count++] = {0, HEADER_SIZE, reinterpret_cast<const uint8_t *>(&eeprom_state.header)};
    changes[count++] = {PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE,
                        reinterpret_cast<const uint8_t *>(&eeprom_state.param)};
    // A block that cannot be placed is left out and fails the store, while
    // the rest is still written.
    bool refused = false;
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) {
        if (!block_buffer(kind)) continue;
        if (block_change(kind, changes[count])) {
            ++count;
        } else {
            refused = true;
        }
    }
    // A block imported since the removal may already lie where the erase
    // would begin.
    uint32_t data_end = DATA_AREA_START;
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) {
        uint32_t size = block_size(kind);
        if (size > 0) data_end = std::max(data_end, block_offset(kind) + size);
    }
    if (eeprom_state.erase_from < data_end) eeprom_state.erase_from = data_end;
    uint32_t erase_length = eeprom_state.erase_to > eeprom_state.erase_from
                                ? eeprom_state.erase_to - eeprom_state.erase_from
                                : 0;
    // What a removed block left behind the data goes in the same change.
    bool erasing = erase_length > 0 && eeprom_state.erase_to <= eeprom_state.total_size;
    Buffer erased = erasing ? allocate_buffer(erase_length) : Buffer();
    if (erasing) {
        if (!erased) {
            fail(Error::no_memory, "Not enough memory (%u bytes) to store EEPROM\n", erase_length);
            return -1;
        }
        std::memset(erased.get(), 0xFF, erase_length);
        changes[count++] = {eeprom_state.erase_from, erase_length, erased.get()};
    }
    std::size_t last = count - (erasing ? 2 : 1);
    if (!change_current_image(changes, count, kWhat) || refused) return -1;
    eeprom_state.erase_from = eeprom_state.erase_to = 0;
    // As each part used to be written on its own, the result is the last
    // part's byte count.
    return static_cast<int32_t>(changes[last].length);
}
