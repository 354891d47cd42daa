// SPDX-License-Identifier: MIT
// Writing a parameter block's calibration values to the MCU.
#include "mcu_test.h"

#include <cstring>
#include <tuple>

namespace lensunit::testing {
namespace {

// Checks the exact bus traffic of a calibration write, using the logged value arguments as well as
// the registers that result. One test calls the internal write with a hand-made record; the others
// go through the setters and the public write, which compares with the MCU first. They also follow
// the layout marker from the block to the MCU and on to the stored image.
class McuWriteTest : public McuTest {};

using Write = std::tuple<int, int, unsigned>;  // space, register, value argument

// Keeps the full value argument, which the registers cannot show because they hold only its low
// byte. Each write must also carry the low byte of the selector, 0x34 for 0x1234.
std::vector<Write> logged_writes() {
    std::vector<Write> writes;
    for (const Transfer &t : bus_log_of(LENSUNIT_COMM_SIM_WRITE)) {
        EXPECT_EQ(t.dev, kBusDev);
        writes.emplace_back(t.space, t.reg, t.value);
    }
    return writes;
}

TEST_F(McuWriteTest, WritesTheSeventeenRegistersInOrder) {
    lensunit_param_block record;
    // Fields not set below stay at 0xFF bytes, the unset state.
    std::memset(&record, 0xFF, sizeof record);
    record.mcu_led_marker[0] = 0xCC;
    record.mcu_led_marker[1] = 0xCC;
    record.calib_temp = -300;     // 0xFED4
    record.focus_offset = 0x0102;
    record.zoom_offset = 0x7F80;
    record.zoom1_offset = -1;
    record.zoom2_offset = INT16_MIN;  // 0x8000

    ASSERT_EQ(write_mcu_eeprom(&record, kDev), 0);

    // Low bytes are masked but high bytes are the signed value shifted right by 8, so -300 gives
    // 0xD4 and then 0xFFFE, and INT16_MIN gives 0x00 and then 0xFF80. Focus and zoom go to both
    // layouts, so either kind of reader finds them.
    const std::vector<Write> expected = {
        {9, 0, 0xCC},   {9, 1, 0xCC},                       // marker
        {9, 5, 0x02},   {9, 6, 0x0001},                     // focus, basic layout
        {9, 7, 0x80},   {9, 8, 0x007F},                     // zoom, basic layout
        {9, 30, 0x02},  {9, 31, 0x0001},                    // focus, extended layout
        {9, 32, 0x80},  {9, 33, 0x007F},                    // zoom, extended layout
        {9, 34, 0xFF},  {9, 35, 0xFFFF},                    // zoom1
        {9, 36, 0x00},  {9, 37, 0xFF80},                    // zoom2
        {1, 11, 1},                                         // control register
        {9, 3, 0xD4},   {9, 4, 0xFFFE},                     // calibration temperature
    };
    EXPECT_EQ(logged_writes(), expected);
    const auto log = bus_log();
    EXPECT_EQ(log.front().kind, LENSUNIT_COMM_SIM_INIT);
    EXPECT_EQ(log.back().kind, LENSUNIT_COMM_SIM_CLOSE);
    // The 17 writes plus one open and one close account for the whole log, so this call does no
    // reads.
    EXPECT_EQ(log.size(), expected.size() + 2);
    EXPECT_EQ(mcu_word(3), 0xFED4);
    EXPECT_EQ(mcu_word(36), 0x8000);
}

TEST_F(McuWriteTest, NegativeFocusSendsItsHighByteSignExtended) {
    ASSERT_EQ(lensunit_eeprom_set_focus_offset(-2), 0);
    ASSERT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);

    std::vector<Write> focus;
    for (const Write &w : logged_writes()) {
        int reg = std::get<1>(w);
        // Focus is sent twice, to 5 and 6 for the basic layout and to 30 and 31 for the extended
        // one.
        if (reg == 5 || reg == 6 || reg == 30 || reg == 31) focus.push_back(w);
    }
    EXPECT_EQ(focus, (std::vector<Write>{{9, 5, 0xFE}, {9, 6, 0xFFFF}, {9, 30, 0xFE},
                                         {9, 31, 0xFFFF}}));
}

TEST_F(McuWriteTest, FreshBlockIsMarkedBasicAndCarriesTheMarkerToTheImage) {
    ASSERT_EQ(block_marker(), 0xFFFF);
    // 25 differs from the -1 a fresh MCU reads as; without a difference the public write would
    // send nothing.
    ASSERT_EQ(lensunit_eeprom_set_calib_temp(25), 0);  // leaves the marker alone

    ASSERT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);

    auto writes = logged_writes();
    ASSERT_EQ(writes.size(), 17u);
    EXPECT_EQ(writes[0], Write(9, 0, 0xBB));
    EXPECT_EQ(writes[1], Write(9, 1, 0xBB));
    // The write also changes the block in memory from 0xFFFF to the basic marker, which is how the
    // store below puts it in the image.
    EXPECT_EQ(block_marker(), MCU_LAYOUT_BASIC);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    Bytes image = read_file(root.mirror_path(2));
    ASSERT_GE(image.size(), 200u);
    EXPECT_EQ(image[PARAM_BLOCK_OFFSET + 34], 0xBB);
    EXPECT_EQ(image[PARAM_BLOCK_OFFSET + 35], 0xBB);
}

TEST_F(McuWriteTest, ExtendedMarkerIsSentAsItIs) {
    // Setting zoom1 marks the block as extended, so the write has no unset marker to replace.
    ASSERT_EQ(lensunit_eeprom_set_zoom1_offset(4), 0);
    ASSERT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);
    auto writes = logged_writes();
    ASSERT_EQ(writes.size(), 17u);
    EXPECT_EQ(writes[0], Write(9, 0, 0xCC));
    EXPECT_EQ(writes[1], Write(9, 1, 0xCC));
    EXPECT_EQ(block_marker(), MCU_LAYOUT_EXTENDED);
}

}  // namespace
}  // namespace lensunit::testing
