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
enum MarkerMode : int { kNoMarker = -1, kMarkBasic = 0, kMarkExtended = 1 };

struct WordField {
    Word word;
    std::size_t offset;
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
    if (read_word(word) == kUnsetWord) count_bytes(sizeof value);
    std::memcpy(param_bytes() + field.offset, &value, sizeof value);
    if (field.marker != kNoMarker)
        set_mcu_led_offset(&eeprom_state.param, static_cast<unsigned>(field.marker));
}

}  // namespace lensunit::params

extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_calib_temp() {
    return get(Word::calib_temp);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_calib_temp(int16_t value) {
    return set(Word::calib_temp, value);
}
extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_focus_offset() {
    return get(Word::focus_offset);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_focus_offset(int16_t value) {
    return set(Word::focus_offset, value);
}
extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_zoom_offset() {
    return get(Word::zoom_offset);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_zoom_offset(int16_t value) {
    return set(Word::zoom_offset, value);
}
extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_zoom1_offset() {
    return get(Word::zoom1_offset);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_zoom1_offset(int16_t value) {
    return set(Word::zoom1_offset, value);
}
extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_zoom2_offset() {
    return get(Word::zoom2_offset);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_zoom2_offset(int16_t value) {
    return set(Word::zoom2_offset, value);
}
extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_image_center_x() {
    return get(Word::image_center_x);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_image_center_x(int16_t value) {
    return set(Word::image_center_x, value);
}
extern "C" LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_image_center_y() {
    return get(Word::image_center_y);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_image_center_y(int16_t value) {
    return set(Word::image_center_y, value);
}
