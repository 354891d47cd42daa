// SPDX-License-Identifier: MIT
// The two data-format bytes, each limited to the formats its block knows.
#include "image/message.h"
#include "params/fields.h"

#include <cstdio>

using namespace lensunit;
using namespace lensunit::params;

namespace {

// Reads and writes one-byte format fields of the in-memory block through a shared get and set,
// steered by a FormatField that holds the byte's offset, its highest accepted value and its
// refusal text. The setter checks for read-only first and the range second, so a refused call
// changes neither the block nor the byte count.
constexpr uint8_t kUnsetByte = 0xFF;

struct FormatField {
    std::size_t offset;
    uint8_t highest;
    const char *refusal;  // printed without a line end
};

constexpr FormatField kDpcFormat{offsetof(lensunit_param_block, dpc_data_format), 3,
                                 "Invalid dpc data format"};
constexpr FormatField kMiscFormat{offsetof(lensunit_param_block, misc_data_format), 4,
                                  "Invalid misc data format"};

uint8_t get(FormatField field) { return param_bytes()[field.offset]; }

int32_t set(FormatField field, int value) {
    if (refused_read_only("set parameter")) return -1;
    auto format = static_cast<uint8_t>(value);
    if (format < 1 || format > field.highest) {
        fail_on_stdout(Error::bad_argument, field.refusal);
        return -1;
    }
    // This must run before the store, while the old byte still tells whether the field was unset:
    // going from 0xFF to 2 adds one byte, from 2 to 3 none.
    if (get(field) == kUnsetByte) count_bytes(1);
    param_bytes()[field.offset] = format;
    return 0;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API uint8_t lensunit_eeprom_get_dpc_data_format() {
    return get(kDpcFormat);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_dpc_data_format(int value) {
    return set(kDpcFormat, value);
}
extern "C" LENSUNIT_EEPROM_API uint8_t lensunit_eeprom_get_misc_data_format() {
    return get(kMiscFormat);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_misc_data_format(int value) {
    return set(kMiscFormat, value);
}
