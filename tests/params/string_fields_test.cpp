// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <cstring>
#include <memory>
#include <string>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using StringFieldTest = LibraryTest;

// Covers the three fixed-width text fields of the parameter block: how the count of bytes in use
// follows their length, which lengths are accepted, and what happens when a stored value has no
// NUL. Most tests run over a table of setters and getters and look at the raw field beside the
// getter's result, since bytes after the NUL show only there.
uint32_t busy() { return get_header_field(kKeySize); }

// The offset and width are repeated here by hand, so a changed block layout makes the tests fail.
// The width includes the NUL: 10 means at most 9 characters.
struct TextCase {
    const char *name;
    int32_t (*set)(const char *);
    const char *(*get)();
    std::size_t offset, width;
};

const TextCase kTextCases[] = {
    {"serialnumber", lensunit_eeprom_set_serialnumber, lensunit_eeprom_get_serialnumber, 8, 10},
    {"site_id", lensunit_eeprom_set_site_id, lensunit_eeprom_get_site_id, 22, 6},
    {"front_serialnumber", lensunit_eeprom_set_front_serialnumber,
     lensunit_eeprom_get_front_serialnumber, 36, 12},
};

// Points into the live block, so it shows what a setter really stored, including bytes the
// getter's text does not reach.
char *field_of(const TextCase &c) {
    return reinterpret_cast<char *>(&eeprom_state.param) + c.offset;
}

TEST_F(StringFieldTest, SerialNumberAccountingFollowsTheLengthChange) {
    init_formatted(2048);
    EXPECT_EQ(lensunit_eeprom_get_serialnumber(), nullptr);
    EXPECT_EQ(lensunit_eeprom_set_serialnumber("AB12"), 0);
    EXPECT_EQ(busy(), 4u);
    EXPECT_EQ(lensunit_eeprom_set_serialnumber("Z"), 0);
    // Going from "AB12" to "Z" takes the old 4 off and adds 1. The NUL is not counted, so an empty
    // text brings the count to 0.
    EXPECT_EQ(busy(), 1u);
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "Z");
    EXPECT_EQ(lensunit_eeprom_set_serialnumber(""), 0);
    EXPECT_EQ(busy(), 0u);
    const char *empty = lensunit_eeprom_get_serialnumber();
    ASSERT_NE(empty, nullptr);  // present, though empty
    EXPECT_STREQ(empty, "");
    // The pointer stays the field's and shows later changes.
    lensunit_eeprom_set_serialnumber("later");
    // Callers may hold on to the pointer: the getter hands out the field itself and not a copy.
    EXPECT_EQ(lensunit_eeprom_get_serialnumber(), empty);
    EXPECT_STREQ(empty, "later");
}

TEST_F(StringFieldTest, EachFieldTakesUpToItsWidthLessOneAndKeepsBytesAfterTheNul) {
    init_formatted(2048);
    for (const TextCase &c : kTextCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);  // a fresh block per case
        std::string longest(c.width - 1, 'x');
        EXPECT_EQ(c.set(longest.c_str()), 0);
        EXPECT_EQ(c.get(), field_of(c));
        EXPECT_EQ(std::string(c.get()), longest);
        EXPECT_EQ(busy(), c.width - 1);

        // The width itself is already too long, as no room is left for the NUL. 256 would look
        // like 0 if the length were cut to one byte.
        for (std::size_t length : {c.width, c.width + 1, std::size_t{256}, std::size_t{300}}) {
            SCOPED_TRACE(length);
            EXPECT_EQ(c.set(std::string(length, 'y').c_str()), -1);
        }
        EXPECT_EQ(std::string(c.get()), longest);
        EXPECT_EQ(busy(), c.width - 1);
        EXPECT_EQ(c.set(nullptr), -1);

        EXPECT_EQ(c.set("ab"), 0);
        // Only "ab" and its NUL are written, so the x characters of the longer text remain behind
        // them.
        EXPECT_EQ(std::memcmp(field_of(c), "ab\0xx", 5), 0);  // tail keeps old bytes
        EXPECT_EQ(busy(), 2u);
        EXPECT_EQ(eeprom_state.param.mcu_led_marker[0], 0xFF);
    }
}

TEST_F(StringFieldTest, AnUnterminatedOldValueCountsAtMostTheFieldWidth) {
    init_formatted(2048);
    // Gives the count something to subtract from: the old value counts as 10, so 40 becomes 30 and
    // then 33 with "abc".
    add_header_field(kKeySize, 40);
    // No NUL in the field, nor for hundreds of bytes after it.
    std::memset(eeprom_state.param.serialnumber, 'q', 10);
    EXPECT_EQ(lensunit_eeprom_set_serialnumber("abc"), 0);
    EXPECT_EQ(busy(), 40u - 10u + 3u);
}

TEST_F(StringFieldTest, AnUnterminatedFieldReadsAsItsWidthLessOneAndStaysStored) {
    init_formatted(2048);
    // A corrupted image: no NUL anywhere in the parameter block.
    Bytes image = read_file(root.mirror_path(2));
    std::memset(&image[PARAM_BLOCK_OFFSET], 'S', PARAM_BLOCK_SIZE);
    write_file(root.mirror_path(2), image);
    // Drops the state in memory so that init has to load the corrupted image.
    reset_state();
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);

    for (const TextCase &c : kTextCases) {
        SCOPED_TRACE(c.name);
        const char *text = c.get();
        ASSERT_NE(text, nullptr);
        // Fits a buffer of the field's width, NUL included.
        EXPECT_EQ(std::string(text), std::string(c.width - 1, 'S'));
    }
    // The stored bytes are left as they are.
    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    // An unchanged image shows that the getters did not put a NUL into the field to make it
    // readable.
    EXPECT_EQ(read_file(root.mirror_path(2)), image);

    // The pointer handed out stays valid and follows the setter.
    const char *front = lensunit_eeprom_get_front_serialnumber();
    // This pointer was taken while the field had no NUL, yet it must show the new text. Once the
    // field is terminated, the getter returns the field itself again.
    ASSERT_EQ(lensunit_eeprom_set_front_serialnumber("F1"), 0);
    EXPECT_STREQ(front, "F1");
    EXPECT_EQ(lensunit_eeprom_get_front_serialnumber(), field_of(kTextCases[2]));
}

TEST_F(StringFieldTest, RefusedTextsSayWhy) {
    init_formatted(2048);
    for (const TextCase &c : kTextCases) {
        SCOPED_TRACE(c.name);
        // A caller's buffer of exactly the field's width without a NUL is
        // not read past its width.
        std::unique_ptr<char[]> unterminated(new char[c.width]);
        std::memset(unterminated.get(), 'u', c.width);
        // The limit in the message is the width less one, so site_id with width 6 reports 5
        // characters.
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(c.set(unterminated.get()), -1); }),
                  "Failed to set " + std::string(c.name) + ": longer than " +
                      std::to_string(c.width - 1) + " characters\n");
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(c.set(nullptr), -1); }),
                  "Failed to set " + std::string(c.name) + ": no text\n");
        // Null means never set, which differs from the empty text a successful set of "" leaves.
        EXPECT_EQ(c.get(), nullptr);
        EXPECT_EQ(busy(), 0u);
    }
}

}  // namespace
