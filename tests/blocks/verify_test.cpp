// SPDX-License-Identifier: MIT
// lensunit_eeprom_verify_blocks: each recorded block against its MD5, read
// from the image, with nothing changed.
#include "block_files.h"

#include "internal.h"

#include <cstring>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using VerifyTest = LibraryTest;

// Overwrites one byte of the mirror, as another writer or a fault would.
void flip_mirror_byte(const SimRoot &root, uint32_t offset) {
    Bytes mirror = read_file(root.mirror_path(2));
    // XOR with a nonzero value changes the byte whatever it held, and at() throws if the offset
    // lies past the end of the image.
    mirror.at(offset) ^= 0x55;
    write_file(root.mirror_path(2), mirror);
}

TEST_F(VerifyTest, StoredBlocksMatchAndAbsentOnesAreNotCounted) {
    init_formatted(2048);
    Bytes dpc = pattern(200, 1);
    Bytes misc = pattern(50, 2);
    import_and_store(BLOCK_DPC, dpc);
    import_and_store(BLOCK_MISC, misc);
    lensunit_verify_report report;
    std::memset(&report, 0x5A, sizeof report);  // zeroed by the call
    // The result counts the blocks checked; the acc-cal block was never imported, so two imports
    // give 2.
    EXPECT_EQ(lensunit_eeprom_verify_blocks(&report), 2);
    EXPECT_EQ(report.checked, 2u);
    EXPECT_EQ(report.failed, 0u);
    // Verdicts are indexed by kind minus BLOCK_DPC, which puts the DPC block at 0.
    const lensunit_block_verdict &d = report.blocks[BLOCK_DPC - BLOCK_DPC];
    EXPECT_EQ(d.state, LENSUNIT_BLOCK_MATCH);
    EXPECT_EQ(d.offset, 688u);
    EXPECT_EQ(d.size, 200u);
    EXPECT_EQ(std::string(d.computed), md5_hex(dpc));
    EXPECT_EQ(std::string(d.recorded), md5_hex(dpc));
    EXPECT_EQ(report.blocks[BLOCK_ACC_CAL - BLOCK_DPC].state, LENSUNIT_BLOCK_ABSENT);
    EXPECT_EQ(std::string(report.blocks[BLOCK_ACC_CAL - BLOCK_DPC].computed), "");
    // The misc block was added second, so it starts at 688 + 200 = 888.
    EXPECT_EQ(report.blocks[BLOCK_MISC - BLOCK_DPC].offset, 888u);
    EXPECT_EQ(lensunit_eeprom_verify_blocks(nullptr), 2);
}

TEST_F(VerifyTest, NoBlockIsZeroBlocksChecked) {
    init_formatted(2048);
    EXPECT_EQ(lensunit_eeprom_verify_blocks(nullptr), 0);
}

// The check is of the image: a held buffer that differs from the image (an
// import not yet stored) neither hides nor causes a mismatch, and stays held.
TEST_F(VerifyTest, TheImageIsCheckedNotTheHeldBytesAndNothingChanges) {
    init_formatted(2048);
    import_and_store(BLOCK_DPC, pattern(100, 3));
    // The DPC block covers 688 to 787, so offset 700 is its byte 12. Only the mirror changes; the
    // held buffer keeps the imported bytes and would match if it were checked instead.
    flip_mirror_byte(root, 700);
    // Taken after the flip, so the comparison below shows that verifying did not write the image
    // back to its earlier bytes.
    Bytes before = read_file(root.mirror_path(2));
    ASSERT_TRUE(block_buffer(BLOCK_DPC));
    lensunit_verify_report report;
    std::string lines = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_verify_blocks(&report), -1); });
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_VERIFY_MISMATCH);
    EXPECT_EQ(lines, "Failed to verify blocks: 1 of 1 does not match its checksum\n");
    EXPECT_EQ(report.blocks[0].state, LENSUNIT_BLOCK_MISMATCH);
    EXPECT_NE(std::string(report.blocks[0].computed), std::string(report.blocks[0].recorded));
    EXPECT_EQ(read_file(root.mirror_path(2)), before);
    EXPECT_TRUE(block_buffer(BLOCK_DPC));  // the held bytes are the import's, still
}

