// SPDX-License-Identifier: MIT
// The two records' sizes and field offsets, checked at run time on every
// target, as the C++ and the C compiler each lay them out.  The header's
// compile-time checks stop a build; this table names every field that moved.
#include "c_layout.h"

#include <gtest/gtest.h>
#include <lensunit_eeprom.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// The defaulted comparison covers name, offset and width together, which is what EXPECT_EQ needs
// to compare whole vectors of fields.
struct Field {
    std::string name;
    size_t offset;
    size_t width;
    bool operator==(const Field &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails, printing
// for example "size_dpc at 4, 2 bytes" in place of raw object bytes.
void PrintTo(const Field &f, std::ostream *os) {
    *os << f.name << " at " << f.offset << ", " << f.width << " bytes";
}

#define FIELD(type, field) Field{#field, offsetof(type, field), sizeof(type::field)}

// Written out as literals rather than computed, so that neither compiler's layout can influence
// what is expected. Each offset is the previous offset plus width: checksum_dpc at 8 is 34 wide,
// so size_accel is at 42.
const std::vector<Field> kHeader = {
    {"version", 0, 2},          {"size", 2, 2},             {"size_dpc", 4, 2},
    {"offset_dpc", 6, 2},       {"checksum_dpc", 8, 34},    {"size_accel", 42, 2},
    {"offset_accel", 44, 2},    {"checksum_accel", 46, 34}, {"size_misc", 80, 2},
    {"offset_misc", 82, 2},     {"checksum_misc", 84, 36},  {"size_v2", 120, 4},
    {"size_dpc_v2", 124, 4},    {"offset_dpc_v2", 128, 4},  {"size_accel_v2", 132, 4},
    {"offset_accel_v2", 136, 4}, {"size_misc_v2", 140, 4},  {"offset_misc_v2", 144, 4},
    {"reserved_offset", 148, 4}, {"reserved", 152, 12},
};

// Offsets count from the start of the parameter block, not of the image. The last field ends at 48
// + 476 = 524, the size of the block.
const std::vector<Field> kParam = {
    {"optics", 0, 2},           {"calib_temp", 2, 2},        {"focus_offset", 4, 2},
    {"zoom_offset", 6, 2},      {"serialnumber", 8, 10},     {"image_center_x", 18, 2},
    {"image_center_y", 20, 2},  {"site_id", 22, 6},          {"dpc_data_format", 28, 1},
    {"misc_data_format", 29, 1}, {"zoom1_offset", 30, 2}, {"zoom2_offset", 32, 2},
    {"mcu_led_marker", 34, 2},  {"front_serialnumber", 36, 12}, {"rest", 48, 476},
};

// The vector comparison is positional, so these entries keep the order of kHeader.
std::vector<Field> cxx_header() {
    using H = lensunit_data_header;
    return {FIELD(H, version),         FIELD(H, size),          FIELD(H, size_dpc),
            FIELD(H, offset_dpc),      FIELD(H, checksum_dpc),  FIELD(H, size_accel),
            FIELD(H, offset_accel),    FIELD(H, checksum_accel), FIELD(H, size_misc),
            FIELD(H, offset_misc),     FIELD(H, checksum_misc), FIELD(H, size_v2),
            FIELD(H, size_dpc_v2),     FIELD(H, offset_dpc_v2), FIELD(H, size_accel_v2),
            FIELD(H, offset_accel_v2), FIELD(H, size_misc_v2),  FIELD(H, offset_misc_v2),
            FIELD(H, reserved_offset), FIELD(H, reserved)};
}

std::vector<Field> cxx_param() {
    using P = lensunit_param_block;
    return {FIELD(P, optics),          FIELD(P, calib_temp),     FIELD(P, focus_offset),
            FIELD(P, zoom_offset),     FIELD(P, serialnumber),   FIELD(P, image_center_x),
            FIELD(P, image_center_y),  FIELD(P, site_id),        FIELD(P, dpc_data_format),
            FIELD(P, misc_data_format), FIELD(P, zoom1_offset),  FIELD(P, zoom2_offset),
            FIELD(P, mcu_led_marker),  FIELD(P, front_serialnumber), FIELD(P, rest)};
}

// Copies the C table into the same type the C++ side uses. Names become std::string here, so they
// are compared as text and not as pointers.
std::vector<Field> fields_of(const lensunit_record_layout &layout) {
    std::vector<Field> fields;
    for (size_t i = 0; i < layout.count; ++i) {
        fields.push_back({layout.fields[i].name, layout.fields[i].offset, layout.fields[i].width});
    }
    return fields;
}

// Fields tile the record: each starts where the one before it ends.
void expect_contiguous(const std::vector<Field> &fields, size_t record_size) {
    // Holds the end of the previous field; starting at 0 also requires the first field to sit at
    // the very start of the record.
    size_t next = 0;
    for (const Field &f : fields) {
        EXPECT_EQ(next, f.offset) << "gap or overlap before " << f.name;
        // Continues from the field's own offset rather than from a running sum of widths, so one
        // gap that shifts all later fields is reported once and not again for each of them.
        next = f.offset + f.width;
    }
    // Catches bytes left over behind the last field: for the header, 152 + 12 must give 164.
    EXPECT_EQ(record_size, next);
}

TEST(RecordLayoutTest, TheExpectedTablesTileBothRecordsWithoutGaps) {
    expect_contiguous(kHeader, HEADER_SIZE);
    expect_contiguous(kParam, PARAM_BLOCK_SIZE);
    // 164 + 524 = 688, where the data blocks begin.
    EXPECT_EQ(static_cast<size_t>(DATA_AREA_START), HEADER_SIZE + PARAM_BLOCK_SIZE);
    // Index 11 is size_v2, at offset 120; a field inserted before it in the table would move this
    // index.
    EXPECT_EQ(kHeader[11].offset, static_cast<size_t>(HEADER_V2_BASE));
    // The user area leaves out the header and the uninterpreted rest.
    EXPECT_EQ(static_cast<size_t>(USER_AREA_BASE), HEADER_SIZE + kParam.back().width);
}

TEST(RecordLayoutTest, CxxLaysOutBothRecordsAsTheImageDoes) {
    EXPECT_EQ(static_cast<size_t>(HEADER_SIZE), sizeof(lensunit_data_header));
    EXPECT_EQ(static_cast<size_t>(PARAM_BLOCK_SIZE), sizeof(lensunit_param_block));
    EXPECT_EQ(kHeader, cxx_header());
    EXPECT_EQ(kParam, cxx_param());
    // Packed: no member may impose an alignment that would pad an array.
    EXPECT_EQ(1u, alignof(lensunit_data_header));
    EXPECT_EQ(1u, alignof(lensunit_param_block));
}

// Sizes are checked apart from the tables, since padding behind the last field would change sizeof
// while leaving every offset and width as expected.
TEST(RecordLayoutTest, CLaysOutBothRecordsAsTheImageDoes) {
    lensunit_record_layout header = lensunit_c_header_layout();
    lensunit_record_layout param = lensunit_c_param_layout();
    EXPECT_EQ(static_cast<size_t>(HEADER_SIZE), header.size);
    EXPECT_EQ(static_cast<size_t>(PARAM_BLOCK_SIZE), param.size);
    EXPECT_EQ(kHeader, fields_of(header));
    EXPECT_EQ(kParam, fields_of(param));
}

}  // namespace
