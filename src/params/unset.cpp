// SPDX-License-Identifier: MIT
// Making a named field unset again, and setting the MCU layout marker
// outright: what the setters cannot do, in the in-memory block like them.
#include "image/message.h"
#include "params/fields.h"

#include <cstring>

using namespace lensunit;
using namespace lensunit::params;

namespace {

constexpr uint8_t kErased = 0xFF;

enum class Kind : uint8_t { word, format, text };

// The name in the entry, not a pointer to it: no relocation for the loader.
struct Named {
    char name[19];
    uint16_t offset;
    uint8_t width;
    Kind kind;
};

constexpr Named kFields[] = {
    {"optics", offsetof(lensunit_param_block, optics), 2, Kind::word},
    {"calib_temp", offsetof(lensunit_param_block, calib_temp), 2, Kind::word},
    {"focus_offset", offsetof(lensunit_param_block, focus_offset), 2, Kind::word},
    {"zoom_offset", offsetof(lensunit_param_block, zoom_offset), 2, Kind::word},
    {"zoom1_offset", offsetof(lensunit_param_block, zoom1_offset), 2, Kind::word},
    {"zoom2_offset", offsetof(lensunit_param_block, zoom2_offset), 2, Kind::word},
    {"image_center_x", offsetof(lensunit_param_block, image_center_x), 2, Kind::word},
    {"image_center_y", offsetof(lensunit_param_block, image_center_y), 2, Kind::word},
    {"serialnumber", offsetof(lensunit_param_block, serialnumber), 10, Kind::text},
    {"front_serialnumber", offsetof(lensunit_param_block, front_serialnumber), 12, Kind::text},
    {"site_id", offsetof(lensunit_param_block, site_id), 6, Kind::text},
    {"dpc_data_format", offsetof(lensunit_param_block, dpc_data_format), 1, Kind::format},
    {"misc_data_format", offsetof(lensunit_param_block, misc_data_format), 1, Kind::format},
};

bool same_name(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The bytes the field adds to the count while it is set.
uint32_t counted(const Named &field) {
    const uint8_t *bytes = param_bytes() + field.offset;
    switch (field.kind) {
    case Kind::word: return bytes[0] == kErased && bytes[1] == kErased ? 0 : 2;
    case Kind::format: return bytes[0] == kErased ? 0 : 1;
    case Kind::text: {
        if (bytes[0] == kErased) return 0;
        uint32_t length = 0;
        while (length < field.width && bytes[length] != '\0') ++length;
        return length;
    }
    }
    return 0;
}

// The parameter bytes in use: the count less the data blocks.
uint32_t parameter_bytes() {
    uint32_t sizes = get_header_field(kKeySizeDpc) + get_header_field(kKeySizeAccel) +
                     get_header_field(kKeySizeMisc);
    uint32_t in_use = bytes_in_use();
    return in_use > sizes ? in_use - sizes : 0;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unset_field(const char *name) {
    if (refused_read_only("unset field")) return -1;
    for (const Named &field : kFields) {
        if (name == nullptr || !same_name(field.name, name)) continue;
        uint32_t bytes = counted(field);
        uint32_t available = parameter_bytes();
        count_bytes(0u - (bytes < available ? bytes : available));
        std::memset(param_bytes() + field.offset, kErased, field.width);
        return 0;
    }
    fail(Error::bad_argument, "Failed to unset field: %s is not a field that can be unset\n",
         name != nullptr ? name : "(no name)");
    return -1;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_mcu_layout(uint16_t marker) {
    if (refused_read_only("set MCU layout")) return -1;
    if (marker != MCU_LAYOUT_BASIC && marker != MCU_LAYOUT_EXTENDED && marker != 0xFFFF) {
        fail(Error::bad_argument, "Failed to set MCU layout: 0x%04x is not a layout marker\n",
             marker);
        return -1;
    }
    eeprom_state.param.mcu_led_marker[0] = static_cast<uint8_t>(marker & 0xFF);
    eeprom_state.param.mcu_led_marker[1] = static_cast<uint8_t>(marker >> 8);
    return 0;
}
