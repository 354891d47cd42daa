// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <cstring>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using WordFieldTest = LibraryTest;

// Views the in-memory parameter block as raw bytes, so a test can check where a setter put its
// bytes without going through the matching getter.
uint8_t *block() { return reinterpret_cast<uint8_t *>(&eeprom_state.param); }
// Joins the two marker bytes low byte first, whatever the host's byte order: bytes 0x34, 0x12 give
// 0x1234.
uint16_t marker_of(const lensunit_param_block &p) {
    return static_cast<uint16_t>(p.mcu_led_marker[1] << 8 | p.mcu_led_marker[0]);
}
uint16_t marker() { return marker_of(eeprom_state.param); }
// Reads the header's count of bytes in use. Each 16-bit field that is set adds 2 to it, and a
// field holding -1 adds nothing.
uint32_t busy() { return get_header_field(kKeySize); }

struct WordCase {
    const char *name;
    int32_t (*set)(int16_t);
    int16_t (*get)();
    std::size_t offset;
    uint16_t marker_after;  // on a fresh block
};

// Offsets are in bytes from the start of the parameter block. An expected marker of 0xFFFF means
// that the setter leaves the marker unset.
const WordCase kWordCases[] = {
    {"calib_temp", lensunit_eeprom_set_calib_temp, lensunit_eeprom_get_calib_temp, 2, 0xFFFF},
    {"focus_offset", lensunit_eeprom_set_focus_offset, lensunit_eeprom_get_focus_offset, 4,
     MCU_LAYOUT_BASIC},
    {"zoom_offset", lensunit_eeprom_set_zoom_offset, lensunit_eeprom_get_zoom_offset, 6,
     MCU_LAYOUT_BASIC},
    {"image_center_x", lensunit_eeprom_set_image_center_x, lensunit_eeprom_get_image_center_x, 18,
     0xFFFF},
    {"image_center_y", lensunit_eeprom_set_image_center_y, lensunit_eeprom_get_image_center_y, 20,
     0xFFFF},
    {"zoom1_offset", lensunit_eeprom_set_zoom1_offset, lensunit_eeprom_get_zoom1_offset, 30,
     MCU_LAYOUT_EXTENDED},
    {"zoom2_offset", lensunit_eeprom_set_zoom2_offset, lensunit_eeprom_get_zoom2_offset, 32,
     MCU_LAYOUT_EXTENDED},
};

TEST_F(WordFieldTest, EverySixteenBitFieldStoresCountsOnceAndMarksAsItsRuleSays) {
    init_formatted(2048);
    for (const WordCase &c : kWordCases) {
        SCOPED_TRACE(c.name);
        // Formatting resets both the count and the marker. Without it, a marker left by one case
        // would carry over into the next case's check.
        ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);  // a fresh block per case
        EXPECT_EQ(c.get(), -1);

        // The two bytes of this value differ from each other and from 0xFF, so swapped or missing
        // bytes show up in the block comparison below.
        EXPECT_EQ(c.set(-12345), 0);
        EXPECT_EQ(c.get(), -12345);
        EXPECT_EQ(busy(), 2u);
        EXPECT_EQ(marker(), c.marker_after);
        // Little-endian at its offset, and no other byte but the marker moved.
        Bytes expected(PARAM_BLOCK_SIZE, 0xFF);
        expected[c.offset] = 0xC7;  // -12345 = 0xCFC7
        expected[c.offset + 1] = 0xCF;
        // One cast serves both marker bytes because each marker value in the table has equal high
        // and low bytes. A value with unequal bytes would need them split here.
        expected[34] = expected[35] = static_cast<uint8_t>(c.marker_after);
        EXPECT_EQ(Bytes(block(), block() + PARAM_BLOCK_SIZE), expected);

        EXPECT_EQ(c.set(77), 0);  // already set: not counted again
        EXPECT_EQ(c.get(), 77);
        EXPECT_EQ(busy(), 2u);

        EXPECT_EQ(c.set(-1), 0);  // unset again: its bytes leave the count
        EXPECT_EQ(c.get(), -1);
        EXPECT_EQ(busy(), 0u);
        // Unsetting the field takes its bytes out of the count but leaves the marker as the first
        // set made it.
        EXPECT_EQ(marker(), c.marker_after);
        EXPECT_EQ(c.set(-1), 0);  // already unset: nothing to take out
        EXPECT_EQ(busy(), 0u);
        EXPECT_EQ(c.set(5), 0);  // set again: counted once, no drift
        EXPECT_EQ(busy(), 2u);
    }
}

