/* SPDX-License-Identifier: MIT */
/* A C99 caller's view of the public header.  Built with -std=c99 -pedantic
 * (warnings are errors in test builds), so the header is proven to compile as
 * C, and the offsets the C compiler chose are handed to the layout test. */
#include "lensunit_eeprom.h"

#include "c_layout.h"

/* The field name becomes a string, so the C++ test can match entries by name and report which one
   moved. C has no sizeof(type::field), hence the cast null pointer: sizeof does not evaluate its
   operand, so nothing is dereferenced. */
#define FIELD(type, field) \
    { #field, offsetof(type, field), sizeof(((type *)0)->field) }

/* The layout test compares this table with its own entry by entry, so the order counts as much as
   the values. A new field goes at the same position here, in kHeader and in cxx_header(). */
static const struct lensunit_field_layout header_fields[] = {
    FIELD(lensunit_data_header, version),
    FIELD(lensunit_data_header, size),
    FIELD(lensunit_data_header, size_dpc),
    FIELD(lensunit_data_header, offset_dpc),
    FIELD(lensunit_data_header, checksum_dpc),
    FIELD(lensunit_data_header, size_accel),
    FIELD(lensunit_data_header, offset_accel),
    FIELD(lensunit_data_header, checksum_accel),
    FIELD(lensunit_data_header, size_misc),
    FIELD(lensunit_data_header, offset_misc),
    FIELD(lensunit_data_header, checksum_misc),
    FIELD(lensunit_data_header, size_v2),
    FIELD(lensunit_data_header, size_dpc_v2),
    FIELD(lensunit_data_header, offset_dpc_v2),
    FIELD(lensunit_data_header, size_accel_v2),
    FIELD(lensunit_data_header, offset_accel_v2),
    FIELD(lensunit_data_header, size_misc_v2),
    FIELD(lensunit_data_header, offset_misc_v2),
    FIELD(lensunit_data_header, reserved_offset),
    FIELD(lensunit_data_header, reserved),
};

/* The same rule of order holds here for kParam and cxx_param(). An entry left out also fails the
   comparison, since the lengths then differ. */
static const struct lensunit_field_layout param_fields[] = {
    FIELD(lensunit_param_block, optics),
    FIELD(lensunit_param_block, calib_temp),
    FIELD(lensunit_param_block, focus_offset),
    FIELD(lensunit_param_block, zoom_offset),
    FIELD(lensunit_param_block, serialnumber),
    FIELD(lensunit_param_block, image_center_x),
    FIELD(lensunit_param_block, image_center_y),
    FIELD(lensunit_param_block, site_id),
    FIELD(lensunit_param_block, dpc_data_format),
    FIELD(lensunit_param_block, misc_data_format),
    FIELD(lensunit_param_block, zoom1_offset),
    FIELD(lensunit_param_block, zoom2_offset),
    FIELD(lensunit_param_block, mcu_led_marker),
    FIELD(lensunit_param_block, front_serialnumber),
    FIELD(lensunit_param_block, rest),
};

/* The struct is returned by value but points into a static table, so the caller may keep the
   pointer for the whole run and must not free it. */
struct lensunit_record_layout lensunit_c_header_layout(void) {
    struct lensunit_record_layout layout;
    layout.size = sizeof(lensunit_data_header);
    layout.fields = header_fields;
    /* Taken from the array itself, so an added FIELD line is counted without further change: 20
       entries now. */
    layout.count = sizeof header_fields / sizeof header_fields[0];
    return layout;
}

struct lensunit_record_layout lensunit_c_param_layout(void) {
    struct lensunit_record_layout layout;
    layout.size = sizeof(lensunit_param_block);
    layout.fields = param_fields;
    /* Yields 15 for the present table. */
    layout.count = sizeof param_fields / sizeof param_fields[0];
    return layout;
}
