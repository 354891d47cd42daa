// SPDX-License-Identifier: MIT
// The data-block buffers held for the next store, and where each kind lives.
#include "blocks/blocks.h"

using namespace lensunit;

namespace lensunit {

// Kinds other than the two named fall to misc, BLOCK_PARAM included, so a caller must rule the
// parameter block out first.
HeldBlock &block_buffer(int kind) noexcept {
    switch (kind) {
    case BLOCK_DPC: return eeprom_state.dpc_buf;
    case BLOCK_ACC_CAL: return eeprom_state.acc_cal_buf;
    default: return eeprom_state.misc_buf;
    }
}

void release_block_buffers() noexcept {
    eeprom_state.dpc_buf.reset();
    eeprom_state.acc_cal_buf.reset();
    eeprom_state.misc_buf.reset();
}

bool any_block_buffer_held() noexcept {
    return eeprom_state.dpc_buf || eeprom_state.acc_cal_buf || eeprom_state.misc_buf;
}

BlockKeys block_keys(int kind) noexcept {
    switch (kind) {
    case BLOCK_DPC: return {kKeySizeDpc, kKeyOffsetDpc};
    case BLOCK_ACC_CAL: return {kKeySizeAccel, kKeyOffsetAccel};
    default: return {kKeySizeMisc, kKeyOffsetMisc};
    }
}

// Works on the image passed in, not on the header held in eeprom_state. {0, 0} stands for an
// absent block as well as for a recorded range that does not fit.
BlockRange block_range_in(const uint8_t *image, uint32_t size, int kind) noexcept {
    BlockKeys keys = block_keys(kind);
    uint32_t length = header_field_of(image, keys.size_key);
    uint32_t offset = header_field_of(image, keys.offset_key);
    // Testing offset > size first keeps size - offset from wrapping. With size 8192, offset 8000
    // and length 200, only 192 bytes remain, so the result is {0, 0}.
    if (length == 0 || offset < DATA_AREA_START || offset > size || length > size - offset)
        return {0, 0};
    return {offset, length};
}

// An empty block passes here, unlike in block_range_in. Comparing size with end - offset avoids
// the sum offset + size, which could wrap in 32 bits and look small.
bool block_range_in_data_area(uint32_t offset, uint32_t size) noexcept {
    uint32_t end = eeprom_state.total_size;
    return offset >= DATA_AREA_START && offset <= end && size <= end - offset;
}

bool is_block_kind(int kind) noexcept { return kind >= BLOCK_PARAM && kind <= BLOCK_MISC; }

bool is_data_block(int kind) noexcept { return kind >= BLOCK_DPC && kind <= BLOCK_MISC; }

const char *block_name(int kind) noexcept {
    switch (kind) {
    case BLOCK_PARAM: return "parameter";
    case BLOCK_DPC: return "dpc";
    case BLOCK_ACC_CAL: return "acc-cal";
    default: return "misc";
    }
}

// The pointer leads into the live header, so writing through it changes the header in memory.
char *checksum_field(int kind) noexcept {
    switch (kind) {
    case BLOCK_DPC: return eeprom_state.header.checksum_dpc;
    case BLOCK_ACC_CAL: return eeprom_state.header.checksum_accel;
    default: return eeprom_state.header.checksum_misc;
    }
}

}  // namespace lensunit