// -1 is stored as 0xFFFF, the same as an unset field, so writing it to a fresh field must not
// subtract bytes that were never counted. The three characters of the serial number give a nonzero
// count, where a wrong subtraction would be visible.
TEST_F(WordFieldTest, MinusOneOnAFreshFieldLeavesTheCountAsForAnUnsetOne) {
    init_formatted(2048);
    lensunit_eeprom_set_serialnumber("abc");
    ASSERT_EQ(busy(), 3u);
    for (const WordCase &c : kWordCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(-1), 0);
        EXPECT_EQ(c.get(), -1);
        EXPECT_EQ(busy(), 3u);
    }
}

TEST_F(WordFieldTest, UnsettingNeverWrapsACountBelowTheFieldsBytes) {
    init_formatted(2048);
    lensunit_eeprom_set_calib_temp(20);
    // Adding the largest unsigned value subtracts one by wraparound, taking the count from 2 to 1.
    add_header_field(kKeySize, 0u - 1);  // a count of 1, as an imported block may give
    ASSERT_EQ(busy(), 1u);
    // The field takes out 2 bytes but only 1 is counted, so the result must stop at 0; a plain
    // subtraction would give 0xFFFFFFFF.
    EXPECT_EQ(lensunit_eeprom_set_calib_temp(-1), 0);
    EXPECT_EQ(busy(), 0u);
}

// The extended setter runs first, so the two basic setters after it get the chance to lower the
// marker. The second half checks that the opposite order still raises it.
TEST_F(WordFieldTest, ExtendedLayoutIsNeverTurnedBackToBasic) {
    init_formatted(2048);
    lensunit_eeprom_set_zoom1_offset(3);
    lensunit_eeprom_set_focus_offset(4);
    lensunit_eeprom_set_zoom_offset(5);
    EXPECT_EQ(marker(), MCU_LAYOUT_EXTENDED);

    ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);
    lensunit_eeprom_set_focus_offset(4);
    EXPECT_EQ(marker(), MCU_LAYOUT_BASIC);
    lensunit_eeprom_set_zoom2_offset(6);
    EXPECT_EQ(marker(), MCU_LAYOUT_EXTENDED);
}

// The getter shows the in-memory marker as the setters leave it, unset and
// foreign values included, low byte first.
TEST_F(WordFieldTest, TheMarkerGetterReadsTheInMemoryBlock) {
    init_formatted(2048);
    EXPECT_EQ(lensunit_eeprom_get_mcu_layout(), 0xFFFF);
    lensunit_eeprom_set_focus_offset(4);
    EXPECT_EQ(lensunit_eeprom_get_mcu_layout(), MCU_LAYOUT_BASIC);
    lensunit_eeprom_set_zoom2_offset(6);
    EXPECT_EQ(lensunit_eeprom_get_mcu_layout(), MCU_LAYOUT_EXTENDED);
    // The explicit layout setter can clear even an extended marker, which the offset setters leave
    // in place.
    ASSERT_EQ(lensunit_eeprom_set_mcu_layout(0xFFFF), 0);
    EXPECT_EQ(lensunit_eeprom_get_mcu_layout(), 0xFFFF);
    // Writes the bytes directly, since this value is neither unset nor one that the offset setters
    // produce.
    eeprom_state.param.mcu_led_marker[0] = 0x34;
    eeprom_state.param.mcu_led_marker[1] = 0x12;
    EXPECT_EQ(lensunit_eeprom_get_mcu_layout(), 0x1234);
}

// Mode 0 fills in the basic marker only when both bytes are 0xFF, so 0x12FF stays as it is. Mode 1
// overwrites whatever is there, and the other modes tried change nothing.
TEST_F(WordFieldTest, MarkerModesOnAnyRecord) {
    struct Case {
        uint8_t low, high;
        unsigned mode;
        uint16_t expected;
    };
    for (Case c : {Case{0xFF, 0xFF, 0, 0xBBBB}, Case{0xFF, 0x12, 0, 0x12FF},
                   Case{0xCC, 0xCC, 0, 0xCCCC}, Case{0xFF, 0xFF, 1, 0xCCCC},
                   Case{0xBB, 0xBB, 1, 0xCCCC}, Case{0x01, 0x02, 1, 0xCCCC},
                   Case{0xFF, 0xFF, 2, 0xFFFF}, Case{0xBB, 0xBB, 0xFFFFFFFF, 0xBBBB}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.high << c.low << " mode " << c.mode);
        lensunit_param_block record;
        // The filler differs from every marker byte used, so a write outside the marker would show
        // in the neighbouring fields.
        std::memset(&record, 0x5A, sizeof record);
        record.mcu_led_marker[0] = c.low;
        record.mcu_led_marker[1] = c.high;
        set_mcu_led_offset(&record, c.mode);
        EXPECT_EQ(marker_of(record), c.expected);
        EXPECT_EQ(record.optics, 0x5A5A);  // nothing else is touched
        EXPECT_EQ(record.front_serialnumber[0], 0x5A);
    }
    // There is no result to compare; the check is that the call returns without crashing.
    set_mcu_led_offset(nullptr, 1);  // ignored
}

}  // namespace
