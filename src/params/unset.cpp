// SPDX-License-Identifier: MIT
// Making a named field unset again, and setting the MCU layout marker
// outright: what the setters cannot do, in the in-memory block like them.
#include "blocks/blocks.h"
#include "image/message.h"
#include "params/fields.h"
#include "params/name_list.h"

#include <cstring>

using namespace lensunit;
using namespace lensunit::params;

namespace {

// Puts a named field back to erased bytes and takes what it had added out of the bytes-in-use
// count. The name is looked up in kFields, the entry's kind decides how many bytes the field was
// worth, and the decrease is capped by what the data blocks leave of the count. The layout setter
// writes the marker directly and leaves the count alone.
constexpr uint8_t kErased = 0xFF;

// The names one after another, each ended by its NUL, in the order of
// kPlaces: no pointer (no relocation for the loader) and no name padded out
// to the longest.
constexpr char kNames[] =
    "optics\0calib_temp\0focus_offset\0zoom_offset\0zoom1_offset\0zoom2_offset\0"
    "image_center_x\0image_center_y\0serialnumber\0front_serialnumber\0site_id\0"
    "dpc_data_format\0misc_data_format";

// Width 2 is a 16-bit field, 1 a data-format byte, any other a text.
struct Place {
    uint8_t offset;
    uint8_t width;
};

constexpr Place kPlaces[] = {
    {offsetof(lensunit_param_block, optics), 2},
    {offsetof(lensunit_param_block, calib_temp), 2},
    {offsetof(lensunit_param_block, focus_offset), 2},
    {offsetof(lensunit_param_block, zoom_offset), 2},
    {offsetof(lensunit_param_block, zoom1_offset), 2},
    {offsetof(lensunit_param_block, zoom2_offset), 2},
    {offsetof(lensunit_param_block, image_center_x), 2},
    {offsetof(lensunit_param_block, image_center_y), 2},
    {offsetof(lensunit_param_block, serialnumber), sizeof(lensunit_param_block::serialnumber)},
    {offsetof(lensunit_param_block, front_serialnumber),
     sizeof(lensunit_param_block::front_serialnumber)},
    {offsetof(lensunit_param_block, site_id), sizeof(lensunit_param_block::site_id)},
    {offsetof(lensunit_param_block, dpc_data_format), 1},
    {offsetof(lensunit_param_block, misc_data_format), 1},
};

static_assert(names_in(kNames) == sizeof kPlaces / sizeof kPlaces[0],
              "kNames names each entry of kPlaces");

// The bytes the field adds to the count while it is set.
uint32_t counted(const Place &field) {
    const uint8_t *bytes = param_bytes() + field.offset;
    // A 16-bit field or a format byte is unset while all its bytes are erased.
    if (field.width <= 2)
        return bytes[0] == kErased && bytes[field.width - 1] == kErased ? 0 : field.width;
    if (bytes[0] == kErased) return 0;
    uint32_t length = 0;
    while (length < field.width && bytes[length] != '\0') ++length;
    return length;
}

// The parameter bytes in use: the count less the data blocks.
uint32_t parameter_bytes() {
    uint32_t sizes = data_block_sizes();
    uint32_t in_use = bytes_in_use();
    return in_use > sizes ? in_use - sizes : 0;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unset_field(const char *name) {
    if (refused_read_only("unset field")) return -1;
    const char *entry = kNames;
    for (const Place &field : kPlaces) {
        bool named = name != nullptr && std::strcmp(entry, name) == 0;
        entry = name_after(entry);
        if (!named) continue;
        uint32_t bytes = counted(field);
        uint32_t available = parameter_bytes();
        count_bytes(0u - (bytes < available ? bytes : available));
        std::memset(param_bytes() + field.offset, kErased, field.width);
        return 0;
    }
    fail_to(Error::bad_argument, "unset field: %s is not a field that can be unset",
            name != nullptr ? name : "(no name)");
    return -1;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_mcu_layout(uint16_t marker) {
    if (refused_read_only("set MCU layout")) return -1;
    if (marker != MCU_LAYOUT_BASIC && marker != MCU_LAYOUT_EXTENDED && marker != 0xFFFF) {
        fail_to(Error::bad_argument, "set MCU layout: 0x%04x is not a layout marker",
                marker);
        return -1;
    }
    eeprom_state.param.mcu_led_marker[0] = static_cast<uint8_t>(marker & 0xFF);
    eeprom_state.param.mcu_led_marker[1] = static_cast<uint8_t>(marker >> 8);
    return 0;
}
