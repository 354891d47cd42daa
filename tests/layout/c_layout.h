/* SPDX-License-Identifier: MIT */
/* The record layout as the C compiler lays it out, reported by the C99
 * translation unit beside this file. */
#ifndef LENSUNIT_TESTS_C_LAYOUT_H
#define LENSUNIT_TESTS_C_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lensunit_field_layout {
    const char *name;
    size_t offset;
    size_t width;
};

struct lensunit_record_layout {
    size_t size;
    const struct lensunit_field_layout *fields;
    size_t count;
};

struct lensunit_record_layout lensunit_c_header_layout(void);
struct lensunit_record_layout lensunit_c_param_layout(void);

#ifdef __cplusplus
}
#endif

#endif
