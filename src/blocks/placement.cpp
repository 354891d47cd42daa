// Where a data block goes when it is added: after the blocks already there,
// packed from the start of the data area in the order they were added.
#include "blocks/blocks.h"

namespace lensunit {

uint32_t other_block_sizes(int kind) noexcept {
    uint32_t sum = 0;
    for (int other : {BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC}) {
        if (other != kind) sum += get_header_field(block_keys(other).size_key);
    }
    return sum;
}

uint32_t data_block_sizes() noexcept {
    return get_header_field(kKeySizeDpc) + get_header_field(kKeySizeAccel) +
           get_header_field(kKeySizeMisc);
}

uint64_t planned_block_offset(int kind) noexcept {
    uint64_t offset = get_header_field(block_keys(kind).offset_key);
    for (int other : {BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC}) {
        if (other != kind) offset += get_header_field(block_keys(other).size_key);
    }
    return offset;
}

uint32_t room_before_end(uint64_t offset) noexcept {
    uint64_t end = eeprom_state.total_size;
    return offset >= end ? 0 : static_cast<uint32_t>(end - offset);
}

}  // namespace lensunit
