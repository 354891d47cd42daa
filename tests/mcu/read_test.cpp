// SPDX-License-Identifier: MIT
// Reading the MCU's calibration registers and marker.
#include "mcu_test.h"

#include <cstdio>
#include <string>

namespace lensunit::testing {
namespace {

// Checks which registers a calibration read touches and what it returns for each marker. The
// parameterized fixture loads both register layouts with different values, so the results and the
// logged register order together show which layout the marker selected. The remaining tests cover
// the open and close around a read, the marker read by itself, and the internal read that fills a
// parameter block directly.
struct LayoutCase {
    uint8_t marker_low;
    uint8_t marker_high;
    bool extended;
};

class McuLayoutTest : public McuTest, public ::testing::WithParamInterface<LayoutCase> {
protected:
    void SetUp() override {
        McuTest::SetUp();
        set_mcu_marker(GetParam().marker_low, GetParam().marker_high);
        // -300 is 0xFED4 as a 16-bit word, so register 3 holds 0xD4 and register 4 holds 0xFE;
        // reading it back as -300 proves the sign survives.
        set_mcu_word(3, static_cast<uint16_t>(-300));
        set_mcu_word(5, 0x0105);  // basic focus
        set_mcu_word(7, 0x0107);  // basic zoom
        // The extended registers get values unlike the basic ones, so a read from the wrong layout
        // cannot pass.
        set_mcu_word(30, 0x0230);
        set_mcu_word(32, 0x0232);
        set_mcu_word(34, static_cast<uint16_t>(-2));
        set_mcu_word(36, 0x0236);
    }
};

TEST_P(McuLayoutTest, ReadsTheOffsetsFromTheRegistersTheMarkerNames) {
    int16_t calib = 0, focus = 0, zoom = 0, zoom1 = 0, zoom2 = 0;
    ASSERT_EQ(lensunit_eeprom_read_mcu_eeprom(&calib, &focus, &zoom, &zoom1, &zoom2, kDev), 0);

    EXPECT_EQ(calib, -300);
    // The temperature sits in registers 3 and 4 in both layouts and is read before the marker;
    // only the reads after the marker depend on it.
    std::vector<int> expected_reads = {3, 4, 0, 1};
    if (GetParam().extended) {
        EXPECT_EQ(focus, 0x0230);
        EXPECT_EQ(zoom, 0x0232);
        EXPECT_EQ(zoom1, -2);
        EXPECT_EQ(zoom2, 0x0236);
        expected_reads.insert(expected_reads.end(), {30, 31, 32, 33, 34, 35, 36, 37});
    } else {
        EXPECT_EQ(focus, 0x0105);
        EXPECT_EQ(zoom, 0x0107);
        // The basic layout has no zoom1 or zoom2: they come back unset.
        EXPECT_EQ(zoom1, -1);
        EXPECT_EQ(zoom2, -1);
        expected_reads.insert(expected_reads.end(), {5, 6, 7, 8});
    }
    EXPECT_EQ(registers_of(LENSUNIT_COMM_SIM_READ), expected_reads);
    for (const Transfer &read : bus_log_of(LENSUNIT_COMM_SIM_READ)) {
        EXPECT_EQ(read.space, kSpace);
        EXPECT_EQ(read.dev, kBusDev);
    }
}

// Only 0xCC in both bytes selects the extended layout. A marker with one 0xCC byte, in either
// position, and the 0xFFFF of a fresh MCU are read as basic.
INSTANTIATE_TEST_SUITE_P(Markers, McuLayoutTest,
                         ::testing::Values(LayoutCase{0xCC, 0xCC, true},
                                           LayoutCase{0xBB, 0xBB, false},
                                           LayoutCase{0xCC, 0xBB, false},
                                           LayoutCase{0xBB, 0xCC, false},
                                           LayoutCase{0xFF, 0xFF, false}),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                             char name[8];
                             // The high byte comes first, so low 0xCC with high 0xBB is named
                             // BBCC. Four hex digits and the NUL fit the buffer.
                             std::snprintf(name, sizeof name, "%02X%02X", info.param.marker_high,
                                           info.param.marker_low);
                             return std::string(name);
                         });

class McuReadTest : public McuTest {};

TEST_F(McuReadTest, EachReadIsOneOpenTransfersCloseSequence) {
    int16_t value = 0;
    // One variable serves for all five results because only the bus log matters here.
    ASSERT_EQ(lensunit_eeprom_read_mcu_eeprom(&value, &value, &value, &value, &value, kDev), 0);
    const auto log = bus_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().kind, LENSUNIT_COMM_SIM_INIT);
    EXPECT_EQ(log.front().value, LENSUNIT_COMM_SIM_ADAPTER);
    EXPECT_EQ(log.back().kind, LENSUNIT_COMM_SIM_CLOSE);
    EXPECT_EQ(bus_log_of(LENSUNIT_COMM_SIM_INIT).size(), 1u);
    EXPECT_EQ(bus_log_of(LENSUNIT_COMM_SIM_CLOSE).size(), 1u);
    EXPECT_EQ(lensunit_comm_sim_is_open(), 0);
}

TEST_F(McuReadTest, MagicReadsRegistersZeroAndOneLowByteFirst) {
    set_mcu_marker(0x34, 0x12);
    uint16_t marker = 0;
    ASSERT_EQ(lensunit_eeprom_read_mcu_eeprom_magic(&marker, kDev), 0);
    EXPECT_EQ(marker, 0x1234);
    EXPECT_EQ(registers_of(LENSUNIT_COMM_SIM_READ), (std::vector<int>{0, 1}));
    EXPECT_EQ(bus_log_of(LENSUNIT_COMM_SIM_READ).front().dev, kBusDev);
    EXPECT_EQ(bus_log().back().kind, LENSUNIT_COMM_SIM_CLOSE);
}

TEST_F(McuReadTest, InternalReadLeavesZoom1AndZoom2OfTheRecordInTheBasicLayout) {
    set_mcu_marker(0xBB, 0xBB);
    lensunit_param_block record{};
    // Values other than -1 show whether the read leaves these two fields alone or marks them
    // unset, as the public call does with its zoom1 and zoom2 results in this layout.
    record.zoom1_offset = 11;
    record.zoom2_offset = 12;
    record.calib_temp = 0x5555;
    set_mcu_word(3, 0x0009);
    ASSERT_EQ(read_mcu_eeprom(&record, kDev), 0);
    EXPECT_EQ(record.calib_temp, 9);
    EXPECT_EQ(record.zoom1_offset, 11);
    EXPECT_EQ(record.zoom2_offset, 12);
}

}  // namespace
}  // namespace lensunit::testing
