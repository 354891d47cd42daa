// SPDX-License-Identifier: MIT
#include "block_files.h"

#include "internal.h"

#include <cstring>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using ChecksumTest = LibraryTest;

// The terminating NUL is left out, so the digest covers the characters alone.
Bytes text_bytes(const char *text) { return Bytes(text, text + std::strlen(text)); }

TEST(CreateChecksum, WritesTheMd5OfTheWholeFileAsHexAndANul) {
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    std::vector<Case> cases = {
        {{}, "d41d8cd98f00b204e9800998ecf8427e"},
        {text_bytes("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {text_bytes("The quick brown fox jumps over the lazy dog"),
         "9e107d9d372bb6826bd81d3542a419d6"},
    };
    // An empty expected string means the digest comes from md5_hex. The sizes lie at and on both
    // sides of 1024 and well beyond it, where a reader working in chunks could drop or repeat
    // bytes.
    for (std::size_t n : {1023u, 1024u, 1025u, 5000u}) cases.push_back({pattern(n, 1), ""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        File file = file_with(c.bytes);
        char destination[40];
        // The filler makes a write past the result visible: digits fill 0 to 31, the NUL is at 32,
        // and 33 must still be X.
        std::memset(destination, 'X', sizeof destination);
        ASSERT_EQ(create_checksum(destination, file.get()), 0);
        std::string expected = c.expected.empty() ? md5_hex(c.bytes) : c.expected;
        EXPECT_EQ(std::string(destination), expected);
        EXPECT_EQ(destination[32], '\0');
        EXPECT_EQ(destination[33], 'X');  // 33 bytes and no more
    }
}

TEST(CreateChecksum, CoversTheFileFromItsStartWhereverTheStreamWas) {
    Bytes bytes = pattern(3000, 2);
    File file = file_with(bytes);
    char head[100];
    ASSERT_EQ(std::fread(head, 1, sizeof head, file.get()), sizeof head);
    // The read has already filled stdio's buffer, so stream and descriptor are both away from the
    // start; the digest must still cover all 3000 bytes.
    ASSERT_EQ(std::fseek(file.get(), 2500, SEEK_SET), 0);
    char destination[33];
    ASSERT_EQ(create_checksum(destination, file.get()), 0);
    EXPECT_EQ(std::string(destination), md5_hex(bytes));
}

TEST(CreateChecksum, AFileItCannotReadLeavesTheDestinationUnchanged) {
    char destination[33] = "unchanged";
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(create_checksum(destination, nullptr), -1); }),
              "No file provided, can't create checksum\n");
    char text[] = "bytes";
    // A memory stream has no descriptor, so the call fails before it tries to read.
    File memory(fmemopen(text, sizeof text, "r"));
    ASSERT_TRUE(memory);
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(create_checksum(destination, memory.get()), -1); }),
              "Failed to get fd from file: Bad file descriptor\n");
    // This stream does have a descriptor, but one open only for writing, so the failure comes from
    // the read itself.
    File write_only(std::fopen("/dev/null", "w"));
    ASSERT_TRUE(write_only);
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(create_checksum(destination, write_only.get()), -1); }),
              "Failed to read data from file\n");
    EXPECT_STREQ(destination, "unchanged");
}

TEST_F(ChecksumTest, GettersShowTheFieldsOnceTheyHoldText) {
    init_erased(2048);  // every checksum field 0xFF
    // An erased field gives null and not a string of 0xFF bytes, so callers have to test the
    // result before using it.
    EXPECT_EQ(lensunit_eeprom_get_dpc_checksum(), nullptr);
    EXPECT_EQ(lensunit_eeprom_get_acc_cal_checksum(), nullptr);
    EXPECT_EQ(lensunit_eeprom_get_misc_checksum(), nullptr);

    ASSERT_GT(lensunit_eeprom_format(), 0);  // zeroed: present and empty
    ASSERT_NE(lensunit_eeprom_get_dpc_checksum(), nullptr);
    EXPECT_STREQ(lensunit_eeprom_get_dpc_checksum(), "");

    Bytes acc = pattern(10, 1), misc = pattern(20, 2);
    File acc_file = file_with(acc), misc_file = file_with(misc);
    ASSERT_EQ(lensunit_eeprom_set_acc_cal_data(acc_file.get()), 10);
    ASSERT_EQ(lensunit_eeprom_set_misc_data(misc_file.get()), 20);
    // The two imports filled their own fields only; DPC is still empty.
    EXPECT_STREQ(lensunit_eeprom_get_dpc_checksum(), "");
    EXPECT_EQ(lensunit_eeprom_get_acc_cal_checksum(), md5_hex(acc));
    EXPECT_EQ(lensunit_eeprom_get_misc_checksum(), md5_hex(misc));
    // Both sides are char pointers, so this compares addresses: a terminated field is handed out
    // as the header's own storage, and the result follows later changes to the header.
    EXPECT_EQ(lensunit_eeprom_get_misc_checksum(), eeprom_state.header.checksum_misc);
}

TEST_F(ChecksumTest, AnUnterminatedChecksumFieldReadsAsItsWidthLessOne) {
    init_formatted(2048);
    lensunit_data_header &h = eeprom_state.header;
    // Filling the full width leaves no NUL, so reading the field as a plain string would run on
    // into whatever follows it.
    std::memset(h.checksum_dpc, 'd', sizeof h.checksum_dpc);
    std::memset(h.checksum_accel, 'a', sizeof h.checksum_accel);
    std::memset(h.checksum_misc, 'm', sizeof h.checksum_misc);
    // The DPC and acceleration fields are 34 bytes wide and give 33 characters; the misc field is
    // 36 wide and gives 35.
    EXPECT_EQ(std::string(lensunit_eeprom_get_dpc_checksum()), std::string(33, 'd'));
    EXPECT_EQ(std::string(lensunit_eeprom_get_acc_cal_checksum()), std::string(33, 'a'));
    EXPECT_EQ(std::string(lensunit_eeprom_get_misc_checksum()), std::string(35, 'm'));
    // Index 33 is the last byte of the field. It still holds the letter, so the terminated text
    // must come from other storage.
    EXPECT_EQ(h.checksum_dpc[33], 'd');  // the field itself is left as it is
}

}  // namespace