TEST_F(VerifyTest, EachWayABlockFailsHasItsState) {
    struct Case {
        const char *name;
        // Changes the header in memory after the store and leaves the image alone, so the verdicts
        // must follow what the loaded header records.
        void (*spoil)();
        int state;
    };
    // A checksum field of all zeros or all ones counts as none recorded, not as a mismatch. With a
    // 100-byte block, offset 2000 would end at 2100, past the 2048-byte device, and offset 100
    // lies before the data area at 688.
    const Case cases[] = {
        {"no checksum", [] { std::memset(eeprom_state.header.checksum_dpc, 0, 34); },
         LENSUNIT_BLOCK_NO_CHECKSUM},
        {"erased checksum", [] { std::memset(eeprom_state.header.checksum_dpc, 0xFF, 34); },
         LENSUNIT_BLOCK_NO_CHECKSUM},
        {"past the end", [] { eeprom_state.header.offset_dpc = 2000; }, LENSUNIT_BLOCK_OUTSIDE},
        {"over the header", [] { eeprom_state.header.offset_dpc = 100; },
         LENSUNIT_BLOCK_OUTSIDE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init_formatted(2048);
        import_and_store(BLOCK_DPC, pattern(100, 4));
        c.spoil();
        lensunit_verify_report report;
        stderr_of([&] { EXPECT_EQ(lensunit_eeprom_verify_blocks(&report), -1); });
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_VERIFY_MISMATCH);
        EXPECT_EQ(report.blocks[0].state, c.state);
        // A block outside its bounds counts as failed but not as unreadable, and the last error
        // stays VERIFY_MISMATCH rather than IO.
        EXPECT_EQ(report.unreadable, 0u);
        EXPECT_EQ(report.failed, 1u);
    }
}

TEST_F(VerifyTest, AShortImageIsUnreadableAndAnIoFailure) {
    init_formatted(2048);
    import_and_store(BLOCK_DPC, pattern(100, 5));
    import_and_store(BLOCK_ACC_CAL, pattern(100, 6));
    Bytes mirror = read_file(root.mirror_path(2));
    // The DPC block starts at 688, so 62 of its 100 bytes remain; the acc-cal block would start at
    // 788.
    mirror.resize(750);  // the DPC block is cut, the acc-cal one gone
    write_file(root.mirror_path(2), mirror);
    lensunit_verify_report report;
    std::string lines = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_verify_blocks(&report), -1); });
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_IO);
    EXPECT_EQ(report.unreadable, 2u);
    EXPECT_EQ(report.blocks[0].state, LENSUNIT_BLOCK_UNREADABLE);
    EXPECT_NE(lines.find("Failed to read dpc block from "), std::string::npos) << lines;
    EXPECT_NE(lines.find("Failed to verify blocks: 2 of 2 cannot be read\n"), std::string::npos)
        << lines;
}

TEST_F(VerifyTest, ReadOnlySessionsAndTransactionsVerifyTheirImage) {
    init_formatted(2048);
    import_and_store(BLOCK_DPC, pattern(100, 7));
    // The block was stored before the transaction began, so the count is 1 inside it and again
    // after the abort and the read-only init.
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    EXPECT_EQ(lensunit_eeprom_verify_blocks(nullptr), 1);
    ASSERT_EQ(lensunit_eeprom_transaction_abort(), 0);
    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    EXPECT_EQ(lensunit_eeprom_verify_blocks(nullptr), 1);
}

// The report starts uninitialised, so a checked count of 0 shows that the call clears it even when
// it fails before looking at a block.
TEST_F(VerifyTest, BeforeInitNothingIsChecked) {
    lensunit_verify_report report;
    std::string lines = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_verify_blocks(&report), -1); });
    EXPECT_EQ(lines, "Failed to verify blocks: EEPROM not initialised\n");
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_NOT_INITIALISED);
    EXPECT_EQ(report.checked, 0u);
}

}  // namespace
