// SPDX-License-Identifier: MIT
// Where a data block goes when it is added: after the blocks already there,
// packed from the start of the data area in the order they were added.
#include "blocks/blocks.h"

#include <algorithm>

namespace lensunit {

uint32_t other_block_sizes(int kind) noexcept {
    uint32_t sum = 0;
    for (int other = BLOCK_DPC; other <= BLOCK_MISC; ++other) {
        if (other != kind) sum += block_size(other);
    }
    return sum;
}

uint32_t data_block_sizes() noexcept {
    return get_header_field(kKeySizeDpc) + get_header_field(kKeySizeAccel) +
           get_header_field(kKeySizeMisc);
}

// A header never formatted holds erased sizes (all ones; on a V2 part the
// erased 16-bit ones start-up carried over) for blocks it does not have.
uint32_t counted_block_sizes() noexcept {
    auto erased = [](uint32_t key) {
        uint32_t size = get_header_field(key);
        return size == 0xFFFFu || size == 0xFFFFFFFFu;
    };
    bool none = eeprom_state.header.version == 0xFFFF && erased(kKeySizeDpc) &&
                erased(kKeySizeAccel) && erased(kKeySizeMisc);
    return none ? 0 : data_block_sizes();
}

uint64_t planned_block_offset(int kind) noexcept {
    return uint64_t{block_offset(kind)} + other_block_sizes(kind);
}

uint32_t room_before_end(uint64_t offset) noexcept {
    // The 16-bit size and offset fields of the V1 layout cannot record a
    // block that reaches past 64 KiB, whatever the device's size.
    constexpr uint64_t kV1AddressLimit = 0x10000;
    uint64_t end = eeprom_state.total_size;
    if (eeprom_state.header_layout == 0) end = std::min(end, kV1AddressLimit);
    return offset >= end ? 0 : static_cast<uint32_t>(end - offset);
}

}  // namespace lensunit
