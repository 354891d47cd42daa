// SPDX-License-Identifier: MIT
// Bringing the MCU in step with the in-memory parameter block: compare, and
// write only when something differs.
#include "mcu_test.h"

namespace lensunit::testing {
namespace {

class McuSyncTest : public McuTest {
protected:
    // An MCU in the basic layout holding calib 20, focus -2, zoom 7, and a
    // block with the same values.
    void make_matching_basic_pair() {
        set_mcu_marker(0xBB, 0xBB);
        set_mcu_word(3, 20);
        set_mcu_word(5, static_cast<uint16_t>(-2));
        set_mcu_word(7, 7);
        ASSERT_EQ(lensunit_eeprom_set_calib_temp(20), 0);
        ASSERT_EQ(lensunit_eeprom_set_focus_offset(-2), 0);
        ASSERT_EQ(lensunit_eeprom_set_zoom_offset(7), 0);
    }
};

TEST_F(McuSyncTest, MatchingMcuIsNotWritten) {
    make_matching_basic_pair();  // zoom1 and zoom2 unset on both sides

    EXPECT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);

    EXPECT_TRUE(bus_log_of(LENSUNIT_COMM_SIM_WRITE).empty());
    EXPECT_EQ(bus_log_of(LENSUNIT_COMM_SIM_INIT).size(), 1u);
    EXPECT_EQ(bus_log_of(LENSUNIT_COMM_SIM_CLOSE).size(), 1u);
}

TEST_F(McuSyncTest, SetZoom1OnABasicMcuForcesAWriteThatSwitchesItToExtended) {
    make_matching_basic_pair();
    ASSERT_EQ(lensunit_eeprom_set_zoom1_offset(3), 0);

    EXPECT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);
    EXPECT_EQ(bus_log_of(LENSUNIT_COMM_SIM_WRITE).size(), 17u);
    EXPECT_EQ(mcu_word(0), MCU_LAYOUT_EXTENDED);
    EXPECT_EQ(mcu_word(34), 3);

    // Now the MCU reads back in the extended layout and matches.
    lensunit_comm_sim_clear_log();
    EXPECT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);
    EXPECT_TRUE(bus_log_of(LENSUNIT_COMM_SIM_WRITE).empty());
}

// Each of the five compared fields alone forces a write.
struct FieldCase {
    const char *name;
    int32_t (*set)(int16_t);
};

class McuSyncFieldTest : public McuSyncTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(McuSyncFieldTest, OneDifferingFieldWritesTheBlock) {
    make_matching_basic_pair();
    ASSERT_EQ(GetParam().set(99), 0);

    EXPECT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);

    EXPECT_EQ(bus_log_of(LENSUNIT_COMM_SIM_WRITE).size(), 17u);
    int16_t calib = 0, focus = 0, zoom = 0, zoom1 = 0, zoom2 = 0;
    ASSERT_EQ(lensunit_eeprom_read_mcu_eeprom(&calib, &focus, &zoom, &zoom1, &zoom2, kDev), 0);
    const auto &param = eeprom_state.param;
    EXPECT_EQ(calib, param.calib_temp);
    EXPECT_EQ(focus, param.focus_offset);
    EXPECT_EQ(zoom, param.zoom_offset);
    EXPECT_EQ(zoom1, param.zoom1_offset);
    EXPECT_EQ(zoom2, param.zoom2_offset);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, McuSyncFieldTest,
    ::testing::Values(FieldCase{"calib_temp", lensunit_eeprom_set_calib_temp},
                      FieldCase{"focus", lensunit_eeprom_set_focus_offset},
                      FieldCase{"zoom", lensunit_eeprom_set_zoom_offset},
                      FieldCase{"zoom1", lensunit_eeprom_set_zoom1_offset},
                      FieldCase{"zoom2", lensunit_eeprom_set_zoom2_offset}),
    [](const ::testing::TestParamInfo<FieldCase> &info) { return info.param.name; });

}  // namespace
}  // namespace lensunit::testing
