// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <string>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using FormatByteTest = LibraryTest;

// Runs the same checks over two one-byte format fields through a table of their setters, getters,
// upper limits and refusal messages. A block is formatted anew for each field, so the value starts
// at 255, meaning unset, and the count of bytes in use starts at 0.
struct FormatCase {
    const char *name;
    int32_t (*set)(int);
    uint8_t (*get)();
    uint8_t highest;
    const char *refusal;
};

const FormatCase kFormatCases[] = {
    {"dpc", lensunit_eeprom_set_dpc_data_format, lensunit_eeprom_get_dpc_data_format, 3,
     "Invalid dpc data format"},
    {"misc", lensunit_eeprom_set_misc_data_format, lensunit_eeprom_get_misc_data_format, 4,
     "Invalid misc data format"},
};

TEST_F(FormatByteTest, AcceptsItsRangeByTheLowByteAndCountsOnce) {
    init_formatted(2048);
    for (const FormatCase &c : kFormatCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);  // a fresh block per case
        EXPECT_EQ(c.get(), 255);
        for (int value = 1; value <= c.highest; ++value) {
            SCOPED_TRACE(value);
            std::string out = stdout_of([&] { EXPECT_EQ(c.set(value), 0); });
            EXPECT_EQ(out, "");
            EXPECT_EQ(c.get(), value);
            // The byte is counted when it goes from unset to set; later values replace it and the
            // count stays at 1.
            EXPECT_EQ(get_header_field(kKeySize), 1u);
        }
        // Only the low byte is judged and stored: 0x103 becomes 3, which lies within both ranges.
        EXPECT_EQ(c.set(0x103), 0);
        EXPECT_EQ(c.get(), 3);
    }
}

TEST_F(FormatByteTest, OutOfRangeValuesPrintTheirMessageWithoutALineEnd) {
    init_formatted(2048);
    for (const FormatCase &c : kFormatCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);  // a fresh block per case
        // 0x100 and -1 are refused by their low bytes too, 0 and 255.
        for (int value : {0, c.highest + 1, 255, 0x100, -1}) {
            SCOPED_TRACE(value);
            std::string out = stdout_of([&] { EXPECT_EQ(c.set(value), -1); });
            EXPECT_EQ(out, c.refusal);
            // A refusal leaves the field unset and uncounted, even after several attempts on the
            // same block.
            EXPECT_EQ(c.get(), 255);
            EXPECT_EQ(get_header_field(kKeySize), 0u);
        }
    }
}

}  // namespace
