// SPDX-License-Identifier: MIT
// What a commit leaves as this process's "last seen": the committed image
// only when it is what this process last loaded, stored or committed.  A
// mirror another program stored into since then is committed all the same,
// as those changes were stored to be committed, but this process has not
// seen them: its next change must still be refused as a conflict.
#include "image/message.h"
#include "internal.h"
#include "params/name_list.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace lensunit {

namespace {

// The names the tool shows, one after another in one array of characters: no
// relocation for the loader each, as a table of pointers would need.
enum PartName : uint8_t {
    kVersion, kSize, kDpcBlock, kAccCalBlock, kMiscBlock, kSizeV2, kReservedOffset, kReserved,
    kOptics, kCalibTemp, kFocusOffset, kZoomOffset, kSerialnumber, kImageCenterX, kImageCenterY,
    kSiteId, kDpcDataFormat, kMiscDataFormat, kZoom1Offset, kZoom2Offset, kMcuLayout,
    kFrontSerialnumber, kParamRest,
};
constexpr char kPartNames[] =
    "version\0size\0dpc block\0acc-cal block\0misc block\0size_v2\0reserved_offset\0reserved\0"
    "optics\0calib_temp\0focus_offset\0zoom_offset\0serialnumber\0image_center_x\0"
    "image_center_y\0site_id\0dpc_data_format\0misc_data_format\0zoom1_offset\0zoom2_offset\0"
    "mcu_layout\0front_serialnumber\0param_rest";

static_assert(names_in(kPartNames) == kParamRest + 1, "a name for each part");

struct NamedPart {
    PartName name;
    uint16_t offset;
    uint16_t length;
};

#define LENSUNIT_HEADER_PART(name, field)                                                   \
    NamedPart {                                                                             \
        name, offsetof(lensunit_data_header, field), sizeof(lensunit_data_header::field)    \
    }
#define LENSUNIT_PARAM_PART(name, field)                                                    \
    NamedPart {                                                                             \
        name, PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, field),                   \
            sizeof(lensunit_param_block::field)                                             \
    }

// The parts of the image's first 688 bytes by the names the tool shows; a
// block's size, offset and checksum fields stand for the block.  "size" is
// the count of bytes in use, which follows the fields set.
constexpr NamedPart kParts[] = {
    LENSUNIT_HEADER_PART(kVersion, version),
    LENSUNIT_HEADER_PART(kSize, size),
    LENSUNIT_HEADER_PART(kDpcBlock, size_dpc),
    LENSUNIT_HEADER_PART(kDpcBlock, offset_dpc),
    LENSUNIT_HEADER_PART(kDpcBlock, checksum_dpc),
    LENSUNIT_HEADER_PART(kAccCalBlock, size_accel),
    LENSUNIT_HEADER_PART(kAccCalBlock, offset_accel),
    LENSUNIT_HEADER_PART(kAccCalBlock, checksum_accel),
    LENSUNIT_HEADER_PART(kMiscBlock, size_misc),
    LENSUNIT_HEADER_PART(kMiscBlock, offset_misc),
    LENSUNIT_HEADER_PART(kMiscBlock, checksum_misc),
    LENSUNIT_HEADER_PART(kSizeV2, size_v2),
    LENSUNIT_HEADER_PART(kDpcBlock, size_dpc_v2),
    LENSUNIT_HEADER_PART(kDpcBlock, offset_dpc_v2),
    LENSUNIT_HEADER_PART(kAccCalBlock, size_accel_v2),
    LENSUNIT_HEADER_PART(kAccCalBlock, offset_accel_v2),
    LENSUNIT_HEADER_PART(kMiscBlock, size_misc_v2),
    LENSUNIT_HEADER_PART(kMiscBlock, offset_misc_v2),
    LENSUNIT_HEADER_PART(kReservedOffset, reserved_offset),
    LENSUNIT_HEADER_PART(kReserved, reserved),
    LENSUNIT_PARAM_PART(kOptics, optics),
    LENSUNIT_PARAM_PART(kCalibTemp, calib_temp),
    LENSUNIT_PARAM_PART(kFocusOffset, focus_offset),
    LENSUNIT_PARAM_PART(kZoomOffset, zoom_offset),
    LENSUNIT_PARAM_PART(kSerialnumber, serialnumber),
    LENSUNIT_PARAM_PART(kImageCenterX, image_center_x),
    LENSUNIT_PARAM_PART(kImageCenterY, image_center_y),
    LENSUNIT_PARAM_PART(kSiteId, site_id),
    LENSUNIT_PARAM_PART(kDpcDataFormat, dpc_data_format),
    LENSUNIT_PARAM_PART(kMiscDataFormat, misc_data_format),
    LENSUNIT_PARAM_PART(kZoom1Offset, zoom1_offset),
    LENSUNIT_PARAM_PART(kZoom2Offset, zoom2_offset),
    LENSUNIT_PARAM_PART(kMcuLayout, mcu_led_marker),
    LENSUNIT_PARAM_PART(kFrontSerialnumber, front_serialnumber),
    LENSUNIT_PARAM_PART(kParamRest, rest),
};

