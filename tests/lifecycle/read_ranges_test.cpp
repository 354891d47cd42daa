// SPDX-License-Identifier: MIT
// Mirrors made from the bytes the image uses: what is read at their making,
// and commits that never write the placeholders of what was not.
#include "support/fake_device.h"
#include "support/sim_root.h"

#include "image/file_check.h"
#include "internal.h"
#include "lifecycle/storage/read_ranges.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

constexpr uint32_t kSize = 0x20000;
constexpr uint32_t kDpcLength = 300;
constexpr uint32_t kUsedEnd = DATA_AREA_START + kDpcLength;

class ReadRangesTest : public LibraryTest {
protected:
    std::string node() const { return root.device_path(2); }
    std::string mirror() const { return root.mirror_path(2); }
    std::string ranges() const { return mirror() + ".ranges"; }
    std::string snapshot() const { return mirror() + ".snapshot"; }

    // Imports bytes as a data block of kind through a file, and stores.
    void import_block(int kind, const Bytes &bytes) {
        std::string path = root.dir() + "/block.bin";
        write_file(path, bytes);
        FILE *file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        int32_t (*import)(FILE *) = kind == BLOCK_DPC ? lensunit_eeprom_set_dpc_data
                                                      : lensunit_eeprom_set_misc_data;
        EXPECT_EQ(import(file), static_cast<int32_t>(bytes.size()));
        std::fclose(file);
        ASSERT_GT(lensunit_eeprom_store(), 0);
    }

    // A formatted 128 KiB part holding a 300-byte DPC block at 688, with
    // bytes of no block after it that are not 0xFF, and no mirror.
    Bytes stage_part() {
        init_formatted(kSize);
        import_block(BLOCK_DPC, pattern(kDpcLength, 5));
        EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
        Bytes part = read_file(node());
        Bytes junk = pattern(kSize - kUsedEnd, 9);
        std::copy(junk.begin(), junk.end(), part.begin() + kUsedEnd);
        write_file(node(), part);
        return part;
    }

    // Starts on the staged part and changes one field: the bytes the part
    // should then hold after a commit are returned.
    Bytes change_one_field(Bytes part) {
        EXPECT_EQ(lensunit_eeprom_init(kSize, 2), 0);
        EXPECT_EQ(lensunit_eeprom_set_serialnumber("LU-0042"), 0);
        EXPECT_GT(lensunit_eeprom_store(), 0);
        Bytes head = read_file(mirror());
        std::copy(head.begin(), head.begin() + DATA_AREA_START, part.begin());
        return part;
    }
};

TEST_F(ReadRangesTest, AMirrorIsMadeFromTheBytesTheImageUses) {
    struct Case {
        const char *name;
        uint32_t read;  // bytes the mirror's making reads of the part
    };
    for (Case c : {Case{"never formatted", DATA_AREA_START}, Case{"a DPC block", kUsedEnd},
                   Case{"a block past the end", kSize}}) {
        SCOPED_TRACE(c.name);
        Bytes part = stage_part();
        if (c.read == DATA_AREA_START) std::fill(part.begin(), part.begin() + DATA_AREA_START, 0xFF);
        if (c.read == kSize) {
            // The 32-bit DPC offset of the V2 layout, past the end of the part.
            uint32_t past = kSize + 1;
            std::memcpy(part.data() + ((HEADER_V2_BASE + 2 * kKeyOffsetDpc - 4) & ~3u), &past, 4);
        }
        write_file(node(), part);
        std::filesystem::remove(mirror());
        std::filesystem::remove(snapshot());
        {
            FakeDevice device(node());
            ASSERT_EQ(lensunit_eeprom_init(kSize, 2), 0);
            EXPECT_EQ(device.bytes_read(), c.read);
        }
        Bytes expected = part;
        std::fill(expected.begin() + c.read, expected.end(), 0xFF);
        EXPECT_EQ(read_file(mirror()), expected);
        EXPECT_EQ(mirror_read_end(mirror().c_str(), kSize), c.read);
    }
}

