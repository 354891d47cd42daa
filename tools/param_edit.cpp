/*
 * Clears a parameter field or sets the layout marker by writing bytes straight into the mirror
 * image. Both edits first store what is pending, because the reload at the end replaces the
 * library's block with what the image holds. Clearing a field also lowers the header's count by
 * the bytes the field took up.
 */
#include "param_edit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lensunit_eeprom.h"
#include "output.h"
#include "param_snapshot.h"

namespace lensunit::tool {

namespace {

constexpr uint32_t kKeySize = 2;
constexpr uint8_t kErased = 0xFF;

// The bytes the field adds to the header's count while it is set.
uint32_t counted_bytes(const Field &field, const lensunit_param_block &block) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&block) + field.offset;
    switch (field.kind) {
        case FieldKind::Value16:
        // Only two erased bytes mean unset: FF 12 still counts as 2.
        case FieldKind::Optics: return bytes[0] == kErased && bytes[1] == kErased ? 0 : 2;
        case FieldKind::FormatByte: return bytes[0] == kErased ? 0 : 1;
        case FieldKind::Text:
            if (bytes[0] == kErased) return 0;
            // The width bounds a text that fills its field without a null; "ABC" in a wider field
            // counts 3.
            return static_cast<uint32_t>(
                strnlen(reinterpret_cast<const char *>(bytes), field.width));
        case FieldKind::Marker: return 0;
    }
    return 0;
}

// Stores what the setters changed, so that the reload below keeps it.
bool store_pending() {
    if (lensunit_eeprom_store() >= 0) return true;
    failure("cannot store the changes before rewriting the parameter block");
    return false;
}

bool write_field_bytes(const Field &field, const uint8_t *bytes, const std::string &mirror) {
    int32_t offset = static_cast<int32_t>(PARAM_BLOCK_OFFSET + field.offset);
    int32_t length = static_cast<int32_t>(field.width);
    if (write_eeprom(bytes, offset, length, mirror.c_str()) == length) return true;
    failure("cannot write %s into %s", field.name, mirror.c_str());
    return false;
}

// The library's in-memory block, reloaded from the image.
bool reload_block() {
    if (take_param_snapshot()) return true;
    failure("cannot reload the parameter block");
    return false;
}

}  // namespace

bool unset_field(const Field &field, const std::string &mirror) {
    if (!store_pending()) return false;
    auto snapshot = take_param_snapshot();
    if (!snapshot) {
        failure("cannot read the parameter block");
        return false;
    }
    // Taken before the erase, which would make it 0, and held to the used count so that the
    // subtraction cannot go below zero.
    uint32_t counted = std::min(counted_bytes(field, snapshot->block), snapshot->used);
    std::vector<uint8_t> erased(field.width, kErased);
    if (!write_field_bytes(field, erased.data(), mirror)) return false;
    // Unsigned wrap makes the addition a subtraction: for 5 bytes the addend is 0xFFFFFFFB, which
    // takes 5 off modulo 2^32.
    add_header_field(kKeySize, 0u - counted);
    return reload_block();
}

bool set_marker(uint16_t marker, const std::string &mirror) {
    if (!store_pending()) return false;
    // Low byte first: 0x1234 is written as 34 12. The header's count needs no change, since
    // counted_bytes gives a marker 0.
    const uint8_t bytes[2] = {static_cast<uint8_t>(marker & 0xFF),
                              static_cast<uint8_t>(marker >> 8)};
    return write_field_bytes(marker_field(), bytes, mirror) && reload_block();
}

}  // namespace lensunit::tool