#undef LENSUNIT_HEADER_PART
#undef LENSUNIT_PARAM_PART

// The parts tile the first 688 bytes: each ends where the next begins.
constexpr bool parts_tile() {
    uint32_t end = 0;
    for (const NamedPart &part : kParts) {
        if (part.offset != end) return false;
        end = part.offset + part.length;
    }
    return end == DATA_AREA_START;
}
static_assert(parts_tile(), "parts of the first 688 bytes");

// As kParts, kept in the library: each part's name and where it starts, the
// next one's start ending it.
struct __attribute__((packed)) KeptPart {
    PartName name;
    uint16_t offset;
};
constexpr std::size_t kPartCount = std::size(kParts);
struct KeptParts {
    KeptPart part[kPartCount];
};
constexpr KeptParts keep_parts() {
    KeptParts kept{};
    for (std::size_t i = 0; i < kPartCount; ++i)
        kept.part[i] = {kParts[i].name, kParts[i].offset};
    return kept;
}
constexpr KeptParts kKept = keep_parts();

bool part_differs(std::size_t i, const uint8_t *seen, const uint8_t *now) {
    uint32_t offset = kKept.part[i].offset;
    uint32_t end = i + 1 < kPartCount ? kKept.part[i + 1].offset : DATA_AREA_START;
    return std::memcmp(seen + offset, now + offset, end - offset) != 0;
}

// Every name once, in the order of the table: "serialnumber, dpc block".
void name_changed_parts(const uint8_t *seen, const uint8_t *now, char *out, std::size_t capacity) {
    std::size_t used = 0;
    out[0] = '\0';
    uint32_t named = 0;  // a bit for each name given
    static_assert(kParamRest < 32, "a bit for each name");
    for (std::size_t i = 0; i < kPartCount; ++i) {
        uint32_t name = 1u << kKept.part[i].name;
        if ((named & name) != 0 || !part_differs(i, seen, now)) continue;
        named |= name;
        int n = std::snprintf(out + used, capacity - used, "%s%s", used == 0 ? "" : ", ",
                              name_at(kPartNames, kKept.part[i].name));
        if (n < 0 || static_cast<std::size_t>(n) >= capacity - used) break;
        used += static_cast<std::size_t>(n);
    }
}

}  // namespace

void remember_committed(const uint8_t *committed) noexcept {
    if (!eeprom_state.last_seen_valid ||
        std::memcmp(committed, eeprom_state.last_seen, DATA_AREA_START) == 0) {
        remember_seen(committed);
        return;
    }
    char names[512];
    name_changed_parts(eeprom_state.last_seen, committed, names, sizeof names);
    notice("Committed changes another program stored since this one last read the image (%s); "
           "this program's next change is refused: start again with init\n",
           names);
}

}  // namespace lensunit