TEST_F(ReadRangesTest, AOneFieldCommitReadsAndWritesOnlyWhatItNeeds) {
    Bytes wanted = change_one_field(stage_part());
    FakeDevice device(node());
    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
    EXPECT_EQ(read_file(node()), wanted);  // the bytes of no block untouched
    EXPECT_EQ(report.snapshot_used, 1);
    EXPECT_EQ(report.bytes_read, DATA_AREA_START + report.bytes_written);
    EXPECT_LT(report.bytes_written, 16u);
    EXPECT_FALSE(std::filesystem::exists(ranges()));  // gone with the mirror
}

// A block placed where the mirror was not read from the part is written whole,
// 0xFF bytes included, which the snapshot's placeholders would otherwise hide.
TEST_F(ReadRangesTest, ABlockPlacedInUnreadBytesIsWrittenWholeAndNothingElse) {
    Bytes part = change_one_field(stage_part());
    Bytes misc = pattern(100, 3);
    for (std::size_t i = 0; i < misc.size(); i += 3) misc[i] = 0xFF;
    import_block(BLOCK_MISC, misc);
    Bytes mirrored = read_file(mirror());
    std::copy(mirrored.begin(), mirrored.begin() + DATA_AREA_START, part.begin());
    std::copy(misc.begin(), misc.end(), part.begin() + kUsedEnd);

    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
    EXPECT_EQ(report.snapshot_used, 1);
    EXPECT_EQ(read_file(node()), part);
}

TEST_F(ReadRangesTest, ACommitCutShortAndRetriedStillKnowsWhatWasNotRead) {
    Bytes wanted = change_one_field(stage_part());
    {
        FakeDevice device(node(), DeviceFault::ignores_writes);
        stderr_of([&] { EXPECT_EQ(lensunit_eeprom_commit(2, 0, nullptr), -1); });
    }
    EXPECT_FALSE(std::filesystem::exists(snapshot()));
    EXPECT_TRUE(std::filesystem::exists(ranges()));
    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
    EXPECT_EQ(report.snapshot_used, 0);
    EXPECT_EQ(report.full_copy, 0);
    EXPECT_EQ(read_file(node()), wanted);
}

TEST_F(ReadRangesTest, AFullCommitReadsWhatWasNotReadBeforeWriting) {
    Bytes wanted = change_one_field(stage_part());
    FakeDevice device(node());
    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_FULL, &report), 0);
    ASSERT_FALSE(device.transfers().empty());
    EXPECT_FALSE(device.transfers().front().write);
    EXPECT_EQ(report.bytes_read, (kSize - kUsedEnd) + kSize);  // then the read-back
    EXPECT_EQ(read_file(node()), wanted);
}

TEST_F(ReadRangesTest, AnEraseMakesTheWholeImageKnownAndAFormatDoesNot) {
    for (bool erase : {true, false}) {
        SCOPED_TRACE(erase ? "erase" : "format");
        Bytes part = stage_part();
        ASSERT_EQ(lensunit_eeprom_init(kSize, 2), 0);
        ASSERT_GT(erase ? lensunit_eeprom_erase() : lensunit_eeprom_format(), 0);
        EXPECT_EQ(std::filesystem::exists(ranges()), !erase);
        Bytes head = read_file(mirror());
        if (erase) {
            part.assign(kSize, 0xFF);
        } else {
            std::copy(head.begin(), head.begin() + DATA_AREA_START, part.begin());
        }
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
        EXPECT_EQ(read_file(node()), part);
    }
}

// A part whose header and parameter block are erased but that holds bytes
// past them: its erased fields place no block, so a one-field commit writes
// the head and nothing past it.
TEST_F(ReadRangesTest, AOneFieldCommitOverAnErasedHeadWritesNothingPastIt) {
    Bytes part = stage_part();
    std::fill(part.begin(), part.begin() + DATA_AREA_START, 0xFF);
    write_file(node(), part);
    std::filesystem::remove(mirror());
    std::filesystem::remove(snapshot());
    Bytes wanted = change_one_field(part);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(node()), wanted);
}

