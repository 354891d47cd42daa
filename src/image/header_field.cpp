// SPDX-License-Identifier: MIT
// Layout-aware access to the header's size and offset fields.  Callers name a
// field by its 16-bit offset; on a V2 device the key maps to the 32-bit field
// that holds the same quantity.
#include "internal.h"

#include <cstring>

using namespace lensunit;

namespace {

// Compacts the key past the two checksum fields, then spreads it over the
// 32-bit fields that start at the layout base.
uint32_t v2_offset(uint32_t key) {
    uint32_t compact = key < kKeySizeAccel ? key : key < kKeySizeMisc ? key - 34 : key - 68;
    return (eeprom_state.header_layout + 2 * compact - 4) & ~3u;
}

// Byte offset and width of the live field, or width 0 when the key is refused.
struct Field {
    uint32_t offset;
    uint32_t width;
};

Field live_field(uint32_t key) {
    if (key >= HEADER_SIZE || key < kKeySize) return {0, 0};
    Field field = eeprom_state.header_layout == 0 ? Field{key, 2} : Field{v2_offset(key), 4};
    if (field.offset + field.width > HEADER_SIZE) return {0, 0};
    return field;
}

uint8_t *header_bytes() { return reinterpret_cast<uint8_t *>(&eeprom_state.header); }

}  // namespace

namespace lensunit {

uint32_t header_field_of(const uint8_t *header, uint32_t key) noexcept {
    Field field = live_field(key);
    uint32_t value = 0;
    if (field.width == 2) {
        uint16_t narrow;
        std::memcpy(&narrow, header + field.offset, 2);
        value = narrow;
    } else if (field.width == 4) {
        std::memcpy(&value, header + field.offset, 4);
    }
    return value;
}

}  // namespace lensunit

extern "C" LENSUNIT_EEPROM_API uint32_t get_header_field(uint32_t key) {
    return header_field_of(header_bytes(), key);
}

extern "C" LENSUNIT_EEPROM_API void add_header_field(uint32_t key, uint32_t delta) {
    Field field = live_field(key);
    uint8_t *at = header_bytes() + field.offset;
    if (field.width == 2) {
        uint16_t value;
        std::memcpy(&value, at, 2);
        value = static_cast<uint16_t>(value + delta);
        std::memcpy(at, &value, 2);
    } else if (field.width == 4) {
        uint32_t value;
        std::memcpy(&value, at, 4);
        value += delta;
        std::memcpy(at, &value, 4);
    }
}
