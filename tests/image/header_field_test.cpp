// SPDX-License-Identifier: MIT
#include "internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace lensunit;

namespace {

// Checks get_header_field and add_header_field against the raw header bytes in both layouts.
// Layout 0 keeps a 16-bit field at the key itself, while HEADER_V2_BASE keeps a 32-bit field at a
// separate offset. The tests select a layout, plant bytes directly in the global eeprom_state and
// compare what the two functions return or change. Because that state is shared by the whole
// process, it is reset before and after each test.
class HeaderFieldTest : public ::testing::Test {
protected:
    void SetUp() override { reset_state(); }
    void TearDown() override { reset_state(); }

    static void use_layout(uint16_t layout) { eeprom_state.header_layout = layout; }
    static uint8_t *header() { return reinterpret_cast<uint8_t *>(&eeprom_state.header); }
    static std::vector<uint8_t> header_copy() { return {header(), header() + HEADER_SIZE}; }
    // memcpy writes in host byte order and needs no alignment at the offset.
    static void put16(uint32_t at, uint16_t v) { std::memcpy(header() + at, &v, 2); }
    static void put32(uint32_t at, uint32_t v) { std::memcpy(header() + at, &v, 4); }
};

constexpr uint32_t kKeys[] = {2, 4, 6, 42, 44, 80, 82};
// Paired with kKeys by index, so both lists must keep the same order: key 2 maps to 120, key 82 to
// 144.
constexpr uint32_t kV2Offsets[] = {120, 124, 128, 132, 136, 140, 144};

TEST_F(HeaderFieldTest, V1ReadsTheSixteenBitFieldAtTheKeyZeroExtended) {
    use_layout(0);
    for (uint32_t key : kKeys) {
        SCOPED_TRACE(key);
        // Each key gets its own value, so a read at another key's offset shows. The largest, 8200,
        // still fits 16 bits.
        put16(key, static_cast<uint16_t>(key * 100));
        EXPECT_EQ(get_header_field(key), key * 100);
    }
    // Tells zero extension from sign extension, which would return 0xFFFFFFFF.
    put16(2, 0xFFFF);
    EXPECT_EQ(get_header_field(2), 65535u);
}

TEST_F(HeaderFieldTest, V2ReadsAndAddsTheThirtyTwoBitFieldOfTheKey) {
    use_layout(HEADER_V2_BASE);
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        SCOPED_TRACE(kKeys[i]);
        put16(kKeys[i], 1111);  // the V1 field holds something else
        // Values above 65535 expose a read or an addition cut to 16 bits.
        put32(kV2Offsets[i], 70000 + static_cast<uint32_t>(i));
        EXPECT_EQ(get_header_field(kKeys[i]), 70000 + i);
        add_header_field(kKeys[i], 5);
        uint32_t stored;
        std::memcpy(&stored, header() + kV2Offsets[i], 4);
        EXPECT_EQ(stored, 70005 + i);
        uint16_t v1;
        std::memcpy(&v1, header() + kKeys[i], 2);
        EXPECT_EQ(v1, 1111);
    }
}

TEST_F(HeaderFieldTest, AdditionWrapsAtTheLiveFieldsWidth) {
    struct Case {
        uint16_t layout;
        uint32_t start, delta, expected;
    };
    // The sum is cut to the field's width: 1 + 0xFFFFFFFE is 0xFFFFFFFF, stored as 0xFFFF in 16
    // bits. A negative delta works by the same wrap, so 10 plus -3 gives 7.
    for (Case c : {Case{0, 1, 0xFFFFFFFE, 0xFFFF}, Case{HEADER_V2_BASE, 1, 0xFFFFFFFE, 0xFFFFFFFF},
                   Case{0, 10, static_cast<uint32_t>(-3), 7},
                   Case{HEADER_V2_BASE, 10, static_cast<uint32_t>(-3), 7},
                   Case{0, 0xFFFF, 1, 0}, Case{HEADER_V2_BASE, 0xFFFF, 1, 0x10000}}) {
        SCOPED_TRACE(::testing::Message() << c.layout << " " << c.start << " + " << c.delta);
        // Each case needs a zero header, since the start value is itself added and the bytes
        // outside the field are compared with 0.
        reset_state();
        use_layout(c.layout);
        add_header_field(kKeySize, c.start);
        add_header_field(kKeySize, c.delta);
        EXPECT_EQ(get_header_field(kKeySize), c.expected);
        // Nothing beyond the live field moves.
        std::vector<uint8_t> bytes = header_copy();
        uint32_t live = c.layout == 0 ? 2 : 4, at = c.layout == 0 ? 2 : 120;
        for (uint32_t i = 0; i < HEADER_SIZE; ++i) {
            bool outside = i < at || i >= at + live;
            if (outside) {
                EXPECT_EQ(bytes[i], 0) << "byte " << i;
            }
        }
    }
}

TEST_F(HeaderFieldTest, KeysBeyondTheHeaderAreRefusedInBothLayouts) {
    for (uint16_t layout : {uint16_t{0}, uint16_t{HEADER_V2_BASE}}) {
        SCOPED_TRACE(layout);
        use_layout(layout);
        // A nonzero fill makes a stray read return something other than 0 and a stray write
        // visible.
        std::memset(header(), 0x5A, HEADER_SIZE);
        // 0xFFFFFFFF also catches a bounds check that adds the field width to the key first: plus
        // 2 it wraps to 1.
        for (uint32_t key : {164u, 165u, 200u, 0xFFFFu, 0xFFFFFFFFu}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(get_header_field(key), 0u);
            add_header_field(key, 1);
            EXPECT_EQ(header_copy(), std::vector<uint8_t>(HEADER_SIZE, 0x5A));
        }
    }
}

}  // namespace