// A transaction that free dropped leaves nothing of itself behind: an erase
// or a restore in it does not make the next transaction's image one whose
// every byte is known, so the commit after that still writes no placeholder.
TEST_F(ReadRangesTest, AWholeImageChangeInATransactionThatFreeDroppedMakesNothingWhole) {
    for (bool erase : {true, false}) {
        SCOPED_TRACE(erase ? "erase" : "restore");
        Bytes part = stage_part();
        std::string backup = root.dir() + "/whole.bin";
        write_file(backup, part);  // a backup of the part as it is
        ASSERT_EQ(lensunit_eeprom_init(kSize, 2), 0);
        ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
        FILE *whole = std::fopen(backup.c_str(), "rb");
        ASSERT_NE(whole, nullptr);
        ASSERT_GT(erase ? lensunit_eeprom_erase() : lensunit_eeprom_restore_image(whole), 0);
        std::fclose(whole);
        EXPECT_EQ(lensunit_eeprom_free(), 0);
        ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU-0044"), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        ASSERT_EQ(lensunit_eeprom_transaction_end(), 0);
        EXPECT_TRUE(std::filesystem::exists(ranges()));
        Bytes head = read_file(mirror());
        std::copy(head.begin(), head.begin() + DATA_AREA_START, part.begin());
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
        EXPECT_EQ(read_file(node()), part);  // the bytes of no block untouched
    }
}

TEST_F(ReadRangesTest, PendingChangesAreThoseACommitWrites) {
    Bytes wanted = change_one_field(stage_part());
    for (bool with_snapshot : {true, false}) {
        SCOPED_TRACE(with_snapshot);
        if (!with_snapshot) std::filesystem::remove(snapshot());
        lensunit_byte_range ranges[8] = {};
        int32_t count = lensunit_eeprom_changed_ranges(2, ranges, 8);
        ASSERT_GT(count, 0);
        ASSERT_LE(count, 8);
        for (int32_t i = 0; i < count; ++i) EXPECT_LT(ranges[i].offset, DATA_AREA_START);
    }
}

TEST_F(ReadRangesTest, ATransactionBegunWithoutAMirrorReadsWhatTheImageUses) {
    Bytes part = stage_part();
    ASSERT_EQ(lensunit_eeprom_init(kSize, 2), 0);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);  // the mirror goes
    {
        FakeDevice device(node());
        ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
        EXPECT_EQ(device.bytes_read(), kUsedEnd);
    }
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU-0043"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    ASSERT_EQ(lensunit_eeprom_transaction_end(), 0);
    Bytes head = read_file(mirror());
    std::copy(head.begin(), head.begin() + DATA_AREA_START, part.begin());
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(node()), part);
}

// What the ranges file says of a mirror: a missing one or one of another
// mirror, a whole copy; a damaged one, no byte past 688.
TEST_F(ReadRangesTest, ARangesFileThatIsNotThisMirrorsSaysWhatIsSafe) {
    stage_part();
    ASSERT_EQ(lensunit_eeprom_init(kSize, 2), 0);
    Bytes record = read_file(ranges());
    EXPECT_EQ(mirror_read_end(mirror().c_str(), kSize), kUsedEnd);
    std::filesystem::remove(ranges());
    EXPECT_EQ(mirror_read_end(mirror().c_str(), kSize), kSize);
    Bytes damaged = record;
    damaged[20] ^= 1;
    write_file(ranges(), damaged);
    EXPECT_EQ(mirror_read_end(mirror().c_str(), kSize), DATA_AREA_START);
    // Another device number, as after a reboot, is still this mirror.
    Bytes moved = record;
    moved[20] ^= 1;  // st_dev, after magic, version, size and end
    uint64_t check = fold_words(1, moved.data(), 48);
    std::memcpy(moved.data() + 48, &check, sizeof check);
    write_file(ranges(), moved);
    EXPECT_EQ(mirror_read_end(mirror().c_str(), kSize), kUsedEnd);
    write_file(ranges(), record);
    std::string other = mirror() + ".other";
    write_file(other, read_file(mirror()));
    std::filesystem::rename(other, mirror());
    EXPECT_EQ(mirror_read_end(mirror().c_str(), kSize), kSize);
}

}  // namespace
