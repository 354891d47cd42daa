// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <string>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using OpticsTest = LibraryTest;

// The expected optics table in index order, against which the lookups are checked in both
// directions. The second test goes through the parameter block, where the setter stores an index
// and the getter turns it back into a name. The order matters, because a stored index means
// whatever name stands at that place.
const char *const kNames[] = {"qn214vx", "qn207v", "qn226vx", "qn223v", "qn229k",
                              "qm7_5y3_8tw2c", "qn231vx", "qn236v", "qn240v", "qp018v",
                              "w8317", "h46", "w8263", "zk03915ph_mux"};

TEST_F(OpticsTest, TheTableMapsNamesToIndicesBothWays) {
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(get_optics_name(i), kNames[i]);
        EXPECT_EQ(get_optics_number(kNames[i]), i);
    }
    EXPECT_EQ(get_optics_name(14), nullptr);
    EXPECT_EQ(get_optics_name(-1), nullptr);
    // 65536 + 3 is 0x10003, whose low 16 bits are 3.
    EXPECT_STREQ(get_optics_name(65536 + 3), "qn223v");  // only the low 16 bits count
    // Names must match exactly: case, a missing last letter, a trailing space or an extra letter
    // each make them unknown.
    for (const char *other : {"H46", "h4", "h46 ", "", "qn214vxx"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(get_optics_number(other), -1);
    }
    EXPECT_EQ(get_optics_number(nullptr), -1);
}

TEST_F(OpticsTest, SettingStoresTheIndexCountsOnceAndRefusesUnknownNames) {
    init_formatted(2048);
    EXPECT_EQ(lensunit_eeprom_get_optics(), nullptr);
    EXPECT_EQ(lensunit_eeprom_set_optics("h46"), 0);
    EXPECT_EQ(eeprom_state.param.optics, 11);
    EXPECT_STREQ(lensunit_eeprom_get_optics(), "h46");
    // The index takes two bytes, counted on the first set only; replacing it or being refused
    // leaves the count at 2.
    EXPECT_EQ(get_header_field(kKeySize), 2u);

    EXPECT_EQ(lensunit_eeprom_set_optics("qn207v"), 0);
    EXPECT_EQ(get_header_field(kKeySize), 2u);
    EXPECT_EQ(lensunit_eeprom_set_optics("nonesuch"), -1);
    EXPECT_EQ(lensunit_eeprom_set_optics(nullptr), -1);
    EXPECT_STREQ(lensunit_eeprom_get_optics(), "qn207v");
    EXPECT_EQ(get_header_field(kKeySize), 2u);
    EXPECT_EQ(eeprom_state.param.mcu_led_marker[0], 0xFF);

    // Written directly, since the setter only stores indices of known names. The getter must check
    // the range and return null.
    eeprom_state.param.optics = 200;  // an index the table does not have
    EXPECT_EQ(lensunit_eeprom_get_optics(), nullptr);
}

}  // namespace
