// SPDX-License-Identifier: MIT
// The library's own version, as the build names it.
#include "internal.h"

#define LENSUNIT_TEXT(x) #x
#define LENSUNIT_VERSION_TEXT(major, minor, patch) \
    LENSUNIT_TEXT(major) "." LENSUNIT_TEXT(minor) "." LENSUNIT_TEXT(patch)

// The header a program compiles against and the library it loads agree on
// the version: the build's project version must be the header's.
static_assert(__builtin_strcmp(LENSUNIT_VERSION_TEXT(LENSUNIT_EEPROM_VERSION_MAJOR,
                                                     LENSUNIT_EEPROM_VERSION_MINOR,
                                                     LENSUNIT_EEPROM_VERSION_PATCH),
                               LENSUNIT_EEPROM_BUILD_VERSION) == 0,
              "the header's LENSUNIT_EEPROM_VERSION_* differ from the project version");

extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_version() {
    return LENSUNIT_EEPROM_BUILD_VERSION;
}
