// SPDX-License-Identifier: MIT
// The 16-bit parameter fields, described once in a table: where each lives in
// the block and how setting it marks the MCU register layout.
#include "params/fields.h"

#include <cstring>
#include <iterator>

using namespace lensunit;
using namespace lensunit::params;

namespace {

constexpr uint16_t kUnsetWord = 0xFFFF;

// The set_mcu_led_offset mode a setter applies, if any.
enum MarkerMode : int8_t { kNoMarker = -1, kMarkBasic = 0, kMarkExtended = 1 };

// Bytes, not words: every field lies in the block's first 256 bytes.
struct WordField {
    Word word;
    uint8_t offset;
    MarkerMode marker;
};

constexpr WordField kWordFields[] = {
    {Word::optics, offsetof(lensunit_param_block, optics), kNoMarker},
    {Word::calib_temp, offsetof(lensunit_param_block, calib_temp), kNoMarker},
    {Word::focus_offset, offsetof(lensunit_param_block, focus_offset), kMarkBasic},
    {Word::zoom_offset, offsetof(lensunit_param_block, zoom_offset), kMarkBasic},
    {Word::zoom1_offset, offsetof(lensunit_param_block, zoom1_offset), kMarkExtended},
    {Word::zoom2_offset, offsetof(lensunit_param_block, zoom2_offset), kMarkExtended},
    {Word::image_center_x, offsetof(lensunit_param_block, image_center_x), kNoMarker},
    {Word::image_center_y, offsetof(lensunit_param_block, image_center_y), kNoMarker},
};

constexpr bool indexed_by_word() {
    for (std::size_t i = 0; i < std::size(kWordFields); ++i)
        if (static_cast<std::size_t>(kWordFields[i].word) != i) return false;
    return true;
}
static_assert(indexed_by_word(), "kWordFields is indexed by Word");

const WordField &field_of(Word word) { return kWordFields[static_cast<std::size_t>(word)]; }

int16_t get(Word word) { return static_cast<int16_t>(read_word(word)); }

int32_t set(Word word, int16_t value) {
    if (refused_read_only("set parameter")) return -1;
    write_word(word, static_cast<uint16_t>(value));
    return 0;
}

}  // namespace

namespace lensunit::params {

uint16_t read_word(Word word) noexcept {
    uint16_t value;
    std::memcpy(&value, param_bytes() + field_of(word).offset, sizeof value);
    return value;
}

void write_word(Word word, uint16_t value) noexcept {
    const WordField &field = field_of(word);
    bool was_unset = read_word(word) == kUnsetWord;
    // -1 is stored as the erased bytes, so it unsets the field: its bytes
    // leave the count, or the next value would count them a second time.
    // A count already below them (an imported block) is not wrapped round.
    if (value == kUnsetWord && !was_unset) {
        uint32_t counted = bytes_in_use() < sizeof value ? bytes_in_use() : sizeof value;
        count_bytes(0u - counted);
    } else if (value != kUnsetWord && was_unset) {
        count_bytes(sizeof value);
    }
    std::memcpy(param_bytes() + field.offset, &value, sizeof value);
    if (field.marker != kNoMarker)
        set_mcu_led_offset(&eeprom_state.param, static_cast<unsigned>(field.marker));
}

}  // namespace lensunit::params

// The exported getter and setter of one 16-bit field.
#define LENSUNIT_WORD_ACCESSORS(name)                                                    \
    extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_##name() {               \
        return get(Word::name);                                                          \
    }                                                                                    \
    extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_##name(int16_t value) {  \
        return set(Word::name, value);                                                   \
    }

LENSUNIT_WORD_ACCESSORS(calib_temp)
LENSUNIT_WORD_ACCESSORS(focus_offset)
LENSUNIT_WORD_ACCESSORS(zoom_offset)
LENSUNIT_WORD_ACCESSORS(zoom1_offset)
LENSUNIT_WORD_ACCESSORS(zoom2_offset)
LENSUNIT_WORD_ACCESSORS(image_center_x)
LENSUNIT_WORD_ACCESSORS(image_center_y)
