// SPDX-License-Identifier: MIT
// The data-block buffers held for the next store, and where each kind lives.
#include "blocks/blocks.h"

#include <cstddef>

using namespace lensunit;

namespace lensunit {

void release_block_buffers() noexcept {
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) block_buffer(kind).reset();
}

bool any_block_buffer_held() noexcept {
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind)
        if (block_buffer(kind)) return true;
    return false;
}

namespace {

// The header gives each data block kind the same run of fields (size,
// offset, checksum), each run 38 bytes after the one before: how far the
// kind's run lies past the DPC block's (any other kind counts as misc).
constexpr uint32_t kRunStride = kKeySizeAccel - kKeySizeDpc;
static_assert(kKeyOffsetAccel - kKeyOffsetDpc == kRunStride &&
              kKeySizeMisc - kKeySizeAccel == kRunStride &&
              kKeyOffsetMisc - kKeyOffsetAccel == kRunStride &&
              offsetof(lensunit_data_header, checksum_accel) -
                      offsetof(lensunit_data_header, checksum_dpc) == kRunStride &&
              offsetof(lensunit_data_header, checksum_misc) -
                      offsetof(lensunit_data_header, checksum_accel) == kRunStride);

uint32_t run_of(int kind) {
    return kind == BLOCK_DPC ? 0 : kind == BLOCK_ACC_CAL ? kRunStride : 2 * kRunStride;
}

}  // namespace

HeldBlock &block_buffer(int kind) noexcept {
    return eeprom_state.held_blocks[kind == BLOCK_DPC ? 0 : kind == BLOCK_ACC_CAL ? 1 : 2];
}

BlockKeys block_keys(int kind) noexcept {
    uint32_t run = run_of(kind);
    return {kKeySizeDpc + run, kKeyOffsetDpc + run};
}

uint32_t size_key_of(int kind) noexcept { return kKeySizeDpc + run_of(kind); }
uint32_t offset_key_of(int kind) noexcept { return kKeyOffsetDpc + run_of(kind); }
uint32_t block_size(int kind) noexcept { return get_header_field(size_key_of(kind)); }
uint32_t block_offset(int kind) noexcept { return get_header_field(offset_key_of(kind)); }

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

char *checksum_field(int kind) noexcept {
    return reinterpret_cast<char *>(&eeprom_state.header) +
           offsetof(lensunit_data_header, checksum_dpc) + run_of(kind);
}

}  // namespace lensunit
